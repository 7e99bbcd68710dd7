#include "connreq/conn_req_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <semaphore.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "connreq/conn_req_guard.h"
#include "connreq/conn_req_parse.h"
#include "core/agent_conf.h"
#include "core/dev_lib.h"
#include "core/event_list.h"
#include "core/global_res.h"
#include "core/logger.h"
#include "core/poll_loop.h"
#include "core/settings.h"
#include "model/TRF_param.h"
#include "session/event.h"

namespace {

constexpr LogSite kLogSite{"conn_req_server", 12};
constexpr size_t kMaxClients = 8;
constexpr int kBindRetrySeconds = 3;

// One accepted connection still sending its header.
struct Client {
  int fd = -1;
  std::string received;
  std::chrono::steady_clock::time_point deadline;
  Client() = default;
  // The object owns its socket, so dropping the unique_ptr ends the connection; a copy would close
  // the same descriptor twice.
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;
  ~Client() {
    if (fd >= 0) close(fd);
  }
};

// The server, a source of the agent's poll loop: started before it joins
// the loop (the firewall command, the listener), it retries a port it could
// not bind, then accepts and reads clients. Used on the loop thread alone
// once added; made before and destroyed after its time in the loop
// (crs_service.lock).
struct Server final : PollSource {
  enum class Phase { kBinding, kServing, kOff };
  Phase phase = Phase::kOff;
  int port = 0;
  Clock::time_point retry_at{};
  int listen_fd = -1;
  ConnReqNonces nonces;
  ConnReqRateLimit rate;
  std::vector<std::unique_ptr<Client>> clients;
  ~Server() override {
    if (listen_fd >= 0) close(listen_fd);
  }
  void collect(std::vector<pollfd> &fds) override;
  Clock::time_point deadline() const override;
  void ready(const pollfd *fds, size_t count, Clock::time_point now) override;
};

struct CrsService {
  std::mutex lock;  // serialises init_CRS and stop_CRS
  PollLoop *loop = nullptr;
  std::unique_ptr<Server> server;
};
CrsService crs_service;

void current_date(char (&out)[32]) {
  const time_t now = time(nullptr);
  char buf[32] = {};
  if (ctime_r(&now, buf) == nullptr) buf[0] = '\0';
  // ctime_r ends its text with a newline, which would break the Date header line.
  buf[strcspn(buf, "\n")] = '\0';
  copy_field(out, buf);
}

// send may take only part of the text, so the loop goes on from off. MSG_NOSIGNAL turns a closed
// peer into an error return instead of a SIGPIPE, which by default ends the process.
bool send_all(int fd, const std::string &text) {
  size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

int call_sys_cmd(int port) {
  const std::string cmd = crs_firewall_command(port);
  printf("*****\ncmd = %s\n*****\n", cmd.c_str());
  const auto fn = devlib::find<devlib::CommandFn>(lib_section.dev_sys_cmd);
  if (fn == nullptr) return -1;  // dev_lookup logged the loader's text
  return fn(cmd.c_str()) == 0 ? 0 : -1;
}

bool answer(const Client &c, const std::string &text) {
  if (send_all(c.fd, text)) return true;
  LOG(1, "Write error to socket %d.\n", c.fd);
  return false;
}

// An authenticated request. While a connection-request session is due or a
// session runs, the request is served by it (or by the one right after it,
// when the running one already sent its Inform): 200, never a refusal. Only
// a request that would start a session of its own meets the rate limit, the
// one cause of a 503.
bool accept_request(Server &s, const Client &c) {
  char date[32];
  current_date(date);
  const auto now = std::chrono::steady_clock::now();
  const bool coalesced = event_queued(EVENT_CONNECTION_REQUEST) || session_in_progress();
  if (!coalesced) {
    if (const int wait = s.rate.wait_seconds(now); wait > 0) {
      LOG(2, "Connection request refused by the rate limit, retry after %d seconds\n", wait);
      return answer(c, conn_req_busy_answer(date, wait));
    }
  }
  LOG(4, "Digest authenticate success, send 200 OK package.\n");
  if (!answer(c, conn_req_ok_answer(date))) return false;
  bool armed = false;
  if (add_event(EVENT_CONNECTION_REQUEST, "", &armed) != 0) LOG(1, "Add CONNECTION REQUEST event failed\n");
  if (armed) {
    s.rate.started(now);
    post_inform();
  } else {
    LOG(4, "Connection request served by the session already due\n");
  }
  return true;
}

// Answers one complete request; true when an answer was sent.
bool str_process(Server &s, Client &c) {
  TR_conn_req req;
  const ConnReqVerdict v = parse_conn_req(c.received, true, req);
  LOG(4, "recv data: %.*s\n", static_cast<int>(c.received.size()), c.received.c_str());
  if (v == ConnReqVerdict::kRefuse || v == ConnReqVerdict::kIncomplete) {
    if (req.method != "GET" && !req.method.empty()) LOG(1, "NOT GET request.\n");
    return false;
  }
  const auto now = std::chrono::steady_clock::now();
  if (v == ConnReqVerdict::kAuth) {
    TR_agent_conf conf{};
    if (get_agent_conf(&conf) != 0) return false;
    const long long count = s.nonces.accepted_count(req.digest.nonce, now);
    unsigned long last_nc = count < 0 ? 0 : static_cast<unsigned long>(count);
    if (count >= 0 &&
        verify_conn_req_digest(req.digest, req.digest.nonce.c_str(), conf.ser_username, conf.ser_password, last_nc)) {
      s.nonces.accept(req.digest.nonce, last_nc, now);
      return accept_request(s, c);
    }
    LOG(1, "Digest authenticate failed\n");
  }
  LOG(2, "No Auth info or Auth info error, send 401 package\n");
  char nonce[ConnReqNonces::kNonceChars + 1];
  if (!s.nonces.issue(now, nonce)) {
    LOG(1, "No random bytes for the connection request nonce\n");
    return false;
  }
  char date[32];
  current_date(date);
  return answer(c, conn_req_challenge_answer(date, nonce));
}

void finish(Server &s, Client &c) {
  if (str_process(s, c)) {
    LOG(4, "child invoke str_process() success.\n");
  } else {
    LOG(1, "Invoke verify_conn_req() error.\n");
    LOG(1, "child invoke str_process() failed.\n");
  }
}

// Reads what the client sent; true when the client is done (answered or dropped).
bool read_client(Server &s, Client &c) {
  char buf[512];
  // Never zero here: a client that reaches 1024 bytes is finished in the same call. With a zero
  // size recv would return 0 and look like a closed peer.
  const size_t room = kConnReqMaxHeader - c.received.size();
  const ssize_t n = recv(c.fd, buf, room < sizeof buf ? room : sizeof buf, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
  if (n <= 0) {
    if (c.received.empty()) LOG(1, "Read error from %d.\n", c.fd);
    else finish(s, c);  // the peer ended its side: judge what came
    return true;
  }
  c.received.append(buf, static_cast<size_t>(n));
  if (!conn_req_header_done(c.received)) return false;
  finish(s, c);
  return true;
}

// One socket for both families: IPv6 with IPv4-mapped addresses; plain IPv4
// where the system has no IPv6.
int listen_socket(int port, bool *bound) {
  *bound = false;
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool v6 = fd >= 0;
  if (!v6) fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    LOG(1, "Create listen socket fd error.\n");
    return -1;
  }
  const int one = 1, zero = 0;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      (v6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0)) {
    LOG(1, "Set socket opt error.\n");
    close(fd);
    return -1;
  }
  const uint16_t p = htons(static_cast<uint16_t>(port & 0xffff));
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_addr = in6addr_any;
  a6.sin6_port = p;
  sockaddr_in a4{};
  a4.sin_family = AF_INET;
  a4.sin_addr.s_addr = htonl(INADDR_ANY);
  a4.sin_port = p;
  *bound = v6 ? bind(fd, reinterpret_cast<sockaddr *>(&a6), sizeof a6) == 0
              : bind(fd, reinterpret_cast<sockaddr *>(&a4), sizeof a4) == 0;
  return fd;
}

// One attempt at the listener; a port taken by another is tried again
// kBindRetrySeconds later.
void try_listen(Server &s, PollSource::Clock::time_point now) {
  bool bound = false;
  const int fd = listen_socket(s.port, &bound);
  s.phase = Server::Phase::kOff;
  if (fd < 0) return;
  if (!bound) {
    close(fd);
    LOG(1, "Bind listen socket error.\n");
    s.phase = Server::Phase::kBinding;
    s.retry_at = now + std::chrono::seconds(kBindRetrySeconds);
    return;
  }
  if (listen(fd, 8) != 0) {
    LOG(1, "listening on socket error.\n");
    close(fd);
    return;
  }
  s.listen_fd = fd;
  s.phase = Server::Phase::kServing;
  LOG(4, "Connection request server listening on port %d\n", s.port & 0xffff);
}

// The start: settings and the firewall command, then the listener.
void start_server(Server &s, PollSource::Clock::time_point now) {
  s.phase = Server::Phase::kOff;
  LOG(4, "Connection request server thread started\n");
  TR_agent_conf conf{};
  if (get_agent_conf(&conf) != 0) return;
  if (call_sys_cmd(conf.ser_port) != 0) {
    LOG(1, "Firewall command for the connection request port failed\n");
    return;
  }
  s.nonces.set_lifetime(std::chrono::seconds(crs_nonce_lifetime_seconds()));
  s.rate.set_limit(crs_rate_limit());
  s.port = conf.ser_port;
  try_listen(s, now);
}

void accept_one(Server &s) {
  const int fd = accept4(s.listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) LOG(1, "accept error.\n");
    return;
  }
  // All slots taken: the oldest client goes, so a flood of idle peers cannot
  // keep a real ACS out for longer than it takes to send one request.
  if (s.clients.size() >= kMaxClients) {
    LOG(2, "Too many open connection requests, dropping the oldest\n");
    s.clients.erase(s.clients.begin());
  }
  auto c = std::make_unique<Client>();
  c->fd = fd;
  c->deadline = std::chrono::steady_clock::now() + std::chrono::seconds(crs_timeout_seconds());
  s.clients.push_back(std::move(c));
}

void Server::collect(std::vector<pollfd> &fds) {
  if (phase != Phase::kServing) return;
  fds.push_back({listen_fd, POLLIN, 0});
  for (auto &c : clients) fds.push_back({c->fd, POLLIN, 0});
}

PollSource::Clock::time_point Server::deadline() const {
  switch (phase) {
    case Phase::kBinding:
      return retry_at;
    case Phase::kServing: {
      auto first = Clock::time_point::max();
      for (const auto &c : clients) first = std::min(first, c->deadline);
      return first;
    }
    case Phase::kOff:
      break;
  }
  return Clock::time_point::max();
}

void Server::ready(const pollfd *fds, size_t count, Clock::time_point now) {
  if (phase == Phase::kBinding) return try_listen(*this, now);
  if (phase != Phase::kServing || count != clients.size() + 1) return;
  // Clients first (their indexes match fds after the listener), then the listener.
  std::vector<std::unique_ptr<Client>> keep;
  for (size_t i = 0; i < clients.size(); ++i) {
    Client &c = *clients[i];
    bool done = false;
    if ((fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) done = read_client(*this, c);
    if (!done && now >= c.deadline) {
      LOG(2, "Connection request client %d sent no complete request in %d seconds, dropped\n", c.fd,
          crs_timeout_seconds());
      done = true;
    }
    if (!done) keep.push_back(std::move(clients[i]));
  }
  clients = std::move(keep);
  if ((fds[0].revents & POLLIN) != 0) accept_one(*this);
}

}  // namespace

std::string crs_firewall_command(int port) {
  char cmd[160];
  // The port is masked as in open_listener, so that the rule and the socket name the same port.
  snprintf(cmd, sizeof cmd, "iptables -I INPUT 1 -j ACCEPT -i %s -p tcp --dport %d", crs_wan_interface().c_str(),
           port & 0xffff);
  return cmd;
}

int crs_timeout_seconds() {
  const int v = settings::get_int("CPE_CRS_TIMEOUT", 5);
  return v < 1 ? 1 : (v > 60 ? 60 : v);
}

std::string crs_wan_interface() {
  std::string v = settings::get("CPE_CRS_WAN_IF", "eth1");
  // The name becomes part of a command line, so a character outside this set, such as a space or
  // semicolon, selects the default instead.
  for (char c : v)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') return "eth1";
  // Linux interface names have at most 15 characters.
  return v.size() < 16 ? v : "eth1";
}

int crs_nonce_lifetime_seconds() {
  const int v = settings::get_int("CPE_CRS_NONCE_LIFETIME", 60);
  return v < 5 ? 5 : (v > 3600 ? 3600 : v);
}

int crs_rate_limit() {
  const int v = settings::get_int("CPE_CRS_RATE_LIMIT", 30);
  return v < 0 ? 0 : (v > 10000 ? 10000 : v);
}

int init_CRS(PollLoop &loop) {
  std::lock_guard<std::mutex> hold(crs_service.lock);
  if (crs_service.server || !loop.running()) {
    LOG(1, "Create connection request server thread failed\n");
    return -1;
  }
  crs_service.server = std::make_unique<Server>();
  // Listening before the loop takes it, so before the first Inform reports
  // the URL: a connection request right after that Inform is answered.
  start_server(*crs_service.server, PollSource::Clock::now());
  crs_service.loop = &loop;
  loop.add(*crs_service.server);
  return 0;
}

int stop_CRS() {
  std::lock_guard<std::mutex> hold(crs_service.lock);
  if (!crs_service.server) return -1;
  crs_service.loop->remove(*crs_service.server);
  if (crs_service.server->phase == Server::Phase::kServing) LOG(4, "Connection request server thread ends\n");
  crs_service.server.reset();
  crs_service.loop = nullptr;
  return 0;
}
