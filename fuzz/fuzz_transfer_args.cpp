// Download, Upload and Reboot arguments out of a parsed envelope, on the
// simulated gateway. Nothing here opens a connection: a Download is read and
// checked but never fetched, an accepted Upload or Reboot only queues its task
// (dropped again before the next input).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/agent_conf.h"
#include "core/url.h"
#include "fuzz_model.h"
#include "rpc/download.h"
#include "rpc/file_server.h"
#include "rpc/reboot.h"
#include "rpc/upload.h"
#include "tasks/cpe_task_list.h"
#include "tasks/transfer_records.h"
#include "transport/soaparser.h"
#include "transport/soapgen.h"

namespace {

template <size_t N>
bool terminated(const char (&field)[N]) {
  return strnlen(field, N) < N;
}

void check_download(mxml_node_t *method) {
  TR_download dl;
  const int rc = get_dl_param(method, &dl);
  if (rc != 0 && rc != 9003) __builtin_trap();
  if (rc != 0) return;
  if (!transfer_record_terminated(dl)) __builtin_trap();
  download_kind(dl.file_type);
  download_in_session(dl);
  // The path a transfer asks the file server for always starts at its root.
  if (file_server_scheme_supported(dl.url) && url::split(dl.url).path.front() != '/') __builtin_trap();
}

void check_upload(mxml_node_t *method) {
  TR_upload ul;
  const int rc = get_ul_param(method, &ul);
  if (rc != 0 && rc != 9003) __builtin_trap();
  if (rc == 0 && !(terminated(ul.command_key) && terminated(ul.file_type) && terminated(ul.url) &&
                   terminated(ul.username) && terminated(ul.password)))
    __builtin_trap();
}

// Runs a handler that answers into a fresh envelope, which must serialise.
template <typename Handler>
void answer(Handler handler, mxml_node_t *method) {
  cwmp::AcsSession session;
  gen_xml_header(session);
  if (handler(session, method) == 0 && session.xmlroot != nullptr) {
    std::string out;
    if (soap_serialize_string(session.xmlroot, out) < 0) __builtin_trap();
  }
  init_task_list();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (!fuzzutil::open_device("fuzz_transfer_args")) __builtin_trap();
  if (init_agent_conf() != 0) __builtin_trap();
  init_task_list();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  cwmp::AcsSession received;
  if (get_head_method(received, text.data()) == 0 && received.received.method != nullptr) {
    mxml_node_t *method = received.received.method;
    check_download(method);
    check_upload(method);
    answer(process_ul, method);
    answer(process_reboot, method);
    // A Reboot's key is kept in agent.conf, which must read back whatever it was.
    TR_agent_conf conf;
    if (get_agent_conf(&conf) != 0) __builtin_trap();
  }
  return 0;
}
