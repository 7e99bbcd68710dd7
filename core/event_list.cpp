// Event list: one process-wide list of reasons to contact the ACS.
#include "core/event_list.h"

#include <mutex>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <new>

#include "core/agent_clock.h"
#include "core/global_res.h"
#include "core/logger.h"

namespace {
constexpr LogSite kLogSite{"event", 7};

// The event list, one record: `event_list_lock` guards `events` and is
// taken by every function below for its own duration; `reasons` is read whole.
struct EventList {
  std::mutex event_list_lock;
  std::list<event_list_node> events;  // in the order they were queued
  std::atomic<unsigned> reasons{0};   // reasons to contact the ACS queued so far
};
EventList g_list;

// Caller holds event_list_lock.
std::list<event_list_node>::iterator find_node(const char *code) {
  for (auto it = g_list.events.begin(); it != g_list.events.end(); ++it)
    if (std::strcmp(it->event_code, code) == 0) return it;
  return g_list.events.end();
}

}  // namespace

int init_event_list() {
  std::lock_guard<std::mutex> hold(g_list.event_list_lock);
  g_list.events.clear();
  return 0;
}

namespace {
int add_event_locked(const char *event_code, const char *cmd_key, bool *armed) {
  if (auto n = find_node(event_code); n != g_list.events.end()) {
    // One node per code; the first CommandKey stays. A node already copied
    // into the Inform in flight is re-armed so it survives the InformResponse.
    if (n->sent_flag == 1) {
      n->sent_flag = 0;
      if (armed != nullptr) *armed = true;
      LOG(4, "Add %s success\n", event_code);
    } else {
      LOG(4, "node %s already exists in event_list\n", event_code);
    }
    return 0;
  }
  event_list_node n{};
  copy_field(n.event_code, event_code);
  copy_field(n.cmd_key, cmd_key);
  n.sent_flag = 0;
  try {
    g_list.events.push_back(n);
  } catch (const std::bad_alloc &) {
    LOG(1, "malloc for event_list_node failed\n");
    return -1;
  }
  if (armed != nullptr) *armed = true;
  return 0;
}
}  // namespace

int add_event(const char *event_code, const char *cmd_key, bool *armed) {
  if (armed != nullptr) *armed = false;
  if (event_code == nullptr) return -1;
  if (cmd_key == nullptr) cmd_key = "";
  int rc;
  {
    std::lock_guard<std::mutex> lock(g_list.event_list_lock);
    rc = add_event_locked(event_code, cmd_key, armed);
  }
  if (rc == 0 && std::strcmp(event_code, EVENT_VALUE_CHANGE) != 0) {
    g_list.reasons.fetch_add(1);
    agent_clock::notify();
  }
  return rc;
}

unsigned reasons_queued() { return g_list.reasons.load(); }

bool event_queued(const char *event_code) {
  if (event_code == nullptr) return false;
  std::lock_guard<std::mutex> lock(g_list.event_list_lock);
  return find_node(event_code) != g_list.events.end();
}

int del_event(const char *event_code) {
  if (event_code == nullptr) return -1;
  std::lock_guard<std::mutex> lock(g_list.event_list_lock);
  const auto n = find_node(event_code);
  if (n == g_list.events.end()) return -1;
  g_list.events.erase(n);
  return 0;
}

int modify_event_list() {
  std::lock_guard<std::mutex> lock(g_list.event_list_lock);
  g_list.events.remove_if([](const event_list_node &n) { return n.sent_flag == 1; });
  for (const event_list_node &n : g_list.events) LOG(4, "%s existed in event_list\n", n.event_code);
  return 0;
}

int check_event() {
  std::lock_guard<std::mutex> lock(g_list.event_list_lock);
  bool unsent = false;
  for (const event_list_node &n : g_list.events) {
    if (std::strcmp(n.event_code, EVENT_M_RETRY_CONNECT) == 0) {
      // A retry is due even when every event was carried by the failed attempt.
      LOG(4, "RETRY_CONNECT event existed in the event_list.\n");
      return 0;
    }
    LOG(4, "event_code = %s is in event list\n", n.event_code);
    if (n.sent_flag == 0) unsent = true;
  }
  return unsent ? 0 : -1;
}

void for_each_event(const std::function<void(event_list_node &)> &fn) {
  std::lock_guard<std::mutex> lock(g_list.event_list_lock);
  for (event_list_node &n : g_list.events) fn(n);
}
