#include "rpc/factory_reset.h"

#include "core/logger.h"
#include "tasks/cpe_task_list.h"
#include "transport/soapgen.h"

namespace {
constexpr LogSite kLogSite{"factory_reset", 8};
}  // namespace

int process_factoryreset(cwmp::AcsSession &session) {
  if (add_task_list(TASK_FACTORY_RESET, nullptr) != 0) {
    LOG(1, "Add task list failed, factory_reset\n");
    return -1;
  }
  LOG(4, "Add task list success.\n");
  if (!gen_soap_frame(session, "FactoryResetResponse")) return -1;
  LOG(4, "Generate response success\n");
  return 0;
}
