// Nonces of the connection-request challenges (outstanding ones independent
// of each other, bounded lifetime, replay of a used count, the bound on used
// nonces) and the rate limit of new connection-request sessions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connreq/conn_req_guard.h"

namespace {

using namespace std::chrono_literals;
using Clock = ConnReqNonces::Clock;

std::string issue(ConnReqNonces &n, Clock::time_point at) {
  char out[ConnReqNonces::kNonceChars + 1];
  EXPECT_TRUE(n.issue(at, out));
  return out;
}

TEST(ConnReqNonces, ManyOutstandingEachUntilItsLifetimeEnds) {
  ConnReqNonces n;
  n.set_lifetime(30s);
  const Clock::time_point t0 = Clock::now();
  const std::string first = issue(n, t0);
  // A flood of challenges to others does not touch the first client's nonce.
  std::vector<std::string> others;
  for (int i = 0; i < 5000; ++i) others.push_back(issue(n, t0 + 1ms * i));
  EXPECT_EQ(n.accepted_count(first, t0 + 29s), 0);
  EXPECT_EQ(n.accepted_count(others.back(), t0 + 29s), 0);
  EXPECT_EQ(n.accepted_count(first, t0 + 31s), -1) << "past its lifetime";
  EXPECT_EQ(n.accepted_count(first, t0 - 1s), -1) << "issued in the future";

  std::string flipped = first;
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  std::string last_bits = first;  // the final character carries 2 unused bits
  last_bits.back() = last_bits.back() == 'A' ? 'B' : 'A';
  std::string bad_char = first;
  bad_char[0] = '!';
  const std::string refused[] = {"", "nonce", first.substr(1), first + "A", flipped, last_bits, bad_char};
  for (const std::string &r : refused) EXPECT_EQ(n.accepted_count(r, t0 + 1s), -1) << r;

  ConnReqNonces other;  // another start of the server: another secret
  issue(other, t0);
  EXPECT_EQ(other.accepted_count(first, t0 + 1s), -1);
}

TEST(ConnReqNonces, UsedCountsGrowAndTheOldestUsedIsRefusedWhenForgotten) {
  ConnReqNonces n;
  n.set_lifetime(60s);
  const Clock::time_point t0 = Clock::now();
  const std::string a = issue(n, t0);
  n.accept(a, 1, t0 + 1s);
  EXPECT_EQ(n.accepted_count(a, t0 + 2s), 1);
  n.accept(a, 5, t0 + 2s);
  n.accept(a, 3, t0 + 2s);  // never lowers the count
  EXPECT_EQ(n.accepted_count(a, t0 + 2s), 5);

  // kMaxUsed more used nonces push `a` out: it is refused, never reset to 0.
  const std::string unused_older = issue(n, t0 + 3s);
  std::vector<std::string> used;
  for (size_t i = 0; i < ConnReqNonces::kMaxUsed; ++i) {
    used.push_back(issue(n, t0 + 4s));
    n.accept(used.back(), 1, t0 + 4s);
  }
  EXPECT_EQ(n.accepted_count(a, t0 + 5s), -1);
  EXPECT_EQ(n.accepted_count(unused_older, t0 + 5s), 0) << "issued after the forgotten one";
  EXPECT_EQ(n.accepted_count(used.front(), t0 + 5s), 1);
  EXPECT_EQ(n.accepted_count(used.back(), t0 + 5s), 1);

  // Expired used nonces make room without raising the floor.
  const std::string late = issue(n, t0 + 70s);
  n.accept(late, 1, t0 + 70s);
  const std::string later = issue(n, t0 + 70s);
  EXPECT_EQ(n.accepted_count(later, t0 + 71s), 0);
  EXPECT_EQ(n.accepted_count(late, t0 + 71s), 1);
}

TEST(ConnReqRateLimit, CountsStartsInASlidingMinute) {
  const Clock::time_point t0 = Clock::now();
  ConnReqRateLimit off;
  for (int i = 0; i < 100; ++i) off.started(t0);
  EXPECT_EQ(off.wait_seconds(t0), 0) << "limit 0: no limit";

  ConnReqRateLimit r;
  r.set_limit(2);
  EXPECT_EQ(r.wait_seconds(t0), 0);
  r.started(t0);
  EXPECT_EQ(r.wait_seconds(t0 + 10s), 0);
  r.started(t0 + 10s);
  EXPECT_EQ(r.wait_seconds(t0 + 10s), 50);
  EXPECT_EQ(r.wait_seconds(t0 + 59500ms), 1) << "rounded up";
  EXPECT_EQ(r.wait_seconds(t0 + 60s), 0);
  r.started(t0 + 60s);
  EXPECT_EQ(r.wait_seconds(t0 + 61s), 9);
}

}  // namespace
