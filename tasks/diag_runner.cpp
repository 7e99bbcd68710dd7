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

// The diagnostics worker and what it is handed, one record. `lock` guards
// every field but `wake` and the worker.
struct DiagRunner {
  DiagRunner();
  std::mutex lock;
  int queued = 0;                 // "dev_diagnostic" tasks in the task list
  devlib::ActionFn fn = nullptr;  // the function of the run waiting to begin, else null
  bool running = false;
  bool owed = false;      // a run ended while a newer request waited: its event is that request's
  bool reporting = false;  // a finished run's event is being queued
  // Set with fn, read by the clock's wake condition (under the clock's lock,
  // which never nests inside `lock`).
  std::atomic<bool> wake{false};
  // Started with the first run, ended by stop_diagnostics; its stop cancels
  // a run in progress. Last: destroyed (joined) first.
  Worker worker;
};

DiagRunner &diag() {
  static DiagRunner d;
  return d;
}

void report_complete() {
  if (add_event(EVENT_DIAGNOSTICS_COMPLETE, "") == 0) {
    post_inform();
  } else {
    LOG(1, "Add diagnostics complete node in event_list failed\n");
  }
}

// The worker's stop reaches a run in progress through the library.
void cancel_running() {
  DiagRunner &d = diag();
  {
    std::lock_guard<std::mutex> hold(d.lock);
    if (!d.running) return;
  }
  if (const auto cancel = devlib::find_optional<devlib::ActionFn>(DEVLIB_DIAGNOSTIC_CANCEL_FUNC)) cancel();
}

DiagRunner::DiagRunner() { worker.set_interrupt(cancel_running); }

void run(Worker &self) {
  DiagRunner &d = diag();
  for (;;) {
    if (!self.wait(kIdleWait, [&d] { return d.wake.load(); })) return;
    devlib::ActionFn fn;
    {
      std::lock_guard<std::mutex> hold(d.lock);
      fn = d.fn;
      d.fn = nullptr;
      d.wake = false;
      if (!fn) continue;
      d.running = true;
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
      std::lock_guard<std::mutex> hold(d.lock);
      d.running = false;
      report = d.fn == nullptr && d.queued == 0;
      d.owed = !report;
      d.reporting = report;
    }
    if (report) {
      report_complete();
      std::lock_guard<std::mutex> hold(d.lock);
      d.reporting = false;
    }
  }
}
}  // namespace

void diagnostic_task_queued() {
  DiagRunner &d = diag();
  std::lock_guard<std::mutex> hold(d.lock);
  ++d.queued;
}

void diagnostic_task_dropped() {
  DiagRunner &d = diag();
  bool report = false;
  {
    std::lock_guard<std::mutex> hold(d.lock);
    if (d.queued > 0) --d.queued;
    if (d.owed && d.queued == 0 && !d.running && d.fn == nullptr) {
      d.owed = false;
      report = true;
    }
  }
  if (report) report_complete();
}

int run_diagnostic_later(devlib::ActionFn fn) {
  if (!fn) return -1;
  DiagRunner &d = diag();
  if (!d.worker.running() && !d.worker.start("p_diagnostic", run) && !d.worker.running()) {
    LOG(1, "Create thread p_diagnostic failed\n");
    return -1;
  }
  {
    std::lock_guard<std::mutex> hold(d.lock);
    if (d.queued > 0) --d.queued;
    d.fn = fn;
    d.wake = true;
  }
  agent_clock::notify();
  return 0;
}

bool diagnostic_busy() {
  DiagRunner &d = diag();
  std::lock_guard<std::mutex> hold(d.lock);
  return d.running || d.fn != nullptr || d.reporting;
}

void stop_diagnostics() {
  DiagRunner &d = diag();
  {
    std::lock_guard<std::mutex> hold(d.lock);
    d.fn = nullptr;
  }
  d.worker.stop();
}
