#include "rpc/download.h"

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <ctime>
#include <memory>
#include <new>
#include <string>

#include "core/dev_lib.h"
#include "core/global_res.h"
#include "core/logger.h"
#include "model/TRF_param.h"
#include "rpc/file_server.h"
#include "rpc/transfer_util.h"
#include "tasks/cpe_task_list.h"
#include "tasks/dl_conf.h"
#include "tasks/scheduled_download.h"
#include "transport/auth.h"
#include "transport/soapgen.h"
#include "core/xml_layer.h"

namespace {
constexpr LogSite kLogSite{"download", 8};

// For records allocated with calloc, which must go back through free and not delete.
struct FreeDeleter {
  void operator()(void *p) const { std::free(p); }
};

// Result of an exchange that did not deliver a usable answer.
int exchange_fault(int rc, bool first) {
  // Failures to set up or send the request give 9002, while a timeout or an unlisted code gives
  // 9010.
  switch (rc) {
    case FS_CONNECT:
      LOG(1, "Download connect auth Unsuccessfully\r\n");
      return 9002;
    case FS_SEND:
      LOG(1, "Send unsuccessfully\r\n");
      return 9002;
    case FS_NOT_READY:
      LOG(1, "FD_ISSET error!\r\n");
      return 9002;
    case FS_NO_MEMORY:
      LOG(1, "Failed to allocate memory for the image.\n");
      return 9002;
    case FS_TIMEOUT:
      LOG(4, "Receive error (maybe timeout).\r\n");
      return 9010;
    case FS_RECV:
      LOG(1, "Recv data from file server unsuccessfully\r\n");
      // The same receive failure is reported differently by pass: 9010 on the first request, 9002
      // on the Digest retry.
      return first ? 9010 : 9002;
    default:
      LOG(1, "Download file unsuccessfully\n.");
      return 9010;
  }
}

// Fetches the file into `file` (at most `cap` bytes): the plain request (with
// Basic credentials when both are given), then one Digest retry when challenged.
int fetch(const TR_download &dl, const TR_file_server &fs, uint64_t cap, std::string *file) {
  const bool credentials = dl.username[0] != '\0' && dl.password[0] != '\0';
  std::string auth;
  if (credentials) {
    char line[1024];
    if (get_basic_auth_info(line, sizeof line, dl.username, dl.password) != 0) {
      LOG(1, "Request text too long for the credentials\n");
      return 9002;
    }
    auth = line;
  }
  const int timeout = transfer_timeout(kDownloadTimeout);
  // One deadline for the whole fetch, the Digest retry included.
  const int overall = transfer_deadline_seconds(cap);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(overall);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::string request = build_get_request(fs, auth);
    if (request.empty()) {
      LOG(1, "Request text too long for the buffer\n");
      return 9002;
    }
    FsResponse resp;
    const int rc = fs_exchange(fs, request, timeout, deadline, true, static_cast<size_t>(cap), &resp);
    if (rc == FS_DEADLINE) {
      LOG(1, "The download did not end within %d s\n", overall);
      return 9010;
    }
    if (rc == FS_TOO_LARGE) {
      LOG(1, "Failed on over size image\n");
      // Without a stated size the flash is the bound: too large for the device.
      return dl.file_size == 0 ? 9001 : 9002;
    }
    if (rc != FS_OK) return exchange_fault(rc, attempt == 0);
    if (resp.status == 200) {
      file->swap(resp.body);
      return 0;
    }
    if (resp.status != 401) {
      LOG(1, "Download file unsuccessfully\n.");
      return 9010;
    }
    if (attempt == 1) {
      LOG(1, "Digest authentication unsccessfully.\n");
      return 9012;
    }
    if (!credentials) {
      LOG(1, "Download file unsuccessfully\n.");
      return 9010;
    }
    switch (challenge_scheme(resp.challenge)) {
      case AuthScheme::kNone:
        LOG(1, "WWW-Authenticate: can't find WWW-Authenticate\n");
        LOG(1, "Get authorization information unsuccessfully\n");
        return 9002;
      case AuthScheme::kBasic:
      case AuthScheme::kOther:
        // The credentials were refused, and no other scheme is spoken here.
        LOG(1, "Basic authentication unsuccessfully\n");
        return 9012;
      case AuthScheme::kDigest:
        break;
    }
    if (get_auth_info(resp.challenge, &auth, dl.url, dl.username, dl.password, "GET") != 0) {
      LOG(1, "Get digest parameter values failed\n");
      return 9002;
    }
  }
  return 9012;
}
}  // namespace

void release_fetched_image(void *image) { delete static_cast<FetchedImage *>(image); }

bool holds_fetched_image(const task_list &task) {
  return task.func_param_struct && task.release == release_fetched_image;
}

// A stated size of 1 to 99 and a delay below 10 qualify: size 99 with delay 9 is fetched at once,
// size 100 is queued. Size 0 means not stated, so it is queued as well.
bool download_in_session(const TR_download &dl) {
  return dl.file_size != 0 && dl.file_size < 100 && dl.delay_seconds < 10;
}

// Matches the full name or the bare digit exactly, including case: "1" gives 0 and "3" gives 2.
// Null or any other text gives -1.
int download_kind(const char *file_type) {
  if (!file_type) return -1;
  struct Kind {
    const char *long_name;
    const char *short_name;
    int kind;
  };
  static constexpr Kind kKinds[] = {{"1 Firmware Upgrade Image", "1", 0},
                                    {"2 Web Content", "2", 1},
                                    {"3 Vendor Configuration File", "3", 2}};
  for (const Kind &k : kKinds)
    if (std::strcmp(file_type, k.long_name) == 0 || std::strcmp(file_type, k.short_name) == 0) return k.kind;
  return -1;
}

int get_dl_param(mxml_node_t *method, TR_download *dl) {
  if (!dl) return 9002;
  std::memset(dl, 0, sizeof *dl);
  // Without a method node the record stays all zero and the result is still 0; process_dl then
  // refuses it because the empty file type matches no kind.
  if (!method) return 0;
  const TransferTextArg texts[] = {
      {"CommandKey", dl->command_key, sizeof dl->command_key},
      {"FileType", dl->file_type, sizeof dl->file_type},
      {"URL", dl->url, sizeof dl->url},
      {"Username", dl->username, sizeof dl->username},
      {"Password", dl->password, sizeof dl->password},
      {"TargetFileName", dl->target_file_name, sizeof dl->target_file_name},
      {"SuccessURL", dl->success_url, sizeof dl->success_url},
      {"FailureURL", dl->failure_url, sizeof dl->failure_url},
  };
  const TransferIntArg ints[] = {{"FileSize", &dl->file_size}, {"DelaySeconds", &dl->delay_seconds}};
  // The result goes back unchanged and is used by process_dl as the fault code, 0 meaning
  // accepted.
  return read_transfer_args(method, texts, std::size(texts), ints, std::size(ints));
}

int gen_dl_resp(cwmp::AcsSession &session, int status, uint32_t start_time, uint32_t complete_time) {
  return gen_transfer_resp(session, "DownloadResponse", status, start_time, complete_time) ? 0 : -1;
}

namespace {
int fetch_into(const TR_download *dl, FetchedImage *out, const TransferBracket *bracket) {
  if (!dl || !out) return 9002;
  *out = FetchedImage{};  // every fetch starts with no file
  const auto flash_size = devlib::find<devlib::ActionFn>(lib_section.dev_sysflashsizeget_func);
  const auto kill_apps = devlib::find<devlib::ActionFn>(lib_section.dev_killallapps_func);
  const auto parse_image = devlib::find<devlib::ImageParseFn>(lib_section.dev_parseimagedata_func);
  if (!flash_size || !kill_apps || !parse_image) return 9002;

  // The record may come from the store: its texts are only trusted when terminated.
  if (!transfer_record_terminated(*dl)) {
    LOG(1, "Download record damaged\n");
    return 9002;
  }
  const int kind = download_kind(dl->file_type);
  if (kind < 0) {
    LOG(1, "The invalid file type : %s\n", dl->file_type);
    return 9003;
  }
  const int flash = flash_size();
  LOG(4, "Device flash size is : %d\n", flash);
  const uint64_t limit = static_cast<uint64_t>(flash > 0 ? flash : 0) + 256;
  if (dl->file_size > limit) {
    LOG(1, "File Size is over by %llu\n", static_cast<unsigned long long>(dl->file_size - limit));
    return 9001;
  }
  // Size 0: not stated; the flash bounds the file instead.
  const uint64_t cap = dl->file_size != 0 ? dl->file_size : limit;

  TR_file_server fs;
  const int located = file_server_locate(dl->url, &fs);
  if (located != 0) {
    LOG(1, "Get file server ip and name unsuccessfully\n");
    return located;
  }
  std::string file;
  if (bracket) bracket->leave();
  const int rc = fetch(*dl, fs, cap, &file);
  if (bracket && !bracket->back()) return kTransferLeftPending;
  if (rc != 0) return rc;
  LOG(4, "Download size is : %zu\n", file.size());
  if (file.empty() || file.size() > static_cast<size_t>(INT32_MAX)) {
    LOG(4, "Invalid file\n");
    return 9010;
  }
  const int type = parse_image(file.data(), static_cast<int>(file.size()), kind);
  if (type == 0) {
    LOG(4, "Invalid file\n");
    return 9010;
  }
  out->data.swap(file);
  out->type = type;
  return 0;
}
}  // namespace

int fetch_image(const TR_download *dl, FetchedImage *out, const TransferBracket *bracket, uint32_t *start_time,
                uint32_t *complete_time) {
  const uint32_t start = static_cast<uint32_t>(dev_get_cur_time());
  const int rc = fetch_into(dl, out, bracket);
  if (start_time) *start_time = start;
  if (complete_time) *complete_time = static_cast<uint32_t>(dev_get_cur_time());
  return rc;
}

int trf_download(const TR_download *dl, FetchedImage *out, uint32_t *start_time, uint32_t *complete_time) {
  return fetch_image(dl, out, nullptr, start_time, complete_time);
}

int dev_download_file(const TR_download *dl, FetchedImage *out) { return fetch_into(dl, out, nullptr); }

int process_dl(cwmp::AcsSession &session, mxml_node_t *method) {
  std::unique_ptr<TR_download, FreeDeleter> dl(static_cast<TR_download *>(std::calloc(1, sizeof(TR_download))));
  if (!dl) {
    LOG(1, "Unable allocate memory for down\n");
    return -1;
  }
  int refused = get_dl_param(method, dl.get());
  // What can be known now is refused now: a TransferComplete could not carry these codes.
  if (refused == 0 && download_kind(dl->file_type) < 0) {
    LOG(1, "The invalid file type : %s\n", dl->file_type);
    refused = 9003;
  }
  if (refused == 0 && !file_server_scheme_supported(dl->url)) {
    LOG(1, "Only http and https file servers are supported: %s\n", dl->url);
    refused = 9013;
  }
  if (refused == 0 && (task_queued(TASK_TRF_DOWNLOAD) || (!download_in_session(*dl) && transfer_slot_busy()))) {
    // One Download at a time: a second one could never be reported.
    LOG(1, "A Download is already queued or waiting for its TransferComplete\n");
    refused = 9004;
  }
  if (refused != 0) return gen_method_fault(session, "Download", refused) ? 0 : -1;

  if (download_in_session(*dl)) {
    std::unique_ptr<FetchedImage> image(new (std::nothrow) FetchedImage);
    if (!image) {
      LOG(1, "Unable allocate memory for down\n");
      return -1;
    }
    uint32_t start = 0, complete = 0;
    const int rc = trf_download(dl.get(), image.get(), &start, &complete);
    if (rc != 0) return gen_method_fault(session, "Download", rc) ? 0 : -1;
    if (gen_dl_resp(session, 0, start, complete) != 0) return -1;
    // The task owns the file from here on: it writes it after the session.
    return add_task_list(TASK_TRF_DOWNLOAD, image.release(), release_fetched_image) == 0 ? 0 : -1;
  }
  if (gen_dl_resp(session, 1, 0, 0) != 0) return -1;
  // Windows left by a ScheduleDownload cut short before it was saved whole
  // must not hold this Download.
  clear_schedule();
  // The task owns the record from here on, whatever add_task_list answers.
  return add_task_list(TASK_TRF_DOWNLOAD, dl.release()) == 0 ? 0 : -1;
}
