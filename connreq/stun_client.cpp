#include "connreq/stun_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <semaphore.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "connreq/stun_msg.h"
#include "connreq/udp.h"
#include "core/agent_conf.h"
#include "core/dev_lib.h"
#include "core/event_list.h"
#include "core/global_res.h"
#include "core/logger.h"
#include "core/poll_loop.h"
#include "model/TRF_param.h"
#include "session/inform.h"
#include "transport/comm.h"
#include "transport/tcp_connect.h"

namespace {

constexpr LogSite kLogSite{"stun_client", 13};
constexpr int kBindRetrySeconds = 3;
constexpr int kServerErrorPauseSeconds = 5;
// How often stun.conf is looked at for settings written by others (the ACS
// through the device library), and how long an unusable server waits for them.
constexpr long kSettingsCheckMs = 1000;
constexpr int kNoServerRetrySeconds = 30;

using Clock = std::chrono::steady_clock;

// kFailure means "go on waiting" when it comes from on_datagram, but "the thread must stop" when
// it comes from serve_until.
enum class Handled { kFailure, kRetransmit, kDone };
enum class Wait { kStop, kTimeout, kDatagram };

// Identity of the stun.conf file last looked at (every writer replaces it).
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  timespec mtime{};
  bool operator==(const FileStamp &o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

// Everything of the STUN client, the task of the agent's poll loop; used on
// the loop thread alone while attached.
struct StunClient {
  PollLoop *loop = nullptr;
  int sock = -1;
  TR_stun_conf conf{};    // in use (numbers clamped)
  TR_stun_conf loaded{};  // as read from stun.conf
  FileStamp stamp;
  Clock::time_point next_check{};
  bool reload = false;  // the settings changed: the thread starts over with them
  // Every address of the server, in the resolver's order; the socket is of
  // the family of the one in use.
  std::vector<tcpconn::Address> servers;
  size_t server_at = 0;
  TR_stun_addr server{};  // servers[server_at]
  int sock_family = AF_UNSPEC;
  TR_stun_addr local{};  // the source address towards the server and the bound port
  TR_stun_request_flags flags;
  bool last_had_integrity = false;
  unsigned char last_id[kStunIdSize] = {};
  TR_udp_replay_state replay;
  unsigned char buf[kStunMaxMessage];
  size_t len = 0;
  sockaddr_storage from{};
  socklen_t from_len = 0;
  ~StunClient() {
    if (sock >= 0) close(sock);
  }
  // True once the client is to end (stop_stun or the loop's stop).
  bool stopped() const { return loop->ending(); }
  // Serves the loop for `ms` milliseconds of real time (a protocol pause,
  // not agent time); true when the client is to end.
  bool sleep_ms(long ms) const {
    return loop->wait(-1, Clock::now() + std::chrono::milliseconds(ms)) == PollLoop::Wait::kEnd;
  }
};

// The STUN client's module, one record: `lock` serialises init_stun and
// stop_stun (the loop and the client); the hook is read whole.
struct StunService {
  std::mutex lock;
  PollLoop *loop = nullptr;
  std::unique_ptr<StunClient> client;
  std::atomic<stun_value_changed_fn> value_changed_hook{nullptr};
};
StunService stun_service;

int clamp(int v, int lo, int hi, const char *what) {
  if (v >= lo && v <= hi) return v;
  const int c = v < lo ? lo : hi;
  LOG(1, "stun.conf: %s %d out of range, using %d\n", what, v, c);
  return c;
}

FileStamp stamp_of_stun_conf() {
  FileStamp f;
  struct stat st {};
  if (stat(agent_paths.stun_conf_path, &st) != 0) return f;
  f.dev = st.st_dev;
  f.ino = st.st_ino;
  f.size = st.st_size;
  f.mtime = st.st_mtim;
  return f;
}

// True when stun.conf now holds other settings than those the thread runs
// with. The file is read again only when it was replaced; the thread's own
// writes of the binding change no setting.
bool settings_changed(StunClient &c) {
  const FileStamp now = stamp_of_stun_conf();
  if (now == c.stamp) return false;
  c.stamp = now;
  TR_stun_conf file{};
  if (get_stun_conf(&file) != 0) return false;  // damaged meanwhile: keep the settings in use
  return !same_stun_settings(file, c.loaded);
}

// Looks at stun.conf at most once per kSettingsCheckMs; sets c.reload.
bool reload_due(StunClient &c) {
  const auto now = Clock::now();
  if (now < c.next_check) return c.reload;
  c.next_check = now + std::chrono::milliseconds(kSettingsCheckMs);
  if (!c.reload && settings_changed(c)) {
    LOG(2, "stun.conf holds new STUN settings, applying them\n");
    c.reload = true;
  }
  return c.reload;
}

// Sleeps up to `seconds`; true when stopping or new settings came.
bool pause_for_settings(StunClient &c, int seconds) {
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    if (c.sleep_ms(kSettingsCheckMs)) return true;
    if (reload_due(c)) return true;
  }
  return false;
}

// Waits for a datagram until `deadline`; kStop also when new settings came.
Wait wait_datagram(StunClient &c, Clock::time_point deadline) {
  while (true) {
    long long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (c.stopped() || reload_due(c)) return Wait::kStop;
    if (left <= 0) return Wait::kTimeout;
    if (left > kSettingsCheckMs) left = kSettingsCheckMs;
    const PollLoop::Wait w = c.loop->wait(c.sock, Clock::now() + std::chrono::milliseconds(left));
    if (w == PollLoop::Wait::kEnd) return Wait::kStop;
    if (w == PollLoop::Wait::kReady) {
      c.from_len = sizeof c.from;
      const ssize_t n =
          recvfrom(c.sock, c.buf, sizeof c.buf, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&c.from), &c.from_len);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        LOG(1, "receive message error!\n");
        continue;
      }
      c.len = static_cast<size_t>(n);
      return Wait::kDatagram;
    }
  }
}

int send_request(StunClient &c) {
  if (RAND_bytes(c.last_id, sizeof c.last_id) != 1) return -1;
  unsigned char msg[kStunMaxMessage];
  if (c.flags.binding_change) LOG(4, "stun has binding change\n");
  const int n = build_binding_request(c.last_id, c.flags, c.conf.username, c.conf.password, msg, sizeof msg);
  if (n < 0) return -1;
  c.last_had_integrity = c.flags.message_integrity;
  const tcpconn::Address &to = c.servers[c.server_at];
  if (sendto(c.sock, msg, static_cast<size_t>(n), MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&to.addr),
             to.len) != n) {
    LOG(1, "send bing req msg error! %s: %s\n", stun_addr_text(c.server).c_str(), strerror(errno));
    return -1;
  }
  LOG(4, "Binding Request sent to %s\n", stun_addr_text(c.server).c_str());
  return 0;
}

// Records the binding in stun.conf and reports changed values. -1, or 1 when
// the address changed, else 0.
int set_stun_value(StunClient &c, const TR_stun_addr &binding, int nat) {
  const std::string text = stun_addr_text(binding);
  const char *addr = text.c_str();
  // Other lines come from the file as it is now, so settings changed by
  // others since the thread started are kept.
  TR_stun_conf file{};
  if (get_stun_conf(&file) != 0) {
    LOG(1, "Get STUN info failed, rewriting stun.conf from the thread's settings\n");
    file = c.conf;
    file.udp_conn_req_addr[0] = '\0';
    file.nat_detected = -1;
  }
  const bool tr = tr181 == 1;
  const char *names[2];
  int count = 0;
  int result = 0;
  if (strcmp(file.udp_conn_req_addr, addr) != 0) {
    LOG(4, "Connection requst ip/port value changed!\n");
    names[count++] = stun_addr_param_name(tr);
    result = 1;
  }
  if (file.nat_detected != nat) {
    LOG(4, "Nat detected value changed!\n");
    names[count++] = stun_nat_param_name(tr);
  }
  copy_field(c.conf.udp_conn_req_addr, addr);
  c.conf.nat_detected = static_cast<int16_t>(nat);
  if (count == 0) return 0;
  copy_field(file.udp_conn_req_addr, addr);
  file.nat_detected = static_cast<int16_t>(nat);
  if (set_stun_conf(&file) != 0) return -1;
  LOG(2, "UDP connection request address %s, NAT detected %d\n", addr, nat);
  const stun_value_changed_fn hook = stun_service.value_changed_hook.load();
  if (hook != nullptr) {
    const int rc = hook(names, count);
    if (rc == -1) {
      LOG(1, "call val_changed() failed.\n");
      return -1;
    }
    if (rc == 2) {
      LOG(4, "call value change!\n");
      post_inform();
    }
  }
  return result;
}

Handled handle_stun_response(StunClient &c, const TR_stun_msg &m) {
  if (memcmp(m.id, c.last_id, kStunIdSize) != 0) {
    LOG(2, "id is fail! (not the last request's transaction ID)\n");
    return Handled::kFailure;
  }
  if (m.type == kStunBindingError) {
    if (!m.has_error) return Handled::kFailure;
    LOG(2, "Binding Error Response %d%02d %s\n", m.error_class, m.error_number, m.reason.c_str());
    if (m.error_class == 5) {
      c.sleep_ms(kServerErrorPauseSeconds * 1000L);
      return Handled::kRetransmit;
    }
    if (m.error_class != 4) return Handled::kRetransmit;
    if (m.error_number == 1 || m.error_number == 32) {
      c.flags.message_integrity = true;
      return Handled::kRetransmit;
    }
    return m.error_number == 20 ? Handled::kRetransmit : Handled::kFailure;
  }
  if (c.last_had_integrity) {
    if (!m.has_integrity) {
      LOG(1, "doesn't have msg integrity!\n");
      return Handled::kFailure;
    }
    if (!stun_integrity_ok(c.buf, c.len, m, c.conf.password)) {
      LOG(1, "check HMAC-SHA1 from binding response fail!\n");
      return Handled::kFailure;
    }
    LOG(4, "MessageIntegrity is SUCCESS!\n");
  }
  const TR_stun_addr &a = m.mapped.present ? m.mapped : m.xor_mapped;
  if (!a.present) {
    LOG(1, "Binding Response without MAPPED-ADDRESS, ignored\n");
    return Handled::kFailure;
  }
  if (stun_addr_equal(a, c.local)) {
    LOG(4, "no mapping ip/port exist!\n");
    if (set_stun_value(c, a, 0) < 0) {
      LOG(1, "set local ip/port to stun conf fail!\n");
      return Handled::kFailure;
    }
    return Handled::kDone;
  }
  LOG(4, "mapping exist!\n");
  const int rc = set_stun_value(c, a, 1);
  if (rc < 0) {
    LOG(1, "set extern ip/port fail!\n");
    return Handled::kFailure;
  }
  if (rc == 1 && c.flags.binding_change == false) {
    LOG(4, "set extern ip/port success and ip/port have changed!\n");
    c.flags.binding_change = true;
    return Handled::kRetransmit;
  }
  if (rc == 1) {
    // Already announced changes are carried by every request from now on.
    return Handled::kRetransmit;
  }
  return Handled::kDone;
}

// One received datagram: a connection request or a STUN response.
// Sets `response` when it was a response to the outstanding request.
Handled on_datagram(StunClient &c, bool &response) {
  response = false;
  if (c.len > 0 && isalpha(c.buf[0])) {
    if (check_udp_request(reinterpret_cast<const char *>(c.buf), c.len, c.replay) == 0)
      LOG(4, "process udp connection request success!\n");
    else
      LOG(1, "process udp connection request fail!\n");
    return Handled::kFailure;
  }
  TR_stun_addr from{};
  if (!stun_addr_from_sockaddr(&c.from, c.from_len, from) || !stun_addr_equal(from, c.server)) {
    LOG(2, "STUN datagram from %s, not the server, ignored\n", stun_addr_text(from).c_str());
    return Handled::kFailure;
  }
  TR_stun_msg m;
  const StunParse rc = parse_stun_msg(c.buf, c.len, m);
  if (rc != StunParse::kOk) {
    LOG(1, "Parse msg error! %s\n", stun_parse_text(rc));
    return Handled::kFailure;
  }
  const Handled h = handle_stun_response(c, m);
  if (h == Handled::kFailure) {
    LOG(1, "Handle stun message fail!\n");
    return h;
  }
  response = true;
  return h;
}

void report_silent_server() {
  char oui[kParamValueSize] = {};
  if (call_dev_func(lib_section.oui_dev_func, 0, oui, nullptr) != 0) {
    LOG(1, "Invoke dev_func failed.\n");
  } else {
    oui[sizeof oui - 1] = '\0';
    const std::string code = std::string(EVENT_STUN_ERROR_PREFIX) + oui + EVENT_STUN_ERROR_SUFFIX;
    if (add_event(code.c_str(), "") == 0)
      LOG(4, "Add \"%s\" node in event_list success!\n", code.c_str());
    else
      LOG(1, "Add \"%s\" node in event_list failed!\n", code.c_str());
  }
  post_inform();
}

// Waits until `deadline`, serving connection requests; STUN responses are
// handled too. Returns kRetransmit when a response asks for a new request at
// once, kDone when the wait ended, kFailure when stopping.
Handled serve_until(StunClient &c, Clock::time_point deadline) {
  while (true) {
    const Wait w = wait_datagram(c, deadline);
    if (w == Wait::kStop) return Handled::kFailure;
    if (w == Wait::kTimeout) return Handled::kDone;
    bool response = false;
    // An ordinary response or a failed datagram does not end the wait; it goes on to the same
    // deadline.
    if (on_datagram(c, response) == Handled::kRetransmit) return Handled::kRetransmit;
  }
}

// Makes servers[index] the one in use: a socket of its family (kept when the
// family is the same) and the source address towards it. False when no
// socket could be had or when stopping.
bool use_server(StunClient &c, size_t index);

// After a silent series: the next address of the server when there is one.
bool try_next_server(StunClient &c) {
  const std::string silent = stun_addr_text(c.server);
  for (size_t i = c.server_at + 1; i < c.servers.size(); ++i) {
    if (c.stopped() || c.reload) return false;
    if (use_server(c, i)) {
      LOG(2, "No response from STUN server %s, trying %s\n", silent.c_str(), stun_addr_text(c.server).c_str());
      return true;
    }
  }
  return false;
}

void request_loop(StunClient &c) {
  int counter = 0;
  int pause = c.conf.first_pause;
  while (!c.stopped() && !c.reload) {
    bool answered = false;
    Handled outcome = Handled::kFailure;
    const bool sent = send_request(c) == 0;
    // Unreachable from here (no route of that family): the next address at
    // once; the last one counts as silent.
    if (!sent && try_next_server(c)) {
      counter = 0;
      continue;
    }
    if (!sent && pause_for_settings(c, c.conf.response_wait)) return;
    const auto deadline = Clock::now() + std::chrono::seconds(c.conf.response_wait);
    while (sent && !answered) {
      const Wait w = wait_datagram(c, deadline);
      if (w == Wait::kStop) return;
      if (w == Wait::kTimeout) break;
      bool response = false;
      outcome = on_datagram(c, response);
      answered = response;
    }
    if (!answered) {
      LOG(4, "No response from STUN Server!\n");
      if (counter < c.conf.retransmissions) {
        ++counter;
        continue;
      }
      if (try_next_server(c)) {
        counter = 0;
        continue;
      }
      report_silent_server();
      LOG(2, "wait to retry send message! pause %d seconds\n", pause);
      if (serve_until(c, Clock::now() + std::chrono::seconds(pause)) == Handled::kFailure) return;
      pause = next_stun_pause(pause);
      counter = 1;
      // The series starts again from the first address of the name.
      if (c.server_at != 0 && !use_server(c, 0)) return;
      continue;
    }
    counter = 0;
    if (outcome == Handled::kRetransmit) continue;
    // Keep-alive: the binding is refreshed once per period.
    const Handled k = serve_until(c, Clock::now() + std::chrono::seconds(c.conf.keepalive_period));
    if (k == Handled::kFailure) return;
    if (k == Handled::kDone) LOG(4, "Time out need send request for keep alive.\n");
  }
}

// "[2001:db8::1]" as written in a URL names the literal inside.
std::string server_host(const std::string &written) {
  if (written.size() > 2 && written.front() == '[' && written.back() == ']')
    return written.substr(1, written.size() - 2);
  return written;
}

bool choose_server(StunClient &c) {
  std::string host;
  int port = 0;
  if (c.conf.server_addr[0] != '\0') {
    host = server_host(c.conf.server_addr);
    if (host != c.conf.server_addr && !tcpconn::is_ipv6_literal(host)) {
      LOG(1, "STUN server %s: brackets hold no IPv6 address\n", c.conf.server_addr);
      return false;
    }
    port = c.conf.server_port;
  } else {
    TR_agent_conf agent{};
    if (get_agent_conf(&agent) != 0) {
      LOG(1, "Get Agent info failed\n");
      return false;
    }
    char name[kAcsHostSize] = {}, ip[kAcsIpSize] = {}, port_text[kHttpPortSize] = {}, path[kAcsPathSize] = {};
    int scheme = 0, no_port = 0;
    if (dev_get_acs_ip_path(&agent, name, ip, port_text, path, &scheme, &no_port) != 0) {
      LOG(1, "Get file server ip and name unsuccessfully\n");
      return false;
    }
    // The name, so that every address of the ACS host is tried.
    host = name[0] ? name : ip;
    port = atoi(port_text);
  }
  if (port < 1 || port > 65535) {
    LOG(1, "STUN server port %d out of range\n", port);
    return false;
  }
  LOG(4, "stun host:%s, port:%d\n", host.c_str(), port);
  c.servers = tcpconn::resolve(host, port);
  if (c.servers.empty()) {
    LOG(1, "get host error\n");
    return false;
  }
  return true;
}

// The address the kernel sends from towards the server: what the server
// sees when no NAT is in between.
bool find_local_address(StunClient &c) {
  const tcpconn::Address &to = c.servers[c.server_at];
  const int probe = socket(to.addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  sockaddr_storage me{};
  socklen_t ml = sizeof me;
  TR_stun_addr local{};
  const bool ok = connect(probe, reinterpret_cast<const sockaddr *>(&to.addr), to.len) == 0 &&
                  getsockname(probe, reinterpret_cast<sockaddr *>(&me), &ml) == 0 &&
                  stun_addr_from_sockaddr(&me, ml, local);
  close(probe);
  if (!ok) return false;
  local.port = c.local.port;
  c.local = local;
  return true;
}

// A socket of `family` bound to every address of that family (only that
// family: the binding published is of the server's family). False when the
// system has no socket of that family, when stopping or when new settings
// came while the port was taken (c.reload).
bool open_socket(StunClient &c, int family) {
  const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    LOG(1, "Set socket error! %s\n", strerror(errno));
    return false;  // the socket in use, if any, stays
  }
  if (c.sock >= 0) close(c.sock);
  c.sock = fd;
  c.sock_family = AF_UNSPEC;
  const int one = 1;
  if (setsockopt(c.sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) LOG(1, "set port reuse fail!\n");
  sockaddr_storage addr{};
  socklen_t len = 0;
  const uint16_t port = htons(static_cast<uint16_t>(c.conf.local_port));
  if (family == AF_INET6) {
    if (setsockopt(c.sock, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) LOG(1, "set IPv6 only fail!\n");
    auto &a6 = reinterpret_cast<sockaddr_in6 &>(addr);
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_any;
    a6.sin6_port = port;
    len = sizeof a6;
  } else {
    auto &a4 = reinterpret_cast<sockaddr_in &>(addr);
    a4.sin_family = AF_INET;
    a4.sin_addr.s_addr = htonl(INADDR_ANY);
    a4.sin_port = port;
    len = sizeof a4;
  }
  // The port may be taken for long: new settings (another port) end the wait.
  while (bind(c.sock, reinterpret_cast<sockaddr *>(&addr), len) != 0) {
    LOG(1, "Bind STUN socket error!\n");
    if (pause_for_settings(c, kBindRetrySeconds)) return false;
  }
  sockaddr_storage me{};
  socklen_t ml = sizeof me;
  TR_stun_addr bound{};
  getsockname(c.sock, reinterpret_cast<sockaddr *>(&me), &ml);
  stun_addr_from_sockaddr(&me, ml, bound);
  c.local.port = bound.port;
  c.sock_family = family;
  LOG(4, "STUN socket bound to port %d (%s)\n", c.local.port, family == AF_INET6 ? "IPv6" : "IPv4");
  return true;
}

bool use_server(StunClient &c, size_t index) {
  const tcpconn::Address &to = c.servers[index];
  if (c.sock < 0 || c.sock_family != to.addr.ss_family) {
    if (!open_socket(c, to.addr.ss_family)) return false;
  }
  c.server_at = index;
  stun_addr_from_sockaddr(&to.addr, to.len, c.server);
  if (!find_local_address(c)) LOG(1, "No route to the STUN server %s yet\n", stun_addr_text(c.server).c_str());
  return true;
}

// Reads the settings into c.conf (c.loaded as read). False when STUN is off.
bool load_settings(StunClient &c) {
  c.stamp = stamp_of_stun_conf();
  if (get_stun_conf(&c.loaded) != 0) {
    LOG(1, "Get STUN info failed, using the defaults\n");
    c.loaded = stun_conf_defaults();
  }
  c.conf = c.loaded;
  if (c.conf.stun_enable != 1) {
    LOG(1, "STUN is disabled\n");
    return false;
  }
  c.conf.response_wait = clamp(c.conf.response_wait, 1, 60, "response wait");
  c.conf.retransmissions = clamp(c.conf.retransmissions, 0, 20, "retransmissions");
  c.conf.keepalive_period = clamp(stun_keepalive_period(c.conf), 1, 86400, "keep-alive period");
  c.conf.first_pause = clamp(c.conf.first_pause, 1, kStunMaxPauseSeconds, "first pause");
  c.conf.local_port = clamp(c.conf.local_port, 1, 65535, "local port");
  return true;
}

// One run with the settings of stun.conf; returns when stopping or when the
// settings changed (c.reload).
void run_with_settings(StunClient &c) {
  c.reload = false;
  c.next_check = Clock::now() + std::chrono::milliseconds(kSettingsCheckMs);
  if (!load_settings(c)) {
    while (!pause_for_settings(c, kStunMaxPauseSeconds)) {
    }
    return;
  }
  c.flags = TR_stun_request_flags{};
  c.last_had_integrity = false;
  bool usable = choose_server(c);
  // The first address with a socket of its family.
  size_t first = 0;
  while (usable && !use_server(c, first)) {
    if (c.stopped() || c.reload || ++first == c.servers.size()) usable = false;
  }
  if (usable) request_loop(c);
  // Ended without stopping or new settings: no address could be used.
  if (!c.stopped() && !c.reload) usable = false;
  if (c.sock >= 0) close(c.sock);
  c.sock = -1;
  c.sock_family = AF_UNSPEC;
  if (!usable && !c.stopped() && !c.reload) {
    pause_for_settings(c, kNoServerRetrySeconds);
    if (!c.stopped()) c.reload = true;  // try again, with whatever the file holds then
  }
}


void p_stun(StunClient &c) {
  // The replay state of UDP connection requests lives on across settings.
  do {
    run_with_settings(c);
  } while (c.reload && !c.stopped());
  LOG(4, "STUN thread ends\n");
}

}  // namespace

int stun_keepalive_period(const TR_stun_conf &conf) {
  int period = conf.keepalive_period > 0 ? conf.keepalive_period : 0;
  if (conf.min_keepalive_period > period) period = conf.min_keepalive_period;
  return period > 0 ? period : stun_conf_defaults().keepalive_period;
}

// Doubles the pause up to the maximum. Comparing with half of it first keeps the product from
// passing the maximum or overflowing: 30 gives 60 as long as half the maximum is above 30,
// otherwise the maximum itself.
int next_stun_pause(int current) {
  if (current < 1) return 1;
  return current >= kStunMaxPauseSeconds / 2 ? kStunMaxPauseSeconds : current * 2;
}

void set_stun_value_changed(stun_value_changed_fn fn) { stun_service.value_changed_hook.store(fn); }

const char *stun_addr_param_name(bool tr181_model) {
  return tr181_model ? "Device.ManagementServer.UDPConnectionRequestAddress"
                     : "InternetGatewayDevice.ManagementServer.UDPConnectionRequestAddress";
}

const char *stun_nat_param_name(bool tr181_model) {
  return tr181_model ? "Device.ManagementServer.NATDetected" : "InternetGatewayDevice.ManagementServer.NATDetected";
}

int init_stun(PollLoop &loop) {
  std::lock_guard<std::mutex> hold(stun_service.lock);
  if (!stun_service.client) {
    auto client = std::make_unique<StunClient>();
    client->loop = &loop;
    StunClient *const c = client.get();
    if (loop.attach([c](PollLoop &) { p_stun(*c); })) {
      stun_service.client = std::move(client);
      stun_service.loop = &loop;
      return 0;
    }
  }
  LOG(1, "pthread_create(p_stun) failed\n");
  return -1;
}

int stop_stun() {
  std::lock_guard<std::mutex> hold(stun_service.lock);
  if (!stun_service.client) return -1;
  stun_service.loop->detach();
  stun_service.client.reset();
  stun_service.loop = nullptr;
  return 0;
}
