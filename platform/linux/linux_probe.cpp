/*
 * Measures how a target answers on the network: ping sends ICMP echo requests and times the
 * replies, and trace_route sends UDP datagrams with a growing hop limit and notes who reports each
 * one. Both resolve the target through aim, set a socket up with prepare, connect it, send, and
 * then sit in wait_until. The order counts, since prepare binds the source address and turns on
 * the error queue that take_error reads later. wait_until also watches the caller's cancel
 * descriptor, so a cancel ends a run early. Nothing is kept between calls.
 */
#include "linux_probe.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "linux_fd.h"

namespace linuxdev {
namespace {

constexpr unsigned kMaxData = 65000;       // data bytes of one probe at most
constexpr uint16_t kTraceBasePort = 33434;  // where route traces traditionally aim

struct Addr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family() const { return ss.ss_family; }
  sockaddr *sa() { return reinterpret_cast<sockaddr *>(&ss); }
  const sockaddr *sa() const { return reinterpret_cast<const sockaddr *>(&ss); }
  void set_port(uint16_t port) {
    if (family() == AF_INET) reinterpret_cast<sockaddr_in *>(&ss)->sin_port = htons(port);
    else reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port = htons(port);
  }
};

std::string text_of(const sockaddr *sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  const void *raw = sa->sa_family == AF_INET ? static_cast<const void *>(&reinterpret_cast<const sockaddr_in *>(sa)->sin_addr)
                                             : static_cast<const void *>(&reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr);
  return inet_ntop(sa->sa_family, raw, buf, sizeof buf) ? buf : "";
}

// Takes the first IPv4 or IPv6 result and ignores the rest. The datagram hint keeps getaddrinfo
// from listing each address once per socket type.
bool resolve(const std::string &host, int family, Addr &out) {
  if (host.empty()) return false;
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo *res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return false;
  bool ok = false;
  for (const addrinfo *a = res; a && !ok; a = a->ai_next) {
    if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || a->ai_addrlen > sizeof out.ss) continue;
    std::memcpy(&out.ss, a->ai_addr, a->ai_addrlen);
    out.len = a->ai_addrlen;
    ok = true;
  }
  freeaddrinfo(res);
  return ok;
}

// The monotonic clock, so setting the system time during a run changes neither a deadline nor a
// round trip.
uint64_t now_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

enum class Wake { kReady, kTimeout, kCancel };

// Waits until `fd` has `events` (the ones it got into *got), the deadline
// passes or the cancel descriptor becomes readable.
Wake wait_until(int fd, short events, int cancel_fd, uint64_t deadline_us, short *got = nullptr) {
  for (int rounds = 0; rounds < 100000; ++rounds) {
    const uint64_t now = now_us();
    if (now >= deadline_us) return Wake::kTimeout;
    // poll skips a negative descriptor, so a call with fd -1 is a sleep that a cancel can end.
    pollfd p[2] = {{fd, events, 0}, {cancel_fd, POLLIN, 0}};
    // Rounded up: with 400 microseconds left a plain division would give 0 and the loop would spin
    // until the deadline. One wait is capped at an hour, and the loop goes on after it.
    const int wait_ms = static_cast<int>(std::min<uint64_t>((deadline_us - now + 999) / 1000, 3600000));
    const int n = poll(p, cancel_fd >= 0 ? 2 : 1, wait_ms);
    if (n < 0 && errno != EINTR) return Wake::kTimeout;
    if (n <= 0) continue;
    if (cancel_fd >= 0 && (p[1].revents & POLLIN)) return Wake::kCancel;
    // poll reports POLLERR unasked, which is how an entry on the error queue wakes a caller that
    // waits for POLLIN.
    if (p[0].revents) {
      if (got) *got = p[0].revents;
      return Wake::kReady;
    }
  }
  return Wake::kTimeout;
}

// Options every probe socket gets: ICMP errors on the error queue, the
// traffic class, and the source address when one is asked for.
bool prepare(int fd, const ProbeTarget &t, int family) {
  const int on = 1;
  // DSCP is the upper six bits of the traffic class byte: 46 becomes 184. Larger inputs are held
  // at 63. A result of 0 is the default and is not set.
  const int tos = static_cast<int>(std::min(t.dscp, 63u) << 2);
  if (family == AF_INET) {
    if (setsockopt(fd, SOL_IP, IP_RECVERR, &on, sizeof on) != 0) return false;
    if (tos && setsockopt(fd, SOL_IP, IP_TOS, &tos, sizeof tos) != 0) return false;
  } else {
    if (setsockopt(fd, SOL_IPV6, IPV6_RECVERR, &on, sizeof on) != 0) return false;
    if (tos && setsockopt(fd, SOL_IPV6, IPV6_TCLASS, &tos, sizeof tos) != 0) return false;
  }
  if (t.source.empty()) return true;
  Addr src;
  if (family == AF_INET) {
    auto *a = reinterpret_cast<sockaddr_in *>(&src.ss);
    a->sin_family = AF_INET;
    if (inet_pton(AF_INET, t.source.c_str(), &a->sin_addr) != 1) return true;  // not of this family
    src.len = sizeof *a;
  } else {
    auto *a = reinterpret_cast<sockaddr_in6 *>(&src.ss);
    a->sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, t.source.c_str(), &a->sin6_addr) != 1) return true;
    src.len = sizeof *a;
  }
  return bind(fd, src.sa(), src.len) == 0;
}

// Meaningful after connect, when the kernel has chosen the route and with it the local address.
std::string source_of(int fd) {
  Addr a;
  a.len = sizeof a.ss;
  return getsockname(fd, a.sa(), &a.len) == 0 ? text_of(a.sa()) : std::string();
}

bool no_route(int err) { return err == ENETUNREACH || err == EHOSTUNREACH; }

// One ICMP error taken from the socket's error queue.
struct IcmpError {
  bool icmp = false;  // from an ICMP message, not a local one
  uint8_t type = 0, code = 0;
  std::string from;
};

// Does not block; false means the queue had nothing of use. `data` only receives the probe's own
// bytes that the kernel hands back, and nothing reads them.
bool take_error(int fd, IcmpError &out) {
  char data[512];
  char control[512] = {};  // an offender address left unset reads as none
  iovec iov{data, sizeof data};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  if (recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return false;
  for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    const bool v4 = c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR;
    const bool v6 = c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR;
    if (!v4 && !v6) continue;
    sock_extended_err ee{};
    std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
    out.icmp = ee.ee_origin == SO_EE_ORIGIN_ICMP || ee.ee_origin == SO_EE_ORIGIN_ICMP6;
    out.type = ee.ee_type;
    out.code = ee.ee_code;
    // The offender's address follows the record in the same control message.
    const auto *offender = reinterpret_cast<const unsigned char *>(CMSG_DATA(c)) + sizeof ee;
    sockaddr_storage from{};
    // What is left of this control message after its header and the record; the copy below stops
    // there, so it takes no bytes of a later message.
    const size_t room = c->cmsg_len - static_cast<size_t>(offender - reinterpret_cast<const unsigned char *>(c));
    std::memcpy(&from, offender, std::min(room, sizeof from));
    if (from.ss_family == AF_INET || from.ss_family == AF_INET6) out.from = text_of(reinterpret_cast<sockaddr *>(&from));
    return true;
  }
  return false;
}

// Destination unreachable (ICMP type 3, ICMPv6 type 1), and its "port
// unreachable" code: the target itself answered.
bool unreachable(const IcmpError &e, int family) { return e.type == (family == AF_INET ? 3 : 1); }
bool port_unreachable(const IcmpError &e, int family) {
  return unreachable(e, family) && e.code == (family == AF_INET ? 3 : 4);
}

// The Internet checksum: big-endian 16-bit words added with the carries folded back in, then
// inverted. An odd last byte counts as the high half of a word. Folding repeats because it can
// carry again: 0x1ffff becomes 0x10000 and then 1, which gives 0xfffe. The checksum field must be
// zero in the input.
uint16_t checksum(const unsigned char *p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// An ICMP socket of `family`: the unprivileged datagram kind first.
int icmp_socket(int family, bool &datagram) {
  const int proto = family == AF_INET ? int{IPPROTO_ICMP} : int{IPPROTO_ICMPV6};
  int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, proto);
  // Set before the fallback, so it tells the caller which kind it got. The raw kind needs
  // privilege and also delivers replies meant for other programs, hence the identifier check in
  // is_reply.
  datagram = fd >= 0;
  if (fd < 0) fd = socket(family, SOCK_RAW | SOCK_CLOEXEC, proto);
  return fd;
}

// True when `buf` is the echo reply to sequence `seq` (and, on a raw
// socket, identifier `id`: a datagram socket only gets its own replies).
bool is_reply(const unsigned char *buf, size_t n, int family, bool datagram, uint16_t id, uint16_t seq) {
  size_t at = 0;
  if (family == AF_INET && !datagram) {
    if (n < 20) return false;
    // The low four bits count 32-bit words: 0x45 means 5, a header of 20 bytes.
    at = static_cast<size_t>(buf[0] & 0x0f) * 4;  // the IPv4 header comes along
  }
  if (n < at + 8) return false;
  const unsigned char *icmp = buf + at;
  if (icmp[0] != (family == AF_INET ? 0 : 129)) return false;
  const auto field = [icmp](int i) { return static_cast<uint16_t>(icmp[i] << 8 | icmp[i + 1]); };
  // The kernel puts its own identifier on a datagram socket's requests, so comparing with `id`
  // there would reject good replies.
  return field(6) == seq && (datagram || field(4) == id);
}

// The target's address into `to` and the result's text of it; false (the
// result says why) when the name does not resolve.
template <class Result>
bool aim(const ProbeTarget &t, Addr &to, Result &r) {
  if (!resolve(t.host, t.family, to)) {
    r.error = ProbeError::kResolve;
    return false;
  }
  r.address = text_of(to.sa());
  return true;
}

}  // namespace

PingResult ping(const ProbeTarget &t, unsigned count, unsigned interval_ms) {
  PingResult r;
  Addr to;
  if (!aim(t, to, r)) return r;
  const int family = to.family();
  Fd fd(icmp_socket(family, r.datagram));
  if (fd.get() < 0 || !prepare(fd.get(), t, family)) {
    r.error = ProbeError::kInternal;
    return r;
  }
  // Connecting fixes the peer, so send needs no address, and a missing route shows at once; the
  // probes that were never sent then all count as failures.
  if (connect(fd.get(), to.sa(), to.len) != 0) {
    r.error = no_route(errno) ? ProbeError::kNoRoute : ProbeError::kInternal;
    r.failure = count;
    return r;
  }
  r.source = source_of(fd.get());
  const auto id = static_cast<uint16_t>(static_cast<uint64_t>(getpid()) ^ (now_us() & 0xffff));
  // Eight bytes of ICMP header come before the data, which is cut at kMaxData. The data bytes
  // count up from 8 and wrap after 255.
  std::vector<unsigned char> packet(8 + std::min(t.size, kMaxData));
  for (size_t i = 8; i < packet.size(); ++i) packet[i] = static_cast<unsigned char>(i);
  unsigned unreached = 0;
  const uint64_t start = now_us();
  for (unsigned i = 0; i < count; ++i) {
    // Probes are timed from `start`, not from the previous one, so a slow reply does not shift the
    // later ones: at 1000 ms the third is due 2 seconds after the start. When that moment is past
    // the probe goes at once.
    if (i > 0 && wait_until(-1, 0, t.cancel_fd, start + uint64_t{i} * interval_ms * 1000u) == Wake::kCancel) {
      r.cancelled = true;
      return r;
    }
    const auto seq = static_cast<uint16_t>(i + 1);
    packet[0] = family == AF_INET ? 8 : 128;  // echo request
    packet[1] = 0;
    packet[2] = packet[3] = 0;
    packet[4] = static_cast<unsigned char>(id >> 8);
    packet[5] = static_cast<unsigned char>(id);
    packet[6] = static_cast<unsigned char>(seq >> 8);
    packet[7] = static_cast<unsigned char>(seq);
    // The kernel sums a datagram socket's and every ICMPv6 message itself.
    if (family == AF_INET && !r.datagram) {
      const uint16_t sum = checksum(packet.data(), packet.size());
      packet[2] = static_cast<unsigned char>(sum >> 8);
      packet[3] = static_cast<unsigned char>(sum);
    }
    const uint64_t sent = now_us();
    if (send(fd.get(), packet.data(), packet.size(), 0) < 0) {
      if (no_route(errno)) ++unreached;
      ++r.failure;
      continue;
    }
    const uint64_t deadline = sent + uint64_t{t.timeout_ms} * 1000u;
    bool answered = false, failed = false;
    // Keeps reading until the right reply, an error or the fixed deadline. Late replies to earlier
    // probes fail is_reply and do not extend the wait.
    while (!answered && !failed) {
      short got = 0;
      const Wake w = wait_until(fd.get(), POLLIN, t.cancel_fd, deadline, &got);
      if (w == Wake::kCancel) {
        r.cancelled = true;
        return r;
      }
      if (w == Wake::kTimeout) break;
      IcmpError e;
      if ((got & POLLERR) && take_error(fd.get(), e)) {
        // An error raised on this system, not by an ICMP message, counts as unreached too.
        if (unreachable(e, family) || !e.icmp) ++unreached;
        failed = true;
        continue;
      }
      unsigned char buf[kMaxData + 128];
      const ssize_t n = recv(fd.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0 && is_reply(buf, static_cast<size_t>(n), family, r.datagram, id, seq)) {
        answered = true;
        r.rtt_us.push_back(now_us() - sent);
      }
    }
    if (answered) ++r.success;
    else ++r.failure;
  }
  // Nothing answered and the network said why (routers limit their error
  // messages, so not every probe gets one).
  if (r.success == 0 && unreached > 0) r.error = ProbeError::kNoRoute;
  return r;
}

TraceResult trace_route(const ProbeTarget &t, unsigned tries, unsigned max_hops) {
  TraceResult r;
  Addr to;
  if (!aim(t, to, r)) return r;
  const int family = to.family();
  const std::vector<unsigned char> data(std::max(1u, std::min(t.size, kMaxData)), 0x40);
  unsigned probe = 0;
  for (unsigned ttl = 1; ttl <= max_hops; ++ttl) {
    TraceHop hop;
    uint64_t answered_us = 0;
    bool stop = false;
    for (unsigned k = 0; k < tries; ++k, ++probe) {
      // A socket per probe: its error queue holds only that probe's answer.
      Fd fd(socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      const int hops = static_cast<int>(ttl);
      const bool hop_limit = fd.get() >= 0 && (family == AF_INET ? setsockopt(fd.get(), SOL_IP, IP_TTL, &hops, sizeof hops)
                                                                 : setsockopt(fd.get(), SOL_IPV6, IPV6_UNICAST_HOPS, &hops,
                                                                              sizeof hops)) == 0;
      if (!hop_limit || !prepare(fd.get(), t, family)) {
        r.error = ProbeError::kInternal;
        return r;
      }
      // Consecutive probes aim at different ports: with 3 tries the second probe of hop 2 is
      // number 4 and goes to 33438. The remainder keeps the range at 33434 to 34433.
      to.set_port(static_cast<uint16_t>(kTraceBasePort + probe % 1000));
      if (connect(fd.get(), to.sa(), to.len) != 0) {
        r.error = no_route(errno) ? ProbeError::kNoRoute : ProbeError::kInternal;
        return r;
      }
      if (r.source.empty()) r.source = source_of(fd.get());
      const uint64_t sent = now_us();
      if (send(fd.get(), data.data(), data.size(), 0) < 0) continue;
      short got = 0;
      const Wake w = wait_until(fd.get(), POLLIN, t.cancel_fd, sent + uint64_t{t.timeout_ms} * 1000u, &got);
      if (w == Wake::kCancel) {
        r.cancelled = true;
        return r;
      }
      if (w == Wake::kTimeout) continue;
      const uint64_t rtt = now_us() - sent;
      IcmpError e;
      if ((got & POLLERR) && take_error(fd.get(), e)) {
        if (!e.icmp) continue;  // a local failure (no neighbour): no answer
        hop.address = e.from;
        hop.error_code = e.code;
        // Other errors, time exceeded above all, pass both tests: a router on the way answered and
        // the trace goes on.
        if (port_unreachable(e, family)) r.reached = true;
        else if (unreachable(e, family)) r.error = ProbeError::kNoRoute;
      } else {
        // The target answered the datagram itself.
        hop.address = r.address;
        r.reached = true;
      }
      hop.rtt_ms.push_back(static_cast<unsigned>((rtt + 500) / 1000));
      answered_us += rtt;
      // Ends the trace only after this hop; its remaining tries still run and can add to the
      // average.
      stop = r.reached || r.error != ProbeError::kNone;
    }
    // A silent hop is kept too, without times, so the entry at index n belongs to hop limit n + 1.
    r.hops.push_back(hop);
    if (r.reached && !hop.rtt_ms.empty()) {
      // Averages the microseconds and rounds once: 1400, 1600 and 1800 average to 1600 and give 2.
      r.response_ms = static_cast<unsigned>((answered_us / hop.rtt_ms.size() + 500) / 1000);
    }
    if (stop) break;
  }
  return r;
}

}  // namespace linuxdev
