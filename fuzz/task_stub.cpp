// The task list stands in as a count of queued kinds: the dispatcher's device
// methods only have to queue their task, and the real list would pull in the
// device library and the data model.
#include "tasks/cpe_task_list.h"

#include <cstdlib>

namespace {
int queued = 0;
}

int init_task_list() {
  queued = 0;
  return 0;
}

int add_task_list(const char *name, void *param, task_param_release release) {
  if (param) release ? release(param) : std::free(param);
  if (!name) return -1;
  queued = 1;
  return 0;
}
