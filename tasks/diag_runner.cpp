#include "tasks/diag_runner.h"

#include <semaphore.h>

#include <atomic>
#include <mutex>

#include "core/agent_clock.h"
#include "core/event_list.h"
#include "core/global_res.h"
#include "core/logger.h"
#include "core/worker.h"
#include "devlib/devlib.h"
#include "model/TRF_param.h"

namespace {
constexpr LogSite kLogSite{"diag_runner", 8};
constexpr double kIdleWait = 365.0 * 86400;

std::mutex g_lock;  // everything below but the worker
int g_queued = 0;                 // "dev_diagnostic" tasks in the task list
devlib::ActionFn g_fn = nullptr;  // the function of the run waiting to begin, else null
bool g_running = false;
bool g_owed = false;       // a run ended while a newer request waited: its event is that request's
bool g_reporting = false;  // a finished run's event is being queued
// Set with g_fn, read by the clock's wake condition (under the clock's lock,
// which never nests inside g_lock).
std::atomic<bool> g_wake{false};

void report_complete() {
  if (add_event(EVENT_DIAGNOSTICS_COMPLETE, "") == 0) {
    sem_post(&SEM_INFORM);
  } else {
    LOG(1, "Add diagnostics complete node in event_list failed\n");
  }
}

// The worker's stop reaches a run in progress through the library.
void cancel_running() {
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (!g_running) return;
  }
  if (const auto cancel = devlib::find_optional<devlib::ActionFn>(DEVLIB_DIAGNOSTIC_CANCEL_FUNC)) cancel();
}

// Started with the first run, ended by stop_diagnostics; its stop cancels a
// run in progress.
Worker &worker() {
  static Worker w;
  static const bool hooked = (w.set_interrupt(cancel_running), true);
  (void)hooked;
  return w;
}

void run(Worker &self) {
  for (;;) {
    if (!self.wait(kIdleWait, [] { return g_wake.load(); })) return;
    devlib::ActionFn fn;
    {
      std::lock_guard<std::mutex> hold(g_lock);
      fn = g_fn;
      g_fn = nullptr;
      g_wake = false;
      if (!fn) continue;
      g_running = true;
    }
    LOG(4, "Diagnostics run begins\n");
    const int rc = fn();
    LOG(4, "Diagnostics run ended with %d\n", rc);
    {
      // Result tables (route hops) hold what this run found before anyone reads them.
      std::lock_guard<std::mutex> tree(tree_lock);
      if (relist_diagnostics_tables() != 0) LOG(1, "Diagnostics result tables could not be listed again\n");
    }
    bool report;
    {
      std::lock_guard<std::mutex> hold(g_lock);
      g_running = false;
      report = g_fn == nullptr && g_queued == 0;
      g_owed = !report;
      g_reporting = report;
    }
    if (report) {
      report_complete();
      std::lock_guard<std::mutex> hold(g_lock);
      g_reporting = false;
    }
  }
}
}  // namespace

void diagnostic_task_queued() {
  std::lock_guard<std::mutex> hold(g_lock);
  ++g_queued;
}

void diagnostic_task_dropped() {
  bool report = false;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_queued > 0) --g_queued;
    if (g_owed && g_queued == 0 && !g_running && g_fn == nullptr) {
      g_owed = false;
      report = true;
    }
  }
  if (report) report_complete();
}

int run_diagnostic_later(devlib::ActionFn fn) {
  if (!fn) return -1;
  if (!worker().running() && !worker().start("p_diagnostic", run) && !worker().running()) {
    LOG(1, "Create thread p_diagnostic failed\n");
    return -1;
  }
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_queued > 0) --g_queued;
    g_fn = fn;
    g_wake = true;
  }
  agent_clock::notify();
  return 0;
}

bool diagnostic_busy() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_running || g_fn != nullptr || g_reporting;
}

void stop_diagnostics() {
  {
    std::lock_guard<std::mutex> hold(g_lock);
    g_fn = nullptr;
  }
  worker().stop();
}
