// Deferred tasks: device actions an ACS request asks for but that may only run
// once the session is over. The list lives for one session; the tasks still
// queued when a task reboots the device are saved to tasklist_conf.conf.
//
// The list has no lock of its own: it belongs to the holder of the ACS
// connection slot (start-up, the session handler thread, the transfer
// worker; see session/transfer_worker.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Task kinds: the only names the list and its file accept.
inline constexpr const char *TASK_DEV_DIAGNOSTIC = "dev_diagnostic";
inline constexpr const char *TASK_TRF_DOWNLOAD = "trf_download";
inline constexpr const char *TASK_DEV_REBOOT = "dev_reboot";
inline constexpr const char *TASK_TRF_UPLOAD = "trf_upload";
inline constexpr const char *TASK_FACTORY_RESET = "factory_reset";

inline constexpr int kTaskNameSize = 256;
// One saved record: name, then 4 and 8 zero bytes where the argument reference
// and the links were.
inline constexpr int kTaskRecordSize = 268;

// Releases a task's argument record. Null means the record is a plain C
// structure allocated with malloc/calloc and is released with free.
using task_param_release = void (*)(void *);

// One queued task; a circular doubly-linked list around `cpe_task_list_head`.
struct task_list {
  char name[kTaskNameSize];
  void *func_param_struct;  // owned by the task, released with it
  task_param_release release;
  task_list *next;
  task_list *prev;
};

// Sentinel: next is the first task to run, prev the last (a field of the
// list's record, cpe_task_list.cpp).
extern task_list &cpe_task_list_head;

// Outcome of one transfer, handed to the CPE request list as the argument of a
// TransferComplete request.
struct TR_fault_struct {
  int32_t fault_code;       // 0 success, else the CWMP fault code
  char fault_string[257];   // text from the fault table, empty on success
};
struct TR_tran_comp {
  char command_key[33];
  TR_fault_struct fault_struct;
  uint32_t start_time;     // seconds since the Unix epoch
  uint32_t complete_time;
};

// Empties the list; the records of leftover tasks are released at once.
int init_task_list();

// Queues a task of `name` owning `param` (may be null). 0 when added or when a
// task of that kind is already queued (then `param` is released), -1 refused
// (unknown kind, out of memory; `param` is released too). A "trf_download"
// with a plain record (no `release`) is a deferred Download; without one, or
// with a record of its own kind (the fetched file), the file was fetched
// inside the session; the position follows from that.
int add_task_list(const char *name, void *param, task_param_release release = nullptr);

int count_task_list(const task_list *head);
// True when a task of `kind` is queued.
bool task_queued(const char *kind);

// What a transfer handler returns when it handed its transfer to a worker
// that runs it beside the sessions; exec_task returns it too.
inline constexpr int kTaskHandedOff = 2;

// Runs the tasks at session end; 1 when the list was empty, else 0. The walk
// stops at the first diagnostics run, download, reboot or factory reset that
// completes, and at a transfer handed off (kTaskHandedOff: the tasks after it
// are left in the list, to run once that transfer is done).
int exec_task();

// One handler per kind: each unlinks and releases its task first, whatever the
// outcome. 0 success, non-zero failure.
int handle_reboot(task_list *task);
int handle_factoryreset(task_list *task);
// The diagnostics handler hands the run to the diagnostics worker
// (tasks/diag_runner.h): 0 handed over; -1 when the library has no
// diagnostic function or the worker cannot start, with the completion
// reported at once.
int handle_diagnostic(task_list *task);

// Calls the device's reboot function (with no state file half-written); -1
// when the library lacks it.
int reboot_now();

// Unlinks a task handed to a handler and releases it with its record.
void release_task(task_list *task);

// Handlers of the transfer kinds ("trf_download", "trf_upload") are installed
// by the transfer code; until then exec_task logs and drops such a task.
using task_handler = int (*)(task_list *task);
int set_transfer_task_handler(const char *kind, task_handler fn);

// Saves the list to task_conf_path and empties it. 0 written, -1 failed or
// nothing to write (the file is then left empty).
int write_task_to_file();
// Replaces the list with the one saved in task_conf_path: 0 loaded (an empty list when the count
// is 0 or negative), 2 the file held no count (it is left empty), -1 failed
// (the file is left empty, the list too).
int read_task_from_file();

// Reads a task file's bytes (pure): the names in order. 0 (none when the
// count is 0 or negative), 2 no count, -1 damaged (a count beyond the five
// kinds or the records, an unknown, unterminated or repeated name).
int parse_task_file(const unsigned char *data, size_t len, std::vector<std::string> *names);

// Releases every task; -1 when the list was already empty.
int destroy_task_list();
