#include "connreq/stun_conf.h"

#include <cerrno>
#include <climits>
#include <limits>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/bounded_reader.h"
#include "core/file_util.h"
#include "core/global_res.h"
#include "core/logger.h"
#include "core/number.h"

namespace {

constexpr LogSite kLogSite{"stun_client", 13};

bool to_number(std::string_view text, long min, long max, long &out) {
  int64_t v = 0;
  if (text.size() > 11 || !number::parse_int(text, min, max, v)) return false;
  out = static_cast<long>(v);
  return true;
}

// N comes from the array itself: a 256-byte field takes 255 characters plus the terminator, and a
// longer line is refused, not cut.
template <size_t N>
bool to_text(std::string_view text, char (&field)[N]) {
  if (text.size() >= N) return false;
  std::memcpy(field, text.data(), text.size());
  field[text.size()] = '\0';
  return true;
}

template <typename T>
bool to_int(std::string_view text, T &field) {
  long v = 0;
  // An empty number line keeps the default, like a missing line.
  if (text.empty()) return true;
  // The limits follow the field's type, so 40000 fits a 32-bit port but is refused for a 16-bit
  // flag.
  if (!to_number(text, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), v)) return false;
  field = static_cast<T>(v);
  return true;
}

}  // namespace

TR_stun_conf stun_conf_defaults() {
  TR_stun_conf c{};
  c.reserved_2 = 10;
  c.stun_enable = 1;
  c.server_port = 3478;
  c.min_keepalive_period = 10;
  c.keepalive_period = 10;
  c.nat_detected = 0;
  c.retransmissions = 3;
  c.response_wait = 2;
  c.first_pause = 30;
  c.local_port = 50001;
  return c;
}

int parse_stun_conf(const char *text, size_t len, TR_stun_conf &out, int *bad_line) {
  TR_stun_conf c = stun_conf_defaults();
  BoundedReader r(text, len > kStunConfMaxRead ? kStunConfMaxRead : len);
  int line_no = 0;
  bool ok = true;
  while (!r.at_end() && ok) {
    std::string_view line = r.take_until_any("\n");
    r.consume('\n');
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++line_no;
    // A NUL would cut the value short unseen, and a second CR would not
    // survive being written back: the line is damaged.
    if (line.find_first_of(std::string_view("\0\r", 2)) != std::string_view::npos) {
      ok = false;
      break;
    }
    switch (line_no) {
      case 1: ok = to_text(line, c.udp_conn_req_addr); break;
      case 2: ok = to_int(line, c.reserved_2); break;
      case 3: ok = to_int(line, c.stun_enable); break;
      case 4: ok = to_text(line, c.server_addr); break;
      case 5: ok = to_int(line, c.server_port); break;
      case 6: ok = to_text(line, c.username); break;
      case 7: ok = to_text(line, c.password); break;
      case 8: ok = to_int(line, c.min_keepalive_period); break;
      case 9: ok = to_int(line, c.keepalive_period); break;
      case 10: ok = to_int(line, c.nat_detected); break;
      case 11: ok = to_int(line, c.retransmissions); break;
      case 12: ok = to_int(line, c.response_wait); break;
      case 13: ok = to_int(line, c.first_pause); break;
      case 14: ok = to_int(line, c.local_port); break;
      default: ok = false; break;
    }
  }
  if (!ok) {
    if (bad_line) *bad_line = line_no;
    return -1;
  }
  out = c;
  return 0;
}

int format_stun_conf(const TR_stun_conf &c, char *out, size_t out_size) {
  const int n = snprintf(out, out_size, "%s\n%d\n%d\n%s\n%d\n%s\n%s\n%d\n%d\n%d\n%d\n%d\n%d\n%d\n",
                         c.udp_conn_req_addr, c.reserved_2, c.stun_enable, c.server_addr, c.server_port, c.username,
                         c.password, c.min_keepalive_period, c.keepalive_period, c.nat_detected, c.retransmissions,
                         c.response_wait, c.first_pause, c.local_port);
  return n < 0 || static_cast<size_t>(n) >= out_size ? -1 : n;
}

bool same_stun_settings(const TR_stun_conf &a, const TR_stun_conf &b) {
  return a.stun_enable == b.stun_enable && std::strcmp(a.server_addr, b.server_addr) == 0 &&
         a.server_port == b.server_port && std::strcmp(a.username, b.username) == 0 &&
         std::strcmp(a.password, b.password) == 0 && a.min_keepalive_period == b.min_keepalive_period &&
         a.keepalive_period == b.keepalive_period && a.retransmissions == b.retransmissions &&
         a.response_wait == b.response_wait && a.first_pause == b.first_pause && a.local_port == b.local_port;
}

int get_stun_conf(TR_stun_conf *conf) {
  FILE *f = fopen(agent_paths.stun_conf_path, "re");
  if (f == nullptr) {
    if (errno == ENOENT) LOG(1, "File %s not exist\n", agent_paths.stun_conf_path);
    else LOG(1, "Can't open file %s\n", agent_paths.stun_conf_path);
    return -1;
  }
  char buf[kStunConfMaxRead + 1];
  const size_t n = fread(buf, 1, sizeof buf, f);
  fclose(f);
  if (n == 0) {
    LOG(1, "Read file %s error\n", agent_paths.stun_conf_path);
    return -1;
  }
  if (n > kStunConfMaxRead) {
    LOG(1, "get stun.conf ERROR! the file is longer than %zu bytes\n", kStunConfMaxRead);
    return -1;
  }
  int bad = 0;
  if (parse_stun_conf(buf, n, *conf, &bad) != 0) {
    LOG(1, "get stun.conf ERROR! line %d is damaged or extra\n", bad);
    return -1;
  }
  return 0;
}

int set_stun_conf(const TR_stun_conf *conf) {
  char buf[2048];
  const int n = format_stun_conf(*conf, buf, sizeof buf);
  if (n < 0) return -1;
  if (!write_file_atomic(agent_paths.stun_conf_path, buf, static_cast<size_t>(n))) {
    LOG(1, "Can't write file %s\n", agent_paths.stun_conf_path);
    return -1;
  }
  return 0;
}

int init_stun_conf() {
  if (access(agent_paths.stun_conf_path, F_OK) == 0) return 0;
  const TR_stun_conf def = stun_conf_defaults();
  if (set_stun_conf(&def) != 0) {
    LOG(1, "Set agent info error!\n");
    return -1;
  }
  return 0;
}
