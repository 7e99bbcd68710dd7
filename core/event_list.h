// Event list: every reason to contact the ACS, queued by any layer (the
// connection, the method handlers, tasks, local commands) and reported by the
// next Inform.
#pragma once

#include <mutex>

#include <functional>

// Event codes. Every producer and consumer uses these constants, never literals.
inline constexpr const char *EVENT_BOOTSTRAP = "0 BOOTSTRAP";
inline constexpr const char *EVENT_BOOT = "1 BOOT";
inline constexpr const char *EVENT_PERIODIC = "2 PERIODIC";
inline constexpr const char *EVENT_VALUE_CHANGE = "4 VALUE CHANGE";
inline constexpr const char *EVENT_CONNECTION_REQUEST = "6 CONNECTION REQUEST";
inline constexpr const char *EVENT_TRANSFER_COMPLETE = "7 TRANSFER COMPLETE";
inline constexpr const char *EVENT_DIAGNOSTICS_COMPLETE = "8 DIAGNOSTICS COMPLETE";
inline constexpr const char *EVENT_M_REBOOT = "M Reboot";
inline constexpr const char *EVENT_M_SCHEDULE_INFORM = "M ScheduleInform";
inline constexpr const char *EVENT_AUTONOMOUS_TRANSFER_COMPLETE = "10 AUTONOMOUS TRANSFER COMPLETE";
inline constexpr const char *EVENT_HEARTBEAT = "14 HEARTBEAT";
inline constexpr const char *EVENT_M_SCHEDULE_DOWNLOAD = "M ScheduleDownload";
// Internal: never written into an Inform, makes the trigger wait before a retry.
inline constexpr const char *EVENT_M_RETRY_CONNECT = "M RETRY CONNECT";
// STUN error event: EVENT_STUN_ERROR_PREFIX + OUI + EVENT_STUN_ERROR_SUFFIX.
inline constexpr const char *EVENT_STUN_ERROR_PREFIX = "X ";
inline constexpr const char *EVENT_STUN_ERROR_SUFFIX = " StunError";

inline constexpr int kEventCodeSize = 65;  // 64 characters + NUL
inline constexpr int kCmdKeySize = 33;     // 32 characters + NUL

// One pending event (one per code), kept in queuing order by the module.
struct event_list_node {
  char event_code[kEventCodeSize];
  char cmd_key[kCmdKeySize];
  int sent_flag;  // 0 still to report, 1 copied into the Inform last built
};


int init_event_list();
// Queues `event_code` (one node per code). *armed, when given, tells whether
// this call made the code due again (a new node, or one re-armed after it was
// copied into the Inform in flight): false when it was already waiting for a
// session, which then serves this call too.
int add_event(const char *event_code, const char *cmd_key, bool *armed = nullptr);
// True when `event_code` is queued, waiting for a session or in the Inform of
// the running one.
bool event_queued(const char *event_code);
int del_event(const char *event_code);
int modify_event_list();
int check_event();
// Counts add_event calls for codes other than "4 VALUE CHANGE" (each is
// followed by agent_clock::notify()), so a wait held back for value changes
// can end when another reason to start a session comes.
unsigned reasons_queued();

// Calls fn on every node in list order with event_list_lock held for the whole
// walk (the Inform builder copies and marks nodes this way). fn must not call
// any other event-list function.
void for_each_event(const std::function<void(event_list_node &)> &fn);
