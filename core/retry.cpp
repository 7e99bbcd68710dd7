// Session retry: the count, the back-off and its wait, in one place.
#include "core/retry.h"

#include <semaphore.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <mutex>
#include <random>

#include "core/agent_clock.h"
#include "core/event_list.h"
#include "core/global_res.h"
#include "core/logger.h"

namespace retry {
namespace {
constexpr LogSite kLogSite{"comm", 4};

// The exponent stops growing at the tenth retry.
constexpr int kMaxExponent = 10;
constexpr uint32_t kMaxSetting = 65535;

// The retry state of the agent, one record. `source_mutex` guards `source`,
// `rand_mutex` the generator. The counts are written by the session side
// (one failure path at a time, behind the connection slot) and read by the
// trigger and the Inform builder, whole (atomic).
struct RetryState {
  std::mutex source_mutex;
  std::function<Policy()> source;
  std::atomic<int> failures{0};
  std::atomic<int> pending_wait{0};
  std::mutex rand_mutex;
  std::mt19937 gen{std::random_device{}()};
};
RetryState g_retry;
}  // namespace

void set_policy_source(std::function<Policy()> source) {
  std::lock_guard<std::mutex> l(g_retry.source_mutex);
  g_retry.source = std::move(source);
}

Policy checked(Policy p) {
  const Policy def;
  if (p.min_wait < 1 || p.min_wait > kMaxSetting) p.min_wait = def.min_wait;
  if (p.multiplier < 1000 || p.multiplier > kMaxSetting) p.multiplier = def.multiplier;
  return p;
}

Policy current_policy() {
  std::function<Policy()> source;
  {
    std::lock_guard<std::mutex> l(g_retry.source_mutex);
    source = g_retry.source;
  }
  return checked(source ? source() : Policy{});
}

Window window(const Policy &p, int failures) {
  const int k = std::clamp(failures, 1, kMaxExponent);
  const double growth = static_cast<double>(p.multiplier) / 1000.0;
  const double low = static_cast<double>(p.min_wait) * std::pow(growth, k - 1);
  return {low, low * growth};
}

int failures() { return g_retry.failures.load(); }

void count_resend() { g_retry.failures.fetch_add(1); }

void reset() {
  g_retry.failures.store(0);
  g_retry.pending_wait.store(0);
}

int random_between(int low, int high) {
  if (high <= low) return low;
  std::lock_guard<std::mutex> l(g_retry.rand_mutex);
  return std::uniform_int_distribution<int>(low, high)(g_retry.gen);
}

void wait_pending() {
  const int seconds = g_retry.pending_wait.exchange(0);
  if (seconds <= 0) return;
  LOG(4, "retry_interval = %d\n", seconds);
  agent_clock::wait(seconds);
}

int pending_wait() { return g_retry.pending_wait.load(); }

}  // namespace retry

void post_retry() {
  using namespace retry;
  const int k = g_retry.failures.fetch_add(1) + 1;
  const Window w = window(current_policy(), k);
  // Whole seconds inside the window; a window too wide for an int is cut at
  // INT_MAX (some 68 years).
  const double cap = static_cast<double>(INT_MAX);
  const int low = static_cast<int>(std::min(std::ceil(w.low), cap));
  const int high = static_cast<int>(std::min(std::floor(w.high), cap));
  const int wait = random_between(low, std::max(low, high));
  g_retry.pending_wait.store(wait);
  LOG(2, "retry_interval = %d (failure %d, window %d-%d s)\n", wait, k, low, high);
  add_event(EVENT_M_RETRY_CONNECT, "");
  post_inform();
}
