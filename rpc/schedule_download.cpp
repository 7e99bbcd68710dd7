#include "rpc/schedule_download.h"
#include <algorithm>

#include <cstring>
#include <ctime>
#include <iterator>
#include <vector>

#include "core/global_res.h"
#include "core/logger.h"
#include "core/number.h"
#include "core/xml_layer.h"
#include "rpc/download.h"
#include "rpc/file_server.h"
#include "rpc/transfer_util.h"
#include "tasks/cpe_task_list.h"
#include "tasks/dl_conf.h"
#include "tasks/scheduled_download.h"
#include "transport/soapgen.h"

namespace {
constexpr LogSite kLogSite{"schedule_download", 8};

ScheduleStarted g_started = nullptr;

const char *child_text(mxml_node_t *parent, const char *name) {
  for (mxml_node_t *n = xml_first_child_element(parent); n; n = xml_next_sibling_element(n)) {
    const char *local = transfer_local_name(n);
    if (local && std::strcmp(local, name) == 0) return xml_get_text(n);
  }
  return nullptr;
}

// The TimeWindowList's windows; false when one is not well formed.
bool read_windows(mxml_node_t *method, std::vector<RequestedWindow> *out) {
  mxml_node_t *list = nullptr;
  for (mxml_node_t *n = xml_first_child_element(method); n && !list; n = xml_next_sibling_element(n)) {
    const char *local = transfer_local_name(n);
    if (local && std::strcmp(local, "TimeWindowList") == 0) list = n;
  }
  if (!list) return true;
  for (mxml_node_t *n = xml_first_child_element(list); n; n = xml_next_sibling_element(n)) {
    if (out->size() > kMaxTimeWindows) return true;  // refused by the count
    RequestedWindow w;
    uint64_t start = 0, end = 0;
    int64_t retries = 0;
    const char *s = child_text(n, "WindowStart");
    const char *e = child_text(n, "WindowEnd");
    const char *mode = child_text(n, "WindowMode");
    const char *max = child_text(n, "MaxRetries");
    if (!s || !e || !mode || !number::parse_unsigned(s, UINT32_MAX, start) ||
        !number::parse_unsigned(e, UINT32_MAX, end) || (max && *max && !number::parse_int(max, -1, INT32_MAX, retries)))
      return false;
    w.start = static_cast<uint32_t>(start);
    w.end = static_cast<uint32_t>(end);
    w.mode = mode;
    w.max_retries = static_cast<int>(retries);
    out->push_back(w);
  }
  return true;
}
}  // namespace

void set_schedule_started_hook(ScheduleStarted fn) { g_started = fn; }

int process_schedule_download(cwmp::AcsSession &session, mxml_node_t *method) {
  TR_download dl{};
  const TransferTextArg texts[] = {
      {"CommandKey", dl.command_key, sizeof dl.command_key},
      {"FileType", dl.file_type, sizeof dl.file_type},
      {"URL", dl.url, sizeof dl.url},
      {"Username", dl.username, sizeof dl.username},
      {"Password", dl.password, sizeof dl.password},
      {"TargetFileName", dl.target_file_name, sizeof dl.target_file_name},
  };
  const TransferIntArg ints[] = {{"FileSize", &dl.file_size}};
  int refused = read_transfer_args(method, texts, std::size(texts), ints, std::size(ints));
  std::vector<RequestedWindow> windows;
  if (refused == 0 && !read_windows(method, &windows)) refused = 9003;
  if (refused == 0 && (refused = check_windows(windows, max_time_window())) != 0)
    LOG(1, "ScheduleDownload: time windows this device cannot honour\n");
  if (refused == 0 && download_kind(dl.file_type) < 0) {
    LOG(1, "The invalid file type : %s\n", dl.file_type);
    refused = 9003;
  }
  if (refused == 0 && !file_server_scheme_supported(dl.url)) {
    LOG(1, "Only http and https file servers are supported: %s\n", dl.url);
    refused = 9013;
  }
  if (refused == 0 && (task_queued(TASK_TRF_DOWNLOAD) || transfer_slot_busy())) {
    LOG(1, "A Download is already queued or waiting for its TransferComplete\n");
    refused = 9004;
  }
  if (refused == 0) {
    // Windows count from the arrival of the request, which lies somewhere in
    // the current whole second: the start rounds up so a fetch never begins
    // before its window, the end rounds down but keeps the window open for at
    // least one second.
    const int64_t now = dev_get_cur_time();
    std::vector<TimeWindow> at;
    at.reserve(windows.size());
    for (const RequestedWindow &w : windows) {
      const int64_t start = now + 1 + w.start;
      at.push_back({start, std::max<int64_t>(now + w.end, start + 1)});
    }
    // The windows first: a pending Download without them would be fetched at once.
    if (save_schedule(at) != 0 || write_dl_conf(agent_paths.dl_conf_path, DL_KIND_DOWNLOAD, &dl) != 0) {
      clear_schedule();
      LOG(1, "Saving the scheduled download failed\n");
      refused = 9002;
    }
  }
  if (refused != 0) return gen_method_fault(session, "ScheduleDownload", refused) ? 0 : -1;
  LOG(3, "ScheduleDownload %s accepted with %zu window(s)\n", dl.command_key, windows.size());
  if (g_started) g_started();
  return gen_soap_frame(session, "ScheduleDownloadResponse") ? 0 : -1;
}
