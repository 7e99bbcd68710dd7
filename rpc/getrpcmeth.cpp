/*
 * Builds the method list from a fixed table of names, using neither the request nor the parameter
 * tree; process_getrpc only adds a log line and passes failure on.
 */
#include "rpc/getrpcmeth.h"

#include <cstdio>

#include "core/logger.h"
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

int gen_getrpc_method() {
  mxml_node_t *method = gen_soap_frame("GetRPCMethodsResponse");
  mxml_node_t *list = method ? mxmlNewElement(method, "MethodList") : nullptr;
  char array_type[32];
  bool ok = list != nullptr &&
            std::snprintf(array_type, sizeof array_type, "xsd:string[%d]", kRpcMethodCount) > 0;
  if (ok) {
    mxmlElementSetAttr(list, "xsi:type", "SOAP-ENC:Array");
    mxmlElementSetAttr(list, "SOAP-ENC:arrayType", array_type);
  }
  // Testing ok here stops the loop at the first node that could not be made.
  for (int i = 0; ok && i < kRpcMethodCount; ++i) {
    mxml_node_t *s = mxmlNewElement(list, "string");
    ok = s && mxmlNewOpaque(s, rpc_method_names[i]);
  }
  if (!ok) {
    LOG(1, "add RPC methodlist error\n");
    return -1;
  }
  return 0;
}

int process_getrpc(mxml_node_t *) {
  if (gen_getrpc_method() != 0) {
    LOG(1, "generate rpcmethods xml date failure\n");
    return -1;
  }
  return 0;
}
