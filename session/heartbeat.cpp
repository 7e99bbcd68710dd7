#include "session/heartbeat.h"

#include <openssl/rand.h>
#include <semaphore.h>

#include <atomic>
#include <mutex>
#include <string>

#include "core/agent_clock.h"
#include "core/event_list.h"
#include "core/global_res.h"
#include "core/logger.h"
#include "core/worker.h"
#include "model/TRF_param.h"
#include "session/inform.h"
#include "transport/soapgen.h"

namespace {
constexpr LogSite kLogSite{"heartbeat", 3};

struct Policy {
  bool enable = false;
  uint32_t interval = 0;
  int64_t given = 0;       // InitiationTime as set, 0 the unknown time
  int64_t initiation = 0;  // the reference used: `given`, or a random phase
};

// The heartbeat timer, one record: `lock` guards `policy`.
struct Heartbeat {
  std::mutex lock;
  Policy policy;
  std::atomic<unsigned> generation{0};  // changes with every new policy
  Worker worker;  // started by the first enabled policy, ended by stop_heartbeat
};
Heartbeat g_heartbeat;

Policy current() {
  std::lock_guard<std::mutex> hold(g_heartbeat.lock);
  return g_heartbeat.policy;
}

void run(Worker &w) {
  for (;;) {
    const unsigned generation = g_heartbeat.generation.load();
    const Policy p = current();
    auto changed = [generation] { return g_heartbeat.generation.load() != generation; };
    if (!p.enable) {
      if (!w.wait(365.0 * 86400, changed)) return;
      continue;
    }
    // The first grid point, then one interval after another, as the
    // periodic timer does (so a scaled agent clock keeps the spacing).
    const int64_t now = dev_get_cur_time();
    double wait = static_cast<double>(next_heartbeat(now, p.initiation, p.interval) - now);
    for (;;) {
      if (!w.wait(wait, changed)) return;
      if (changed()) break;
      LOG(3, "Heartbeat due\n");
      if (add_event(EVENT_HEARTBEAT, "") != 0) LOG(1, "Add heartbeat node in event_list failed\n");
      else post_inform();
      wait = p.interval;
    }
  }
}

bool policy_value(const char *name, std::string &value) {
  return read_management_param(std::string("HeartbeatPolicy.") + name, value);
}
}  // namespace

int64_t next_heartbeat(int64_t now, int64_t ref, uint32_t interval) {
  if (interval == 0) return now + 1;
  const int64_t iv = interval;
  // The grid point at or before now, then the one after it.
  int64_t k = (now - ref) / iv;
  if ((now - ref) % iv < 0) --k;
  return ref + (k + 1) * iv;
}

int configure_heartbeat(bool enable, uint32_t interval, int64_t initiation) {
  if (interval < kMinHeartbeatInterval) {
    LOG(1, "Heartbeat ReportingInterval %u is below %u: refused\n", interval, kMinHeartbeatInterval);
    return -1;
  }
  if (initiation < 0) initiation = 0;
  {
    std::lock_guard<std::mutex> hold(g_heartbeat.lock);
    // The same policy again (an ACS re-applying its settings) changes nothing.
    const Policy &held = g_heartbeat.policy;
    if (held.enable == enable && held.interval == interval && held.given == initiation) return 0;
    int64_t reference = initiation;
    if (initiation == 0) {
      // Unknown time: a phase of our own, so a fleet does not call at once.
      uint32_t r = 0;
      if (RAND_bytes(reinterpret_cast<unsigned char *>(&r), sizeof r) != 1) r = 0;
      reference = dev_get_cur_time() - static_cast<int64_t>(r % interval);
    }
    g_heartbeat.policy = Policy{enable, interval, initiation, reference};
    g_heartbeat.generation.fetch_add(1);
    LOG(3, "Heartbeat %s, every %u s\n", enable ? "on" : "off", interval);
  }
  // Outside g_heartbeat.lock: the thread reads the policy under it.
  if (enable && !g_heartbeat.worker.running() && !g_heartbeat.worker.start("p_heartbeat", run)) {
    LOG(1, "Create thread p_heartbeat failed\n");
    return -1;
  }
  agent_clock::notify();
  return 0;
}

void init_heartbeat() {
  std::string enable, interval, initiation;
  std::lock_guard<std::mutex> tree(tree_lock);
  if (!policy_value("Enable", enable) || !policy_value("ReportingInterval", interval) ||
      !policy_value("InitiationTime", initiation))
    return;  // the model has no heartbeat policy
  const long long iv = std::atoll(interval.c_str());
  const int secs = strtimetosec(initiation.c_str());
  if (configure_heartbeat(enable == "1" || enable == "true", iv > 0 ? static_cast<uint32_t>(iv) : 0,
                          secs > 0 ? secs : 0) != 0)
    LOG(1, "The model's heartbeat policy is not usable; heartbeats stay off\n");
}

void stop_heartbeat() { g_heartbeat.worker.stop(); }
