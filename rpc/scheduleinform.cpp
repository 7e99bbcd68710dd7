#include "rpc/scheduleinform.h"

#include <pthread.h>
#include <semaphore.h>
#include <sys/select.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "core/event_list.h"
#include "core/global_res.h"
#include "core/logger.h"
#include "core/thread_util.h"
#include "core/xml_layer.h"
#include "transport/soapgen.h"

namespace {
constexpr LogSite kLogSite{"scheduleinform", 8};

bool named(mxml_node_t *node, const char *name) {
  const char *full = mxmlGetElement(node);
  if (!full) return false;
  const char *colon = std::strchr(full, ':');
  return std::strcmp(colon ? colon + 1 : full, name) == 0;
}

// DelaySeconds is an unsignedInt: decimal digits only, no sign, no overflow.
bool parse_delay(const char *text, uint32_t *out) {
  uint64_t v = 0;
  for (const char *c = text; *c; ++c) {
    if (*c < '0' || *c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(*c - '0');
    if (v > UINT32_MAX) return false;
  }
  *out = static_cast<uint32_t>(v);
  return true;
}

// Reads both arguments; false when one is missing, repeated or invalid.
bool get_schedule_args(mxml_node_t *method, sch_inform *args) {
  mxml_node_t *child = xml_first_child_element(method);
  if (!child) {
    LOG(1, "empty method body\n");
    return false;
  }
  bool have_delay = false;
  bool have_key = false;
  for (; child; child = xml_next_sibling_element(child)) {
    if (named(child, "DelaySeconds")) {
      if (have_delay) {
        LOG(1, "ScheduleInform request argument is invalid!\n");
        return false;
      }
      const char *text = xml_get_text(child);
      if (!*text) {
        LOG(1, "argument DelaySeconds is empty\n");
        return false;
      }
      if (!parse_delay(text, &args->delay)) {
        LOG(1, "ScheduleInform request argument is invalid!\n");
        return false;
      }
      have_delay = true;
    } else if (named(child, "CommandKey")) {
      if (have_key) {
        LOG(1, "ScheduleInform request argument is invalid!\n");
        return false;
      }
      if (!copy_field(args->cmd_key, kCmdKeySize, xml_get_text(child)))
        LOG(2, "ScheduleInform CommandKey longer than 32 characters, cut\n");
      have_key = true;
    }
  }
  if (!have_delay || !have_key) {
    LOG(1, "Only have one argument or none in ACS request\n");
    return false;
  }
  return true;
}

// Sleeps the whole delay; a signal landing on this thread does not cut it short.
bool wait_seconds(uint32_t seconds) {
  timespec deadline{};
  if (clock_gettime(CLOCK_MONOTONIC, &deadline) != 0) return false;
  deadline.tv_sec += static_cast<time_t>(seconds);
  for (;;) {
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return false;
    long long left_ns = (static_cast<long long>(deadline.tv_sec) - now.tv_sec) * 1000000000LL +
                        (deadline.tv_nsec - now.tv_nsec);
    if (left_ns <= 0) return true;
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(left_ns / 1000000000LL);
    tv.tv_usec = static_cast<suseconds_t>((left_ns % 1000000000LL) / 1000);
    if (select(0, nullptr, nullptr, nullptr, &tv) < 0 && errno != EINTR) return false;
  }
}

void *func_delay_seconds(void *arg) {
  std::unique_ptr<sch_inform> args(static_cast<sch_inform *>(arg));
  if (!wait_seconds(args->delay)) {
    LOG(1, "time wait fail!\n");
    return nullptr;
  }
  LOG(4, "time wait %d seconds success!\n", static_cast<int>(args->delay));
  if (add_event(EVENT_M_SCHEDULE_INFORM, args->cmd_key) == 0) {
    LOG(4, "POST INFORM\n");
    sem_post(&SEM_INFORM);
  } else {
    LOG(1, "Add M ScheduleInform node in event list failed\n");
  }
  return nullptr;
}


int schedule_fault() {
  LOG(1, "parse schedule inform argument fail!\n");
  return gen_method_fault(xmlroot, "ScheduleInform", 9003) ? 0 : -1;
}
}  // namespace

int process_delay_time(const sch_inform *args) {
  if (!args) return -1;
  // Each waiter owns its copy: a later ScheduleInform cannot change it.
  std::unique_ptr<sch_inform> copy(new (std::nothrow) sch_inform(*args));
  if (!copy) {
    LOG(1, "pthread_create(p_send) failure, show cause: ? unknown.\n");
    return 0;
  }
  const ThreadStart started = start_detached_thread(func_delay_seconds, copy.get(), nullptr);
  if (started) {
    static_cast<void>(copy.release());  // the thread owns it now
    return 0;
  }
  if (started.failure == ThreadStartFailure::kAttrInit) {
    LOG(1, "Thread attribute creation failed\n");
    return -1;
  }
  if (started.failure == ThreadStartFailure::kAttrDetach) {
    LOG(1, "Set detached attribute failed\n");
    return -1;
  }
  LOG(1, "pthread_create(p_send) failure, show cause: ? %s.\n", thread_create_cause(started.error));
  return 0;
}

int process_schedule_inform(mxml_node_t *method) {
  sch_inform args{};
  if (!method || !get_schedule_args(method, &args)) return schedule_fault();
  if (!gen_soap_frame("ScheduleInformResponse")) {
    LOG(1, "Generate Schedule inform respose fail!\n");
    // A half-built envelope is no answer: end the session rather than send it.
    return -1;
  }
  LOG(4, "Generate schedule inform response success\n");
  LOG(4, "Generate Schedule inform respose success!\n");
  LOG(4, "Delay seconds time is :%d\n", static_cast<int>(args.delay));
  if (process_delay_time(&args) != 0) {
    LOG(1, "time wait fail!\n");
    return -1;
  }
  return 0;
}
