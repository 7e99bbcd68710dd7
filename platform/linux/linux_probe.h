// The network side of the IP diagnostics: ICMP echo (ping) and a UDP route
// trace, IPv4 and IPv6. Ping uses an unprivileged ICMP datagram socket where
// the system allows it (net.ipv4.ping_group_range holds the process's group),
// else a raw one (CAP_NET_RAW); the trace needs no privilege (UDP probes with
// growing hop limits, the ICMP answers read from the socket's error queue).
// Each wait also watches `cancel_fd` (readable: stop now).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace linuxdev {

enum class ProbeError {
  kNone,
  kResolve,  // the host name did not resolve
  kNoRoute,  // no route, or no answer and the network said it cannot reach the host
  kInternal, // no socket could be had
};

struct ProbeTarget {
  std::string host;
  int family = 0;        // AF_INET, AF_INET6 or 0 for either
  std::string source;    // address to send from, empty for the kernel's choice
  unsigned timeout_ms = 1000;
  unsigned size = 56;    // data bytes of each probe
  unsigned dscp = 0;
  int cancel_fd = -1;
};

struct PingResult {
  ProbeError error = ProbeError::kNone;
  bool cancelled = false;
  bool datagram = false;  // the unprivileged socket was used
  std::string address;    // the target's address
  std::string source;     // the address the probes left from
  unsigned success = 0, failure = 0;
  std::vector<uint64_t> rtt_us;  // of the answered probes
};
// `count` echo requests `interval_ms` apart (a reply lets the next go no
// sooner).
PingResult ping(const ProbeTarget &t, unsigned count, unsigned interval_ms);

struct TraceHop {
  std::string address;            // empty when no try was answered
  unsigned error_code = 0;        // the ICMP code of the answer
  std::vector<unsigned> rtt_ms;   // one per answered try
};
struct TraceResult {
  ProbeError error = ProbeError::kNone;
  bool cancelled = false;
  bool reached = false;  // the target answered; else the hop limit ran out
  std::string address, source;
  std::vector<TraceHop> hops;
  unsigned response_ms = 0;  // mean time of the target's answers
};
TraceResult trace_route(const ProbeTarget &t, unsigned tries, unsigned max_hops);

}  // namespace linuxdev
