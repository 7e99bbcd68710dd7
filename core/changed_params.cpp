// Changed-parameter list: the names of values changed by the gateway's own
// processes, reported by the next Inform.
#include "core/changed_params.h"

#include <mutex>
#include <cstring>
#include <list>
#include <new>

#include "core/global_res.h"
#include "core/logger.h"

namespace {
constexpr LogSite kLogSite{"CLI", 3};

// The changed-parameter list, one record: `changed_param_name_list_lock`
// guards the names and is taken by every function below for its own duration.
struct ChangedParams {
  std::mutex changed_param_name_list_lock;
  std::list<param_list_node> names;  // in the order they were reported
};
ChangedParams g_changed;
}  // namespace

int init_changed_param_name_list() {
  std::lock_guard<std::mutex> hold(g_changed.changed_param_name_list_lock);
  g_changed.names.clear();
  return 0;
}

int add_changed_param(const char *name) {
  if (name == nullptr) return -1;
  std::lock_guard<std::mutex> l(g_changed.changed_param_name_list_lock);
  for (param_list_node &n : g_changed.names) {
    if (std::strcmp(n.name, name) != 0) continue;
    // One node per name, so an Inform lists each name once however often it
    // changed. A node already carried by an Inform (in flight, or of a failed
    // attempt) is re-armed: it survives that Inform's response and goes again.
    if (n.sent_flag == 1) {
      n.sent_flag = 0;
      LOG(4, "Add node %s into changed_param_name_list success\n", name);
    } else {
      LOG(4, "node %s already exists in changed_param_name_list\n", name);
    }
    return 0;
  }
  param_list_node n{};
  copy_field(n.name, name);
  n.sent_flag = 0;
  try {
    g_changed.names.push_back(n);
  } catch (const std::bad_alloc &) {
    LOG(1, "malloc for param_list_node failed\n");
    return -1;
  }
  LOG(4, "Add node %s into changed_param_name_list success\n", name);
  return 0;
}

int flush_changed_param_list() {
  std::lock_guard<std::mutex> l(g_changed.changed_param_name_list_lock);
  g_changed.names.remove_if([](const param_list_node &n) { return n.sent_flag == 1; });
  return 0;
}

void for_each_changed_param(const std::function<void(param_list_node &)> &fn) {
  std::lock_guard<std::mutex> l(g_changed.changed_param_name_list_lock);
  for (param_list_node &n : g_changed.names) fn(n);
}
