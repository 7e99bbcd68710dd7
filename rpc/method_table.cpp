// The table of CWMP methods a received envelope may carry and the dispatch of
// its method element to the handler of each.
#include "rpc/method_table.h"

#include <mutex>
#include <cstring>

#include "core/dev_lib.h"
#include "core/global_res.h"
#include "core/logger.h"
#include "model/TRF_param.h"
#include "rpc/download.h"
#include "rpc/factory_reset.h"
#include "rpc/get_param_name.h"
#include "rpc/get_param_val.h"
#include "rpc/getrpcmeth.h"
#include "rpc/object.h"
#include "rpc/param_attr.h"
#include "rpc/queued_transfers.h"
#include "rpc/reboot.h"
#include "rpc/schedule_download.h"
#include "rpc/scheduleinform.h"
#include "rpc/set_param_val.h"
#include "rpc/upload.h"
#include "transport/cwmp_version.h"
#include "transport/soaparser.h"
#include "transport/soapgen.h"

namespace {
constexpr LogSite kLogSite{"soaparser", 8};
}  // namespace

// The answers to the CPE's own requests (InformResponse, TransferCompleteResponse,
// Fault) belong to the session, which installs their handlers when it starts.
TR_method_entry method_table[METHOD_NUM] = {
    {"InformResponse", nullptr, false, true, false},
    {"Download", process_dl, false, true, true},
    {"SetParameterValues", process_set_param_val, true, true, true},
    {"GetParameterValues", process_get_param_val, true, true, true},
    {"Reboot", process_reboot, false, true, true},
    {"GetRPCMethods", process_getrpc, false, true, true},
    {"GetParameterNames", process_getparamname, true, true, true},
    {"SetParameterAttributes", process_set_para_attr, true, true, true},
    {"GetParameterAttributes", process_get_para_attr, true, true, true},
    {"AddObject", process_addobj, true, true, true},
    {"DeleteObject", process_delobj, true, true, true},
    {"TransferCompleteResponse", nullptr, false, true, false},
    {"Upload", process_ul, false, true, true},
    {"FactoryReset", [](cwmp::AcsSession &session, mxml_node_t *) { return process_factoryreset(session); }, false, false, true},
    {"ScheduleInform", process_schedule_inform, false, true, true},
    {"Fault", nullptr, false, true, false},
    {"GetQueuedTransfers", process_get_queued_transfers, false, true, true},
    {"GetAllQueuedTransfers", process_get_all_queued_transfers, false, true, true},
    {"CancelTransfer", process_cancel_transfer, false, true, true},
    {"ScheduleDownload", process_schedule_download, false, true, true},
    {"AutonomousTransferCompleteResponse", nullptr, false, true, false},
};

int set_method_handler(const char *name, RpcHandler handler) {
  if (!name) return -1;
  for (TR_method_entry &e : method_table) {
    if (std::strcmp(e.name, name) == 0) {
      e.handler = handler;
      return 0;
    }
  }
  return -1;
}

bool method_handled(const char *name) {
  for (const TR_method_entry &e : method_table)
    if (name && std::strcmp(e.name, name) == 0) return e.handler != nullptr;
  return false;
}

int process_method(cwmp::AcsSession &session) {
  mxml_node_t *method = session.received.method;
  if (!method) return -1;
  const char *full = mxmlGetElement(method);
  const char *colon = full ? std::strchr(full, ':') : nullptr;
  if (!colon) return -1;
  const char *name = colon + 1;
  LOG(4, "Method name : %s\n", name);

  // A method the session's version does not have is unknown to it.
  const bool known = cwmp::acs_method_allowed(name, session.version);
  for (const TR_method_entry &e : method_table) {
    if (!known) break;
    if (std::strcmp(e.name, name) != 0 || !e.handler) continue;
    if (std::strcmp(name, "SetParameterValues") == 0) LOG(4, "PROCESS set parameter value\n");
    int rc;
    if (e.tree_locked) {
      std::lock_guard<std::mutex> guard(tree_lock);
      // The device's answers to one request come from one look at its state.
      DevCallBatch batch;
      rc = e.handler(session, e.passes_element ? method : nullptr);
    } else {
      rc = e.handler(session, e.passes_element ? method : nullptr);
    }
    if (rc != 0) return -1;
    if (e.counts_answer) ++session.cpe_env_num;
    return 0;
  }

  LOG(4, "CPE can't support this RPC method at present, will generate soap fault\n");
  if (!gen_method_fault(session, name, 9000)) return -1;
  ++session.cpe_env_num;
  return 0;
}
