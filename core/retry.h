// Session retry: every failed attempt to reach the ACS lands here. The module
// counts consecutive failures, decides the back-off after each, queues the
// retry, waits it out for the session trigger, and forgets it all when an
// InformResponse is accepted. The retry never gives up: the wait grows with
// the count up to the tenth retry and then stays in that window.
#pragma once

#include <cstdint>
#include <functional>

namespace retry {

// The two ManagementServer settings that shape the back-off.
struct Policy {
  uint32_t min_wait = 5;       // CWMPRetryMinimumWaitInterval, seconds (1-65535)
  uint32_t multiplier = 2000;  // CWMPRetryIntervalMultiplier, thousandths (1000-65535)
};

// Where the current policy is read at each failure (the data model, through
// the device library); values out of range fall back to the defaults one by one.
// Without a source the defaults hold.
void set_policy_source(std::function<Policy()> source);
Policy current_policy();
// Each value in its range, else its default.
Policy checked(Policy p);

// Seconds the wait after the `failures`-th consecutive failure (1 and up) may
// last: [min_wait * (multiplier/1000)^(failures-1), min_wait * (multiplier/1000)^failures],
// the exponent held at 10 from the tenth retry on.
struct Window {
  double low;
  double high;
};
Window window(const Policy &p, int failures);

// Consecutive failed attempts since the last accepted InformResponse (the
// Inform's RetryCount).
int failures();
// An Inform sent again inside the same session (the ACS answered 8005)
// is one more attempt.
void count_resend();
// An InformResponse was accepted: the count starts again at zero and no
// back-off is pending.
void reset();

// Called by the session trigger before it opens a session: waits out the
// back-off decided by the last failure, if any (a stop ends the wait early).
// Producers queue their events meanwhile; they go out with the retry.
void wait_pending();
// Seconds of the back-off still to be waited (0 when none), for tests.
int pending_wait();

// Whole seconds in [low, high] (low when high < low), uniformly drawn.
int random_between(int low, int high);

}  // namespace retry

// One attempt failed: counts it, draws the wait of the next one, queues the
// internal retry event and wakes the session trigger. Every failure path of
// the session (connect, handler start, a session that ended before its
// InformResponse) calls this, and nothing else decides a retry.
void post_retry();
