// Periodic inform timer, boot events and the session trigger.
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/agent_conf.h"
#include "core/dev_lib.h"
#include "core/fr_conf.h"
#include "core/global_res.h"
#include "core/logger.h"
#include "core/thread_util.h"
#include "model/TRF_param.h"
#include "session/event.h"
#include "session/handler.h"
#include "transport/comm.h"
#include "transport/soapgen.h"

namespace {
constexpr LogSite kLogSite{"event", 7};

constexpr const char *kUnsetPeriodTime = "0000-00-00T00:00:00";
constexpr const char *kDefaultPeriodTime = "2001-01-01T00:00:00";


const char *base_name(const char *path) {
  const char *slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// Sleeps `seconds`; when `stop` is given the sleep is cut into 1-second steps
// so that a stop request is seen quickly. false when a step failed.
bool timer_sleep(unsigned seconds, const std::atomic<bool> *stop) {
  if (stop == nullptr) return set_timer(seconds) == 0;
  while (seconds > 0) {
    if (stop->load()) return true;
    if (set_timer(1) != 0) return false;
    --seconds;
  }
  return true;
}

bool stopped(const std::atomic<bool> *stop) { return stop != nullptr && stop->load(); }

void fire_periodic() {
  if (get_g_period_enable() == 1) {
    LOG(4, "Periodic inform is enabled\n");
    if (add_event(EVENT_PERIODIC, "") == 0)
      LOG(4, "Add periodic node in event_list success\n");
    else
      LOG(1, "Add periodic node in event_list failed\n");
    LOG(4, "post SEM_INFORM.\n");
    sem_post(&SEM_INFORM);
  } else {
    LOG(4, "Time out, but priodic is disable.\n");
  }
}

// An interval of 0 has no schedule: periodic inform stays off until a valid
// interval is set. Returns false when stopped meanwhile.
bool wait_for_interval(const std::atomic<bool> *stop) {
  if (get_g_period_iv() != 0) return true;
  LOG(1, "Periodic inform interval is 0: periodic inform is off until a valid interval is set\n");
  while (get_g_period_iv() == 0) {
    if (stopped(stop)) return false;
    set_timer(1);
  }
  LOG(4, "Periodic inform interval set to %u\n", get_g_period_iv());
  return true;
}

void *func_timer(void *) {
  run_periodic_timer(nullptr);
  return nullptr;
}
}  // namespace

// ---- Settings ---------------------------------------------------------------

namespace {
// Written by agent.conf loading, the ACS's SetParameterValues and local
// commands, read by the timer thread: each is one independent value, so an
// atomic is its whole locking rule.
std::atomic<int> g_period_enable{0};
std::atomic<uint32_t> g_period_iv{0};
std::atomic<int32_t> g_period_time{0};
std::atomic<int> flag_periodtime_change{0};
}  // namespace

int flag_reboot = 0;
char reboot_cmd_key[kCmdKeySize] = {};

int get_g_period_enable() { return g_period_enable.load(); }
void set_g_period_enable(int value) { g_period_enable.store(value); }
uint32_t get_g_period_iv() { return g_period_iv.load(); }
void set_g_period_iv(uint32_t seconds) { g_period_iv.store(seconds); }
int32_t get_g_period_time() { return g_period_time.load(); }
void set_g_period_time(int32_t seconds_since_epoch) { g_period_time.store(seconds_since_epoch); }
int get_flag_periodtime_change() { return flag_periodtime_change.load(); }
void set_flag_periodtime_change(int value) { flag_periodtime_change.store(value); }

int init_iv() {
  std::printf("%s,%s,%d\n", base_name(__FILE__), __func__, __LINE__);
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

int set_timer(unsigned seconds) {
  timeval tv{static_cast<time_t>(seconds), 0};
  if (select(0, nullptr, nullptr, nullptr, &tv) < 0) {
    std::perror("Select error");
    return -1;
  }
  return 0;
}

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

uint32_t init_first_time() {
  return compute_first_time(dev_get_cur_time(), get_g_period_time(), get_g_period_iv());
}

void run_periodic_timer(const std::atomic<bool> *stop) {
  set_flag_periodtime_change(0);
  if (!wait_for_interval(stop)) return;
  uint32_t first = init_first_time();
  for (;;) {
    LOG(4, "Thread timer is here.\n");
    const int now = dev_get_cur_time();
    if (static_cast<int64_t>(now) < static_cast<int64_t>(first)) {
      if (timer_sleep(first - static_cast<uint32_t>(now), stop))
        LOG(4, "Invoke set_timer() success.\n");
      else
        LOG(4, "Invoke set_timer() failed.\n");
    }
    for (;;) {
      if (stopped(stop)) return;
      fire_periodic();
      const uint32_t iv = get_g_period_iv();
      if (iv == 0) {
        // Switched off at run time: no sleep of 0 seconds, no continuous firing.
        if (!wait_for_interval(stop)) return;
        set_flag_periodtime_change(0);
        first = init_first_time();
        break;
      }
      if (timer_sleep(iv, stop)) {
        LOG(4, "Invoke set_timer() success.\n");
        LOG(4, "Periodic come now.\n");
      } else {
        LOG(1, "Invoke set_timer() failed.\n");
      }
      if (stopped(stop)) return;
      if (get_flag_periodtime_change() == 1) {
        first = init_first_time();
        set_flag_periodtime_change(0);
        LOG(4, "Periodic time is changed. first period time is :%u\n", first);
        break;
      }
    }
  }
}

int init_timer() {
  const ThreadStart started = start_detached_thread(func_timer, nullptr, "p_timer");
  if (started.failure == ThreadStartFailure::kAttrInit) LOG(1, "Thread attribute creation failed\n");
  if (started.failure == ThreadStartFailure::kAttrDetach) LOG(1, "Set detached attribute failed\n");
  if (started.failure == ThreadStartFailure::kCreate) LOG(1, "Create thread p_timer failed\n");
  return started ? 0 : -1;
}

// ---- Boot events and session trigger -----------------------------------------

int queue_boot_events() {
  if (read_fr_conf(fr_conf_path) == 1) {
    if (add_event(EVENT_BOOTSTRAP, "") != 0) {
      LOG(1, "Add BOOTSTRAP node in event list failed\n");
      return -1;
    }
    if (write_fr_conf(fr_conf_path, 0) != 0) return -1;
  }

  const int install = dev_func(first_install_func);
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

  if (flag_reboot == 1) {
    if (add_event(EVENT_M_REBOOT, reboot_cmd_key) != 0) {
      LOG(1, "Add Reboot node in event list failed\n");
      return -1;
    }
    TR_agent_conf conf{};
    if (get_agent_conf(&conf) != 0) {
      LOG(1, "Invoke get_agent_conf failed.\n");
      return -1;
    }
    conf.flag_reboot = 0;
    if (set_agent_conf(&conf) != 0) {
      LOG(1, "Invoke get_agent_conf failed.\n");
      return -1;
    }
    flag_reboot = 0;
  }

  if (add_event(EVENT_BOOT, "") != 0) {
    LOG(1, "Add BOOT node in event_list failed\n");
    return -1;
  }
  LOG(4, "Post Inform.\n");
  sem_post(&SEM_INFORM);
  return 0;
}

int event_session() {
  MutexLock l(event_session_lock);
  // Blocks while a session holds the ACS connection slot, and leaves it free.
  while (sem_wait(&SEM_CONNECTED) != 0 && errno == EINTR) {
  }
  sem_post(&SEM_CONNECTED);
  LOG(4, "Wait SEM......\n");
  while (sem_wait(&SEM_INFORM) != 0 && errno == EINTR) {
  }
  LOG(4, "SEM POST.\n");
  if (check_event() != 0) {
    LOG(4, "check event_list and determine not to send inform\n");
    return 0;
  }
  LOG(4, "check event_list and determine to send inform\n");
  if (start_comm() != 0) {
    LOG(1, "Initialize comm failed.\n");
    LOG(1, "Start session failed.\n");
    return -1;
  }
  LOG(4, "Initialize comm success.\n");
  if (init_handler() != 0) {
    LOG(1, "Initialize handler failed.\n");
    LOG(1, "Start session failed.\n");
    // The transport is up and waits for a handler that will never come:
    // stop it so the connection slot is freed, and try again later.
    comm_abandon_session();
    post_retry();
    return -1;
  }
  LOG(4, "Initialize handler success.\n");
  return 0;
}

int init_event() {
  if (queue_boot_events() != 0) return -1;
  for (;;) {
    if (event_session() == 0)
      LOG(4, "call event_session() success and wait for timer interval to timeout.\n");
    else
      LOG(1, "call event_session() failed.\n");
  }
}
