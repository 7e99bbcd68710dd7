#include "session/transfer_tasks.h"

#include <semaphore.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "core/dev_lib.h"
#include "devlib/devlib.h"
#include "core/global_res.h"
#include "core/logger.h"
#include "model/TRF_param.h"
#include "rpc/upload.h"
#include "session/cpe_req_list.h"
#include "session/download_scheduler.h"
#include "session/event.h"
#include "session/mgmt_settings.h"
#include "session/transfer_worker.h"
#include "tasks/dl_conf.h"
#include "tasks/queued_transfers.h"
#include "tasks/scheduled_download.h"
#include "transport/soapgen.h"

namespace {
constexpr LogSite kLogSite{"cpe_task_list", 8};


using Slot = SavedTc;

// The record of a TransferComplete request queued from a saved outcome: the
// outcome as the message writer reads it (first, so the record is one), and
// which saved one it is, consumed when the ACS answers it.
struct QueuedTc {
  TR_tran_comp tc;
  Slot slot;
};
static_assert(std::is_standard_layout_v<QueuedTc> && offsetof(QueuedTc, tc) == 0, "read as a TR_tran_comp");
void release_queued_tc(void *rec) { delete static_cast<QueuedTc *>(rec); }

// `fallback` replaces a code a TransferComplete cannot carry (refused at the
// request already; only a damaged record can still lead to one).
TR_tran_comp make_tc(const char *key, int code, uint32_t start, uint32_t complete, int fallback = 9002) {
  TR_tran_comp tc{};
  if (!transfer_fault_code(code)) code = fallback;
  copy_field(tc.command_key, key);
  tc.start_time = start;
  tc.complete_time = complete;
  tc.fault_struct.fault_code = code;
  if (code != 0 && get_fault_string(code, tc.fault_struct.fault_string, sizeof tc.fault_struct.fault_string) != 0) {
    LOG(1, "Unknow this fault code\n");
    tc.fault_struct.fault_code = 9002;
    get_fault_string(9002, tc.fault_struct.fault_string, sizeof tc.fault_struct.fault_string);
  }
  return tc;
}

// Hands a saved TransferComplete to the request list. Only one is in the list
// at a time; another one stays saved and follows once the first is answered.
// With `events` the Inform reports it ("7 TRANSFER COMPLETE" and the method's
// own event); with `post` a session is started for it.
int queue_tc(const TR_tran_comp &tc, Slot slot, bool events, bool post) {
  bool scheduled = false;
  if (slot == Slot::kDownload) saved_schedule(&scheduled);
  auto *rec = new (std::nothrow) QueuedTc{tc, slot};
  if (!rec) {
    LOG(1, "Unable allocate memory for transfer\n");
    return -1;
  }
  const int rc = add_req(REQ_TRANSFER_COMPLETE, rec, release_queued_tc);
  if (rc != 0) delete rec;
  if (rc < 0) {
    LOG(1, "Add TransferComplete request failed\n");
    return -1;
  }
  if (events) {
    const char *own = slot == Slot::kUpload ? EVENT_M_UPLOAD : scheduled ? EVENT_M_SCHEDULE_DOWNLOAD : EVENT_M_DOWNLOAD;
    if (add_event(EVENT_TRANSFER_COMPLETE, tc.command_key) != 0 || add_event(own, tc.command_key) != 0) {
      LOG(1, "Add Transfer Complete node in event_list failed\n");
      return -1;
    }
  }
  if (post) post_inform();
  return 0;
}

// The outcome of the pending Download: saved first, so no restart loses it.
int report_download(const TR_tran_comp &tc, bool post) {
  if (write_dl_conf(agent_paths.dl_conf_path, DL_KIND_TRANSFER_COMPLETE, &tc) != 0) {
    LOG(1, "Write transfer to dl_conf failed\n");
    return -1;
  }
  return queue_tc(tc, Slot::kDownload, true, post);
}

// Saves the version the device will run once this firmware image is on
// flash, when its library can tell it: a stop between the write and the
// record of its success is then settled by asking the device at the next start.
bool note_flash_version(const char *image, int length) {
  const auto version_of = devlib::find_optional<devlib::ImageVersionFn>(DEVLIB_IMAGE_VERSION_FUNC);
  char version[DEVLIB_TEXT_SIZE] = {};
  if (!version_of || version_of(image, length, version, sizeof version) != 0) return false;
  version[sizeof version - 1] = '\0';
  if (version[0] == '\0' || write_flash_version(version) != 0) return false;
  LOG(4, "Writing firmware version %s\n", version);
  return true;
}

// A saved firmware failure whose write may have finished after all (the
// agent stopped between the write and the record of its success): the
// device runs the downloaded image when its SoftwareVersion is that image's
// version, and the Download then succeeded.
void settle_flash_outcome(TR_tran_comp *tc) {
  const std::string written = read_flash_version();
  if (written.empty()) return;
  std::string running;
  if (tc->fault_struct.fault_code == 9002 && served_text("DeviceInfo.SoftwareVersion", &running)) {
    if (running == written) {
      LOG(2, "The device runs the downloaded firmware %s: the Download succeeded\n", written.c_str());
      *tc = make_tc(tc->command_key, 0, tc->start_time, tc->complete_time);
      if (write_dl_conf(agent_paths.dl_conf_path, DL_KIND_TRANSFER_COMPLETE, tc) != 0)
        LOG(1, "Write transfer to dl_conf failed\n");
    } else {
      LOG(2, "The device runs firmware %s, not the downloaded %s: the Download failed\n", running.c_str(),
          written.c_str());
    }
  }
  clear_flash_version();
}

bool saved_upload(TR_tran_comp *tc) { return read_upload_tc(tc) == 0; }

bool empty_file(const char *path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && st.st_size == 0;
}

// Start-up: the pending Download goes to the worker (a scheduled one waits
// for its window instead). True when it was queued.
bool resume_download() {
  if (download_is_scheduled() || flag_dl_conf(agent_paths.dl_conf_path) != DL_KIND_DOWNLOAD) return false;
  LOG(4, "Resuming the pending Download on the transfer worker\n");
  transfer_worker::queue_download();
  return true;
}

// The saved tasks after a resumed Download: a reboot happened already and a
// pending Upload comes back from the store with the next session, so only
// the others are kept for the worker. The task file stays as it is until
// then: a power cut during the fetch finds them again.
void keep_startup_rest() {
  for (task_list *t = cpe_task_list_head.next; t != &cpe_task_list_head;) {
    task_list *next = t->next;
    if (std::strcmp(t->name, TASK_DEV_REBOOT) == 0 || std::strcmp(t->name, TASK_TRF_UPLOAD) == 0) release_task(t);
    t = next;
  }
  transfer_worker::keep_rest_of_walk();
}
}  // namespace

int report_missed_download(const TR_download &dl) {
  const uint32_t now = static_cast<uint32_t>(dev_get_cur_time());
  return report_download(make_tc(dl.command_key, 9020, now, now), true);
}

void install_transfer_handlers() {
  set_transfer_task_handler(TASK_TRF_DOWNLOAD, handle_download);
  set_transfer_task_handler(TASK_TRF_UPLOAD, handle_upload);
}

int handle_upload(task_list *task) {
  if (!task) return -1;
  const bool has_record = task->func_param_struct != nullptr;
  // The Upload itself is the saved pending one (kept since it was accepted).
  release_task(task);
  if (!has_record) return -1;
  transfer_worker::queue_upload();
  return kTaskHandedOff;
}

int run_pending_upload(const TransferBracket *bracket) {
  TR_tran_comp done{};
  TR_upload ul{};
  // Cancelled, or its outcome on record already (a restart after the upload).
  if (saved_upload(&done) || read_pending_upload(&ul) != 0) {
    clear_pending_upload();
    return -1;
  }
  uint32_t start = 0, complete = 0;
  set_upload_running(true);
  const int rc = trf_upload(&ul, &start, &complete, bracket);
  set_upload_running(false);
  if (rc == kTransferLeftPending) return rc;
  LOG(4, rc == 0 ? "upload Successful\n" : "Upload Unsuccessful\n");
  const TR_tran_comp tc = make_tc(ul.command_key, rc, start, complete, 9011);
  // Saved before it is queued: a reboot later in this walk must not lose it.
  if (write_upload_tc(&tc) != 0) LOG(1, "Write upload transfer to the store failed\n");
  else clear_pending_upload();
  return queue_tc(tc, Slot::kUpload, true, true);
}

int handle_download(task_list *task) {
  if (!task) return -1;
  if (task->func_param_struct && !holds_fetched_image(*task)) {
    // Saved as the pending Download when it was queued: the worker takes it from there.
    release_task(task);
    transfer_worker::queue_download();
    return kTaskHandedOff;
  }
  // A file fetched in the session, held by its task (none when the task was
  // re-created from the task file).
  FetchedImage image;
  if (task->func_param_struct) image = std::move(*static_cast<FetchedImage *>(task->func_param_struct));
  release_task(task);
  if (image.data.empty()) {
    LOG(4, "download task error\n");
    return -1;
  }
  LOG(4, "at once\n");
  auto config = devlib::find<devlib::ImageWriteFn>(lib_section.dev_writestreamtoflash_func);
  auto web = config ? devlib::find<devlib::ImageWriteFn>(lib_section.dev_writestreamtoflash_web_func) : nullptr;
  auto firmware = web ? devlib::find<devlib::ImageWriteFn>(lib_section.dev_flashimage_func) : nullptr;
  const auto reboot = firmware ? devlib::find<devlib::ActionFn>(lib_section.dev_reboot_func) : nullptr;
  if (!reboot) return -1;
  LOG(4, "Delete download task success\n");
  write_task_to_file();
  const int length = static_cast<int>(image.data.size());
  if (image.type == 3) {
    LOG(4, "Start write configure file to flash\n");
    if (config(image.data.data(), length) != 0) LOG(4, "Write configure file to flash faild\n");
  } else if (image.type == 2) {
    LOG(4, "Start write web file to flash\n");
    if (web(image.data.data(), length) != 0) LOG(4, "Write web file to flash faild\n");
  } else if (image.type == 1) {
    if (firmware(image.data.data(), length) != 0) LOG(4, "Write to flash faild\n");
  }
  std::string().swap(image.data);
  LOG(4, "reboot system\n");
  reboot_now();
  return 0;
}

int handle_download_task(const TR_download *dl, task_list *task, const TransferBracket *bracket) {
  auto config = devlib::find<devlib::ImageWriteFn>(lib_section.dev_writestreamtoflash_func);
  auto web = devlib::find<devlib::ImageWriteFn>(lib_section.dev_writestreamtoflash_web_func);
  auto firmware = devlib::find<devlib::ImageWriteFn>(lib_section.dev_flashimage_func);
  const auto reboot = devlib::find<devlib::ActionFn>(lib_section.dev_reboot_func);
  auto kill_apps = devlib::find<devlib::ActionFn>(lib_section.dev_killallapps_func);
  if (!dl) return -1;
  if (!config || !web || !firmware || !reboot || !kill_apps) {
    // A device that cannot write or reboot never will: reported, not kept pending.
    release_task(task);
    const uint32_t now = static_cast<uint32_t>(dev_get_cur_time());
    report_download(make_tc(dl->command_key, 9002, now, now), true);
    return 9002;
  }

  // A Download whose fetches keep ending in a restart is given up, not retried for ever.
  const int attempt = dl_conf_attempts() + 1;
  if (attempt > kMaxDownloadAttempts) {
    LOG(1, "The pending Download was started %d times without an outcome; reported as failed\n", attempt - 1);
    release_task(task);
    const uint32_t now = static_cast<uint32_t>(dev_get_cur_time());
    report_download(make_tc(dl->command_key, 9002, now, now), true);
    return -3;
  }
  set_dl_conf_attempts(attempt);

  uint32_t start = 0, complete = 0;
  FetchedImage image;
  const int rc = fetch_image(dl, &image, bracket, &start, &complete);
  if (rc == kTransferLeftPending) {
    release_task(task);
    return rc;
  }
  TR_tran_comp tc = make_tc(dl->command_key, rc, start, complete, 9010);
  if (rc != 0) {
    LOG(4, "Download unsuccessful\n");
    release_task(task);
    report_download(tc, true);
    return -3;
  }
  LOG(4, "Download successful\n");
  devlib::ImageWriteFn writer = nullptr;
  const char *what = "";
  switch (image.type) {
    case 3:
      writer = config;
      what = "configure file";
      break;
    case 2:
      writer = web;
      what = "web file";
      break;
    case 1:
      writer = firmware;
      what = "flash image";
      break;
    default:
      break;
  }
  if (!writer) {
    // Nothing this device can write: reported, and no reason to reboot.
    LOG(1, "The downloaded file has an image type (%d) this device cannot write\n", image.type);
    release_task(task);
    report_download(make_tc(dl->command_key, 9010, start, complete), true);
    return -3;
  }
  // The failure is on record before the write starts: a device that dies
  // during the write reports it; success is recorded only once the write returned 0.
  const TR_tran_comp failed = make_tc(dl->command_key, 9002, start, complete);
  if (write_dl_conf(agent_paths.dl_conf_path, DL_KIND_TRANSFER_COMPLETE, &failed) != 0) {
    LOG(1, "Write transfer to dl_conf failed\n");
    return -1;
  }
  LOG(4, "Start write %s to flash\n", what);
  const int length = static_cast<int>(image.data.size());
  const bool noted = image.type == 1 && note_flash_version(image.data.data(), length);
  if (image.type == 1) {
    LOG(4, "Writing to flash begins\n");
    kill_apps();
    LOG(4, "Done kill all apps\n");
  }
  if (writer(image.data.data(), length) != 0) {
    LOG(4, "Write %s to flash failed\n", what);
    tc = failed;
  } else {
    LOG(4, "Write %s to flash success\n", what);
    write_dl_conf(agent_paths.dl_conf_path, DL_KIND_TRANSFER_COMPLETE, &tc);
  }
  if (noted) clear_flash_version();
  std::string().swap(image.data);
  LOG(4, "Success download then will reboot system\n");
  release_task(task);
  LOG(4, "Delete download task success\n");
  write_task_to_file();
  reboot_now();
  return 0;
}

int init_download_phase1(task_list *task) {
  release_task(task);
  return run_pending_download(nullptr);
}

int run_pending_download(const TransferBracket *bracket) {
  if (download_is_scheduled()) return -1;  // the scheduler runs it in its window
  if (flag_dl_conf(agent_paths.dl_conf_path) != DL_KIND_DOWNLOAD) return -1;
  LOG(4, "ropen file %s successfully\n", agent_paths.dl_conf_path);
  LOG(4, "The flag of %s is 0 (Download)\n", agent_paths.dl_conf_path);
  TR_download dl{};
  if (read_dl_conf(agent_paths.dl_conf_path, &dl) != 0) {
    LOG(1, "Invode read_dl_conf() failed\n");
    return -1;
  }
  return handle_download_task(&dl, nullptr, bracket);
}

int init_download_phase2() {
  if (flag_dl_conf(agent_paths.dl_conf_path) == DL_KIND_TRANSFER_COMPLETE) {
    LOG(4, "ropen file %s successfully\n", agent_paths.dl_conf_path);
    LOG(4, "The flag of %s is 1 (TransferComplete)\n", agent_paths.dl_conf_path);
    TR_tran_comp tc{};
    if (read_dl_conf(agent_paths.dl_conf_path, &tc) != 0) {
      LOG(1, "Invode read_dl_conf() failed\n");
      return -1;
    }
    settle_flash_outcome(&tc);
    // Consumed only when the ACS answers it: until then every start sends it again.
    if (queue_tc(tc, Slot::kDownload, true, false) != 0) return -1;
  }
  TR_tran_comp up{};
  if (saved_upload(&up) && queue_tc(up, Slot::kUpload, true, false) != 0) return -1;
  return 0;
}

SavedTc saved_tc_of(const req &node) {
  if (node.release != release_queued_tc || !node.req_param_struct) return SavedTc::kNone;
  return static_cast<const QueuedTc *>(node.req_param_struct)->slot;
}

void transfer_complete_acknowledged(SavedTc which) {
  if (which == Slot::kDownload) {
    clear_dl_conf(agent_paths.dl_conf_path);
    clear_schedule();
  }
  if (which == Slot::kUpload) clear_upload_tc();
  // The next saved one goes out in this same session; its events were reported already.
  TR_tran_comp tc{};
  if (flag_dl_conf(agent_paths.dl_conf_path) == DL_KIND_TRANSFER_COMPLETE && read_dl_conf(agent_paths.dl_conf_path, &tc) == 0) {
    queue_tc(tc, Slot::kDownload, false, false);
  } else if (saved_upload(&tc)) {
    queue_tc(tc, Slot::kUpload, false, false);
  }
}

void resume_pending_upload() {
  if (transfer_worker::upload_queued()) return;  // it runs there already
  TR_tran_comp done{};
  if (saved_upload(&done)) {
    clear_pending_upload();
    return;
  }
  auto *ul = static_cast<TR_upload *>(std::calloc(1, sizeof(TR_upload)));
  if (!ul) return;
  if (read_pending_upload(ul) != 0) {
    std::free(ul);
    return;
  }
  LOG(4, "Resuming the pending Upload %s\n", ul->command_key);
  add_task_list(TASK_TRF_UPLOAD, ul);
}

int init_unfinished_task() {
  install_transfer_handlers();
  int rc = read_task_from_file();
  if (rc == -1 && empty_file(agent_paths.task_conf_path)) {
    // The damaged file was emptied: a clean start, never a refusal to start.
    LOG(1, "The task file %s was damaged; starting without saved tasks\n", agent_paths.task_conf_path);
    rc = 2;
  }
  if (rc != 0 && rc != 2) return rc;
  const int n = count_task_list(&cpe_task_list_head);
  if (n == 0) LOG(4, "The cpe_task_list is NULL\n");
  else LOG(4, "There are %d nodes in task list\n", n);
  for (int i = 0; i < n && cpe_task_list_head.next != &cpe_task_list_head; ++i) {
    task_list *t = cpe_task_list_head.next;
    if (std::strcmp(t->name, TASK_DEV_DIAGNOSTIC) == 0) {
      LOG(4, "Start process diagnostic\n");
      if (handle_diagnostic(t) == 0) break;
    } else if (std::strcmp(t->name, TASK_TRF_DOWNLOAD) == 0) {
      LOG(4, "Start process trf_download\n");
      release_task(t);
      if (resume_download()) {
        // The saved tasks after it run once it is done, as they would have.
        keep_startup_rest();
        break;
      }
    } else if (std::strcmp(t->name, TASK_FACTORY_RESET) == 0) {
      LOG(4, "start process factory_reset\n");
      if (handle_factoryreset(t) == 0) return 0;  // rebooting
    } else {
      // A reboot already happened; a pending Upload comes back from the store
      // with the next session.
      release_task(t);
      write_task_to_file();
    }
  }
  // A scheduled Download waits for its window.
  if (download_is_scheduled()) {
    start_download_scheduler();
  } else if (flag_dl_conf(agent_paths.dl_conf_path) == DL_KIND_DOWNLOAD) {
    // A Download whose fetch a restart cut short is resumed even when the
    // task file was not saved before that restart.
    resume_download();
  }
  if (rc == 2) return 2;
  return n == 0 ? 1 : 0;
}
