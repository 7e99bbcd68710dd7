// The transfer tasks of a session's end ("trf_download", "trf_upload"), the
// start-up steps that resume transfer work left by a restart, and the
// bookkeeping that keeps every TransferComplete until the ACS has answered it.
//
// Everything here runs while its thread holds the ACS connection slot (see
// session/transfer_worker.h): a session's handler thread, start-up, the
// transfer worker and the download scheduler. The queued-slot marker below
// is guarded by that slot too.
#pragma once

#include "rpc/download.h"
#include "session/cpe_req_list.h"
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

// A deferred Download or an Upload is handed to the transfer worker
// (kTaskHandedOff); a Download fetched in its session is written here.
int handle_download(task_list *task);
int handle_upload(task_list *task);
// Fetches `dl`, writes it by image type and reboots. 0 written and rebooting;
// -1 or 9002 not done (a device function is missing); -3 the fetch failed and
// its TransferComplete is queued; kTransferLeftPending the slot was not taken
// back after the fetch (`bracket`, see TransferBracket; null: the caller keeps
// the slot throughout). `task` (may be null) is released when done.
int handle_download_task(const TR_download *dl, task_list *task, const TransferBracket *bracket = nullptr);
// The pending Download from the store, by handle_download_task; -1 when none
// is pending (or it is a scheduled one, left to its window).
int run_pending_download(const TransferBracket *bracket);
// The pending Upload from the store: sent, its outcome saved and queued with
// its events and a session. -1 when none is pending (or its outcome is on
// record already), kTransferLeftPending as above.
int run_pending_upload(const TransferBracket *bracket);

// Reports a ScheduleDownload whose windows all passed: its TransferComplete
// with 9020 is saved and queued, and a session is started for it.
int report_missed_download(const TR_download &dl);

// Start-up: works off the saved tasks; a pending Download, and the saved
// tasks after it, are queued on the transfer worker (never fetched here).
// 0 done, 1 no saved task, 2 the task file held no count (or was damaged and
// emptied), -1 the task file cannot be read or written.
int init_unfinished_task();
// Runs the pending Download on this thread; `task` (may be null) is
// released. The result of run_pending_download.
int init_download_phase1(task_list *task);
// Queues the saved TransferCompletes with their events. 0, or -1 when one
// cannot be queued.
int init_download_phase2();

// Queues the saved pending Upload as this session's "trf_upload" task (an
// Upload accepted in an earlier session that a restart or a failed session
// kept from running); one whose outcome is already on record is dropped.
void resume_pending_upload();

// Which saved outcome a queued TransferComplete request carries (the
// request's record knows it); kNone for one not queued from a saved outcome.
enum class SavedTc { kNone, kDownload, kUpload };
SavedTc saved_tc_of(const req &node);
// The ACS answered the TransferComplete in flight, which carried `which`: that
// saved state is consumed and the next saved one, if any, is queued.
void transfer_complete_acknowledged(SavedTc which);
