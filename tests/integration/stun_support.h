// STUN peers for the integration tests: the two Debian servers (stund and
// coturn) on free loopback ports, a scripted server the test answers by
// hand, and small readers of stun.conf.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "agent_process.h"
#include "connreq/stun_msg.h"

namespace stuntest {

using namespace std::chrono_literals;

// ip:port of either family ("::1" is IPv6).
inline sockaddr_storage udp_address(const char *ip, int port) {
  sockaddr_storage s{};
  if (strchr(ip, ':') != nullptr) {
    auto &a = reinterpret_cast<sockaddr_in6 &>(s);
    a.sin6_family = AF_INET6;
    inet_pton(AF_INET6, ip, &a.sin6_addr);
    a.sin6_port = htons(static_cast<uint16_t>(port));
  } else {
    auto &a = reinterpret_cast<sockaddr_in &>(s);
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    a.sin_port = htons(static_cast<uint16_t>(port));
  }
  return s;
}

inline socklen_t udp_address_len(const sockaddr_storage &s) {
  return s.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// A UDP socket bound on 127.0.0.1, or the address given of either family
// (port 0 = any free port).
class UdpSocket {
 public:
  explicit UdpSocket(int port = 0, const char *ip = "127.0.0.1") {
    sockaddr_storage a = udp_address(ip, port);
    fd_ = socket(a.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    socklen_t l = sizeof a;
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&a), udp_address_len(a)) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &l) == 0)
      port_ = a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 &>(a).sin6_port)
                                      : ntohs(reinterpret_cast<sockaddr_in &>(a).sin_port);
  }
  ~UdpSocket() {
    if (fd_ >= 0) close(fd_);
  }
  UdpSocket(const UdpSocket &) = delete;
  UdpSocket &operator=(const UdpSocket &) = delete;
  int port() const { return port_; }
  int fd() const { return fd_; }
  bool send_to(const void *data, size_t len, const sockaddr_in &to) {
    return sendto(fd_, data, len, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to) == static_cast<ssize_t>(len);
  }
  bool send_to(const void *data, size_t len, const sockaddr_storage &to) {
    return sendto(fd_, data, len, 0, reinterpret_cast<const sockaddr *>(&to), udp_address_len(to)) ==
           static_cast<ssize_t>(len);
  }
  // One datagram within `limit`; empty on time-out.
  std::vector<unsigned char> receive(std::chrono::milliseconds limit, sockaddr_storage *from) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return {};
    unsigned char buf[2048];
    sockaddr_storage f{};
    socklen_t fl = sizeof f;
    const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&f), &fl);
    if (n <= 0) return {};
    if (from) *from = f;
    return std::vector<unsigned char>(buf, buf + n);
  }
  std::vector<unsigned char> receive(std::chrono::milliseconds limit, sockaddr_in *from = nullptr) {
    sockaddr_storage f{};
    std::vector<unsigned char> got = receive(limit, &f);
    if (from && !got.empty()) memcpy(from, &f, sizeof *from);
    return got;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

inline int free_udp_port() {
  UdpSocket s;
  return s.port();
}

inline sockaddr_in loopback(int port, const char *ip = "127.0.0.1") {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &a.sin_addr);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// True once a Binding Request to ip:port is answered (the server is up).
inline bool stun_answers(const char *ip, int port, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  UdpSocket s(0, strchr(ip, ':') ? "::1" : "127.0.0.1");
  while (std::chrono::steady_clock::now() < end) {
    unsigned char req[64];
    const unsigned char id[kStunIdSize] = {9, 9, 9};
    const int n = build_binding_request(id, TR_stun_request_flags{}, "", "", req, sizeof req);
    s.send_to(req, static_cast<size_t>(n), udp_address(ip, port));
    if (!s.receive(200ms).empty()) return true;
  }
  return false;
}

inline bool have_program(const std::string &path) { return access(path.c_str(), X_OK) == 0; }

// A real STUN server of the Debian archive, on free loopback ports (coturn
// also on ::1; stund is IPv4 only). A port found free may be taken by another
// process before the server binds it (coturn then retries the bind for ever,
// stund ends): such a start is given up and made again on another port.
class RealStunServer {
 public:
  enum Kind { kStund, kCoturn };
  explicit RealStunServer(Kind kind, const std::string &ip = "127.0.0.1") : ip_(kind == kStund ? "127.0.0.1" : ip) {
    for (int attempt = 0; attempt < 3 && !ready_; ++attempt) {
      if (proc_) proc_->stop(15, 5s);
      start(kind);
      ready_ = wait_ready(15s);
    }
  }
  ~RealStunServer() { proc_->stop(15, 5s); }
  bool ready() const { return ready_; }
  int port() const { return port_; }
  std::string output() const { return proc_->out() + proc_->err() + testsupport::read_file(dir_.file("turn.log")); }

 private:
  void start(Kind kind) {
    port_ = free_udp_port();
    if (kind == kStund) {
      // stund wants two addresses and two ports; the loopback net has many.
      const int other = free_udp_port();
      proc_ = std::make_unique<testsupport::Process>(
          "/usr/sbin/stund",
          std::vector<std::string>{"-h", "127.0.0.1", "-a", "127.0.0.2", "-p", std::to_string(port_), "-o",
                                   std::to_string(other)},
          std::map<std::string, std::string>{}, dir_.path());
    } else {
      std::remove(dir_.file("turn.log").c_str());
      proc_ = std::make_unique<testsupport::Process>(
          "/usr/bin/turnserver",
          std::vector<std::string>{"-n", "--listening-ip=" + ip_, "--listening-port=" + std::to_string(port_),
                                   "--stun-only", "--no-tls", "--no-dtls", "--no-cli", "--simple-log",
                                   "--log-file=" + dir_.file("turn.log"), "--pidfile=" + dir_.file("turn.pid"),
                                   "--userdb=" + dir_.file("turndb")},
          std::map<std::string, std::string>{}, dir_.path());
    }
  }
  // True once the server answers; false as soon as it ended or could not bind.
  bool wait_ready(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (stun_answers(ip_.c_str(), port_, 200ms)) return true;
      if (!proc_->running()) return false;
      if (testsupport::read_file(dir_.file("turn.log")).find("Cannot bind") != std::string::npos) return false;
    }
    return false;
  }

  const std::string ip_;
  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::Process> proc_;
  int port_ = 0;
  bool ready_ = false;
};

// A Binding Response to request `id` with the address attribute `type`
// (MAPPED-ADDRESS or XOR-MAPPED-ADDRESS) holding `mapped`, signed with
// MESSAGE-INTEGRITY keyed with `mi_key` when given.
inline std::vector<unsigned char> binding_response(const unsigned char *id, const TR_stun_addr &mapped,
                                                   const char *mi_key, uint16_t type = kAttrMappedAddress) {
  std::vector<unsigned char> m(kStunHeaderSize + 24);
  m[0] = 0x01;
  m[1] = 0x01;
  memcpy(m.data() + 4, id, kStunIdSize);
  const int attr = build_stun_addr_attr(type, mapped, id, m.data() + kStunHeaderSize, 24);
  m.resize(kStunHeaderSize + static_cast<size_t>(attr > 0 ? attr : 0));
  const size_t body = m.size() - kStunHeaderSize + (mi_key ? 24 : 0);
  m[3] = static_cast<unsigned char>(body);
  if (mi_key) {
    unsigned char mac[20];
    hmac_sha1(m.data(), m.size(), mi_key, strlen(mi_key), mac);
    const unsigned char head[4] = {0x00, 0x08, 0x00, 20};
    m.insert(m.end(), head, head + 4);
    m.insert(m.end(), mac, mac + 20);
  }
  return m;
}

// ip:port (host order) in a MAPPED-ADDRESS.
inline std::vector<unsigned char> binding_response(const unsigned char *id, uint32_t ip, uint16_t mapped_port,
                                                   const char *mi_key) {
  TR_stun_addr a;
  a.family = kStunFamilyIpv4;
  a.ip = ip;
  a.port = mapped_port;
  return binding_response(id, a, mi_key);
}

// An IPv6 literal and port as an address attribute's value.
inline TR_stun_addr v6_addr(const char *literal, uint16_t port) {
  TR_stun_addr a;
  a.family = kStunFamilyIpv6;
  a.port = port;
  inet_pton(AF_INET6, literal, a.ip6);
  return a;
}

// Line `n` (1-based) of stun.conf, empty when absent.
inline std::string stun_line(const std::string &conf_dir, size_t n) {
  const auto lines = testsupport::split_lines(testsupport::read_file(conf_dir + "stun.conf"));
  return n >= 1 && n <= lines.size() ? lines[n - 1] : std::string();
}

}  // namespace stuntest
