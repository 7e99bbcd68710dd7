#include "core/agent_clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

namespace agent_clock {
namespace {
// stop_mutex guards `stopped`; waiters sleep on stop_cv. Never destroyed:
// a thread may still wait in them while the process exits.
std::mutex &stop_mutex = *new std::mutex;
std::condition_variable &stop_cv = *new std::condition_variable;
// Tests waiting in await_asleep; apart from stop_cv so that a waiter going
// to sleep never wakes the others.
std::condition_variable &asleep_cv = *new std::condition_variable;
bool stopped = false;
bool restarting = false;  // a device restart is under way (begin_restart)
std::atomic<double> forced_scale{0.0};
// Guarded by stop_mutex. `epoch` counts the wake-ups of every waiter;
// `asleep` the waiters asleep since the latest one.
bool manual = false;
double manual_now = 0;
unsigned long epoch = 0;
int asleep = 0;

double steady_agent_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count() * scale();
}

// Every waiter looks at its condition again (stop_mutex held).
void wake_all_locked() {
  ++epoch;
  asleep = 0;
}

double read_scale() {
  const char *text = std::getenv("CPE_TIME_SCALE");
  if (text == nullptr || *text == '\0') return 1.0;
  char *end = nullptr;
  const double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(v >= 1.0) || v > 1e6) return 1.0;
  return v;
}
}  // namespace

double scale() {
  const double forced = forced_scale.load();
  if (forced > 0) return forced;
  static const double value = read_scale();
  return value;
}

void set_scale(double divisor) { forced_scale.store(divisor); }

double now() {
  {
    std::lock_guard<std::mutex> l(stop_mutex);
    if (manual) return manual_now;
  }
  return steady_agent_seconds();
}

void set_manual(bool on) {
  const double start = steady_agent_seconds();
  {
    std::lock_guard<std::mutex> l(stop_mutex);
    if (on && !manual) manual_now = start;
    manual = on;
    wake_all_locked();
  }
  stop_cv.notify_all();
}

void advance(double seconds) {
  {
    std::lock_guard<std::mutex> l(stop_mutex);
    manual_now += seconds;
    wake_all_locked();
  }
  stop_cv.notify_all();
}

bool await_asleep(int count, int limit_ms) {
  std::unique_lock<std::mutex> l(stop_mutex);
  return asleep_cv.wait_for(l, std::chrono::milliseconds(limit_ms), [&] { return asleep >= count; });
}

bool wait(double seconds) { return wait(seconds, [] { return false; }); }

bool wait(double seconds, const std::function<bool()> &wake) {
  std::unique_lock<std::mutex> l(stop_mutex);
  if (seconds <= 0) return !stopped;
  const bool by_hand = manual;
  const double end = manual_now + seconds;
  // Waits longer than a century are "until woken"; no clock overflow.
  const double real = std::min(seconds / scale(), 3.2e9);
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(real));
  for (;;) {
    if (stopped || wake()) break;
    if (by_hand ? (!manual || manual_now >= end) : std::chrono::steady_clock::now() >= until) break;
    const unsigned long seen = epoch;
    ++asleep;
    asleep_cv.notify_all();
    if (by_hand)
      stop_cv.wait(l);  // NOLINT(bugprone-spuriously-wake-up-functions): the loop re-checks every condition
    else
      stop_cv.wait_until(l, until);
    if (epoch == seen) --asleep;  // woken by its time or spuriously, not by a wake-up of all
  }
  return !stopped;
}

void notify() {
  {
    std::lock_guard<std::mutex> l(stop_mutex);
    wake_all_locked();
  }
  stop_cv.notify_all();
}

bool request_stop() {
  bool was_restarting = false;
  {
    std::lock_guard<std::mutex> l(stop_mutex);
    stopped = true;
    was_restarting = restarting;
    wake_all_locked();
  }
  stop_cv.notify_all();
  return was_restarting;
}

bool begin_restart() {
  std::lock_guard<std::mutex> l(stop_mutex);
  if (stopped) return false;
  restarting = true;
  return true;
}

void end_restart() {
  std::lock_guard<std::mutex> l(stop_mutex);
  restarting = false;
}

bool stop_requested() {
  std::lock_guard<std::mutex> l(stop_mutex);
  return stopped;
}

void clear_stop() {
  std::lock_guard<std::mutex> l(stop_mutex);
  stopped = false;
  restarting = false;
}

}  // namespace agent_clock
