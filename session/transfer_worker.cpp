#include "session/transfer_worker.h"

#include <semaphore.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>

#include "core/agent_clock.h"
#include "core/global_res.h"
#include "core/logger.h"
#include "core/worker.h"
#include "session/transfer_tasks.h"
#include "tasks/cpe_task_list.h"

namespace {
constexpr LogSite kLogSite{"transfer_worker", 8};

// The transfer worker and its jobs, one record. `lock` guards `running`;
// the jobs (the due flags and the rest of a walk) belong to the holder of
// the ACS connection slot.
struct TransferWorker {
  std::mutex lock;
  std::condition_variable idle;
  bool running = false;
  bool download_due = false;
  bool upload_due = false;
  task_list rest{"", nullptr, nullptr, &rest, &rest};
  Worker worker;  // last: joined before the rest goes
};
TransferWorker g_transfer;

bool rest_empty() { return g_transfer.rest.next == &g_transfer.rest; }

// Appends every task of `from` to `to`, in order.
void move_tasks(task_list &from, task_list &to) {
  while (from.next != &from) {
    task_list *t = from.next;
    from.next = t->next;
    t->next->prev = &from;
    t->prev = to.prev;
    t->next = &to;
    to.prev->next = t;
    to.prev = t;
  }
}

bool job_due() { return g_transfer.upload_due || g_transfer.download_due || !rest_empty(); }

void leave_slot() { transfer_worker::release_connection_slot(); }
bool back_to_slot() { return transfer_worker::take_connection_slot(INT64_MAX); }
constexpr TransferBracket kBracket{leave_slot, back_to_slot};

// One job, the slot held; false when the slot was lost to a stop.
bool run_one() {
  if (g_transfer.upload_due) {
    const int rc = run_pending_upload(&kBracket);
    if (rc == kTransferLeftPending) return false;
    g_transfer.upload_due = false;
  } else if (g_transfer.download_due) {
    const int rc = run_pending_download(&kBracket);
    if (rc == kTransferLeftPending) return false;
    g_transfer.download_due = false;
  } else {
    // Leftovers of a walk a reboot ended are never run (as at a session's start).
    init_task_list();
    move_tasks(g_transfer.rest, cpe_task_list_head);
    if (exec_task() == kTaskHandedOff) transfer_worker::keep_rest_of_walk();
  }
  return true;
}

void finished() {
  {
    std::lock_guard<std::mutex> hold(g_transfer.lock);
    g_transfer.running = false;
  }
  g_transfer.idle.notify_all();
}

void run(Worker &self) {
  while (transfer_worker::take_connection_slot(INT64_MAX, &self)) {
    if (!job_due()) {
      // Under the slot: a job queued from now on starts a new thread.
      finished();
      transfer_worker::release_connection_slot();
      return;
    }
    // One job after the other while the slot is held: the tasks after a
    // transfer run before a session can start (a write before its report).
    bool held = true;
    while (held && job_due() && !self.stop_requested()) held = run_one();
    if (held) transfer_worker::release_connection_slot();
    if (agent_clock::stop_requested() || self.stop_requested()) break;
  }
  LOG(4, "Transfer worker stopping; queued transfers stay pending\n");
  finished();
}
}  // namespace

namespace transfer_worker {

bool take_connection_slot(int64_t until, const Worker *self) {
  // In steps of a second: a stop, or the end of a window, is seen in time.
  while (!agent_clock::stop_requested() && !(self && self->stop_requested()) && dev_get_cur_time() < until) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_sec += 1;
    if (sem_timedwait(&SEM_CONNECTED, &ts) == 0) return true;
    if (errno != ETIMEDOUT && errno != EINTR) return false;
  }
  return false;
}

void release_connection_slot() { sem_post(&SEM_CONNECTED); }

const TransferBracket &slot_bracket() { return kBracket; }

void queue_download() { g_transfer.download_due = true; }
void queue_upload() { g_transfer.upload_due = true; }
bool upload_queued() { return g_transfer.upload_due; }

void keep_rest_of_walk() {
  move_tasks(cpe_task_list_head, g_transfer.rest);
}

void start() {
  if (!job_due()) return;
  std::lock_guard<std::mutex> hold(g_transfer.lock);
  if (g_transfer.running) return;
  g_transfer.worker.stop();  // joins one that ended on its own
  g_transfer.running = g_transfer.worker.start("p_transfer", run);
  if (!g_transfer.running) LOG(1, "Create thread of the transfer worker failed\n");
}

void stop() {
  g_transfer.worker.stop();
  // The transfers stay pending in the store; the tasks after them are gone
  // with the process, as any task a stop comes before (released when no
  // session holds the slot still; the process ends either way).
  if (sem_trywait(&SEM_CONNECTED) != 0) return;
  while (!rest_empty()) release_task(g_transfer.rest.next);
  g_transfer.download_due = g_transfer.upload_due = false;
  release_connection_slot();
}

bool wait_idle(int timeout_ms) {
  std::unique_lock<std::mutex> hold(g_transfer.lock);
  return g_transfer.idle.wait_for(hold, std::chrono::milliseconds(timeout_ms), [] { return !g_transfer.running; });
}

}  // namespace transfer_worker
