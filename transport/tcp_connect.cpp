/*
 * Opens outgoing TCP connections: a host is resolved to a list of addresses, the port is set in
 * each, and they are tried one after another until one connects. Sockets that fail are closed
 * here, and the connected one belongs to the caller. The time-out applies to each address and not
 * to name resolution, so a call can last far longer than timeout_s.
 */
#include "transport/tcp_connect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "core/logger.h"

namespace {
constexpr LogSite kLogSite{"comm", 4};

bool set_blocking(int fd, bool blocking) {
  // Reads the flags first so that the other status flags survive the change.
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return false;
  return fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK)) == 0;
}

}  // namespace

namespace tcpconn {

// Connects in non-blocking mode, since a blocking connect() could not be limited by timeout_s. The
// descriptor stays open on failure; closing it is up to the caller.
int connect_socket(int fd, const Address &a, int timeout_s) {
  if (!set_blocking(fd, false)) {
    // Saved before logging, which may change errno.
    const int err = errno;
    LOG(1, "ioctl error.\n");
    return err;
  }
  if (connect(fd, reinterpret_cast<const sockaddr *>(&a.addr), a.len) == 0) {
    LOG(4, "TCP connected\n");
  } else if (errno != EINPROGRESS) {
    const int err = errno;
    LOG(1, "Network is unreachable.\n");
    return err;
  } else {
    LogBatch::write_now();  // no gathered line waits with the thread
    pollfd p{fd, POLLOUT, 0};
    int r;
    // A signal ends poll() early without saying anything about the connection, so the wait is
    // repeated.
    while ((r = poll(&p, 1, timeout_s * 1000)) < 0 && errno == EINTR) {
    }
    if (r <= 0) {
      const int err = r == 0 ? ETIMEDOUT : errno;
      LOG(1, "Connect Timeout\n");
      return err;
    }
    int err = 0;
    socklen_t len = sizeof err;
    // A refused connection also makes the socket writable; only SO_ERROR tells it from success. If
    // getsockopt itself fails, err is still 0 and errno holds the reason.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      if (err == 0) err = errno;
      LOG(1, "error\n");
      return err;
    }
    LOG(4, "In select()\n");
  }
  if (!set_blocking(fd, true)) {
    const int err = errno;
    LOG(1, "ioctl error\n");
    return err;
  }
  return 0;
}

std::vector<Address> resolve(const std::string &host, int port) {
  std::vector<Address> out;
  if (port < 1 || port > 65535 || host.empty()) return out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo *res = nullptr;
  // Large enough for either family; only the success of the parse is used.
  in6_addr numeric_host{};
  if (inet_pton(AF_INET, host.c_str(), &numeric_host) != 1 && inet_pton(AF_INET6, host.c_str(), &numeric_host) != 1)
    LogBatch::write_now();  // a name may take a while to resolve
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return out;
  for (const addrinfo *i = res; i != nullptr; i = i->ai_next) {
    if ((i->ai_family != AF_INET && i->ai_family != AF_INET6) || i->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address a;
    std::memcpy(&a.addr, i->ai_addr, i->ai_addrlen);
    a.len = i->ai_addrlen;
    out.push_back(a);
  }
  freeaddrinfo(res);
  return out;
}

std::string numeric(const Address &a) {
  char text[INET6_ADDRSTRLEN] = {};
  const void *raw = a.addr.ss_family == AF_INET6
                        ? static_cast<const void *>(&reinterpret_cast<const sockaddr_in6 *>(&a.addr)->sin6_addr)
                        : static_cast<const void *>(&reinterpret_cast<const sockaddr_in *>(&a.addr)->sin_addr);
  // A family other than IPv4 or IPv6 yields an empty string.
  if (inet_ntop(a.addr.ss_family, raw, text, sizeof text) == nullptr) return {};
  return text;
}

int connect_first(const std::vector<Address> &addrs, int timeout_s, size_t *used) {
  for (size_t i = 0; i < addrs.size(); ++i) {
    // Each attempt needs a new socket, as the family can change between addresses. If one family
    // is unavailable, the next address is still tried.
    const int fd = socket(addrs[i].addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      LOG(1, "socket() for %s failed: %s\n", numeric(addrs[i]).c_str(), std::strerror(errno));
      continue;
    }
    const int err = connect_socket(fd, addrs[i], timeout_s);
    if (err == 0) {
      if (used) *used = i;
      return fd;
    }
    close(fd);
    LOG(1, "Connect to %s failed: %s\n", numeric(addrs[i]).c_str(), std::strerror(err));
  }
  return -1;
}

// Takes the list by value because the ports are overwritten in it.
int connect_addresses(std::vector<Address> addrs, int port, int timeout_s, char *ip_out, size_t ip_size) {
  if (port < 1 || port > 65535) return -1;
  for (Address &a : addrs) {
    if (a.addr.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6 *>(&a.addr)->sin6_port = htons(static_cast<uint16_t>(port));
    else reinterpret_cast<sockaddr_in *>(&a.addr)->sin_port = htons(static_cast<uint16_t>(port));
  }
  size_t used = 0;
  const int fd = connect_first(addrs, timeout_s, &used);
  if (fd >= 0 && ip_out && ip_size > 0) {
    const std::string ip = numeric(addrs[used]);
    // An address that does not fit with its NUL gives an empty string, not a truncated address.
    if (ip.size() < ip_size) std::memcpy(ip_out, ip.c_str(), ip.size() + 1);
    else ip_out[0] = '\0';
  }
  return fd;
}

int connect_host(const std::string &host, int port, int timeout_s, char *ip_out, size_t ip_size) {
  const std::vector<Address> addrs = resolve(host, port);
  if (addrs.empty()) {
    LOG(1, "No address for %s\n", host.c_str());
    return -1;
  }
  return connect_addresses(addrs, port, timeout_s, ip_out, ip_size);
}

std::string url_host(const std::string &host) {
  // A colon marks IPv6, so the host must come without port or brackets: 2001:db8::1 becomes
  // [2001:db8::1].
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

bool is_ipv6_literal(const std::string &host) {
  in6_addr a{};
  return inet_pton(AF_INET6, host.c_str(), &a) == 1;
}

}  // namespace tcpconn
