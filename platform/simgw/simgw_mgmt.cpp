#include "simgw_mgmt.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ipc.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/msg.h>

#include "cpe_build_config.h"
#include "simgw_state.h"
#include "valmer.h"

namespace simgw {
namespace {

// Inside a batch one store handle serves every call of the thread and its
// reads ask for the store as the handle's first read found it: one look at
// the store file per batch instead of one per item.
thread_local int t_batch_store = 0;
// Number of the batch the handle above was opened for; 0 means no handle is held.
thread_local uint64_t t_batch_store_of = 0;

struct StoreHandle {
  StoreHandle() {
    const uint64_t batch = current_batch();
    if (batch == 0) {
      h = open_valmer(0, 0);
      own = true;
      return;
    }
    // A handle left from an earlier batch would still serve that batch's snapshot, so it is closed
    // and a new one opened.
    if (t_batch_store_of != batch) {
      close_batch_store();
      t_batch_store = open_valmer(0, 0);
      t_batch_store_of = batch;
    }
    h = t_batch_store;
    read_option = VALMER_OPT_SNAPSHOT;
  }
  ~StoreHandle() {
    // A borrowed batch handle stays open for the next call.
    if (own) close_valmer(h);
  }
  StoreHandle(const StoreHandle &) = delete;
  StoreHandle &operator=(const StoreHandle &) = delete;
  int h = 0;
  bool own = false;
  int read_option = 0;
};

// A final newline adds no empty line, but empty lines in between are kept: "a\n\nb\n" gives "a",
// "" and "b".
std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    lines.push_back(text.substr(pos, eol - pos));
    pos = eol + 1;
  }
  return lines;
}

}  // namespace

// Affects only the calling thread's handle, and does nothing when none is held.
void close_batch_store() {
  if (t_batch_store_of != 0) close_valmer(t_batch_store);
  t_batch_store = 0;
  t_batch_store_of = 0;
}

std::vector<std::string> self_cmdline() {
  // The arguments as started do not change: read once.
  static const std::vector<std::string> args = [] {
    std::string raw;
    std::vector<std::string> out;
    if (!read_file("/proc/self/cmdline", raw)) return out;
    size_t pos = 0;
    while (pos < raw.size()) {
      // Arguments are separated by NUL bytes, and an empty argument is kept so that the positions
      // stay right.
      size_t end = raw.find('\0', pos);
      if (end == std::string::npos) end = raw.size();
      out.push_back(raw.substr(pos, end - pos));
      pos = end + 1;
    }
    return out;
  }();
  return args;
}

std::string agent_conf_path() {
  std::string dir;
  const char *e = std::getenv("CPE_CONF_DIR");
  if (e && *e) {
    dir = e;
  } else {
    auto args = self_cmdline();
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "-F" && i + 1 < args.size()) {
        dir = args[i + 1];
        break;
      }
      // Accepts the joined form, "-F/tmp/c". A lone "-F" at the end has no value and is passed
      // over.
      if (args[i].size() > 2 && args[i].compare(0, 2, "-F") == 0) {
        dir = args[i].substr(2);
        break;
      }
    }
  }
  if (dir.empty()) return dir;
  if (dir.back() != '/') dir.push_back('/');
  return dir + "agent.conf";
}

namespace {

std::string conf_file_line(FileCache &file, const std::string &path, int line) {
  std::string text;
  if (path.empty() || !file.read(path, text)) return {};
  auto lines = split_lines(text);
  if (line < 1 || static_cast<size_t>(line) > lines.size()) return {};
  return lines[static_cast<size_t>(line) - 1];
}

// Replaces line `line` of a file of `count` lines that the agent created.
bool set_conf_file_line(const std::string &path, int count, int line, const std::string &value) {
  if (line < 1 || line > count || value.find('\n') != std::string::npos || value.find('\0') != std::string::npos)
    return false;
  std::string text;
  if (path.empty() || !read_file(path, text)) return false;
  auto lines = split_lines(text);
  if (lines.size() < static_cast<size_t>(count)) lines.resize(static_cast<size_t>(count));
  lines[static_cast<size_t>(line) - 1] = value;
  std::string out;
  for (const auto &l : lines) {
    out += l;
    out += '\n';
  }
  return write_file_atomic(path, out);
}

}  // namespace

std::string agent_conf_line(int line) {
  static FileCache file;
  return conf_file_line(file, agent_conf_path(), line);
}

bool set_agent_conf_line(int line, const std::string &value) {
  return set_conf_file_line(agent_conf_path(), 13, line, value);
}

std::string stun_conf_path() {
  std::string path = agent_conf_path();
  return path.empty() ? path : path.substr(0, path.size() - std::strlen("agent.conf")) + "stun.conf";
}

std::string stun_conf_line(int line) {
  static FileCache file;
  return conf_file_line(file, stun_conf_path(), line);
}

bool set_stun_conf_line(int line, const std::string &value) {
  return set_conf_file_line(stun_conf_path(), 14, line, value);
}

bool send_cli(const std::string &text) {
  const char *e = std::getenv("CPE_CLI_KEY_PATH");
  const std::string key_path = (e && *e) ? e : CPE_DEFAULT_CLI_KEY_PATH;
  key_t key = ftok(key_path.c_str(), 0xff);
  if (key == -1) return false;
  int q = msgget(key, 0);
  if (q == -1) return false;
  struct {
    long mtype;
    char mtext[256];
  } msg{};
  msg.mtype = 1;
  if (text.size() >= sizeof msg.mtext) return false;
  std::memcpy(msg.mtext, text.data(), text.size());
  return msgsnd(q, &msg, text.size() + 1, IPC_NOWAIT) == 0;
}

std::string store_text(unsigned int item, int len) {
  StoreHandle s;
  // The extra zero byte ends the text even when the item fills all len bytes.
  std::string buf(static_cast<size_t>(len) + 1, '\0');
  read_valmer(s.h, item, buf.data(), len, s.read_option);
  return std::string(buf.c_str());
}

bool store_set_text(unsigned int item, const std::string &value) {
  StoreHandle s;
  return write_valmer(s.h, item, value.c_str(), static_cast<int>(value.size() + 1), 0) == 0;
}

// A len of 2 reads an unsigned 16-bit value, 0 to 65535; any other len reads 4 bytes.
int store_int(unsigned int item, int len) {
  StoreHandle s;
  if (len == 2) {
    uint16_t v = 0;
    read_valmer(s.h, item, &v, 2, 0x8000 | s.read_option);
    return v;
  }
  int32_t v = 0;
  read_valmer(s.h, item, &v, 4, s.read_option);
  return v;
}

bool store_set_int(unsigned int item, int value, int len) {
  StoreHandle s;
  if (len == 2) {
    // Only the low 16 bits are kept: 65537 is stored as 1.
    uint16_t v = static_cast<uint16_t>(value);
    return write_valmer(s.h, item, &v, 2, 0) == 0;
  }
  int32_t v = value;
  return write_valmer(s.h, item, &v, 4, 0) == 0;
}

namespace {
// The host of "scheme://host[:port]/..." ("[v6]" without its brackets).
std::string url_host_of(const std::string &url) {
  const size_t sep = url.find("://");
  const std::string rest = sep == std::string::npos ? url : url.substr(sep + 3);
  if (!rest.empty() && rest[0] == '[') {
    const size_t close = rest.find(']');
    return close == std::string::npos ? std::string() : rest.substr(1, close - 1);
  }
  return rest.substr(0, rest.find_first_of(":/"));
}
}  // namespace

LocalAddress local_address_towards(const std::string &url) {
  LocalAddress out;
  const std::string host = url_host_of(url);
  if (host.empty()) return out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo *res = nullptr;
  if (getaddrinfo(host.c_str(), "9", &hints, &res) != 0) return out;
  for (const addrinfo *i = res; i != nullptr && out.text.empty(); i = i->ai_next) {
    // A connected UDP socket sends nothing: it only asks the routing table.
    const int fd = socket(i->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    sockaddr_storage me{};
    socklen_t len = sizeof me;
    if (connect(fd, i->ai_addr, i->ai_addrlen) == 0 && getsockname(fd, reinterpret_cast<sockaddr *>(&me), &len) == 0) {
      char text[INET6_ADDRSTRLEN] = {};
      const void *raw = me.ss_family == AF_INET6
                            ? static_cast<const void *>(&reinterpret_cast<sockaddr_in6 *>(&me)->sin6_addr)
                            : static_cast<const void *>(&reinterpret_cast<sockaddr_in *>(&me)->sin_addr);
      if (inet_ntop(me.ss_family, raw, text, sizeof text) != nullptr) {
        out.text = text;
        out.family = me.ss_family;
      }
    }
    close(fd);
  }
  freeaddrinfo(res);
  return out;
}

}  // namespace simgw
