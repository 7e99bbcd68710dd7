#include "session/transfercomplete.h"

#include <cstring>
#include <string>

#include "core/global_res.h"
#include "core/logger.h"
#include "session/cpe_req_list.h"
#include "session/transfer_tasks.h"
#include "transport/soapgen.h"

namespace {
constexpr LogSite kLogSite{"transfercomplete", 3};

mxml_node_t *text_child(mxml_node_t *parent, const char *name, const char *text) {
  mxml_node_t *e = mxmlNewElement(parent, name);
  if (!e || !mxmlNewOpaque(e, text)) return nullptr;
  return e;
}

// A time that format_time refuses counts as a failed element, which makes the caller give up the
// message.
bool time_child(mxml_node_t *parent, const char *name, uint32_t seconds) {
  char text[kTimeBufSize];
  if (format_time(static_cast<long>(seconds), text, sizeof text) != 0) return false;
  return text_child(parent, name, text) != nullptr;
}
}  // namespace

int gen_tran_comp_method(cwmp::AcsSession &session, const TR_tran_comp *tc) {
  mxml_node_t *doc = session.xmlroot;
  if (!tc || !doc) return -1;
  copy_field(session.header_id_val, "transfercomplete");
  session.have_soap_head = 1;
  mxml_node_t *env = gen_env(doc, session.version);
  mxml_node_t *method = nullptr;
  if (env && gen_soap_header(env, message_id(session))) method = gen_method_name("TransferComplete", gen_soap_body(env));
  if (!method) return -1;

  // The record comes from a file or another module: never trust its terminators.
  char key[sizeof tc->command_key + 1];
  std::memcpy(key, tc->command_key, sizeof tc->command_key);
  key[sizeof tc->command_key] = '\0';
  char fault_string[sizeof tc->fault_struct.fault_string + 1];
  std::memcpy(fault_string, tc->fault_struct.fault_string, sizeof tc->fault_struct.fault_string);
  fault_string[sizeof tc->fault_struct.fault_string] = '\0';

  bool ok = text_child(method, "CommandKey", key) != nullptr;
  mxml_node_t *fs = ok ? mxmlNewElement(method, "FaultStruct") : nullptr;
  ok = fs != nullptr;
  if (ok) {
    mxml_node_t *code = mxmlNewElement(fs, "FaultCode");
    ok = code && mxmlNewInteger(code, tc->fault_struct.fault_code) && text_child(fs, "FaultString", fault_string);
  }
  ok = ok && time_child(method, "StartTime", tc->start_time) && time_child(method, "CompleteTime", tc->complete_time);
  if (!ok) {
    LOG(1, "generate transfercomplete argument failed\n");
    return -1;
  }
  return 0;
}

int process_tran_comp_resp(cwmp::AcsSession &session, mxml_node_t *) {
  if (std::strcmp(session.header_id_val, "transfercomplete") != 0) {
    LOG(1, "ID value is error in transfercompleter response\n");
    return -1;
  }
  session.have_soap_head = 0;
  session.header_id_val[0] = '\0';
  req *node = search_req_node(REQ_TRANSFER_COMPLETE);
  if (!node) {
    LOG(1, "Can't Find TransferComplete node\n");
    return -1;
  }
  const SavedTc which = saved_tc_of(*node);
  del_req(node);
  LOG(4, "Delete transfercomplete req_list successfully\n");
  transfer_complete_acknowledged(which);
  return 0;
}
