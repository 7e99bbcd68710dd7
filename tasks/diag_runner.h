// The diagnostics worker: the device library's diagnostic function runs on a
// thread of its own once the session that asked for it is over, so a
// measurement that takes minutes holds no session and no connection request.
// "8 DIAGNOSTICS COMPLETE" is queued when a run ends with no newer request
// waiting; a newer request (a "dev_diagnostic" task queued while a run goes)
// gets its own run, and only that one is reported. The library cancels the
// run a newer request for the same diagnostic supersedes (it sees the write);
// the agent asks it to cancel through the optional "diagnostic_cancel" when
// it stops.
//
// When a run ends the result tables below every diagnostics object are
// listed again (under tree_lock), before the completion is queued.
//
// Locking: one mutex guards the worker's state; it is never held while the
// library's function runs, nor while the agent clock is notified, nor while
// the event list's lock is taken. The task-list hooks are called by the one
// thread that owns the task list (main at start-up, then the session handler).
#pragma once

#include "core/dev_lib.h"

// A "dev_diagnostic" task entered the task list.
void diagnostic_task_queued();
// A "dev_diagnostic" task left the list without being run (discarded, saved
// for a restart). The event of a finished run that waited for it is queued.
void diagnostic_task_dropped();
// A "dev_diagnostic" task was taken to run `fn`: the worker runs it as soon as
// the run before it (if any) has ended. 0 handed over, -1 when the worker
// cannot be started (the caller reports the run as failed).
int run_diagnostic_later(devlib::ActionFn fn);
// True while a run goes, waits to begin or has its completion being queued.
bool diagnostic_busy();
// Cancels a running diagnostic through the library and ends the worker.
void stop_diagnostics();
