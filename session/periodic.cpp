// Periodic inform timer, boot events and the session trigger.
#include <mutex>
#include <semaphore.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include "core/agent_clock.h"
#include "core/agent_conf.h"
#include "core/dev_lib.h"
#include "core/fr_conf.h"
#include "core/global_res.h"
#include "core/logger.h"
#include "core/retry.h"
#include "model/TRF_param.h"
#include "session/event.h"
#include "session/handler.h"
#include "session/notify_throttle.h"
#include "transport/comm.h"
#include "transport/soapgen.h"

namespace {
constexpr LogSite kLogSite{"event", 7};

constexpr const char *kUnsetPeriodTime = "0000-00-00T00:00:00";
constexpr const char *kDefaultPeriodTime = "2001-01-01T00:00:00";
constexpr double kUntilWoken = 1e12;


// The schedule armed, kept by the session trigger's thread alone: the
// trigger's wait for a reason for a session ends at its instants too.
struct PeriodicSchedule {
  bool started = false;
  unsigned generation = 0;  // of the schedule armed
  bool armed = false;       // a grid exists (an interval above 0)
  bool fired = false;       // fired since armed
  double due = 0;           // agent time of the next fire
  uint32_t iv = 0;
};

// Periodic inform and the session trigger, one record. The settings are
// written by agent.conf loading, the ACS's SetParameterValues and local
// commands and read by the session trigger: each is one independent value, so
// an atomic is its whole locking rule; so are the generation and the two
// times. `schedule` belongs to the trigger's thread alone.
struct PeriodicInform {
  // Held by event_session() for its whole run (the trigger thread), so two
  // callers never wait for and start a session at once.
  std::mutex event_session_lock;
  std::atomic<int> g_period_enable{0};
  std::atomic<uint32_t> g_period_iv{0};
  std::atomic<int32_t> g_period_time{0};
  std::atomic<int> flag_periodtime_change{0};
  // Bumped by every change of the interval or the reference time: the
  // session trigger re-arms its schedule at once instead of finishing the
  // old wait.
  std::atomic<unsigned> generation{0};
  // Wall-clock seconds of the last grid point the timer reached and of the
  // start of the latest session: a re-armed schedule fires strictly after
  // both, so a change made inside a periodic session never fires on that
  // session's own point again.
  std::atomic<int64_t> last_fire{INT64_MIN / 2};
  std::atomic<int64_t> session_start{INT64_MIN / 2};
  PeriodicSchedule schedule;
};
PeriodicInform g_periodic;

void rearm_schedule() {
  g_periodic.generation.fetch_add(1);
  agent_clock::notify();
}


void fire_periodic() {
  g_periodic.last_fire.store(dev_get_cur_time());
  if (get_g_period_enable() == 1) {
    LOG(4, "Periodic inform is enabled\n");
    if (add_event(EVENT_PERIODIC, "") == 0)
      LOG(4, "Add periodic node in event_list success\n");
    else
      LOG(1, "Add periodic node in event_list failed\n");
    LOG(4, "post SEM_INFORM.\n");
    post_inform();
  } else {
    LOG(4, "Time out, but priodic is disable.\n");
  }
}

}  // namespace

// ---- Settings ---------------------------------------------------------------

BootReport boot_report;

int get_g_period_enable() { return g_periodic.g_period_enable.load(); }
bool set_g_period_enable(int value) { return g_periodic.g_period_enable.exchange(value) != value; }
uint32_t get_g_period_iv() { return g_periodic.g_period_iv.load(); }
// An ACS that applies its settings in every session sets the same value each
// time: re-arming then would fire again at once on a grid point.
bool set_g_period_iv(uint32_t seconds) {
  if (g_periodic.g_period_iv.exchange(seconds) == seconds) return false;
  rearm_schedule();
  return true;
}
int32_t get_g_period_time() { return g_periodic.g_period_time.load(); }
bool set_g_period_time(int32_t seconds_since_epoch) {
  if (g_periodic.g_period_time.exchange(seconds_since_epoch) == seconds_since_epoch) return false;
  rearm_schedule();
  return true;
}
int get_flag_periodtime_change() { return g_periodic.flag_periodtime_change.load(); }
void set_flag_periodtime_change(int value) { g_periodic.flag_periodtime_change.store(value); }

int init_iv() {
  TR_agent_conf conf{};
  if (get_agent_conf(&conf) != 0) {
    LOG(1, "Invoke get_agent_conf failed.\n");
    return -1;
  }
  // A negative interval has no meaning; like 0 it leaves periodic inform off.
  set_g_period_iv(conf.period_iv > 0 ? static_cast<uint32_t>(conf.period_iv) : 0U);
  set_g_period_enable(conf.period_enable);
  if (conf.period_iv < 0) LOG(1, "Periodic inform interval %d is not valid\n", conf.period_iv);

  const char *time_text =
      std::strcmp(conf.period_time, kUnsetPeriodTime) == 0 ? kDefaultPeriodTime : conf.period_time;
  LOG(4, "time:%s\n", time_text);
  const int ref = strtimetosec(time_text);
  if (ref == -1) return -1;
  set_g_period_time(ref);

  copy_field(reboot_cmd_key, conf.reboot_cmd_key);
  flag_reboot = conf.flag_reboot;
  set_max_try_time(conf.max_try_time);
  LOG(4, "max_try_time = %d\n", conf.max_try_time);
  LOG(4, "g_period_iv = %d\tg_period_enable = %d\tg_period_time = %d\n", static_cast<int>(get_g_period_iv()),
      get_g_period_enable(), get_g_period_time());
  LOG(4, "flag_reboot = %d\t reboot_cmd_key = %s\n", flag_reboot, reboot_cmd_key);
  return 0;
}

// ---- Timer ----------------------------------------------------------------------

int set_timer(unsigned seconds) { return agent_clock::wait(seconds) ? 0 : -1; }

uint32_t compute_first_time(int32_t now, int32_t ref, uint32_t iv) {
  if (iv == 0) return static_cast<uint32_t>(now);
  if (ref < now) {
    const int64_t behind = static_cast<int64_t>(now) - ref;
    const int64_t k = (behind + iv - 1) / iv;
    const auto first = static_cast<uint32_t>(ref + k * static_cast<int64_t>(iv));
    LOG(4, "first_time = %u\n", first);
    return first;
  }
  if (ref == now) return static_cast<uint32_t>(now);
  const auto ahead = static_cast<uint32_t>(static_cast<int64_t>(ref) - now);
  if (ahead == iv) return static_cast<uint32_t>(now);
  if (ahead < iv) {
    LOG(4, "first_time = %u\n", static_cast<uint32_t>(ref));
    return static_cast<uint32_t>(ref);
  }
  // n = smallest whole number with ahead - n*iv <= 0; the instant lies in (now, now + iv].
  const uint32_t n = ahead / iv + (ahead % iv != 0 ? 1 : 0);
  const auto first = static_cast<uint32_t>(ref - static_cast<int64_t>(n - 1) * iv);
  LOG(4, "first_time = %d\n", static_cast<int>(first));
  return first;
}

uint32_t next_fire_time(int32_t now, int32_t ref, uint32_t iv, int64_t last_fire, int64_t session_start) {
  const int64_t from = std::max({static_cast<int64_t>(now), last_fire + 1, session_start + 1});
  return compute_first_time(static_cast<int32_t>(std::min<int64_t>(from, INT32_MAX)), ref, iv);
}

void note_session_start(int32_t now) { g_periodic.session_start.store(now); }

uint32_t init_first_time() {
  return compute_first_time(dev_get_cur_time(), get_g_period_time(), get_g_period_iv());
}

namespace {

void arm_schedule(PeriodicSchedule &s) {
  s.generation = g_periodic.generation.load();
  s.iv = get_g_period_iv();
  s.fired = false;
  s.armed = s.iv != 0;
  if (!s.armed) {
    // No grid without an interval: no wait of 0 seconds, no continuous firing.
    LOG(1, "Periodic inform interval is 0: periodic inform is off until a valid interval is set\n");
    return;
  }
  set_flag_periodtime_change(0);
  const int now = dev_get_cur_time();
  const uint32_t first =
      next_fire_time(now, get_g_period_time(), s.iv, g_periodic.last_fire.load(), g_periodic.session_start.load());
  LOG(4, "Thread timer is here.\n");
  const int64_t ahead = static_cast<int64_t>(first) - now;
  s.due = agent_clock::now() + static_cast<double>(ahead > 0 ? ahead : 0);
}

// The schedule's instant came: fires, or re-arms when the reference time
// changed meanwhile.
void on_due(PeriodicSchedule &s) {
  LOG(4, "Invoke set_timer() success.\n");
  if (s.fired) {
    LOG(4, "Periodic come now.\n");
    if (get_flag_periodtime_change() == 1) {
      LOG(4, "Periodic time is changed. first period time is :%u\n", init_first_time());
      arm_schedule(s);
      return;
    }
  }
  fire_periodic();
  s.fired = true;
  s.due = agent_clock::now() + s.iv;
}

bool inform_posted() {
  int v = 0;
  return sem_getvalue(&SEM_INFORM, &v) == 0 && v > 0;
}

// Fires what is due and re-arms a changed schedule; the agent time left to
// the next instant (kUntilWoken without a grid).
double run_schedule(PeriodicSchedule &s) {
  for (;;) {
    if (!s.started || s.generation != g_periodic.generation.load()) {
      if (s.started && s.armed) LOG(4, "Periodic schedule changed, timer re-armed\n");
      if (!s.started) set_flag_periodtime_change(0);
      s.started = true;
      arm_schedule(s);
      continue;
    }
    if (!s.armed) return kUntilWoken;
    const double left = s.due - agent_clock::now();
    if (left > 0) return left;
    on_due(s);
  }
}

}  // namespace

bool wait_session_reason() {
  for (;;) {
    if (agent_clock::stop_requested()) return false;
    if (sem_trywait(&SEM_INFORM) == 0) return true;
    const double left = run_schedule(g_periodic.schedule);
    const unsigned generation = g_periodic.schedule.generation;
    const auto woken = [generation] { return inform_posted() || g_periodic.generation.load() != generation; };
    if (!agent_clock::wait(left, woken)) return false;
  }
}

// ---- Boot events and session trigger -----------------------------------------

int queue_boot_events() {
  // The factory-reset flag and the pending reboot stay recorded until an
  // InformResponse acknowledges the events (clear_acknowledged_boot_state):
  // a failed session and a restart later the next boot reports them again.
  if (read_fr_conf(agent_paths.fr_conf_path) == 1) {
    if (add_event(EVENT_BOOTSTRAP, "") != 0) {
      LOG(1, "Add BOOTSTRAP node in event list failed\n");
      return -1;
    }
  }

  const int install = dev_func(lib_section.first_install_func);
  if (install == 1) {
    LOG(4, "Device is not first install.\n");
  } else if (install == 0) {
    LOG(4, "Device is first install. Add 0 BOOTSTRAP event to event_list\n");
    if (add_event(EVENT_BOOTSTRAP, "") != 0) {
      LOG(1, "Add BOOTSTRAP node in event list failed\n");
      return -1;
    }
  } else {
    LOG(1, "First installation check failed (%d)\n", install);
    return -1;
  }

  if (flag_reboot == 1 && add_event(EVENT_M_REBOOT, reboot_cmd_key) != 0) {
    LOG(1, "Add Reboot node in event list failed\n");
    return -1;
  }

  if (add_event(EVENT_BOOT, "") != 0) {
    LOG(1, "Add BOOT node in event_list failed\n");
    return -1;
  }
  LOG(4, "Post Inform.\n");
  post_inform();
  return 0;
}

void clear_acknowledged_boot_state() {
  bool bootstrap = false;
  bool reboot = false;
  for_each_event([&](event_list_node &n) {
    if (n.sent_flag != 1) return;
    if (std::strcmp(n.event_code, EVENT_BOOTSTRAP) == 0) bootstrap = true;
    if (std::strcmp(n.event_code, EVENT_M_REBOOT) == 0) reboot = true;
  });
  if (bootstrap && read_fr_conf(agent_paths.fr_conf_path) == 1 && write_fr_conf(agent_paths.fr_conf_path, 0) != 0)
    LOG(1, "Clearing the factory-reset flag failed\n");
  if (reboot) {
    TR_agent_conf conf{};
    if (get_agent_conf(&conf) != 0) {
      LOG(1, "Invoke get_agent_conf failed.\n");
      return;
    }
    if (conf.flag_reboot == 1) {
      conf.flag_reboot = 0;
      if (set_agent_conf(&conf) != 0) LOG(1, "Clearing the pending reboot failed\n");
    }
    flag_reboot = 0;
  }
}

int event_session() {
  std::lock_guard<std::mutex> l(g_periodic.event_session_lock);
  // Blocks while a session holds the ACS connection slot, and leaves it free.
  if (sem_trywait(&SEM_CONNECTED) != 0) {
    LogBatch::write_now();
    while (sem_wait(&SEM_CONNECTED) != 0 && errno == EINTR) {
    }
  }
  sem_post(&SEM_CONNECTED);
  notify_throttle::session_slot_free();
  LOG(4, "Wait SEM......\n");
  LogBatch::write_now();
  if (!wait_session_reason()) return 0;
  LOG(4, "SEM POST.\n");
  if (check_event() != 0) {
    LOG(4, "check event_list and determine not to send inform\n");
    return 0;
  }
  retry::wait_pending();
  notify_throttle::wait_turn();
  // A stop that came during the retry back-off or the throttle starts no session.
  if (agent_clock::stop_requested()) return 0;
  // A periodic instant passed meanwhile is in this session's Inform.
  run_schedule(g_periodic.schedule);
  LOG(4, "check event_list and determine to send inform\n");
  note_session_start(dev_get_cur_time());
  notify_throttle::session_starting();
  // The session: made here, run on this thread, gone when this returns.
  cwmp::AcsSession session;
  if (start_comm(session.connection) != 0) {
    LOG(1, "Initialize comm failed.\n");
    LOG(1, "Start session failed.\n");
    return -1;
  }
  LOG(4, "Initialize comm success.\n");
  // The session runs here, on this thread, and has ended when this returns.
  init_handler(session);
  LOG(4, "Initialize handler success.\n");
  return 0;
}

int init_event() {
  if (queue_boot_events() != 0) return -1;
  // This thread's lines, sessions included, are gathered and written before
  // each wait (see LogBatch): a few writes per session instead of one a line.
  LogBatch lines;
  while (!agent_clock::stop_requested()) {
    if (event_session() == 0)
      LOG(4, "call event_session() success and wait for timer interval to timeout.\n");
    else
      LOG(1, "call event_session() failed.\n");
  }
  return 0;
}

void stop_session_trigger() {
  agent_clock::request_stop();
  post_inform();  // wakes the trigger waiting for a reason to start a session
}

bool session_in_progress() {
  int free_slots = 1;
  return sem_getvalue(&SEM_CONNECTED, &free_slots) == 0 && free_slots <= 0;
}

bool wait_session_over(int timeout_ms) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  ts.tv_sec += timeout_ms / 1000;
  ts.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  int rc;
  while ((rc = sem_timedwait(&SEM_CONNECTED, &ts)) != 0 && errno == EINTR) {
  }
  if (rc != 0) return false;
  sem_post(&SEM_CONNECTED);
  return true;
}
