#include "tasks/cpe_task_list.h"

#include <semaphore.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/byte_order.h"
#include "core/agent_clock.h"
#include "core/dev_lib.h"
#include "core/event_list.h"
#include "core/file_util.h"
#include "core/fr_conf.h"
#include "core/global_res.h"
#include "core/logger.h"
#include "model/TRF_param.h"
#include "model/param_attri.h"
#include "tasks/diag_runner.h"
#include "tasks/dl_conf.h"

namespace {
constexpr LogSite kLogSite{"cpe_task_list", 8};

constexpr const char *kKinds[] = {TASK_DEV_DIAGNOSTIC, TASK_TRF_DOWNLOAD, TASK_DEV_REBOOT, TASK_TRF_UPLOAD,
                                  TASK_FACTORY_RESET};
constexpr int kKindCount = sizeof kKinds / sizeof kKinds[0];

// The task list, one record: its sentinel and the handlers of the transfer
// kinds (installed at start-up). No lock: see cpe_task_list.h.
struct TaskList {
  task_list head{"", nullptr, nullptr, &head, &head};
  task_handler download_handler = nullptr;
  task_handler upload_handler = nullptr;
};
TaskList g_tasks;
}  // namespace

task_list &cpe_task_list_head = g_tasks.head;

namespace {

bool same_name(const char *a, const char *b) { return std::strncmp(a, b, kTaskNameSize) == 0; }

bool known_kind(const char *name) {
  for (const char *k : kKinds)
    if (same_name(name, k)) return true;
  return false;
}

bool list_empty() { return cpe_task_list_head.next == &cpe_task_list_head; }

void release_param(void *param, task_param_release release) {
  if (!param) return;
  if (release)
    release(param);
  else
    std::free(param);
}

void destroy_task(task_list *task) {
  release_param(task->func_param_struct, task->release);
  delete task;
}

// Frees a task that is no longer linked, with its argument record; it never runs.
void free_task(task_list *task) {
  if (same_name(task->name, TASK_DEV_DIAGNOSTIC)) diagnostic_task_dropped();
  destroy_task(task);
}

void unlink_task(task_list *task) {
  if (task->next && task->prev) {
    task->prev->next = task->next;
    task->next->prev = task->prev;
  }
  task->next = task->prev = nullptr;
}

void insert_before(task_list *task, task_list *pos) {
  if (same_name(task->name, TASK_DEV_DIAGNOSTIC)) diagnostic_task_queued();
  task->next = pos;
  task->prev = pos->prev;
  pos->prev->next = task;
  pos->prev = task;
}

void release_all() {
  while (!list_empty()) {
    task_list *t = cpe_task_list_head.next;
    unlink_task(t);
    free_task(t);
  }
}

// The task was handed to its handler: it never runs twice, whatever happens next.
void drop_task(task_list *task) {
  unlink_task(task);
  free_task(task);
}

bool clear_task_file() {
  if (::truncate(agent_paths.task_conf_path, 0) == 0) return true;
  if (errno == ENOENT && write_file_atomic(agent_paths.task_conf_path, "", 0)) return true;
  LOG(1, "Change task file size to 0 failure\n");
  return false;
}

// Calls the device's reboot function. Holding the persistence lock keeps any
// state file being replaced by another thread from being cut off by the restart.
// An agent told to stop does not restart itself: the restart would take the
// stop with it. The saved reboot state is reported at the next start.
void reboot_device(devlib::ActionFn fn) {
  std::unique_lock<std::shared_mutex> guard(persist_lock());
  if (!agent_clock::begin_restart()) {
    LOG(1, "Agent stopping: the device restart is left to the next start\n");
    return;
  }
  LogBatch::write_now();  // the restart may replace the process, gathered lines and all
  fn();
  agent_clock::end_restart();  // a device that only recorded the restart
}

}  // namespace

int reboot_now() {
  const auto fn = devlib::find<devlib::ActionFn>(lib_section.dev_reboot_func);
  if (!fn) return -1;
  reboot_device(fn);
  return 0;
}

void release_task(task_list *task) {
  if (task) drop_task(task);
}

int init_task_list() {
  // Tasks a previous walk stopped before are never run: reclaim them now.
  if (cpe_task_list_head.next == nullptr || cpe_task_list_head.prev == nullptr) {
    cpe_task_list_head.next = cpe_task_list_head.prev = &cpe_task_list_head;
  }
  release_all();
  return 0;
}

int count_task_list(const task_list *head) {
  if (!head || !head->next) return 0;
  int n = 0;
  for (const task_list *t = head->next; t && t != head; t = t->next) ++n;
  return n;
}

bool task_queued(const char *kind) {
  if (!kind || !cpe_task_list_head.next) return false;
  for (const task_list *t = cpe_task_list_head.next; t != &cpe_task_list_head; t = t->next)
    if (same_name(t->name, kind)) return true;
  return false;
}

int set_transfer_task_handler(const char *kind, task_handler fn) {
  if (!kind) return -1;
  if (same_name(kind, TASK_TRF_DOWNLOAD)) {
    g_tasks.download_handler = fn;
  } else if (same_name(kind, TASK_TRF_UPLOAD)) {
    g_tasks.upload_handler = fn;
  } else {
    return -1;
  }
  return 0;
}

int add_task_list(const char *name, void *param, task_param_release release) {
  if (!name || !known_kind(name)) {
    LOG(4, "%s can't add to tasklist.\n", name ? name : "(null)");
    release_param(param, release);
    return -1;
  }
  task_list *reboot = nullptr;
  task_list *upload = nullptr;
  for (task_list *t = cpe_task_list_head.next; t != &cpe_task_list_head; t = t->next) {
    if (same_name(t->name, name)) {
      LOG(4, "node %s already exists in task_list.\n", name);
      release_param(param, release);
      return 0;
    }
    if (same_name(t->name, TASK_DEV_REBOOT)) reboot = t;
    if (same_name(t->name, TASK_TRF_UPLOAD)) upload = t;
  }

  task_list *task = new (std::nothrow) task_list{};
  if (!task) {
    LOG(1, "Can't allocate enough memory for cpe_task_list\n");
    release_param(param, release);
    return -1;
  }
  // A deferred Download (a plain record) survives any restart from here on.
  const bool fetched_download = same_name(name, TASK_TRF_DOWNLOAD) && (!param || release);
  if (same_name(name, TASK_TRF_DOWNLOAD) && !fetched_download && write_dl_conf(agent_paths.dl_conf_path, DL_KIND_DOWNLOAD, param) != 0) {
    LOG(1, "Write dl to dl_conf failed.\n");
    release_param(param, release);
    delete task;
    return -1;
  }
  copy_field(task->name, name);
  task->func_param_struct = param;
  task->release = release;

  task_list *before;  // the task goes right in front of this node
  if (same_name(name, TASK_TRF_UPLOAD)) {
    before = cpe_task_list_head.next;
  } else if (same_name(name, TASK_DEV_REBOOT)) {
    before = &cpe_task_list_head;
  } else if (fetched_download) {
    // Fetched already: it only has to be written, right after the upload.
    before = upload ? upload->next : cpe_task_list_head.next;
  } else {
    before = reboot ? reboot : &cpe_task_list_head;
  }
  insert_before(task, before);
  LOG(4, "Add %s to task list success\n", name);
  return 0;
}

int handle_reboot(task_list *task) {
  const auto fn = devlib::find<devlib::ActionFn>(lib_section.dev_reboot_func);
  drop_task(task);
  if (!fn) return -1;
  reboot_device(fn);
  return 0;
}

int handle_factoryreset(task_list *task) {
  const auto fn = devlib::find<devlib::ActionFn>(lib_section.dev_factoryreset_func);
  drop_task(task);
  if (!fn) return -1;
  // The flag goes first: a device that dies during the reset still reports
  // the bootstrap, and a flag that cannot be set leaves the device untouched.
  if (write_fr_conf(agent_paths.fr_conf_path, 1) != 0) return -1;
  {
    // A reset device forgets what the ACS asked to be told about: the stored
    // attributes go too (their paths may name instances the reset removes).
    std::lock_guard<std::mutex> tree(tree_lock);
    if (clear_attr_conf() != 0) LOG(1, "stored attributes could not be cleared\n");
  }
  fn();
  write_task_to_file();
  const auto reboot = devlib::find<devlib::ActionFn>(lib_section.dev_reboot_func);
  if (reboot) reboot_device(reboot);
  return 0;
}

int handle_diagnostic(task_list *task) {
  const auto fn = devlib::find<devlib::ActionFn>(lib_section.dev_diagnostic_func);
  unlink_task(task);
  if (fn && run_diagnostic_later(fn) == 0) {
    // Handed to the diagnostics worker, which reports the completion.
    destroy_task(task);
    return 0;
  }
  free_task(task);
  // A run that cannot take place is reported at once, as a failed one.
  if (add_event(EVENT_DIAGNOSTICS_COMPLETE, "") == 0) post_inform();
  return -1;
}

int exec_task() {
  if (list_empty()) {
    LOG(4, "The cpe_task_list is NULL\n");
    return 1;
  }
  const int n = count_task_list(&cpe_task_list_head);
  LOG(4, "There are %d nodes in task list\n", n);
  for (int i = 0; i < n && !list_empty(); ++i) {
    task_list *t = cpe_task_list_head.next;
    LOG(4, "Task %s\n", t->name);
    int rc = -1;
    bool stops = true;
    if (same_name(t->name, TASK_DEV_DIAGNOSTIC)) {
      LOG(4, "Start process diagnostic\n");
      rc = handle_diagnostic(t);
    } else if (same_name(t->name, TASK_TRF_DOWNLOAD)) {
      LOG(4, "Start process trf_download\n");
      if (g_tasks.download_handler) {
        rc = g_tasks.download_handler(t);
        if (rc == kTaskHandedOff) return kTaskHandedOff;
      } else {
        LOG(1, "No handler for task %s, task dropped\n", TASK_TRF_DOWNLOAD);
        drop_task(t);
      }
    } else if (same_name(t->name, TASK_DEV_REBOOT)) {
      LOG(4, "Start process dev_reboot\n");
      rc = handle_reboot(t);
    } else if (same_name(t->name, TASK_TRF_UPLOAD)) {
      LOG(4, "start process trf_upload\n");
      stops = false;
      if (g_tasks.upload_handler) {
        if (g_tasks.upload_handler(t) == kTaskHandedOff) return kTaskHandedOff;
      } else {
        LOG(1, "No handler for task %s, task dropped\n", TASK_TRF_UPLOAD);
        drop_task(t);
      }
    } else if (same_name(t->name, TASK_FACTORY_RESET)) {
      LOG(4, "start process factory_reset\n");
      rc = handle_factoryreset(t);
    } else {
      // Cannot be queued; dropped so the walk always moves on.
      drop_task(t);
    }
    if (stops && rc == 0) break;
  }
  return 0;
}

int write_task_to_file() {
  const int n = count_task_list(&cpe_task_list_head);
  if (n <= 0) {
    LOG(1, "tasklist is empty\n");
    if (!write_file_atomic(agent_paths.task_conf_path, "", 0)) clear_task_file();
    return -1;
  }
  std::vector<unsigned char> buf;
  try {
    buf.assign(4 + static_cast<size_t>(n) * kTaskRecordSize, 0);
  } catch (const std::bad_alloc &) {
    LOG(1, "Can't write the task num to file\n");
    release_all();
    clear_task_file();
    return -1;
  }
  store_le32s(buf.data(), n);
  size_t off = 4;
  while (!list_empty()) {
    task_list *t = cpe_task_list_head.next;
    unlink_task(t);
    // Only the name is kept; the argument reference and links stay zero.
    std::memcpy(buf.data() + off, t->name, strnlen(t->name, kTaskNameSize));
    off += kTaskRecordSize;
    free_task(t);
  }
  // Replaced as a whole: a crash mid-write leaves the old file, never a torn one.
  if (!write_file_atomic(agent_paths.task_conf_path, buf.data(), buf.size())) {
    LOG(1, "Can't write the task to file\n");
    clear_task_file();
    return -1;
  }
  return 0;
}

int parse_task_file(const unsigned char *data, size_t len, std::vector<std::string> *names) {
  if (names) names->clear();
  int32_t count = 0;
  if (!data || len < sizeof count) {
    LOG(1, "Can't read task num from %s\n", agent_paths.task_conf_path);
    return 2;
  }
  count = load_le32s(data);
  // More records than kinds cannot come from a list that holds one task per
  // kind; the bound also keeps a damaged count from driving a long loop.
  if (count > kKindCount) {
    LOG(1, "Can't read task from file\n");
    return -1;
  }
  std::vector<std::string> found;
  for (int32_t i = 0; i < count; ++i) {
    const size_t at = sizeof count + static_cast<size_t>(i) * kTaskRecordSize;
    if (len < at + kTaskRecordSize) {
      LOG(1, "Can't read task from file\n");
      return -1;
    }
    const char *record = reinterpret_cast<const char *>(data + at);
    const size_t n = strnlen(record, kTaskNameSize);
    const std::string name(record, n);
    bool duplicate = false;
    for (const std::string &f : found) duplicate = duplicate || f == name;
    if (n == kTaskNameSize || !known_kind(name.c_str()) || duplicate) {
      LOG(1, "Can't add %s to tasklist\n", name.c_str());
      return -1;
    }
    found.push_back(name);
  }
  if (names) names->swap(found);
  return 0;
}

int read_task_from_file() {
  // Whatever the outcome, the list is what the file says afterwards.
  release_all();
  UniqueFile f = open_file(agent_paths.task_conf_path, "rb");
  if (!f) {
    LOG(1, "Can't open %s\n", agent_paths.task_conf_path);
    LOG(4, "create %s\n", agent_paths.task_conf_path);
    if (!write_file_atomic(agent_paths.task_conf_path, "", 0)) {
      LOG(1, "Can't open %s\n", agent_paths.task_conf_path);
      return -1;
    }
    f = open_file(agent_paths.task_conf_path, "rb");
    if (!f) {
      LOG(1, "Can't open %s\n", agent_paths.task_conf_path);
      return -1;
    }
  }
  // The longest file a list can leave: the count and one record per kind.
  unsigned char buf[4 + kKindCount * kTaskRecordSize];
  const size_t len = std::fread(buf, 1, sizeof buf, f.get());
  f.reset();
  std::vector<std::string> names;
  const int rc = parse_task_file(buf, len, &names);
  if (rc == 2) return clear_task_file() ? 2 : -1;
  if (rc != 0) {
    clear_task_file();
    return -1;
  }
  for (const std::string &name : names) {
    task_list *task = new (std::nothrow) task_list{};
    if (!task) {
      LOG(1, "Can't allocate enough memory for cpe_task_list\n");
      release_all();
      clear_task_file();
      return -1;
    }
    copy_field(task->name, name.c_str());
    insert_before(task, &cpe_task_list_head);
  }
  return 0;
}

int destroy_task_list() {
  if (list_empty()) {
    LOG(1, "tasklist is empty\n");
    return -1;
  }
  release_all();
  return 0;
}
