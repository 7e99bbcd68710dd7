// Event list (every reason to contact the ACS), the periodic inform timer, the
// boot events and the session trigger that decides when a session is due.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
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
// Internal: never written into an Inform, makes the trigger wait before a retry.
inline constexpr const char *EVENT_M_RETRY_CONNECT = "M RETRY CONNECT";
// STUN error event: EVENT_STUN_ERROR_PREFIX + OUI + EVENT_STUN_ERROR_SUFFIX.
inline constexpr const char *EVENT_STUN_ERROR_PREFIX = "X ";
inline constexpr const char *EVENT_STUN_ERROR_SUFFIX = " StunError";

inline constexpr int kEventCodeSize = 65;  // 64 characters + NUL
inline constexpr int kCmdKeySize = 33;     // 32 characters + NUL

// One pending event. The list is circular and doubly linked; `event_list_head`
// is a sentinel whose own code, key and flag are unused.
struct event_list_node {
  char event_code[kEventCodeSize];
  char cmd_key[kCmdKeySize];
  int sent_flag;  // 0 still to report, 1 copied into the Inform last built
  event_list_node *next;
  event_list_node *prev;
};

extern event_list_node event_list_head;
extern pthread_mutex_t event_list_lock;
extern pthread_mutex_t event_session_lock;

// Seconds check_event waits before a retry session (written by post_retry).
extern std::atomic<int> retry_interval;

int init_event_list();
int add_event(const char *event_code, const char *cmd_key);
int del_event(const char *event_code);
int modify_event_list();
int check_event();

// Calls fn on every node in list order with event_list_lock held for the whole
// walk (the Inform builder copies and marks nodes this way). fn must not call
// any other event-list function.
void for_each_event(const std::function<void(event_list_node &)> &fn);

// ---- Periodic inform settings --------------------------------------------

extern pthread_mutex_t g_period_enable_lock;
extern pthread_mutex_t g_period_time_lock;
extern pthread_mutex_t g_period_iv_lock;
extern pthread_mutex_t flag_periodtime_change_lock;

int get_g_period_enable();
void set_g_period_enable(int value);
uint32_t get_g_period_iv();
void set_g_period_iv(uint32_t seconds);
int32_t get_g_period_time();
void set_g_period_time(int32_t seconds_since_epoch);
int get_flag_periodtime_change();
void set_flag_periodtime_change(int value);

// Pending-reboot state copied from agent.conf by init_iv.
extern int flag_reboot;
extern char reboot_cmd_key[kCmdKeySize];

// Loads the periodic settings, the retry limit and the pending reboot from agent.conf.
int init_iv();
// Starts the detached timer thread p_timer.
int init_timer();
// Sleeps `seconds` with select; 0, or -1 when interrupted or failed.
int set_timer(unsigned seconds);

// First periodic instant for reference time `ref` and interval `iv` seen at
// `now`: a past reference gives the first grid point not before now; a
// reference at most one interval ahead gives itself (exactly one interval:
// now); a later one gives its grid point in (now, now + iv]. An interval of 0
// has no grid; the result is then `now` and the timer does not use it.
uint32_t compute_first_time(int32_t now, int32_t ref, uint32_t iv);
// compute_first_time with the current clock and settings.
uint32_t init_first_time();

// The timer loop of p_timer. With a `stop` flag the loop sleeps in 1-second
// steps and returns once the flag is set; p_timer passes null and runs for ever.
// An interval of 0 switches periodic inform off until a valid interval is set.
void run_periodic_timer(const std::atomic<bool> *stop);

// Boot events, then the session trigger for ever; returns only -1.
int init_event();
// Queues the boot events and posts SEM_INFORM (steps before the trigger loop).
int queue_boot_events();
// One pass of the session trigger: 0 (nothing to do, or a session is due), -1.
int event_session();

// fr.conf: the factory-reset flag file (ASCII digit then three zero bytes),
// mirrored into store item 0x300002.
int write_fr_conf(const char *path, int flag);
// The flag, 0 for a missing file (then created empty), -2 for an empty file, -1 on failure.
int read_fr_conf(const char *path);
