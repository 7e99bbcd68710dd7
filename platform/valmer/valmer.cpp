// Configuration store kept in one text file of hexadecimal records:
//   VALMER 1
//   <item in hex> <bytes in hex>
// Every write rewrites the file through a temporary copy and a rename, so a
// reader (or a process killed mid-write) sees either the old or the new store.
// Writers of all processes serialise on an flock of "<store>.lock".
#include "valmer.h"

#include "file_stamp.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cpe_build_config.h"

#define VALMER_API extern "C" __attribute__((visibility("default")))

namespace {

constexpr const char *kDefaultStore = CPE_DEFAULT_VALMER_STORE;
constexpr const char *kHeader = "VALMER 1\n";
constexpr int kMaxItemLen = 1 << 20;  // no item of the gateway comes near this

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

struct Store {
  std::mutex mu;
  std::string path;  // file the cache below was loaded from
  FileStamp loaded_id;
  bool loaded = false;
  std::map<uint32_t, std::string> items;
  // Open handles, and whether each already looked at the file for a
  // snapshot read. Handle 1 stands for any handle beyond kMaxHandles.
  std::map<int, bool> handles;
  int last_handle = 1;
};

constexpr size_t kMaxHandles = 1024;

Store &store() {
  static Store s;
  return s;
}

std::string store_path() {
  const char *p = std::getenv("VALMER_STORE");
  return (p && *p) ? std::string(p) : std::string(kDefaultStore);
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses the file text; malformed lines are skipped rather than losing the rest.
std::map<uint32_t, std::string> parse(const std::string &text) {
  std::map<uint32_t, std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) break;  // unterminated last line: incomplete
    std::string_view line(text.data() + pos, eol - pos);
    pos = eol + 1;
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos || sp == 0 || sp > 8) continue;
    uint32_t item = 0;
    bool ok = true;
    for (size_t i = 0; i < sp; ++i) {
      int v = hexval(line[i]);
      if (v < 0) { ok = false; break; }
      item = (item << 4) | static_cast<uint32_t>(v);
    }
    std::string_view hex = line.substr(sp + 1);
    if (!ok || hex.size() % 2 != 0) continue;
    std::string data;
    data.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
      int hi = hexval(hex[i]), lo = hexval(hex[i + 1]);
      if (hi < 0 || lo < 0) { ok = false; break; }
      data.push_back(static_cast<char>((hi << 4) | lo));
    }
    if (ok) out[item] = std::move(data);
  }
  return out;
}

std::string serialise(const std::map<uint32_t, std::string> &items) {
  static const char digits[] = "0123456789abcdef";
  std::string out = kHeader;
  for (const auto &[item, data] : items) {
    char id[16];
    int n = std::snprintf(id, sizeof id, "%x ", item);
    if (n > 0 && static_cast<size_t>(n) < sizeof id) out.append(id, static_cast<size_t>(n));
    for (const char ch : data) {
      const auto c = static_cast<unsigned char>(ch);
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
    out.push_back('\n');
  }
  return out;
}

bool read_all(int fd, std::string &out) {
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
}

bool write_all(int fd, const std::string &data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

// Brings the cache up to date with the file (another process may have written).
// Caller holds s.mu.
bool refresh(Store &s, const std::string &path) {
  FileStamp id = stamp_file(path.c_str());
  if (s.loaded && s.path == path && id == s.loaded_id) return true;
  std::map<uint32_t, std::string> items;
  if (id.exists) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return false;
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return false;
    std::string text;
    if (!read_all(fd.get(), text)) return false;
    if (text.compare(0, std::strlen(kHeader), kHeader) == 0) items = parse(text.substr(std::strlen(kHeader)));
    id = stamp_of(st);
  }
  s.items = std::move(items);
  s.path = path;
  s.loaded_id = id;
  s.loaded = stamp_settled(id);
  return true;
}

std::string dir_of(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void make_dirs(const std::string &dir) {
  if (dir.empty() || dir == "/" || dir == ".") return;
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) return;
  make_dirs(dir_of(dir));
  ::mkdir(dir.c_str(), 0755);
}

// Applies `change` to the freshest store and makes the result durable.
template <class F>
int modify(F change) {
  Store &s = store();
  const std::string path = store_path();
  std::lock_guard<std::mutex> guard(s.mu);
  make_dirs(dir_of(path));
  Fd lock(::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock.get() < 0) return -1;
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return -1;
  }
  // The lock is released when `lock` closes.
  s.loaded = false;  // always start from the file under the lock
  if (!refresh(s, path)) return -1;
  std::map<uint32_t, std::string> items = s.items;
  change(items);
  const std::string tmp = path + ".tmp";
  {
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0) return -1;
    if (!write_all(fd.get(), serialise(items)) || ::fsync(fd.get()) != 0) {
      ::unlink(tmp.c_str());
      return -1;
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return -1;
  }
  Fd dir(::open(dir_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  s.items = std::move(items);
  s.path = path;
  s.loaded_id = stamp_file(path.c_str());
  s.loaded = stamp_settled(s.loaded_id);
  return 0;
}

}  // namespace

VALMER_API int open_valmer(int, int) {
  Store &s = store();
  std::lock_guard<std::mutex> guard(s.mu);
  if (s.handles.size() >= kMaxHandles) return 1;
  do {
    s.last_handle = s.last_handle >= INT32_MAX - 1 ? 2 : s.last_handle + 1;
  } while (s.handles.count(s.last_handle) != 0);
  s.handles[s.last_handle] = false;
  return s.last_handle;
}

VALMER_API int close_valmer(int h) {
  Store &s = store();
  std::lock_guard<std::mutex> guard(s.mu);
  s.handles.erase(h);
  return 0;
}

VALMER_API int read_valmer(int h, unsigned int item, void *buf, int len, int option) {
  if (buf == nullptr || len <= 0) return len == 0 ? 0 : -1;
  Store &s = store();
  std::lock_guard<std::mutex> guard(s.mu);
  const std::string path = store_path();
  auto h_it = (option & VALMER_OPT_SNAPSHOT) ? s.handles.find(h) : s.handles.end();
  const bool looked = h_it != s.handles.end() && h_it->second && s.path == path;
  if (!looked) {
    if (!refresh(s, path)) return -1;
    if (h_it != s.handles.end()) h_it->second = true;
  }
  auto it = s.items.find(item);
  if (it == s.items.end()) return 0;
  size_t n = std::min(it->second.size(), static_cast<size_t>(len));
  if ((option & VALMER_OPT_TEXT) && n == static_cast<size_t>(len)) n = static_cast<size_t>(len) - 1;
  std::memcpy(buf, it->second.data(), n);
  if (option & VALMER_OPT_TEXT) static_cast<char *>(buf)[n] = '\0';
  return static_cast<int>(n);
}

VALMER_API int write_valmer(int, unsigned int item, const void *buf, int len, int option) {
  if (len < 0 || len > kMaxItemLen || (len > 0 && buf == nullptr)) return -1;
  (void)option;  // a length-0 write, chain end or not, stores an empty item
  std::string data(static_cast<const char *>(buf ? buf : ""), static_cast<size_t>(len));
  return modify([&](std::map<uint32_t, std::string> &items) { items[item] = std::move(data); });
}

VALMER_API int delete_valmer(int, unsigned int item) {
  return modify([&](std::map<uint32_t, std::string> &items) { items.erase(item); });
}

VALMER_API int list_valmer(int, void (*fn)(unsigned int, const void *, int, void *), void *ctx) {
  Store &s = store();
  std::map<uint32_t, std::string> copy;
  {
    std::lock_guard<std::mutex> guard(s.mu);
    if (!refresh(s, store_path())) return -1;
    copy = s.items;
  }
  int count = 0;
  for (const auto &[item, data] : copy) {
    if (fn) fn(item, data.data(), static_cast<int>(data.size()), ctx);
    ++count;
  }
  return count;
}
