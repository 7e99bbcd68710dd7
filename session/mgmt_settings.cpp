// ManagementServer settings read from the data model.
#include "session/mgmt_settings.h"

#include <mutex>
#include <string>

#include "core/dev_lib.h"
#include "core/global_res.h"
#include "core/retry.h"
#include "devlib/devlib.h"
#include "model/TRF_param.h"

uint32_t mgmt_uint(const char *leaf, uint32_t fallback) {
  const std::string path = std::string(served_root_path()) + "ManagementServer." + leaf;
  std::lock_guard<std::mutex> tree(tree_lock);
  auto *param = static_cast<TR_param *>(param_search(path.c_str()));
  if (!param || (param->type != 'u' && param->type != 'i')) return fallback;
  int32_t num = 0;
  int locate[kLocateSlots] = {};
  if (call_dev_func(param->dev_func, 0, &num, locate) != 0) return fallback;
  return static_cast<uint32_t>(num);
}

bool served_text(const char *relative, std::string *out) {
  const std::string path = std::string(served_root_path()) + relative;
  std::lock_guard<std::mutex> tree(tree_lock);
  auto *param = static_cast<TR_param *>(param_search(path.c_str()));
  if (!param || param->type != 's') return false;
  char text[DEVLIB_TEXT_SIZE] = {};
  int locate[kLocateSlots] = {};
  if (call_dev_func(param->dev_func, 0, text, locate) != 0) return false;
  text[sizeof text - 1] = '\0';
  *out = text;
  return true;
}

void init_mgmt_settings() {
  retry::set_policy_source([] {
    const retry::Policy def;
    return retry::Policy{mgmt_uint("CWMPRetryMinimumWaitInterval", def.min_wait),
                         mgmt_uint("CWMPRetryIntervalMultiplier", def.multiplier)};
  });
}
