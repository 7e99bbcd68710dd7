#include "linux_udp_echo.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "linux_http_diag.h"

namespace linuxdev {

namespace {

constexpr uint32_t kUdpHeader = 8;
constexpr size_t kEchoPlusSize = 20;  // TestGenSN, TestRespSN, two timestamps, failure count

int64_t mono_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

// Microseconds of the wall clock, cut to the 32 bits of an Echo Plus field.
uint32_t micro32(const timespec &t) {
  return static_cast<uint32_t>(static_cast<uint64_t>(t.tv_sec) * 1000000u + static_cast<uint64_t>(t.tv_nsec / 1000));
}

void put32(char *at, uint32_t v) {
  const uint32_t n = htonl(v);
  std::memcpy(at, &n, sizeof n);
}

struct Source {
  int family = AF_UNSPEC;
  in_addr v4{};
  in6_addr v6{};
  bool parse(const std::string &text) {
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) family = AF_INET;
    else if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) family = AF_INET6;
    return family != AF_UNSPEC;
  }
  bool matches(const sockaddr_storage &from) const {
    if (from.ss_family != family) return false;
    if (family == AF_INET) return reinterpret_cast<const sockaddr_in &>(from).sin_addr.s_addr == v4.s_addr;
    return std::memcmp(&reinterpret_cast<const sockaddr_in6 &>(from).sin6_addr, &v6, sizeof v6) == 0;
  }
};

// A socket on `c`'s port of the source's family; -1 when it cannot be had.
int open_socket(const EchoConfig &c, const Source &src, int &port) {
  const int fd = ::socket(src.family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  // Listening on one interface needs CAP_NET_RAW; without it the source
  // address alone decides what is answered.
  if (!c.ifname.empty()) setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, c.ifname.c_str(), static_cast<socklen_t>(c.ifname.size()));
  sockaddr_storage a{};
  socklen_t len = 0;
  if (src.family == AF_INET) {
    auto &s4 = reinterpret_cast<sockaddr_in &>(a);
    s4.sin_family = AF_INET;
    s4.sin_port = htons(static_cast<uint16_t>(c.port));
    len = sizeof s4;
  } else {
    const int only = 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    auto &s6 = reinterpret_cast<sockaddr_in6 &>(a);
    s6.sin6_family = AF_INET6;
    s6.sin6_port = htons(static_cast<uint16_t>(c.port));
    len = sizeof s6;
  }
  if (::bind(fd, reinterpret_cast<sockaddr *>(&a), len) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(src.family == AF_INET ? reinterpret_cast<sockaddr_in &>(a).sin_port
                                     : reinterpret_cast<sockaddr_in6 &>(a).sin6_port);
  return fd;
}

}  // namespace

UdpEchoServer::UdpEchoServer(std::function<void(const EchoCounters &)> persist) : persist_(std::move(persist)) {}

UdpEchoServer::~UdpEchoServer() { stop(); }

bool UdpEchoServer::apply(const EchoConfig &c) {
  std::lock_guard<std::mutex> control(control_);
  EchoConfig before;
  {
    std::lock_guard<std::mutex> lock(mu_);
    before = config_;
  }
  if (thread_.joinable() && c == before) return true;
  stop_thread();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (c.enable && !before.enable) counters_ = EchoCounters{};
    config_ = c;
  }
  Source src;
  if (!c.enable || !src.parse(c.source)) return true;  // nobody to answer: no socket
  if (start_thread(c)) return true;
  // The old server comes back when the new one cannot be had.
  {
    std::lock_guard<std::mutex> lock(mu_);
    config_ = before;
  }
  if (before.enable) start_thread(before);
  return false;
}

bool UdpEchoServer::start_thread(const EchoConfig &c) {
  Source src;
  if (!src.parse(c.source)) return false;
  int port = 0;
  const int sock = open_socket(c, src, port);
  if (sock < 0) return false;
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    ::close(sock);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    port_ = port;
  }
  wake_ = wake;
  thread_ = std::thread(&UdpEchoServer::serve, this, sock, wake, c);
  return true;
}

void UdpEchoServer::stop() {
  std::lock_guard<std::mutex> control(control_);
  stop_thread();
  std::lock_guard<std::mutex> lock(mu_);
  config_.enable = false;
}

void UdpEchoServer::stop_thread() {
  if (!thread_.joinable()) return;
  const uint64_t one = 1;
  while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  thread_.join();
  ::close(wake_);
  wake_ = -1;
  std::lock_guard<std::mutex> lock(mu_);
  port_ = 0;
}

bool UdpEchoServer::running() const {
  std::lock_guard<std::mutex> control(control_);
  return thread_.joinable();
}

EchoCounters UdpEchoServer::counters() const {
  std::lock_guard<std::mutex> lock(mu_);
  return counters_;
}

int UdpEchoServer::bound_port() const {
  std::lock_guard<std::mutex> lock(mu_);
  return port_;
}

void UdpEchoServer::save() {
  if (!persist_) return;
  persist_(counters());
}

void UdpEchoServer::serve(int sock, int wake, EchoConfig c) {
  Source src;
  src.parse(c.source);
  std::unique_ptr<char[]> buf(new char[65536]);
  uint32_t reply_failures = 0;
  bool dirty = false;
  int64_t saved_at = 0;
  for (;;) {
    pollfd p[2] = {{sock, POLLIN, 0}, {wake, POLLIN, 0}};
    const int64_t wait = dirty ? std::max<int64_t>(0, saved_at + 1000 - mono_ms()) : -1;
    const int n = ::poll(p, 2, static_cast<int>(wait));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || p[1].revents != 0 || (p[0].revents & (POLLERR | POLLNVAL)) != 0) break;
    // A bounded batch of datagrams per wake-up keeps the stop prompt.
    for (int k = 0; k < 64 && (p[0].revents & POLLIN) != 0; ++k) {
      sockaddr_storage from{};
      socklen_t from_len = sizeof from;
      const ssize_t len = ::recvfrom(sock, buf.get(), 65536, 0, reinterpret_cast<sockaddr *>(&from), &from_len);
      if (len < 0) break;
      const timespec got = [] {
        timespec t{};
        clock_gettime(CLOCK_REALTIME, &t);
        return t;
      }();
      if (!src.matches(from)) continue;
      uint32_t sequence = 0;
      {
        std::lock_guard<std::mutex> lock(mu_);
        const std::string at = utc_micro(got);
        if (counters_.first.empty()) counters_.first = at;
        counters_.last = at;
        ++counters_.packets_received;
        counters_.bytes_received += static_cast<uint32_t>(len) + kUdpHeader;
        sequence = counters_.packets_responded;
      }
      if (c.echo_plus && static_cast<size_t>(len) >= kEchoPlusSize) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        put32(buf.get() + 4, sequence);
        put32(buf.get() + 8, micro32(got));
        put32(buf.get() + 12, micro32(now));
        put32(buf.get() + 16, reply_failures);
      }
      // Counted under the lock the send is made in: whoever has the answer
      // reads it counted.
      std::lock_guard<std::mutex> lock(mu_);
      const ssize_t sent = ::sendto(sock, buf.get(), static_cast<size_t>(len), MSG_DONTWAIT,
                                    reinterpret_cast<sockaddr *>(&from), from_len);
      if (sent == len) {
        ++counters_.packets_responded;
        counters_.bytes_responded += static_cast<uint32_t>(sent) + kUdpHeader;
      } else {
        ++reply_failures;
      }
      dirty = true;
    }
    if (dirty && mono_ms() - saved_at >= 1000) {
      save();
      dirty = false;
      saved_at = mono_ms();
    }
  }
  if (dirty) save();
  ::close(sock);
}

}  // namespace linuxdev
