// Changed-parameter list: names of values changed by the gateway's own
// processes, reported by the next Inform.
#pragma once

#include <mutex>

#include <functional>

inline constexpr int kChangedNameSize = 256;  // 255 characters + NUL

// One changed parameter, kept in reporting order by the module.
struct param_list_node {
  char name[kChangedNameSize];
  int sent_flag;  // 0 still to report, 1 copied into the Inform last built
};

int init_changed_param_name_list();
int add_changed_param(const char *name);
int flush_changed_param_list();
// Calls fn on every node in list order with changed_param_name_list_lock held
// (the Inform builder copies and marks nodes this way). fn must not call any
// other changed-parameter function.
void for_each_changed_param(const std::function<void(param_list_node &)> &fn);
