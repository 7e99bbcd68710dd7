#include "rpc/queued_transfers.h"

#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "core/logger.h"
#include "rpc/transfer_util.h"
#include "tasks/queued_transfers.h"
#include "transport/soapgen.h"

namespace {
constexpr LogSite kLogSite{"queued_transfers", 8};

bool add_text(mxml_node_t *parent, const char *name, const std::string &value) {
  mxml_node_t *e = mxmlNewElement(parent, name);
  return e && mxmlNewOpaque(e, value.c_str());
}

// The TransferList of either answer; `all` adds the fields only
// GetAllQueuedTransfers has.
int answer(cwmp::AcsSession &session, const char *response, bool all) {
  const std::vector<QueuedTransfer> queued = queued_transfers();
  mxml_node_t *method = gen_soap_frame(session, response);
  mxml_node_t *list = method ? mxmlNewElement(method, "TransferList") : nullptr;
  if (!list) {
    LOG(1, "Generate %s failed\n", response);
    return -1;
  }
  const char *item = all ? "AllQueuedTransferStruct" : "QueuedTransferStruct";
  char array_type[64];
  std::snprintf(array_type, sizeof array_type, "cwmp:%s[%zu]", item, queued.size());
  mxmlElementSetAttr(list, "xsi:type", "SOAP-ENC:Array");
  mxmlElementSetAttr(list, "SOAP-ENC:arrayType", array_type);
  bool ok = true;
  for (const QueuedTransfer &q : queued) {
    mxml_node_t *s = mxmlNewElement(list, item);
    ok = s && add_text(s, "CommandKey", q.command_key) && add_text(s, "State", std::to_string(q.state));
    if (ok && all)
      ok = add_text(s, "IsDownload", q.is_download ? "1" : "0") && add_text(s, "FileType", q.file_type) &&
           add_text(s, "FileSize", std::to_string(q.file_size)) &&
           add_text(s, "TargetFileName", q.target_file_name);
    if (!ok) break;
  }
  if (!ok) {
    LOG(1, "Generate %s failed\n", response);
    return -1;
  }
  LOG(4, "%s: %zu transfers\n", response, queued.size());
  return 0;
}
}  // namespace

int process_get_queued_transfers(cwmp::AcsSession &session, mxml_node_t *) { return answer(session, "GetQueuedTransfersResponse", false); }

int process_get_all_queued_transfers(cwmp::AcsSession &session, mxml_node_t *) { return answer(session, "GetAllQueuedTransfersResponse", true); }

int process_cancel_transfer(cwmp::AcsSession &session, mxml_node_t *method) {
  char key[33] = {};
  const TransferTextArg texts[] = {{"CommandKey", key, sizeof key}};
  int rc = read_transfer_args(method, texts, std::size(texts), nullptr, 0);
  if (rc == 0) rc = cancel_transfer(key);
  if (rc != 0) return gen_method_fault(session, "CancelTransfer", rc) ? 0 : -1;
  return gen_soap_frame(session, "CancelTransferResponse") ? 0 : -1;
}
