#include "rpc/upload.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>

#include "core/dev_lib.h"
#include "core/global_res.h"
#include "core/logger.h"
#include "model/TRF_param.h"
#include "rpc/file_server.h"
#include "rpc/transfer_util.h"
#include "tasks/cpe_task_list.h"
#include "tasks/dl_conf.h"
#include "transport/auth.h"
#include "transport/soapgen.h"
#include "core/xml_layer.h"

namespace {
constexpr LogSite kLogSite{"upload", 8};


// The record comes from calloc, so it has to go back through free, not delete.
struct FreeDeleter {
  void operator()(void *p) const { std::free(p); }
};

// Splits failures by phase: not reaching the server or not sending gives 9002, while a missing or
// broken reply, and any code not listed, gives 9011.
int exchange_fault(int rc) {
  switch (rc) {
    case FS_CONNECT:
      LOG(1, "Upload connect auth Unsuccessfully!\n");
      return 9002;
    case FS_SEND:
      LOG(1, "Send unsuccessfully!\n");
      return 9002;
    case FS_NOT_READY:
      LOG(1, "FD_ISSET error!\n");
      return 9002;
    case FS_TIMEOUT:
      LOG(4, "Receive error (maybe timeout)!\n");
      return 9011;
    case FS_RECV:
      LOG(1, "Recv data from file server unsuccessfully!\n");
      return 9011;
    default:
      LOG(1, "Upload file unsuccessfully\n.");
      return 9011;
  }
}

bool success(int status) { return status >= 200 && status < 300; }
}  // namespace

bool upload_file_type_known(const char *file_type) {
  return file_type && (std::strcmp(file_type, "1 Vendor Configuration File") == 0 ||
                       std::strcmp(file_type, "2 Vendor Log File") == 0);
}

// The record is zeroed first, so an argument missing from the request reads as an empty string or
// 0. A null method therefore gives an empty record and 0.
int get_ul_param(mxml_node_t *method, TR_upload *ul) {
  if (!ul) return 9002;
  std::memset(ul, 0, sizeof *ul);
  if (!method) return 0;
  LOG(4, "Get Upload param\n");
  const TransferTextArg texts[] = {
      {"CommandKey", ul->command_key, sizeof ul->command_key},
      {"FileType", ul->file_type, sizeof ul->file_type},
      {"URL", ul->url, sizeof ul->url},
      {"Username", ul->username, sizeof ul->username},
      {"Password", ul->password, sizeof ul->password},
  };
  uint32_t delay = 0;
  const TransferIntArg ints[] = {{"DelaySeconds", &delay}};
  const int rc = read_transfer_args(method, texts, std::size(texts), ints, std::size(ints));
  // Turns the 32 bits back into a signed number: a request of -1 is parsed to 0xFFFFFFFF and
  // stored as -1.
  ul->delay_seconds = static_cast<int32_t>(delay);
  return rc;
}

int process_ul(cwmp::AcsSession &session, mxml_node_t *method) {
  std::unique_ptr<TR_upload, FreeDeleter> ul(static_cast<TR_upload *>(std::calloc(1, sizeof(TR_upload))));
  if (!ul) {
    LOG(1, "Unable allocate memory for upload\n");
    return gen_method_fault(session, "Upload", 9002) ? 0 : -1;
  }
  int refused = get_ul_param(method, ul.get());
  // What can be known now is refused now: a TransferComplete could not carry these codes.
  if (refused == 0 && !upload_file_type_known(ul->file_type)) {
    LOG(1, "FileType is unvalid\n");
    refused = 9003;
  }
  if (refused == 0 && !file_server_scheme_supported(ul->url)) {
    LOG(1, "Only http and https file servers are supported: %s\n", ul->url);
    refused = 9013;
  }
  TR_tran_comp unanswered{};
  if (refused == 0 && (task_queued(TASK_TRF_UPLOAD) || read_pending_upload(nullptr) == 0 ||
                       read_upload_tc(&unanswered) == 0)) {
    // One upload at a time: a second one would never be reported.
    LOG(1, "An upload is already queued or waiting for its TransferComplete\n");
    refused = 9004;
  }
  // Saved before it is accepted: an accepted Upload survives any restart.
  if (refused == 0 && write_pending_upload(*ul) != 0) {
    LOG(1, "Saving the pending Upload failed\n");
    refused = 9002;
  }
  if (refused != 0) return gen_method_fault(session, "Upload", refused) ? 0 : -1;
  if (!gen_transfer_resp(session, "UploadResponse", 1, 0, 0)) {
    LOG(1, "Generate upload response failure\n");
    return -1;
  }
  return add_task_list(TASK_TRF_UPLOAD, ul.release()) == 0 ? 0 : -1;
}

namespace {
int send_upload(const std::string &body, const TR_file_server &fs, const char *url, const char *username,
                const char *password) {
  std::string auth;
  if (username[0] != '\0') {
    char line[1024];
    if (get_basic_auth_info(line, sizeof line, username, password) != 0) {
      LOG(1, "encode basic64_cert into base64 fail!\n");
      return 9002;
    }
    auth = line;
  }
  const int timeout = transfer_timeout(kUploadTimeout);
  // One deadline for the whole upload, the Digest retry included.
  const int overall = transfer_deadline_seconds(body.size());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(overall);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::string request = build_post_request(fs, auth, body, attempt == 1);
    if (request.empty()) {
      LOG(1, "Upload request too long for the buffer\n");
      return 9002;
    }
    FsResponse resp;
    const int rc = fs_exchange(fs, request, timeout, deadline, false, 0, &resp);
    if (rc == FS_DEADLINE) {
      LOG(1, "The upload did not end within %d s\n", overall);
      return 9011;
    }
    if (rc != FS_OK) return exchange_fault(rc);
    if (success(resp.status)) {
      LOG(4, "Upload success and http code is %d!\n", resp.status);
      return 0;
    }
    if (resp.status != 401) {
      LOG(1, "Upload file unsuccessfully\n.");
      return 9011;
    }
    if (attempt == 1) {
      LOG(1, "Digest authentication unsccessfully!\n");
      return 9012;
    }
    const AuthScheme scheme = challenge_scheme(resp.challenge);
    if (scheme == AuthScheme::kNone) {
      LOG(1, "WWW-Authenticate: can't find WWW-Authenticate\n");
      return 9002;
    }
    if (scheme != AuthScheme::kDigest) {
      LOG(4, "auth failed\n");
      return 9012;
    }
    if (get_auth_info(resp.challenge, &auth, url, username, password, "POST") != 0) {
      LOG(1, "Get digest parameter values failed\n");
      return 9012;
    }
    LOG(4, "calculate the digest response success!\n");
  }
  return 9012;
}
}  // namespace

int trf_upload(const TR_upload *ul, uint32_t *start_time, uint32_t *complete_time, const TransferBracket *bracket) {
  const uint32_t start = static_cast<uint32_t>(dev_get_cur_time());
  const int rc = ul ? dev_upload(ul->file_type, ul->url, ul->username, ul->password, bracket) : 9002;
  if (start_time) *start_time = start;
  if (complete_time) *complete_time = static_cast<uint32_t>(dev_get_cur_time());
  return rc;
}

int dev_upload_func(char *buf, const char *name) {
  const auto fn = devlib::find<devlib::UploadFn>(name);
  if (!fn) return -1;
  std::memset(buf, 0, kUploadFileSize);
  const int rc = fn(buf, kUploadFileSize);
  if (rc != 0) {
    LOG(1, "call vendor upload function fail!\n");
    return rc;
  }
  LOG(4, "call vendor device func success!\n");
  return 0;
}

int dev_upload(const char *file_type, const char *url, const char *username, const char *password,
               const TransferBracket *bracket) {
  if (!file_type || !url || !username || !password) return 9002;
  std::unique_ptr<char[]> file(new (std::nothrow) char[kUploadFileSize + 1]);
  if (!file) return 9002;
  if (std::strcmp(file_type, "1 Vendor Configuration File") == 0) {
    if (dev_upload_func(file.get(), lib_section.get_upfig) != 0) {
      LOG(1, "Get device config file fail!\n");
      return 9002;
    }
  } else if (std::strcmp(file_type, "2 Vendor Log File") == 0) {
    if (dev_upload_func(file.get(), lib_section.get_uplog) != 0) {
      LOG(1, "Get device syslog fail!\n");
      return 9002;
    }
  } else {
    LOG(1, "FileType is unvalid\n");
    return 9003;
  }
  file[kUploadFileSize] = '\0';  // a device that filled the whole buffer is still bounded
  const std::string body(file.get(), strnlen(file.get(), kUploadFileSize));

  TR_file_server fs;
  const int located = file_server_locate(url, &fs);
  if (located != 0) {
    LOG(1, "Get file server ip and name unsuccessfully\n");
    return located;
  }
  if (!bracket) return send_upload(body, fs, url, username, password);
  bracket->leave();
  const int rc = send_upload(body, fs, url, username, password);
  return bracket->back() ? rc : kTransferLeftPending;
}
