#include "transport/comm.h"

#include <mutex>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/event_list.h"
#include "core/global_res.h"
#include "core/retry.h"
#include "core/logger.h"
#include "core/text.h"
#include "core/url.h"
#include "core/number.h"
#include "core/settings.h"
#include "model/TRF_param.h"
#include "transport/httparser.h"
#include "transport/http_frame.h"
#include "transport/httpgen.h"
#include "transport/byte_stream.h"
#include "transport/tcp_connect.h"
#include "transport/tls.h"

namespace {
constexpr LogSite kLogSite{"comm", 4};

void sem_wait_retry(sem_t *s) {
  while (sem_wait(s) != 0 && errno == EINTR) {
  }
}

bool parse_port(std::string_view text) {
  int port = 0;
  return number::parse_port(text, port);
}

// The first address of `host`, as text: a check that the name resolves.
// `keep` (may be null) gets them all.
int resolve_first(const std::string &host, int port, char *ip_out, std::vector<tcpconn::Address> *keep) {
  std::vector<tcpconn::Address> addrs = tcpconn::resolve(host, port);
  if (addrs.empty()) return -1;
  copy_field(ip_out, kAcsIpSize, tcpconn::numeric(addrs.front()).c_str());
  if (keep) *keep = std::move(addrs);
  return 0;
}

// Waits for `events` on `fd`: 1 ready, 0 time-out, -1 error, -2 interrupted.
int wait_fd(int fd, short events, int timeout_s) {
  pollfd pfd{fd, events, 0};
  const int r = poll(&pfd, 1, timeout_s * 1000);
  if (r < 0) return errno == EINTR ? -2 : -1;
  if (r == 0) return 0;
  return 1;
}

using Clock = std::chrono::steady_clock;

// Milliseconds from now to `deadline`, at most `cap`, never negative.
int ms_until(Clock::time_point deadline, int cap) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::max<long long>(0, std::min<long long>(cap, left)));
}

// Reads the next response of the connection into `out`: true with one framed
// whole (headers, then Content-Length, chunked or read-to-close body), false
// when the connection ended first (each cause logged). A response must be
// whole within the response deadline of its first byte.
bool read_one_response(AcsConnection &conn, std::unique_ptr<HttpResponse> &out) {
  const int deadline_ms = response_deadline_ms();
  HttpResponseFramer &framer = *conn.framer;
  bool started = !conn.pending.empty();  // the current response has begun
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(deadline_ms);
  // Not zero-filled: 64 KiB set per response was a tenth of a session's instructions.
  constexpr size_t kChunk = size_t{64} * 1024;
  std::unique_ptr<char[]> chunk;
  for (;;) {
    if (conn.pending.empty()) {
      if (!chunk) chunk.reset(new char[kChunk]);
      const int wait_ms = started ? ms_until(deadline, kRecvTimeout * 1000) : kRecvTimeout * 1000;
      const long n = conn.stream->read_some(chunk.get(), kChunk, wait_ms);
      if (n == kStreamTimeout) {
        if (started)
          LOG(1, "Response not complete within its deadline of %d ms\n", deadline_ms);
        else
          LOG(1, "recv timeout\n");
        return false;
      }
      if (n == kStreamNoData) {
        // Part of a TLS record: the response has begun.
        if (!started) {
          started = true;
          deadline = Clock::now() + std::chrono::milliseconds(deadline_ms);
        }
        continue;
      }
      if (n == kStreamTruncated) {
        // Without the close_notify the end may be an attacker's: a body read
        // to the close is not taken.
        if (started) LOG(1, "TLS connection ended inside a response (no close_notify)\n");
        return false;
      }
      if (n <= 0) {
        // The peer closed: a body read to the close is complete now.
        framer.finish();
        if (framer.done()) {
          out = std::make_unique<HttpResponse>(framer.take());
          return true;
        }
        if (started) LOG(1, "HTTP framing error: %s\n", framer.error().c_str());
        return false;
      }
      conn.pending.assign(chunk.get(), static_cast<size_t>(n));
    }
    if (!started) {
      started = true;
      deadline = Clock::now() + std::chrono::milliseconds(deadline_ms);
    }
    const size_t used = framer.feed(conn.pending);
    conn.pending.erase(0, used);
    if (framer.failed()) {
      LOG(1, "HTTP framing error: %s\n", framer.error().c_str());
      if (framer.error() == "body too large")
        LOG(1, "Response larger than %zu bytes refused\n", conn.max_body);
      return false;
    }
    if (framer.done()) {
      out = std::make_unique<HttpResponse>(framer.take());
      return true;
    }
  }
}

}  // namespace


int response_deadline_ms() {
  const int ms = settings::get_int("CPE_RESPONSE_DEADLINE_MS", kResponseDeadlineMs);
  return ms > 0 ? ms : kResponseDeadlineMs;
}

std::string default_acs_url() { return "http://" + default_acs_host() + "/cpe.php"; }

int init_comm_modules_res(AcsConnection &conn) {
  conn.stream.reset();
  if (conn.sockfd >= 0) close(conn.sockfd);
  conn.sockfd = -1;
  conn.conn_mode_flag = 0;
  conn.no_port_flag = 0;
  conn.conn_mode = 0;
  conn.ended = false;
  conn.pending.clear();
  conn.framer.reset();
  return 0;
}

int destroy_comm_modules_res(AcsConnection &conn) {
  conn.stream.reset();  // before the descriptor it writes its close_notify to
  if (conn.sockfd >= 0) close(conn.sockfd);
  conn.sockfd = -1;
  conn.framer.reset();
  conn.pending.clear();
  conn.pending.shrink_to_fit();
  conn.ended = true;
  return 0;
}

int dev_get_acs_ip_path(const TR_agent_conf *config, char *host_out, char *ip_out, char *port_out,
                        char *path_out, int *scheme_out, int *no_port_out,
                        std::vector<tcpconn::Address> *addrs_out) {
  if (!config || !ip_out || !port_out || !path_out || !scheme_out || !no_port_out) return -1;
  const size_t url_len = strnlen(config->acs_url, sizeof config->acs_url);
  if (url_len >= sizeof config->acs_url) return -1;
  const std::string_view url(config->acs_url, url_len);
  *no_port_out = 0;
  if (url.empty()) {
    LOG(1, "The ACS URL is empty\n");
    return -1;
  }
  if (url.size() > static_cast<size_t>(kAcsUrlMax)) {
    LOG(1, "The ACS URL is too long\n");
    return -1;
  }
  return dev_get_url_ip_path(std::string(url).c_str(), host_out, ip_out, port_out, path_out, kAcsPathSize,
                             scheme_out, no_port_out, addrs_out);
}

int dev_get_url_ip_path(const char *url_text, char *host_out, char *ip_out, char *port_out, char *path_out,
                        size_t path_size, int *scheme_out, int *no_port_out,
                        std::vector<tcpconn::Address> *addrs_out) {
  if (addrs_out) addrs_out->clear();
  if (!url_text || !ip_out || !port_out || !path_out || !scheme_out || !no_port_out) return -1;
  const std::string_view url(url_text);
  *no_port_out = 0;
  const url::Parts parts = url::split(url);
  if (parts.scheme == url::Scheme::kHttp) {
    *scheme_out = 0;
  } else if (parts.scheme == url::Scheme::kHttps) {
    *scheme_out = 1;
  } else {
    LOG(4, "There is no \"http://\" in given url.\n");
    LOG(4, "There is no \"https://\" in given url.\n");
    *scheme_out = -1;
  }
  const std::string_view host = parts.host;
  std::string port;
  if (parts.has_port) {
    port = std::string(parts.port);
    if (!parse_port(port)) {
      LOG(1, "The ACS port is not valid\n");
      return -1;
    }
  } else {
    *no_port_out = 1;
    // Built from a view: g++ 12 at -O3 reports a false -Wrestrict for assign(const char *).
    port = std::string(std::string_view(*scheme_out == 0 ? "80" : "443"));
  }
  if (host.empty() || host.size() >= static_cast<size_t>(kAcsHostSize) ||
      (parts.bracketed && !tcpconn::is_ipv6_literal(std::string(host)))) {
    LOG(1, "The ACS host is not valid\n");
    return -1;
  }
  const std::string_view path = parts.path;
  if (path.size() >= path_size) {
    LOG(1, "The ACS path is too long\n");
    return -1;
  }
  const std::string host_s(host);
  if (host_out) copy_field(host_out, kAcsHostSize, host_s.c_str());
  if (resolve_first(host_s, std::atoi(port.c_str()), ip_out, addrs_out) != 0) {
    if (!parts.has_path)
      LOG(1, "gethostbyname unsuccessfully.\n");
    else
      LOG(1, "gethostname unsuccessfully.\n");
    return -1;
  }
  copy_field(port_out, kHttpPortSize, port.c_str());
  copy_field(path_out, path_size, std::string(path).c_str());
  LOG(4, "The acs ip is %s\n", ip_out);
  LOG(4, "The acs port is %s\n", port_out);
  LOG(4, "The acs path is %s\n", path_out);
  if (host_out) LOG(4, "The acs name is %s\n", host_out);
  return 0;
}

int init_socket_http_mode(const char *ip, int port, int *sock) {
  if (!ip || !sock || *sock < 0) return -1;
  LOG(4, "The conn.http_port: %d\n", port);
  in6_addr probe{};
  if (inet_pton(AF_INET, ip, &probe) != 1 && inet_pton(AF_INET6, ip, &probe) != 1) return -1;
  const std::vector<tcpconn::Address> addrs = tcpconn::resolve(ip, port);
  if (addrs.empty()) return -1;
  LOG(4, "set HTTP port and ip.\n");
  return tcpconn::connect_socket(*sock, addrs.front(), kConnectTimeout) == 0 ? 0 : -1;
}

int connect_auth(const char *host, int port, int *sock, int *scheme, int *mode, int *no_port, char *ip_out,
                 const std::vector<tcpconn::Address> *resolved) {
  if (!host || !sock || !scheme || !mode || !no_port) return -1;
  if (*scheme != -1 && *scheme != 0 && *scheme != 1) {
    LOG(1, "conn flag error.\n");
    return -1;
  }
  // The TLS handshake follows on the connected socket (open_connection).
  *mode = *scheme == 1 ? 1 : 0;
  if (*scheme == -1 && *no_port == 1) port = 80;
  char ip[kAcsIpSize] = {};
  *sock = resolved && !resolved->empty()
              ? tcpconn::connect_addresses(*resolved, port, kConnectTimeout, ip, sizeof ip)
              : tcpconn::connect_host(host, port, kConnectTimeout, ip, sizeof ip);
  if (ip_out) copy_field(ip_out, kAcsIpSize, ip);
  if (*sock < 0) {
    LOG(1, "init HTTP failure.\n");
    return -1;
  }
  LOG(4, "init HTTP ok.\n");
  LOG(4, "Connected to %s port %d\n", ip, port);
  return 0;
}

int sock_send(int *sock, const char *text, int timeout) {
  if (!sock || *sock < 0 || !text) return -1;
  PlainStream stream(*sock);
  const int r = stream.write_all(text, std::strlen(text), timeout);
  if (r == -4) LOG(1, "send timeout\n");
  return r;
}

int sock_recv(int *sock, char *buffer, int size, int timeout) {
  if (!sock || *sock < 0 || !buffer || size <= 0) return -1;
  const int r = wait_fd(*sock, POLLIN, timeout);
  if (r == 0 || r == -2) {
    LOG(1, "recv timeout\n");
    return -4;
  }
  if (r < 0) return -3;
  const ssize_t n = recv(*sock, buffer, static_cast<size_t>(size), 0);
  if (n < 0) {
    if (errno == EINTR) {
      LOG(1, "recv timeout\n");
      return -4;
    }
    buffer[0] = '\0';
    return -1;
  }
  buffer[n] = '\0';
  return static_cast<int>(n);
}

int comm_send(AcsConnection &conn, const std::string &wire) { return comm_send(conn, wire, std::string()); }

int comm_send(AcsConnection &conn, const std::string &head, const std::string &body) {
  if (conn.ended || !conn.stream) return -1;
  if (conn.stream->write_all(head.data(), head.size(), body.data(), body.size(), kSendTimeout) != 0) {
    LOG(1, "send data error.\n");
    conn.ended = true;
    return -1;
  }
  LOG(4, "send data successful.\n");
  return 0;
}

int comm_read_response(AcsConnection &conn, std::unique_ptr<HttpResponse> &out) {
  out.reset();
  if (conn.ended || !conn.stream || !conn.framer) return 0;
  if (!read_one_response(conn, out)) {
    conn.ended = true;
    return 0;
  }
  if (!out->keep_alive) {
    // The server ends the connection after this response.
    LOG(4, "The ACS closes the connection after this response\n");
    conn.ended = true;
  }
  return 1;
}

void end_comm(AcsConnection &conn) {
  LogBatch::write_now();  // the session's lines are in the log once the ACS sees it end
  destroy_comm_modules_res(conn);
  if (!conn.slot_held) return;
  conn.slot_held = false;
  sem_post(&SEM_CONNECTED);
}

size_t received_message_bound() {
  size_t names = 0;
  size_t bytes = 0;
  {
    std::lock_guard<std::mutex> tree(tree_lock);
    model_name_totals(names, bytes);
  }
  return std::max(kMinReceivedBody, kEnvelopeBytes + bytes + names * kMarkupPerName);
}

bool is_default_acs_url(const char *url) { return url && url == default_acs_url(); }

int init_comm(AcsConnection &conn) {
  if (init_comm_modules_res(conn) != 0) return -1;
  TR_agent_conf conf{};
  if (get_agent_conf(&conf) != 0) conf.acs_url[0] = '\0';
  if (!conn.session_url.empty()) copy_field(conf.acs_url, conn.session_url.c_str());
  conn.default_acs_host_flag = is_default_acs_url(conf.acs_url) ? 1 : 0;
  conn.http_port[0] = '\0';
  char host[kAcsHostSize] = {};
  if (dev_get_acs_ip_path(&conf, host, conn.acs_ip, conn.http_port, conn.acs_path, &conn.conn_mode_flag,
                          &conn.no_port_flag, &conn.addrs) != 0) {
    LOG(1, "dev_get_acs_ip_path() failure.\n");
    return -1;
  }
  conn.host = host;
  return 0;
}

namespace {
// init_comm, connect and the response framer; the slot is already held.
int open_connection(AcsConnection &conn) {
  int rc = init_comm(conn);
  if (rc == 0)
    rc = connect_auth(conn.host.c_str(), std::atoi(conn.http_port), &conn.sockfd, &conn.conn_mode_flag,
                      &conn.conn_mode, &conn.no_port_flag, conn.acs_ip, &conn.addrs);
  if (rc == 0 && conn.conn_mode == 1) {
    // Bounded like a response; a failed check ends the session (never plain HTTP).
    const int limit = std::min(response_deadline_ms(), kConnectTimeout * 1000);
    conn.stream = tls_connect(conn.sockfd, conn.host, std::atoi(conn.http_port), limit, nullptr);
    if (!conn.stream) rc = -1;
  } else if (rc == 0) {
    conn.stream = std::make_unique<PlainStream>(conn.sockfd);
  }
  if (rc == 0) {
    HttpFramerLimits limits;
    limits.max_body_bytes = conn.max_body = received_message_bound();
    conn.framer = std::make_unique<HttpResponseFramer>(limits);
  }
  return rc;
}
}  // namespace

int start_comm(AcsConnection &conn) {
  sem_wait_retry(&SEM_CONNECTED);
  conn.slot_held = true;
  conn.session_url.clear();
  if (open_connection(conn) == 0) return 0;
  post_retry();
  end_comm(conn);
  return -1;
}

int comm_reconnect(AcsConnection &conn, const char *url) {
  destroy_comm_modules_res(conn);
  if (url) {
    // An https session is never carried on in the clear.
    if (conn.conn_mode_flag == 1 && std::strncmp(url, "https://", 8) != 0) {
      LOG(1, "Redirect from https to %s refused\n", url);
      end_comm(conn);
      return -1;
    }
    conn.session_url = url;
  }
  if (open_connection(conn) == 0) return 0;
  end_comm(conn);
  return -1;
}

TR_http_target acs_target(const AcsConnection &conn) {
  TR_http_target t;
  t.path = conn.acs_path;
  if (conn.default_acs_host_flag == 1) {
    t.host = default_acs_host() + ":80";
    return t;
  }
  t.host = tcpconn::url_host(conn.host.empty() ? std::string(conn.acs_ip) : conn.host);
  const bool default_port = conn.no_port_flag == 1 ||
                            (conn.conn_mode_flag == 1 ? std::string_view(conn.http_port) == "443"
                                                        : std::string_view(conn.http_port) == "80");
  if (!default_port) t.host += std::string(":") + conn.http_port;
  return t;
}

bool acs_url_usable(const char *url) {
  if (!url) return false;
  const std::string_view u(url);
  if (u.size() > static_cast<size_t>(kAcsUrlMax)) return false;
  const url::Parts parts = url::split(u);
  if (parts.scheme == url::Scheme::kOther) return false;
  const std::string_view host = parts.host;
  if (host.empty() || host.size() >= static_cast<size_t>(kAcsHostSize)) return false;
  if (parts.bracketed) {
    if (!tcpconn::is_ipv6_literal(std::string(host))) return false;
  } else {
    for (char c : host)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.')) return false;
  }
  if (parts.has_port && !parse_port(parts.port)) return false;
  if (parts.has_path && parts.path.size() >= static_cast<size_t>(kAcsPathSize)) return false;
  for (char c : u)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
  return true;
}
