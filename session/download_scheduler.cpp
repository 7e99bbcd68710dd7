#include "session/download_scheduler.h"

#include <semaphore.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>

#include "core/agent_clock.h"
#include "core/global_res.h"
#include "core/logger.h"
#include "core/worker.h"
#include "session/transfer_tasks.h"
#include "session/transfer_worker.h"
#include "tasks/dl_conf.h"
#include "tasks/scheduled_download.h"

namespace {
constexpr LogSite kLogSite{"download_scheduler", 8};

// The ScheduleDownload window timer, one record: `lock` serialises
// start_download_scheduler; the rest is read whole (atomic) by the worker.
struct DownloadScheduler {
  std::mutex lock;
  std::atomic<unsigned> generation{0};
  std::atomic<bool> running{false};
  Worker worker;
};
DownloadScheduler g_scheduler;

// Windows are times of the wall clock: their waits are not scaled.
bool wait_real(Worker &w, int64_t seconds, const std::function<bool()> &wake) {
  return w.wait(static_cast<double>(seconds) * agent_clock::scale(), wake);
}

bool stopping(const Worker &w) { return w.stop_requested() || agent_clock::stop_requested(); }

using transfer_worker::release_connection_slot;
using transfer_worker::take_connection_slot;

bool pending(TR_download *dl) {
  bool scheduled = false;
  saved_schedule(&scheduled);
  return scheduled && flag_dl_conf(agent_paths.dl_conf_path) == DL_KIND_DOWNLOAD && read_dl_conf(agent_paths.dl_conf_path, dl) == 0;
}

void run(Worker &self) {
  for (;;) {
    const unsigned generation = g_scheduler.generation.load();
    auto changed = [generation] { return g_scheduler.generation.load() != generation; };
    TR_download dl{};
    if (!pending(&dl)) break;
    const std::vector<TimeWindow> windows = saved_schedule();
    const int64_t now = dev_get_cur_time();
    const TimeWindow *open = nullptr;
    for (const TimeWindow &w : windows)
      if (w.end > now) {
        open = &w;
        break;
      }
    if (!open) {
      LOG(3, "Every time window of ScheduleDownload %s passed\n", dl.command_key);
      // The slot keeps the report out of a running session's request list.
      while (!take_connection_slot(INT64_MAX, &self)) {
        if (stopping(self)) return;
      }
      if (pending(&dl)) report_missed_download(dl);
      release_connection_slot();
      break;
    }
    if (now < open->start) {
      LOG(4, "ScheduleDownload %s waits %lld s for its window\n", dl.command_key,
          static_cast<long long>(open->start - now));
      if (!wait_real(self, open->start - now, changed)) return;
      continue;
    }
    if (!take_connection_slot(open->end, &self)) {
      if (stopping(self)) return;
      continue;  // the window closed while a session ran: the next one, or the report
    }
    // CancelTransfer may have come in the session the slot was waited for.
    if (pending(&dl)) {
      LOG(3, "ScheduleDownload %s: its window is open, fetching\n", dl.command_key);
      // Reboots after a write; reports a failure itself.
      if (handle_download_task(&dl, nullptr, &transfer_worker::slot_bracket()) == kTransferLeftPending) return;
    }
    release_connection_slot();
  }
  g_scheduler.running.store(false);
}
}  // namespace

bool download_is_scheduled() {
  bool scheduled = false;
  saved_schedule(&scheduled);
  return scheduled && flag_dl_conf(agent_paths.dl_conf_path) == DL_KIND_DOWNLOAD;
}

void start_download_scheduler() {
  std::lock_guard<std::mutex> hold(g_scheduler.lock);
  g_scheduler.generation.fetch_add(1);
  agent_clock::notify();
  if (g_scheduler.running.load()) return;
  g_scheduler.worker.stop();  // ended on its own: joined
  g_scheduler.running.store(true);
  if (!g_scheduler.worker.start("p_dl_schedule", run)) {
    g_scheduler.running.store(false);
    LOG(1, "Create thread p_schedule failed\n");
  }
}

void stop_download_scheduler() { g_scheduler.worker.stop(); }
