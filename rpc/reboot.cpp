#include "rpc/reboot.h"

#include <cstring>

#include "core/agent_conf.h"
#include "core/event_list.h"
#include "core/global_res.h"
#include "core/logger.h"
#include "core/xml_layer.h"
#include "tasks/cpe_task_list.h"
#include "transport/soapgen.h"

namespace {
constexpr LogSite kLogSite{"reboot", 8};

// Local name of an element: the part after its namespace prefix.
bool named(mxml_node_t *node, const char *name) {
  const char *full = mxmlGetElement(node);
  if (!full) return false;
  const char *colon = std::strchr(full, ':');
  return std::strcmp(colon ? colon + 1 : full, name) == 0;
}

// Goes down through the first child element at each level and does not look at siblings, so the
// key is found when it comes first in its parent.
mxml_node_t *find_command_key(mxml_node_t *method) {
  for (mxml_node_t *n = xml_first_child_element(method); n; n = xml_first_child_element(n))
    if (named(n, "CommandKey")) return n;
  return nullptr;
}

int reboot_fault(cwmp::AcsSession &session) {
  if (!gen_method_fault(session, "Reboot", 9002)) {
    LOG(1, "Generate Reboot fault failed\n");
    return -1;
  }
  return 0;
}
}  // namespace

int process_reboot(cwmp::AcsSession &session, mxml_node_t *method) {
  mxml_node_t *key_node = method ? find_command_key(method) : nullptr;
  if (!key_node) {
    LOG(1, "Reboot request without CommandKey\n");
    return reboot_fault(session);
  }
  const char *key = xml_get_text(key_node);
  // agent.conf keeps the key as one line of text.
  if (std::strpbrk(key, "\r\n")) {
    LOG(1, "Reboot CommandKey holds a line break\n");
    return reboot_fault(session);
  }
  char cmd_key[kCmdKeySize];
  if (!copy_field(cmd_key, key)) LOG(2, "Reboot CommandKey longer than 32 characters, cut\n");

  TR_agent_conf conf;
  if (get_agent_conf(&conf) != 0) {
    LOG(1, "get agent conf failed\n");
    return reboot_fault(session);
  }
  const TR_agent_conf before = conf;
  copy_field(conf.reboot_cmd_key, cmd_key);
  conf.flag_reboot = 1;
  if (set_agent_conf(&conf) != 0) {
    LOG(1, "set agent conf failed\n");
    return reboot_fault(session);
  }
  if (add_task_list(TASK_DEV_REBOOT, nullptr) != 0) {
    LOG(1, "Add task list failed, dev_reboot\n");
    // No reboot will follow: the next boot must not report one.
    set_agent_conf(&before);
    return reboot_fault(session);
  }
  if (!gen_soap_frame(session, "RebootResponse")) {
    LOG(1, "Generate RebootResponse failed\n");
    return -1;
  }
  return 0;
}
