// Changed-parameter list: the names of values changed by the gateway's own
// processes, reported by the next Inform.
#include "core/changed_params.h"

#include <cstring>
#include <new>

#include "core/global_res.h"
#include "core/logger.h"
#include "core/thread_util.h"

namespace {
constexpr LogSite kLogSite{"CLI", 3};
}  // namespace

param_list_node changed_param_name_list_head{{}, 0, &changed_param_name_list_head, &changed_param_name_list_head};
pthread_mutex_t changed_param_name_list_lock;

int init_changed_param_name_list() {
  changed_param_name_list_head.next = &changed_param_name_list_head;
  changed_param_name_list_head.prev = &changed_param_name_list_head;
  if (pthread_mutex_init(&changed_param_name_list_lock, nullptr) != 0) {
    LOG(1, "Mutex changed_param_name_list_lock initialization failed.\n");
    return -1;
  }
  return 0;
}

int add_changed_param(const char *name) {
  if (name == nullptr) return -1;
  MutexLock l(changed_param_name_list_lock);
  param_list_node *head = &changed_param_name_list_head;
  for (param_list_node *n = head->next; n != head; n = n->next) {
    if (n->sent_flag == 0 && std::strcmp(n->name, name) == 0) {
      LOG(4, "node %s already exists in changed_param_name_list\n", name);
      return 0;
    }
  }
  auto *n = new (std::nothrow) param_list_node{};
  if (n == nullptr) {
    LOG(1, "malloc for param_list_node failed\n");
    return -1;
  }
  copy_field(n->name, name);
  n->sent_flag = 0;
  n->next = head;
  n->prev = head->prev;
  head->prev->next = n;
  head->prev = n;
  LOG(4, "Add node %s into changed_param_name_list success\n", name);
  return 0;
}

int flush_changed_param_list() {
  MutexLock l(changed_param_name_list_lock);
  param_list_node *head = &changed_param_name_list_head;
  for (param_list_node *n = head->next; n != head;) {
    param_list_node *next = n->next;
    if (n->sent_flag == 1) {
      n->prev->next = n->next;
      n->next->prev = n->prev;
      delete n;
    }
    n = next;
  }
  return 0;
}

void for_each_changed_param(const std::function<void(param_list_node &)> &fn) {
  MutexLock l(changed_param_name_list_lock);
  param_list_node *head = &changed_param_name_list_head;
  for (param_list_node *n = head->next; n != head; n = n->next) fn(*n);
}
