// Active-notification throttle of the session trigger.
#include "session/notify_throttle.h"

#include <atomic>
#include <chrono>
#include <cstring>

#include "core/agent_clock.h"
#include "core/event_list.h"
#include "core/logger.h"
#include "session/mgmt_settings.h"

namespace notify_throttle {
namespace {
constexpr LogSite kLogSite{"event", 7};

using Clock = std::chrono::steady_clock;

// The throttle's memory of the last session, one record: touched by the
// trigger thread only; atomics so tests may read them.
struct Throttle {
  std::atomic<bool> started{false};
  std::atomic<Clock::rep> last_end{0};
  std::atomic<bool> ended_once{false};
};
Throttle g_throttle;

// True when something is to be reported and all of it is value changes.
bool only_value_changes() {
  bool change = false;
  bool other = false;
  for_each_event([&](event_list_node &n) {
    if (std::strcmp(n.event_code, EVENT_M_RETRY_CONNECT) == 0) other = true;
    if (n.sent_flag != 0) return;
    (std::strcmp(n.event_code, EVENT_VALUE_CHANGE) == 0 ? change : other) = true;
  });
  return change && !other;
}
}  // namespace

void session_starting() { g_throttle.started.store(true); }

void session_slot_free() {
  if (!g_throttle.started.exchange(false)) return;
  g_throttle.last_end.store(Clock::now().time_since_epoch().count());
  g_throttle.ended_once.store(true);
}

double remaining(double throttle) {
  if (throttle <= 0 || !g_throttle.ended_once.load()) return 0;
  const auto since = Clock::now() - Clock::time_point(Clock::duration(g_throttle.last_end.load()));
  const double agent_seconds = std::chrono::duration<double>(since).count() * agent_clock::scale();
  return agent_seconds >= throttle ? 0 : throttle - agent_seconds;
}

void wait_turn() {
  // Bounded: each pass either ends the wait or waits out what is left.
  for (int pass = 0; pass < 1000; ++pass) {
    if (!only_value_changes()) return;
    const double left = remaining(static_cast<double>(mgmt_uint("DefaultActiveNotificationThrottle", 0)));
    if (left <= 0) return;
    if (pass == 0) LOG(4, "Value change held %.1f s by the notification throttle\n", left);
    const unsigned queued = reasons_queued();
    if (!agent_clock::wait(left, [queued] { return reasons_queued() != queued; })) return;
  }
}

}  // namespace notify_throttle
