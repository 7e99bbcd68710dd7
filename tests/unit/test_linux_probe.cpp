// The Linux library's ping and route trace on the loopback interface: what
// every answered probe gives, the failures the standard names a state for,
// and a cancellation that ends a test at once. Across a router: the network
// namespace tests (it_linux_diagnostics).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "linux_probe.h"
#include "test_support.h"

using linuxdev::ping;
using linuxdev::ProbeError;
using linuxdev::ProbeTarget;
using linuxdev::trace_route;

namespace {

// Ping needs the unprivileged ICMP socket (the group in
// net.ipv4.ping_group_range) or a raw one (CAP_NET_RAW).
bool icmp_allowed() {
  for (int type : {SOCK_DGRAM, SOCK_RAW}) {
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd >= 0) {
      close(fd);
      return true;
    }
  }
  return false;
}

ProbeTarget loopback(const char *host = "127.0.0.1") {
  ProbeTarget t;
  t.host = host;
  t.timeout_ms = 5000;
  return t;
}

TEST(LinuxProbe, PingOfTheLoopbackIsAnsweredEveryTime) {
  if (!icmp_allowed()) GTEST_SKIP() << "no ICMP socket: the group is outside net.ipv4.ping_group_range and CAP_NET_RAW is missing";
  ProbeTarget t = loopback();
  t.size = 1000;
  t.dscp = 10;
  const linuxdev::PingResult r = ping(t, 3, 0);
  EXPECT_EQ(r.error, ProbeError::kNone);
  EXPECT_FALSE(r.cancelled);
  EXPECT_EQ(r.success, 3u);
  EXPECT_EQ(r.failure, 0u);
  EXPECT_EQ(r.rtt_us.size(), 3u);
  EXPECT_EQ(r.address, "127.0.0.1");
  EXPECT_EQ(r.source, "127.0.0.1");
}

TEST(LinuxProbe, TraceOfTheLoopbackEndsAtTheFirstHop) {
  ProbeTarget t = loopback();
  const linuxdev::TraceResult r = trace_route(t, 3, 30);
  EXPECT_EQ(r.error, ProbeError::kNone);
  EXPECT_TRUE(r.reached);
  ASSERT_EQ(r.hops.size(), 1u);
  // qemu-user (7.2) leaves the offender address of a queued ICMP error
  // unwritten for 32-bit guests; the rest of the error comes through.
  const bool offender_lost = !testsupport::target_emulator().empty() && sizeof(void *) == 4;
  if (!offender_lost) {
    EXPECT_EQ(r.hops[0].address, "127.0.0.1");
  }
  EXPECT_EQ(r.hops[0].error_code, 3u) << "the target's port unreachable";
  EXPECT_EQ(r.hops[0].rtt_ms.size(), 3u);
  EXPECT_EQ(r.source, "127.0.0.1");
}

TEST(LinuxProbe, AnUnresolvableNameEndsBothTests) {
  const ProbeTarget t = loopback("no-such-host.invalid");
  EXPECT_EQ(ping(t, 1, 0).error, ProbeError::kResolve);
  const linuxdev::TraceResult r = trace_route(t, 1, 5);
  EXPECT_EQ(r.error, ProbeError::kResolve);
  EXPECT_TRUE(r.hops.empty());
}

TEST(LinuxProbe, ACancellationEndsATestWithoutResults) {
  const int cancel = eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK);  // readable from the start
  ASSERT_GE(cancel, 0);
  ProbeTarget t = loopback();
  t.cancel_fd = cancel;
  const linuxdev::TraceResult trace = trace_route(t, 3, 30);
  EXPECT_TRUE(trace.cancelled);
  EXPECT_FALSE(trace.reached);
  if (icmp_allowed()) {
    // The second of two probes an hour apart never goes.
    const linuxdev::PingResult p = ping(t, 2, 3600000);
    EXPECT_TRUE(p.cancelled);
    EXPECT_LE(p.success + p.failure, 1u);
  }
  close(cancel);
}

}  // namespace
