// Deferred transfers on a thread of their own: a Download or Upload the ACS
// asked for (DelaySeconds, or too large for its session), a pending one
// resumed at start-up, and the tasks its session queued after it. Sessions
// (connection requests, value changes, periodic informs) and start-up go on
// while the file server is talked to.
//
// Locking: the ACS connection slot (SEM_CONNECTED) is the lock of what a
// transfer shares with the sessions: the CPE request list, the task list,
// the pending-transfer state (store items 0x300100-0x30010B) and the jobs
// below. A session holds the slot from its connection to its end (its task
// walk included), start-up holds it while it works off the saved transfers,
// and the worker holds it for every step of a job except the talk with the
// file server (see TransferBracket). The worker's thread itself is guarded
// by its own mutex, which is never held while waiting for the slot.
#pragma once

#include <cstdint>

#include "core/worker.h"
#include "tasks/transfer_records.h"

namespace transfer_worker {

// Waits for the ACS connection slot until the wall-clock second `until`
// (INT64_MAX: no end); false when that passed or the agent (or `self`, the
// calling thread's worker) stops first.
bool take_connection_slot(int64_t until, const Worker *self = nullptr);
void release_connection_slot();
// Frees the slot for the talk with a file server and takes it back after.
const TransferBracket &slot_bracket();

// Holder of the slot: the pending Download (from the store) or the pending
// Upload is to run on the worker. Queued once however often asked.
void queue_download();
void queue_upload();
// Holder of the slot: the tasks left in the task list after a walk that
// stopped at a transfer handed over here; they run after that transfer (a
// reboot after an Upload still comes after the Upload).
void keep_rest_of_walk();
// Holder of the slot: true from queue_upload until that Upload's outcome is
// on record (a session then does not queue it again).
bool upload_queued();

// Starts the thread when a job is queued (the holder of the slot calls it; the
// thread waits for the slot to be freed). A running thread takes new jobs.
void start();
// Ends the thread (agent stop); jobs left stay pending in the store.
void stop();
// True once no job is queued or running, within `timeout_ms`.
bool wait_idle(int timeout_ms);

}  // namespace transfer_worker
