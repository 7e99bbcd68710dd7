#include "transport/comm.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/event_list.h"
#include "core/global_res.h"
#include "core/retry.h"
#include "core/logger.h"
#include "core/text.h"
#include "core/url.h"
#include "core/number.h"
#include "core/settings.h"
#include "core/thread_util.h"
#include "model/TRF_param.h"
#include "transport/httparser.h"
#include "transport/http_frame.h"
#include "transport/httpgen.h"
#include "transport/byte_stream.h"
#include "transport/tcp_connect.h"
#include "transport/tls.h"

namespace {
constexpr LogSite kLogSite{"comm", 4};

// The one ACS connection of the running session. Written by init_comm before
// the transport threads start and read-only while they run, except the two
// flags: stop_flag is written by both threads, the handler (comm_stop_io) and
// the SIGABRT handler; recv_thread_flag by start_thread and the send thread.
struct AcsConnection {
  char http_port[64] = {};
  int conn_mode_flag = 0;  // 0 http, 1 https, -1 no scheme
  int no_port_flag = 0;
  int conn_mode = 0;       // 0 plain TCP, 1 TLS
  std::string host;        // host name of the URL (the Host field)
  // The stream over sockfd: plain or TLS. Made by open_connection before the
  // threads start, freed by destroy_comm_modules_res after both have ended.
  std::unique_ptr<ByteStream> stream;
  std::atomic<int> stop_flag{0};
  std::atomic<int> recv_thread_flag{0};
  pthread_t p_recv{};
  pthread_t p_send{};
  sem_t sem_recv_GO;
  sem_t sem_goodbye_pthread;
};
AcsConnection g_conn;

// URL the session's connections go to instead of agent.conf's (a redirect
// within the session); cleared when a session starts. Session handler
// thread and start_comm only, which never run at once.
std::string g_session_url;

// Hand-over of the connection slot inside one session: while set, the
// ending transport signals g_handover_cv instead of freeing SEM_CONNECTED.
std::mutex g_handover_mutex;
std::condition_variable g_handover_cv;
bool g_handover = false;       // guarded by g_handover_mutex
bool g_handover_done = false;  // guarded by g_handover_mutex

// Frees the connection slot, or hands it back to a reconnecting session.
void release_slot() {
  {
    std::lock_guard<std::mutex> l(g_handover_mutex);
    if (g_handover) {
      g_handover_done = true;
      g_handover_cv.notify_all();
      return;
    }
  }
  sem_post(&SEM_CONNECTED);
}

// Liveness of the two transport threads, so that SIGABRT is only ever sent to
// a thread that has not ended (a detached thread's id is invalid afterwards).
std::mutex g_alive_mutex;
bool g_send_alive = false;
bool g_recv_alive = false;

void sem_wait_retry(sem_t *s) {
  while (sem_wait(s) != 0 && errno == EINTR) {
  }
}

// comm_wait_send_drained sleeps on drain_cv; the send thread and a stop
// notify it after changing the state it looks at (the queue, g_send_in_flight,
// stop_flag). drain_mutex guards no data of its own: taking it before the
// notify orders the change before the waiter's next look.
std::mutex drain_mutex;
std::condition_variable drain_cv;

void notify_drain() {
  { std::lock_guard<std::mutex> l(drain_mutex); }
  drain_cv.notify_all();
}

// Set on a transport thread while it runs a connection's job: the thread is
// reused afterwards, and a SIGABRT meant for the ended job must not stop the
// next connection.
thread_local volatile sig_atomic_t t_abort_armed = 0;

void abort_handler(int) {
  if (t_abort_armed) g_conn.stop_flag.store(1);
}

bool parse_port(std::string_view text) {
  int port = 0;
  return number::parse_port(text, port);
}

// The first address of `host`, as text: a check that the name resolves.
int resolve_first(const std::string &host, int port, char *ip_out) {
  const std::vector<tcpconn::Address> addrs = tcpconn::resolve(host, port);
  if (addrs.empty()) return -1;
  copy_field(ip_out, kAcsIpSize, tcpconn::numeric(addrs.front()).c_str());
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

void mark_dead(bool &alive) {
  std::lock_guard<std::mutex> l(g_alive_mutex);
  alive = false;
}

void log_start_failure(const ThreadStart &started, const char *name) {
  if (started.failure == ThreadStartFailure::kAttrInit) LOG(1, "pthread_attr_init failure.\n");
  if (started.failure == ThreadStartFailure::kAttrDetach) LOG(1, "pthread_attr_setdetachstate failure.\n");
  if (started.failure == ThreadStartFailure::kCreate)
    LOG(1, "pthread_create(%s) failure, show cause: ? %s.\n", name, thread_create_cause(started.error));
}

// Responses framed by the receive thread and not yet taken by the handler; a
// null entry marks the end of the connection. Nothing legitimate queues more
// than one response (the ACS answers one request at a time): a peer that
// sends more than kMaxQueuedResponses unasked is cut off.
constexpr size_t kMaxQueuedResponses = 4;
std::mutex g_responses_mutex;
std::deque<std::unique_ptr<HttpResponse>> g_responses;  // guarded by g_responses_mutex

bool deliver(std::unique_ptr<HttpResponse> response) {
  {
    std::lock_guard<std::mutex> l(g_responses_mutex);
    if (response && g_responses.size() >= kMaxQueuedResponses) return false;
    g_responses.push_back(std::move(response));
  }
  sem_post(&SEM_RECV);
  LOG(4, "post SEM_RECV.\n");
  return true;
}

// Tells the handler the connection is over.
void deliver_end() { deliver(nullptr); }

// Receive thread: frames each response of the connection (headers, then
// Content-Length, chunked or read-to-close body) and queues it whole, so the
// handler never sees a partial message or bytes of the next one. Owns the
// framer and the bytes read past the end of a response.
void *recv_thread(void *) {
  t_abort_armed = 1;
  sem_wait_retry(&g_conn.sem_recv_GO);
  HttpFramerLimits limits;
  limits.max_body_bytes = received_message_bound();
  HttpResponseFramer framer(limits);
  std::string pending;  // received bytes not yet given to the framer
  std::vector<char> chunk(size_t{64} * 1024);
  const int deadline_ms = response_deadline_ms();
  bool started = false;  // the current response has begun
  std::chrono::steady_clock::time_point deadline{};
  while (g_conn.stop_flag.load() != 1) {
    if (pending.empty()) {
      int wait_ms = kRecvTimeout * 1000;
      if (started) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        wait_ms = static_cast<int>(std::max<long long>(0, std::min<long long>(wait_ms, left)));
      }
      const long n = g_conn.stream->read_some(chunk.data(), chunk.size(), wait_ms);
      if (n == kStreamTimeout) {
        if (started)
          LOG(1, "Response not complete within its deadline of %d ms\n", deadline_ms);
        else
          LOG(1, "recv timeout\n");
        break;
      }
      if (n == kStreamNoData) {
        // Part of a TLS record: the response has begun.
        if (!started) {
          started = true;
          deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
        }
        continue;
      }
      if (n == kStreamTruncated) {
        // Without the close_notify the end may be an attacker's: a body read
        // to the close is not taken.
        if (started) LOG(1, "TLS connection ended inside a response (no close_notify)\n");
        break;
      }
      if (n <= 0) {
        // The peer closed: a body read to the close is complete now.
        framer.finish();
        if (framer.done()) {
          if (!deliver(std::make_unique<HttpResponse>(framer.take())))
            LOG(1, "Responses nobody asked for: connection ended\n");
        } else if (started) {
          LOG(1, "HTTP framing error: %s\n", framer.error().c_str());
        }
        break;
      }
      pending.assign(chunk.data(), static_cast<size_t>(n));
    }
    if (!started) {
      started = true;
      deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
    }
    const size_t used = framer.feed(pending);
    pending.erase(0, used);
    if (framer.failed()) {
      LOG(1, "HTTP framing error: %s\n", framer.error().c_str());
      if (framer.error() == "body too large")
        LOG(1, "Response larger than %zu bytes refused\n", limits.max_body_bytes);
      break;
    }
    if (!framer.done()) continue;
    auto response = std::make_unique<HttpResponse>(framer.take());
    const bool keep = response->keep_alive;
    if (!deliver(std::move(response))) {
      LOG(1, "Responses nobody asked for: connection ended\n");
      break;
    }
    started = !pending.empty();
    if (started) deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
    if (!keep) {
      // The server ends the connection after this response.
      LOG(4, "The ACS closes the connection after this response\n");
      break;
    }
  }
  g_conn.stop_flag.store(1);
  notify_drain();
  deliver_end();
  sem_post(&SEM_RECV);
  const bool alone = g_conn.recv_thread_flag.load() == 1;
  mark_dead(g_recv_alive);
  t_abort_armed = 0;
  if (alone) {
    // The send thread never ran: nobody else will release the connection.
    destroy_comm_modules_res();
    release_slot();
  } else {
    sem_post(&g_conn.sem_goodbye_pthread);
  }
  return nullptr;
}

// Requests queued for the send thread, whole as they go on the wire; an
// empty one tells it to stop.
std::mutex g_requests_mutex;
std::deque<std::shared_ptr<const std::string>> g_requests;  // guarded by g_requests_mutex

size_t queued_requests() {
  std::lock_guard<std::mutex> l(g_requests_mutex);
  return g_requests.size();
}

// 1 while the send thread holds a request it took from the send queue.
std::atomic<int> g_send_in_flight{0};


void *send_thread(void *) {
  t_abort_armed = 1;
  g_conn.recv_thread_flag.store(0);
  sem_post(&g_conn.sem_recv_GO);
  while (g_conn.stop_flag.load() != 1) {
    LOG(4, "wait SEM_SEND.\n");
    // SIGABRT interrupts the wait on purpose: the queue is then found empty.
    while (sem_wait(&SEM_SEND) != 0 && errno == EINTR && g_conn.stop_flag.load() != 1) {
    }
    g_send_in_flight.store(1);
    std::shared_ptr<const std::string> wire;
    if (!comm_take_request(wire)) {
      g_send_in_flight.store(0);
      g_conn.stop_flag.store(1);
      notify_drain();
      break;
    }
    if (wire->empty()) {
      g_conn.stop_flag.store(1);
      notify_drain();
    } else if (g_conn.stream->write_all(wire->data(), wire->size(), kSendTimeout) != 0) {
      g_conn.stop_flag.store(1);
      notify_drain();
      LOG(1, "send data error.\n");
    } else {
      LOG(4, "send data successful.\n");
    }
    wire.reset();
    g_send_in_flight.store(0);
    notify_drain();
  }
  notify_drain();
  // The receive thread may be waiting up to its time-out: wake it now.
  if (sockfd >= 0) shutdown(sockfd, SHUT_RDWR);
  sem_wait_retry(&g_conn.sem_goodbye_pthread);
  sem_wait_retry(&SEM_HANDLER_ABORT);
  mark_dead(g_send_alive);
  t_abort_armed = 0;
  destroy_comm_modules_res();
  release_slot();
  return nullptr;
}

}  // namespace

int sockfd = -1;
char acs_ip[kAcsIpSize];
char acs_path[100];
int default_acs_host_flag = 0;

int response_deadline_ms() {
  const int ms = settings::get_int("CPE_RESPONSE_DEADLINE_MS", kResponseDeadlineMs);
  return ms > 0 ? ms : kResponseDeadlineMs;
}

std::string default_acs_url() { return "http://" + default_acs_host() + "/cpe.php"; }

int init_comm_modules_res() {
  sockfd = -1;
  g_conn.conn_mode_flag = 0;
  g_conn.no_port_flag = 0;
  g_conn.conn_mode = 0;
  g_conn.stop_flag.store(0);
  g_conn.recv_thread_flag.store(0);
  g_conn.p_recv = pthread_t{};
  g_conn.p_send = pthread_t{};
  if (sem_init(&g_conn.sem_recv_GO, 0, 0) != 0 || sem_init(&g_conn.sem_goodbye_pthread, 0, 0) != 0) return -1;
  return 0;
}

int destroy_comm_modules_res() {
  g_conn.stream.reset();  // before the descriptor it writes its close_notify to
  if (sockfd >= 0) close(sockfd);
  sockfd = -1;
  sem_destroy(&g_conn.sem_recv_GO);
  sem_destroy(&g_conn.sem_goodbye_pthread);
  return 0;
}

int dev_get_acs_ip_path(const TR_agent_conf *config, char *host_out, char *ip_out, char *port_out,
                        char *path_out, int *scheme_out, int *no_port_out) {
  if (!config || !ip_out || !port_out || !path_out || !scheme_out || !no_port_out) return -1;
  const size_t url_len = strnlen(config->acs_url, sizeof config->acs_url);
  if (url_len >= sizeof config->acs_url) return -1;
  const std::string_view url(config->acs_url, url_len);
  default_acs_host_flag = (url == default_acs_url()) ? 1 : 0;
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
                             scheme_out, no_port_out);
}

int dev_get_url_ip_path(const char *url_text, char *host_out, char *ip_out, char *port_out, char *path_out,
                        size_t path_size, int *scheme_out, int *no_port_out) {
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
  if (resolve_first(host_s, std::atoi(port.c_str()), ip_out) != 0) {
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
  LOG(4, "The g_conn.http_port: %d\n", port);
  in6_addr probe{};
  if (inet_pton(AF_INET, ip, &probe) != 1 && inet_pton(AF_INET6, ip, &probe) != 1) return -1;
  const std::vector<tcpconn::Address> addrs = tcpconn::resolve(ip, port);
  if (addrs.empty()) return -1;
  LOG(4, "set HTTP port and ip.\n");
  return tcpconn::connect_socket(*sock, addrs.front(), kConnectTimeout) == 0 ? 0 : -1;
}

int connect_auth(const char *host, int port, int *sock, int *scheme, int *mode, int *no_port) {
  if (!host || !sock || !scheme || !mode || !no_port) return -1;
  if (*scheme != -1 && *scheme != 0 && *scheme != 1) {
    LOG(1, "conn flag error.\n");
    return -1;
  }
  // The TLS handshake follows on the connected socket (open_connection).
  *mode = *scheme == 1 ? 1 : 0;
  if (*scheme == -1 && *no_port == 1) port = 80;
  *sock = tcpconn::connect_host(host, port, kConnectTimeout, acs_ip, sizeof acs_ip);
  if (*sock < 0) {
    LOG(1, "init HTTP failure.\n");
    return -1;
  }
  LOG(4, "init HTTP ok.\n");
  LOG(4, "Connected to %s port %d\n", acs_ip, port);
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

int set_abort_signal_cb() {
  struct sigaction sa {};
  sa.sa_handler = abort_handler;
  sa.sa_flags = 0;
  if (sigemptyset(&sa.sa_mask) != 0) {
    LOG(1, "sigemptyset() failure.\n");
    return -1;
  }
  if (sigaction(SIGABRT, &sa, nullptr) != 0) {
    LOG(1, "sigaction() failure.\n");
    return -1;
  }
  return 0;
}

int start_thread() {
  {
    std::lock_guard<std::mutex> l(g_alive_mutex);
    g_recv_alive = true;
    const ThreadStart recv = start_reused_thread(recv_thread, nullptr, &g_conn.p_recv);
    if (!recv) {
      g_recv_alive = false;
      log_start_failure(recv, "p_recv");
      return -1;
    }
    // Set before the send thread exists; the receive thread reads it only
    // after g_conn.sem_recv_GO.
    g_conn.recv_thread_flag.store(1);
    g_send_alive = true;
    const ThreadStart send = start_reused_thread(send_thread, nullptr, &g_conn.p_send);
    if (send) return 0;
    g_send_alive = false;
    log_start_failure(send, "p_send");
  }
  g_conn.stop_flag.store(1);
  notify_drain();
  sem_post(&g_conn.sem_recv_GO);
  return -1;
}

bool comm_wait_send_drained(int timeout_ms) {
  const auto drained = [] {
    if (g_conn.stop_flag.load() == 1) return true;
    return queued_requests() == 0 && g_send_in_flight.load() == 0;
  };
  std::unique_lock<std::mutex> l(drain_mutex);
  if (!drain_cv.wait_for(l, std::chrono::milliseconds(timeout_ms), drained)) return false;
  if (g_conn.stop_flag.load() == 1) return queued_requests() == 0;
  return true;
}

void comm_stop_io() {
  g_conn.stop_flag.store(1);
  notify_drain();
  // The descriptor stays open (the send thread closes it at its very end),
  // so its number cannot have been reused by anyone else.
  if (sockfd >= 0) shutdown(sockfd, SHUT_RDWR);
}

void comm_signal_send_thread() {
  std::lock_guard<std::mutex> l(g_alive_mutex);
  if (g_send_alive) post_signal(g_conn.p_send, SIGABRT);
}

void comm_signal_recv_thread() {
  std::lock_guard<std::mutex> l(g_alive_mutex);
  if (g_recv_alive) post_signal(g_conn.p_recv, SIGABRT);
}

void comm_abandon_session() {
  comm_stop_io();
  sem_post(&SEM_SEND);
  sem_post(&SEM_HANDLER_ABORT);
}

void comm_queue_request(std::shared_ptr<const std::string> wire) {
  std::lock_guard<std::mutex> l(g_requests_mutex);
  g_requests.push_back(std::move(wire));
}

bool comm_take_request(std::shared_ptr<const std::string> &out) {
  std::lock_guard<std::mutex> l(g_requests_mutex);
  if (g_requests.empty()) return false;
  out = std::move(g_requests.front());
  g_requests.pop_front();
  return true;
}

int comm_take_response(std::unique_ptr<HttpResponse> &out) {
  std::lock_guard<std::mutex> l(g_responses_mutex);
  if (g_responses.empty()) return -1;
  out = std::move(g_responses.front());
  g_responses.pop_front();
  return out ? 1 : 0;
}

size_t received_message_bound() {
  size_t names = 0;
  size_t bytes = 0;
  {
    MutexLock tree(tree_lock);
    model_name_totals(names, bytes);
  }
  return std::max(kMinReceivedBody, kEnvelopeBytes + bytes + names * kMarkupPerName);
}

int init_comm() {
  if (init_comm_modules_res() != 0) return -1;
  reset_sys_sem();
  {
    std::lock_guard<std::mutex> l(g_responses_mutex);
    g_responses.clear();
  }
  {
    std::lock_guard<std::mutex> l(g_requests_mutex);
    g_requests.clear();
  }
  LOG(4, "buf_queue_reset() ok.\n");
  TR_agent_conf conf{};
  if (get_agent_conf(&conf) != 0) conf.acs_url[0] = '\0';
  if (!g_session_url.empty()) copy_field(conf.acs_url, g_session_url.c_str());
  g_conn.http_port[0] = '\0';
  char host[kAcsHostSize] = {};
  if (dev_get_acs_ip_path(&conf, host, acs_ip, g_conn.http_port, acs_path, &g_conn.conn_mode_flag,
                          &g_conn.no_port_flag) != 0) {
    LOG(1, "dev_get_acs_ip_path() failure.\n");
    return -1;
  }
  g_conn.host = host;
  return 0;
}

namespace {
// init_comm, connect and the threads; the slot is already held.
int open_connection() {
  int rc = init_comm();
  if (rc == 0)
    rc = connect_auth(g_conn.host.c_str(), std::atoi(g_conn.http_port), &sockfd, &g_conn.conn_mode_flag, &g_conn.conn_mode,
                      &g_conn.no_port_flag);
  if (rc == 0 && g_conn.conn_mode == 1) {
    // Bounded like a response; a failed check ends the session (never plain HTTP).
    const int limit = std::min(response_deadline_ms(), kConnectTimeout * 1000);
    g_conn.stream = tls_connect(sockfd, g_conn.host, std::atoi(g_conn.http_port), limit, nullptr);
    if (!g_conn.stream) rc = -1;
  } else if (rc == 0) {
    g_conn.stream = std::make_unique<PlainStream>(sockfd);
  }
  if (rc == 0) rc = set_abort_signal_cb();
  if (rc == 0) rc = start_thread();
  return rc;
}
}  // namespace

int start_comm() {
  sem_wait_retry(&SEM_CONNECTED);
  g_session_url.clear();
  if (open_connection() == 0) return 0;
  post_retry();
  if (g_conn.recv_thread_flag.load() != 1) {
    destroy_comm_modules_res();
    sem_post(&SEM_CONNECTED);
  }
  return -1;
}

int comm_reconnect(const char *url) {
  {
    std::lock_guard<std::mutex> l(g_handover_mutex);
    g_handover = true;
    g_handover_done = false;
  }
  comm_stop_io();
  sem_post(&SEM_SEND);
  sem_post(&SEM_HANDLER_ABORT);
  {
    // Both threads end within their own bounds once the socket is shut down.
    std::unique_lock<std::mutex> l(g_handover_mutex);
    g_handover_cv.wait(l, [] { return g_handover_done; });
    g_handover = false;
  }
  if (url) {
    // An https session is never carried on in the clear.
    if (g_conn.conn_mode_flag == 1 && std::strncmp(url, "https://", 8) != 0) {
      LOG(1, "Redirect from https to %s refused\n", url);
      sem_post(&SEM_CONNECTED);
      return -1;
    }
    g_session_url = url;
  }
  if (open_connection() == 0) return 0;
  if (g_conn.recv_thread_flag.load() != 1) {
    destroy_comm_modules_res();
    sem_post(&SEM_CONNECTED);
  }
  return -1;
}

TR_http_target acs_target() {
  TR_http_target t;
  t.path = acs_path;
  if (default_acs_host_flag == 1) {
    t.host = default_acs_host() + ":80";
    return t;
  }
  t.host = tcpconn::url_host(g_conn.host.empty() ? std::string(acs_ip) : g_conn.host);
  const bool default_port = g_conn.no_port_flag == 1 ||
                            (g_conn.conn_mode_flag == 1 ? std::string_view(g_conn.http_port) == "443"
                                                        : std::string_view(g_conn.http_port) == "80");
  if (!default_port) t.host += std::string(":") + g_conn.http_port;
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
