#include "session/soap_fault.h"

#include <cstdlib>
#include <cstring>

#include "core/global_res.h"
#include "core/retry.h"
#include "core/logger.h"
#include "session/autonomous_transfer.h"
#include "session/cpe_req_list.h"
#include "session/handler.h"
#include "session/inform.h"
#include "transport/cwmp_version.h"
#include "transport/soaparser.h"
#include "transport/soapgen.h"

namespace {
constexpr LogSite kLogSite{"soap_fault", 3};

// First element at or below `top` (depth first) named exactly `name`.
mxml_node_t *find_exact(mxml_node_t *top, const char *name) {
  for (mxml_node_t *n = top; n; n = mxmlWalkNext(n, top, MXML_DESCEND)) {
    if (mxmlGetType(n) != MXML_ELEMENT) continue;
    const char *e = mxmlGetElement(n);
    if (e && std::strcmp(e, name) == 0) return n;
  }
  return nullptr;
}

// The returned text still belongs to the node, so it must be used before the tree is deleted.
const char *element_text(mxml_node_t *e) {
  for (mxml_node_t *c = mxmlGetFirstChild(e); c; c = mxmlGetNextSibling(c)) {
    if (mxmlGetType(c) == MXML_OPAQUE) return mxmlGetOpaque(c);
    if (mxmlGetType(c) == MXML_TEXT) return mxmlGetText(c, nullptr);
  }
  return nullptr;
}

// The CWMP Fault inside the SOAP Fault's detail.
mxml_node_t *cwmp_fault(mxml_node_t *fault) {
  for (mxml_node_t *n = mxmlWalkNext(fault, fault, MXML_DESCEND); n; n = mxmlWalkNext(n, fault, MXML_DESCEND)) {
    if (mxmlGetType(n) != MXML_ELEMENT) continue;
    const char *e = mxmlGetElement(n);
    const char *colon = e ? std::strrchr(e, ':') : nullptr;
    if (e && std::strcmp(colon ? colon + 1 : e, "Fault") == 0) return n;
  }
  return nullptr;
}

// An ACS that does not know the version an Inform offered refuses it: the
// offer steps down for this session's next Inform and for later sessions.
bool refused_version(const cwmp::AcsSession &session, mxml_node_t *fault) {
  const cwmp::Version sent = session.version;
  mxml_node_t *inner = cwmp_fault(fault);
  const std::optional<cwmp::Version> acs =
      inner ? cwmp::version_of_namespace(namespace_of_element(inner)) : std::nullopt;
  mxml_node_t *string_el = find_exact(fault, "FaultString");
  const char *string = string_el ? element_text(string_el) : nullptr;
  if (!cwmp::fault_refuses_version(sent, string ? string : "", acs) || !cwmp::lower_offer(sent, acs)) return false;
  LOG(1, "The ACS refused an Inform of CWMP %s; offering CWMP %s from now on\n", cwmp::version_text(sent),
      cwmp::version_text(cwmp::offered_version()));
  return true;
}

int drop_transfer_complete() {
  req *node = search_req_node(REQ_TRANSFER_COMPLETE);
  if (!node) {
    LOG(1, "Can't Find TransferComplete node\n");
    return -1;
  }
  del_req(node);
  LOG(4, "Delete transfer success\n");
  return 0;
}
}  // namespace

int process_soap_fault(cwmp::AcsSession &session, mxml_node_t *fault) {
  mxml_node_t *code_el = fault ? find_exact(fault, "FaultCode") : nullptr;
  if (!code_el) {
    LOG(1, "Can't FInd Fault Code\n");
    return -1;
  }
  const char *text = element_text(code_el);
  if (!text || !*text) {
    LOG(1, "Fault Code is NULL\n");
    return -1;
  }
  const int code = std::atoi(text);
  LOG(4, "Fault Code: %d\n", code);

  if (code == 8005) {
    if (std::strcmp(session.header_id_val, "inform") == 0) {
      LOG(4, "Inform fault response\n");
      if (session.state.inform_resends + 1 < get_max_try_time()) {
        ++session.state.inform_resends;
        retry::count_resend();
        return init_inform(session);
      }
      // The session failed; the retry back-off takes it from here.
      LOG(1, "Retry times is full\n ");
      return -1;
    }
    const bool autonomous = std::strcmp(session.header_id_val, "autonomoustransfercomplete") == 0;
    if (autonomous || std::strcmp(session.header_id_val, "transfercomplete") == 0) {
      LOG(4, "Transfer complete fault response");
      req *node = search_req_node(autonomous ? REQ_AUTONOMOUS_TRANSFER_COMPLETE : REQ_TRANSFER_COMPLETE);
      if (!node) {
        LOG(1, "Can't Find TransferComplete node\n");
        return -1;
      }
      if (node->retry_times < get_max_try_time()) {
        ++node->retry_times;
        // Eligible again at the next opportunity of this session.
        node->sent_in_session = 0;
        return 0;
      }
      LOG(4, "Transfer request Retry times full\n");
      if (autonomous) return drop_autonomous_transfer(code);
      del_req(node);
      LOG(4, "Delete transfer success\n");
      return 0;
    }
    LOG(4, "UNKNOW SOAP Header\n");
    return -1;
  }
  LOG(4, "header_id_val:%s\n", session.header_id_val);
  if (std::strcmp(session.header_id_val, "inform") == 0 && refused_version(session, fault)) return init_inform(session);
  if (std::strcmp(session.header_id_val, "transfercomplete") == 0) return drop_transfer_complete();
  if (std::strcmp(session.header_id_val, "autonomoustransfercomplete") == 0) return drop_autonomous_transfer(code);
  return 0;
}
