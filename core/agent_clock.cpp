#include "core/agent_clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "core/logger.h"

namespace agent_clock {
namespace {
double read_scale() {
  const char *text = std::getenv("CPE_TIME_SCALE");
  if (text == nullptr || *text == '\0') return 1.0;
  char *end = nullptr;
  const double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(v >= 1.0) || v > 1e6) return 1.0;
  return v;
}

// The clock of the process, one record. `lock` guards every field but the
// scales (atomic, or read-only); waiters sleep on stop_cv. Never destroyed: a thread
// may still wait in it while the process exits.
struct ClockState {
  std::mutex lock;
  std::condition_variable stop_cv;
  // Tests waiting in await_asleep; apart from stop_cv so that a waiter going
  // to sleep never wakes the others.
  std::condition_variable asleep_cv;
  bool stopped = false;
  bool restarting = false;  // a device restart is under way (begin_restart)
  // `epoch` counts the wake-ups of every waiter; `asleep` the waiters asleep
  // since the latest one.
  bool manual = false;
  double manual_now = 0;
  unsigned long epoch = 0;
  int asleep = 0;
  std::atomic<double> forced_scale{0.0};
  const double env_scale = read_scale();  // CPE_TIME_SCALE, read once
};
ClockState &g_clock = *new ClockState;

double steady_agent_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count() * scale();
}

// Every waiter looks at its condition again (g_clock.lock held).
void wake_all_locked() {
  ++g_clock.epoch;
  g_clock.asleep = 0;
}
}  // namespace

double scale() {
  const double forced = g_clock.forced_scale.load();
  if (forced > 0) return forced;
  return g_clock.env_scale;
}

void set_scale(double divisor) { g_clock.forced_scale.store(divisor); }

double now() {
  {
    std::lock_guard<std::mutex> l(g_clock.lock);
    if (g_clock.manual) return g_clock.manual_now;
  }
  return steady_agent_seconds();
}

void set_manual(bool on) {
  const double start = steady_agent_seconds();
  {
    std::lock_guard<std::mutex> l(g_clock.lock);
    if (on && !g_clock.manual) g_clock.manual_now = start;
    g_clock.manual = on;
    wake_all_locked();
  }
  g_clock.stop_cv.notify_all();
}

void advance(double seconds) {
  {
    std::lock_guard<std::mutex> l(g_clock.lock);
    g_clock.manual_now += seconds;
    wake_all_locked();
  }
  g_clock.stop_cv.notify_all();
}

bool await_asleep(int count, int limit_ms) {
  std::unique_lock<std::mutex> l(g_clock.lock);
  return g_clock.asleep_cv.wait_for(l, std::chrono::milliseconds(limit_ms), [&] { return g_clock.asleep >= count; });
}

bool wait(double seconds) { return wait(seconds, [] { return false; }); }

bool wait(double seconds, const std::function<bool()> &wake) {
  if (seconds > 0) LogBatch::write_now();  // no gathered line waits with the thread
  std::unique_lock<std::mutex> l(g_clock.lock);
  if (seconds <= 0) return !g_clock.stopped;
  const bool by_hand = g_clock.manual;
  const double end = g_clock.manual_now + seconds;
  // Waits longer than a century are "until woken"; no clock overflow.
  const double real = std::min(seconds / scale(), 3.2e9);
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(real));
  for (;;) {
    if (g_clock.stopped || wake()) break;
    if (by_hand ? (!g_clock.manual || g_clock.manual_now >= end) : std::chrono::steady_clock::now() >= until) break;
    const unsigned long seen = g_clock.epoch;
    ++g_clock.asleep;
    g_clock.asleep_cv.notify_all();
    if (by_hand)
      g_clock.stop_cv.wait(l);  // NOLINT(bugprone-spuriously-wake-up-functions): the loop re-checks every condition
    else
      g_clock.stop_cv.wait_until(l, until);
    if (g_clock.epoch == seen) --g_clock.asleep;  // woken by its time or spuriously, not by a wake-up of all
  }
  return !g_clock.stopped;
}

void notify() {
  {
    std::lock_guard<std::mutex> l(g_clock.lock);
    wake_all_locked();
  }
  g_clock.stop_cv.notify_all();
}

bool request_stop() {
  bool was_restarting = false;
  {
    std::lock_guard<std::mutex> l(g_clock.lock);
    g_clock.stopped = true;
    was_restarting = g_clock.restarting;
    wake_all_locked();
  }
  g_clock.stop_cv.notify_all();
  return was_restarting;
}

bool begin_restart() {
  std::lock_guard<std::mutex> l(g_clock.lock);
  if (g_clock.stopped) return false;
  g_clock.restarting = true;
  return true;
}

void end_restart() {
  std::lock_guard<std::mutex> l(g_clock.lock);
  g_clock.restarting = false;
}

bool stop_requested() {
  std::lock_guard<std::mutex> l(g_clock.lock);
  return g_clock.stopped;
}

void clear_stop() {
  std::lock_guard<std::mutex> l(g_clock.lock);
  g_clock.stopped = false;
  g_clock.restarting = false;
}

}  // namespace agent_clock
