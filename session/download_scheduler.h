// Runs the pending Download of a ScheduleDownload inside its time windows:
// a thread, started when one is accepted or found saved at start-up, waits
// for the first window that is still open, takes the ACS connection slot
// (the lock of the transfer state, see session/transfer_worker.h), and
// fetches (without the slot: sessions go on meanwhile), writes and reboots
// as a deferred Download does. When every window passed without an attempt the
// TransferComplete carries 9020. The thread ends when nothing is scheduled.
#pragma once

// Starts the thread when a scheduled download is saved (start-up, and after
// ScheduleDownload was accepted); a running one looks at the schedule again.
void start_download_scheduler();
void stop_download_scheduler();
// True when the pending Download is a scheduled one (start-up leaves it to
// the scheduler instead of fetching it at once).
bool download_is_scheduled();
