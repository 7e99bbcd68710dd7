// The transfer tasks run at session end ("trf_download", "trf_upload"), the
// start-up steps that resume transfer work left by a restart, and the
// bookkeeping that keeps every TransferComplete until the ACS has answered it.
//
// Runs on the session handler thread, and on the main thread at start-up
// before any session exists; the queued-slot marker below has those owners.
#pragma once

#include "rpc/download.h"
#include "tasks/cpe_task_list.h"

// Event codes reported beside "7 TRANSFER COMPLETE", with the CommandKey.
inline constexpr const char *EVENT_M_DOWNLOAD = "M Download";
inline constexpr const char *EVENT_M_UPLOAD = "M Upload";

// Fetches of one pending Download that may be started (a restart during a
// fetch counts as one); after that it is reported as failed, never retried in
// a loop of restarts.
inline constexpr int kMaxDownloadAttempts = 3;

// Installs the two transfer task handlers into the task walk.
void install_transfer_handlers();

int handle_download(task_list *task);
int handle_upload(task_list *task);
// Fetches `dl`, writes it by image type and reboots. 0 written and rebooting;
// -1 or 9002 not done (a device function is missing); -3 the fetch failed and
// its TransferComplete is queued. `task` (may be null) is released when done.
int handle_download_task(const TR_download *dl, task_list *task);

// Reports a ScheduleDownload whose windows all passed: its TransferComplete
// with 9020 is saved and queued, and a session is started for it.
int report_missed_download(const TR_download &dl);

// Start-up: works off the saved tasks and resumes a pending Download.
// 0 done, 1 no saved task, 2 the task file held no count (or was damaged and
// emptied), -1 the task file cannot be read or written.
int init_unfinished_task();
// Resumes the pending Download; `task` (the saved "trf_download", may be null)
// is released. The result of handle_download_task, -1 when none is pending.
int init_download_phase1(task_list *task);
// Queues the saved TransferCompletes with their events. 0, or -1 when one
// cannot be queued.
int init_download_phase2();

// Queues the saved pending Upload as this session's "trf_upload" task (an
// Upload accepted in an earlier session that a restart or a failed session
// kept from running); one whose outcome is already on record is dropped.
void resume_pending_upload();

// The ACS answered the TransferComplete in flight: its saved state is
// consumed and the next saved one, if any, is queued.
void transfer_complete_acknowledged();
