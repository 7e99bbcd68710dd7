#include "rpc/scheduleinform.h"

#include <pthread.h>
#include <semaphore.h>

#include <cstring>
#include <ctime>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "core/agent_clock.h"
#include "core/event_list.h"
#include "core/global_res.h"
#include "core/logger.h"
#include "core/worker.h"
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

// DelaySeconds is an unsignedInt from 1: decimal digits only, no sign, no
// overflow, not zero (an inform "now" is not a schedule).
bool parse_delay(const char *text, uint32_t *out) {
  uint64_t v = 0;
  for (const char *c = text; *c; ++c) {
    if (*c < '0' || *c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(*c - '0');
    if (v > UINT32_MAX) return false;
  }
  if (v == 0) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// ---- Pending ScheduleInforms ---------------------------------------------------
// One timer thread serves every accepted ScheduleInform, earliest first:
// one record. `lock` guards `pending`; `generation` changes with every
// accepted request; the thread waits on the agent clock without holding the
// lock. Due times are in agent time, so CPE_TIME_SCALE shortens a delay like
// every other wait.
struct ScheduleTimer {
  std::mutex lock;
  std::multimap<double, std::string> pending;  // due time -> CommandKey
  std::atomic<unsigned> generation{0};
  Worker worker;  // started by the first accepted request, ended by stop_schedule_inform
};
ScheduleTimer g_schedule;

// The queued event with the key of one due request.
void fire_schedule(const std::string &key) {
  LOG(4, "time wait success!\n");
  if (add_event(EVENT_M_SCHEDULE_INFORM, key.c_str()) == 0) {
    LOG(4, "POST INFORM\n");
    post_inform();
  } else {
    LOG(1, "Add M ScheduleInform node in event list failed\n");
  }
}

void run_schedule_timer(Worker &w) {
  for (;;) {
    double wait_agent_seconds = 1e12;  // nothing pending: until woken
    const unsigned generation = g_schedule.generation.load();
    std::vector<std::string> due;
    {
      std::lock_guard<std::mutex> l(g_schedule.lock);
      const double now = agent_clock::now();
      while (!g_schedule.pending.empty() && g_schedule.pending.begin()->first <= now) {
        due.push_back(g_schedule.pending.begin()->second);
        g_schedule.pending.erase(g_schedule.pending.begin());
      }
      if (!g_schedule.pending.empty()) wait_agent_seconds = g_schedule.pending.begin()->first - now;
    }
    for (const std::string &key : due) fire_schedule(key);
    if (!due.empty()) continue;
    if (!w.wait(wait_agent_seconds, [generation] { return g_schedule.generation.load() != generation; }))
      return;
  }
}
int schedule_fault(cwmp::AcsSession &session) {
  LOG(1, "parse schedule inform argument fail!\n");
  return gen_method_fault(session, "ScheduleInform", 9003) ? 0 : -1;
}
}  // namespace

// Reads both arguments; false when one is missing, repeated or invalid.
bool get_schedule_args(mxml_node_t *method, sch_inform *args) {
  mxml_node_t *child = xml_first_child_element(method);
  if (!child) {
    LOG(1, "empty method body\n");
    return false;
  }
  bool have_delay = false;
  bool have_key = false;
  // The arguments may come in any order, and elements with other names are ignored. A key that is
  // too long is cut and still accepted, unlike a bad delay, which refuses the request.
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

int process_delay_time(const sch_inform *args) {
  if (!args) return -1;
  {
    std::lock_guard<std::mutex> l(g_schedule.lock);
    if (g_schedule.pending.size() >= kMaxPendingScheduleInforms) {
      LOG(1, "%zu ScheduleInform requests pending, request refused\n", g_schedule.pending.size());
      return 1;
    }
    g_schedule.pending.emplace(agent_clock::now() + static_cast<double>(args->delay), std::string(args->cmd_key));
  }
  // Outside the lock: the thread takes it.
  if (!g_schedule.worker.running() && !g_schedule.worker.start("p_schedule", run_schedule_timer)) {
    std::lock_guard<std::mutex> l(g_schedule.lock);
    g_schedule.pending.clear();
    LOG(1, "pthread_create(p_schedule) failure, show cause: ? unknown.\n");
    return -1;
  }
  g_schedule.generation.fetch_add(1);
  agent_clock::notify();
  return 0;
}

size_t pending_schedule_informs() {
  std::lock_guard<std::mutex> l(g_schedule.lock);
  return g_schedule.pending.size();
}

void stop_schedule_inform() {
  g_schedule.worker.stop();
  std::lock_guard<std::mutex> l(g_schedule.lock);
  g_schedule.pending.clear();
}

int process_schedule_inform(cwmp::AcsSession &session, mxml_node_t *method) {
  sch_inform args{};
  if (!method || !get_schedule_args(method, &args)) return schedule_fault(session);
  LOG(4, "Delay seconds time is :%u\n", args.delay);
  const int rc = process_delay_time(&args);
  if (rc == 1) return gen_method_fault(session, "ScheduleInform", 9004) ? 0 : -1;  // resources exceeded
  if (rc != 0) {
    LOG(1, "time wait fail!\n");
    return -1;
  }
  if (!gen_soap_frame(session, "ScheduleInformResponse")) {
    LOG(1, "Generate Schedule inform respose fail!\n");
    // A half-built envelope is no answer: end the session rather than send it.
    return -1;
  }
  LOG(4, "Generate Schedule inform respose success!\n");
  return 0;
}
