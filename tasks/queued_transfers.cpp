#include "tasks/queued_transfers.h"

#include <atomic>
#include <cstring>

#include "core/global_res.h"
#include "core/logger.h"
#include "tasks/cpe_task_list.h"
#include "tasks/dl_conf.h"
#include "tasks/scheduled_download.h"

namespace {
constexpr LogSite kLogSite{"queued_transfers", 8};

std::atomic<bool> g_upload_running{false};

// The standard's long name of a Download's file type given as its number.
std::string long_file_type(const char *type) {
  static constexpr const char *kLong[] = {"1 Firmware Upgrade Image", "2 Web Content",
                                          "3 Vendor Configuration File"};
  for (const char *l : kLong)
    if (type[0] == l[0] && type[1] == '\0') return l;
  return type;
}

void drop_task(const char *kind) {
  for (task_list *t = cpe_task_list_head.next; t != &cpe_task_list_head; t = t->next) {
    if (std::strcmp(t->name, kind) == 0) {
      release_task(t);
      return;
    }
  }
}

// The TransferComplete waiting for the ACS names a finished transfer.
bool finished_with_key(const std::string &key) {
  TR_tran_comp tc{};
  if (flag_dl_conf(agent_paths.dl_conf_path) == DL_KIND_TRANSFER_COMPLETE && read_dl_conf(agent_paths.dl_conf_path, &tc) == 0 &&
      key == tc.command_key)
    return true;
  return read_upload_tc(&tc) == 0 && key == tc.command_key;
}
}  // namespace

void set_upload_running(bool running) { g_upload_running.store(running); }

std::vector<QueuedTransfer> queued_transfers() {
  std::vector<QueuedTransfer> out;
  TR_download dl{};
  if (flag_dl_conf(agent_paths.dl_conf_path) == DL_KIND_DOWNLOAD && read_dl_conf(agent_paths.dl_conf_path, &dl) == 0) {
    QueuedTransfer q;
    q.command_key = dl.command_key;
    // A fetch once started is in progress until its outcome is on record,
    // even when a restart cut it short and it is to be resumed.
    q.state = dl_conf_attempts() > 0 ? kTransferInProgress : kTransferNotStarted;
    q.file_type = long_file_type(dl.file_type);
    q.file_size = dl.file_size;
    q.target_file_name = dl.target_file_name;
    out.push_back(std::move(q));
  }
  TR_upload ul{};
  if (read_pending_upload(&ul) == 0) {
    QueuedTransfer q;
    q.command_key = ul.command_key;
    q.state = g_upload_running.load() ? kTransferInProgress : kTransferNotStarted;
    q.is_download = false;
    q.file_type = ul.file_type;
    out.push_back(std::move(q));
  }
  return out;
}

int cancel_transfer(const std::string &key) {
  const std::vector<QueuedTransfer> queued = queued_transfers();
  bool matched = false;
  for (const QueuedTransfer &q : queued) {
    if (q.command_key != key) continue;
    matched = true;
    if (q.state != kTransferNotStarted) {
      LOG(3, "CancelTransfer %s: the transfer has started\n", key.c_str());
      return 9021;
    }
  }
  if (!matched) {
    LOG(3, "CancelTransfer %s: %s\n", key.c_str(),
        finished_with_key(key) ? "the transfer has finished" : "no such transfer");
    return 9021;
  }
  for (const QueuedTransfer &q : queued) {
    if (q.command_key != key) continue;
    if (q.is_download) {
      if (clear_dl_conf(agent_paths.dl_conf_path) != 0) return 9002;
      clear_schedule();
      drop_task(TASK_TRF_DOWNLOAD);
    } else {
      clear_pending_upload();
      drop_task(TASK_TRF_UPLOAD);
    }
    LOG(3, "CancelTransfer %s: the %s is cancelled\n", key.c_str(), q.is_download ? "Download" : "Upload");
  }
  return 0;
}
