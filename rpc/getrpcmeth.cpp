#include "rpc/getrpcmeth.h"

#include <cstdio>

#include "core/logger.h"
#include "rpc/method_table.h"
#include "transport/soapgen.h"

namespace {
constexpr LogSite kLogSite{"getrpcmeth", 8};
}  // namespace

// Names are sent in this order. The constant sizes the array, the loop and the announced
// arrayType, so it must change with the list: a missing name would leave a null entry.
const char *const rpc_method_names[kRpcMethodCount] = {
    "GetRPCMethods",          "SetParameterValues", "GetParameterValues", "GetParameterNames",
    "GetParameterAttributes", "SetParameterAttributes", "AddObject",     "DeleteObject",
    "Reboot",                 "Download",           "Upload",             "FactoryReset",
    "ScheduleInform"};

std::vector<const char *> rpc_methods_for(cwmp::Version v) {
  std::vector<const char *> names(rpc_method_names, rpc_method_names + kRpcMethodCount);
  if (v == cwmp::Version::k1_0) return names;
  // Later additions, each listed once the agent answers it.
  for (const char *m : {"GetQueuedTransfers", "GetAllQueuedTransfers", "ScheduleDownload", "CancelTransfer"})
    if (cwmp::acs_method_allowed(m, v) && method_handled(m)) names.push_back(m);
  return names;
}

int gen_getrpc_method(cwmp::AcsSession &session) {
  const std::vector<const char *> names = rpc_methods_for(session.version);
  mxml_node_t *method = gen_soap_frame(session, "GetRPCMethodsResponse");
  mxml_node_t *list = method ? mxmlNewElement(method, "MethodList") : nullptr;
  char array_type[32];
  bool ok = list != nullptr &&
            std::snprintf(array_type, sizeof array_type, "xsd:string[%zu]", names.size()) > 0;
  if (ok) {
    mxmlElementSetAttr(list, "xsi:type", "SOAP-ENC:Array");
    mxmlElementSetAttr(list, "SOAP-ENC:arrayType", array_type);
  }
  for (size_t i = 0; ok && i < names.size(); ++i) {
    mxml_node_t *s = mxmlNewElement(list, "string");
    ok = s && mxmlNewOpaque(s, names[i]);
  }
  if (!ok) {
    LOG(1, "add RPC methodlist error\n");
    return -1;
  }
  return 0;
}

int process_getrpc(cwmp::AcsSession &session, mxml_node_t *) {
  if (gen_getrpc_method(session) != 0) {
    LOG(1, "generate rpcmethods xml date failure\n");
    return -1;
  }
  return 0;
}
