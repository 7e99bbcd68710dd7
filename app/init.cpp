#include "app/init.h"

#include <pthread.h>
#include <semaphore.h>

#include <cstdio>
#include <cstring>

#include "cli/CLI.h"
#include "connreq/stun_conf.h"
#include "core/agent_conf.h"
#include "core/dev_lib.h"
#include "core/global_res.h"
#include "core/logger.h"
#include "diag/diag_info.h"
#include "model/TRF_param.h"
#include "session/cpe_req_list.h"
#include "session/event.h"
#include "session/mgmt_settings.h"
#include "transport/tls.h"
#include "valmer/valmer.h"

namespace {

constexpr LogSite kLogSite{"init", 9};

struct SemSpec {
  sem_t *sem;
  unsigned int initial;
  const char *failure;
};

}  // namespace

int init_cpe() {
  // 1. Data-model choice, read before the log exists.
  {
    int value = 0;
    int h = open_valmer(0, 0);
    read_valmer(h, 0x30000a, &value, 4, 1);
    close_valmer(h);
    tr181 = value;
  }

  // 2. Paths.
  if (init_conf_path() != 0) {
    printf("Invoke init_conf_path() failed\n");
    return -1;
  }

  // 3. Logger.
  if (init_logger() != 0) {
    printf("initialize logger failed\n");
    return -1;
  }
  // Lines of the steps before the log existed, now that they reach it.
  LOG(4, "cpe agent starting\n");
  LOG(4, "tr181 = %d\n", tr181);
  // The model load logs thousands of lines at level 4: gathered, they go out
  // in large writes (and still on exit or a crash, see LogBatch).
  LogBatch lines;

  // 4-5. Device library and its store initialisation.
  if (open_dev_lib() != 0) return -1;
  if (init_dev_valmer() != 0) return -1;

  // 6-7. Event list and changed-parameter list.
  if (init_event_list() != 0) {
    LOG(1, "Initialize event_list_head failed\n");
    return -1;
  }
  if (init_changed_param_name_list() != 0) {
    LOG(1, "Initialize changed_param_name_list_head failed\n");
    return -1;
  }

  // 8. Tree lock.
  LOG(4, "Init tree_lock success.\n");  // a std::mutex: nothing to set up

  // 9. Session semaphores.
  const SemSpec sems[] = {
      {&SEM_INFORM, 0, "Semaphore SEM_INFORM initialization failed\n"},
      {&SEM_CONNECTED, 1, "Semaphore SEM_CONNECTED initialization failed\n"},
  };
  for (const SemSpec &s : sems) {
    if (sem_init(s.sem, 0, s.initial) != 0) {
      LOG(1, "%s", s.failure);
      return -1;
    }
  }

  // 10. Parameter trees.
  if (init_object_tree() != 0) {
    LOG(1, "initialize object tree failed\n");
    return -1;
  }

  // 11. agent.conf from the configuration store.
  if (init_agent_conf() != 0) {
    LOG(1, "Initialize agent_conf failed.\n");
    return -1;
  }

  // The certificate files named by the model's Lib section: what is wrong
  // with them is told now, not at the first https session. A set-up whose
  // ACS is reached in the clear is not warned about files it does not use
  // (a later https URL still reports them at its first connection).
  if (TR_agent_conf conf{}; get_agent_conf(&conf) == 0 && std::strncmp(conf.acs_url, "https://", 8) == 0)
    tls_report_settings();

  // 12. STUN settings.
  if (init_stun_conf() != 0) {
    LOG(1, "Init stun_conf failed.\n");
    return -1;
  }

  // 13. Diagnostics state files.
  if (init_dldiag_info() != 0) {
    LOG(1, "Initialize dldiag_info failed.\n");
    return -1;
  }
  if (init_uldiag_info() != 0) {
    LOG(1, "Initialize uldiag_info failed.\n");
    return -1;
  }
  if (init_udpdiag_info() != 0) {
    LOG(1, "Initialize udpdiag_info failed.\n");
    return -1;
  }

  // 14-15. Periodic settings (the session trigger keeps the schedule).
  if (init_iv() != 0) {
    LOG(1, "Invoke init_iv() failed.\n");
    return -1;
  }

  // 16. Retry limit of in-session re-sends; the back-off's settings.
  if (init_try_time() != 0) {
    LOG(1, "Invoke init_try_time() failed\n");
    return -1;
  }
  init_mgmt_settings();

  // 17-18. The send and receive queues belong to the transport (transport/comm):
  // each holds whole messages, sized to the message.

  // 19. CPE request list.
  if (init_request() != 0) {
    LOG(1, "Initialize cpe_req_list_head failed\n");
    return -1;
  }

  return 0;
}
