// The periodic inform timer, the boot events and the session trigger that
// decides when a session is due. (The header of session/periodic.cpp; its
// name is the one the rest of the agent has always included.)
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "core/event_list.h"

// ---- Periodic inform settings --------------------------------------------

// The setters return whether the value changed; setting the value already
// held changes nothing (the schedule stays armed as it was).
int get_g_period_enable();
bool set_g_period_enable(int value);
uint32_t get_g_period_iv();
bool set_g_period_iv(uint32_t seconds);
int32_t get_g_period_time();
bool set_g_period_time(int32_t seconds_since_epoch);
int get_flag_periodtime_change();
void set_flag_periodtime_change(int value);

// The pending reboot, one record: copied from agent.conf by init_iv; read
// and cleared on the session side only (boot events, then the InformResponse).
struct BootReport {
  int flag_reboot = 0;
  char reboot_cmd_key[kCmdKeySize] = {};
};
extern BootReport boot_report;
inline int &flag_reboot = boot_report.flag_reboot;
inline char (&reboot_cmd_key)[kCmdKeySize] = boot_report.reboot_cmd_key;

// Loads the periodic settings, the retry limit and the pending reboot from agent.conf.
int init_iv();
// Waits `seconds` of agent time (agent_clock); 0, or -1 when a stop ended it.
int set_timer(unsigned seconds);

// First periodic instant for reference time `ref` and interval `iv` seen at
// `now`: a past reference gives the first grid point not before now; a
// reference at most one interval ahead gives itself (exactly one interval:
// now); a later one gives its grid point in (now, now + iv]. An interval of 0
// has no grid; the result is then `now` and the timer does not use it.
uint32_t compute_first_time(int32_t now, int32_t ref, uint32_t iv);
// The instant a (re-)armed schedule fires first: the first grid point that is
// not before `now` and strictly after both the last point the timer reached
// and the start of the latest session (so a change made in a periodic session
// never fires on that session's own point).
uint32_t next_fire_time(int32_t now, int32_t ref, uint32_t iv, int64_t last_fire, int64_t session_start);
// compute_first_time with the current clock and settings.
uint32_t init_first_time();

// The session trigger tells the timer when a session starts (wall-clock seconds).
void note_session_start(int32_t now);

// The session trigger's wait for a reason for a session: true once it took a
// post of SEM_INFORM, false on a stop. The periodic schedule runs in it:
// each instant queues "2 PERIODIC" (when enabled) and posts SEM_INFORM. A
// new interval or reference time re-arms the schedule at once, on the first
// grid point strictly after both the last point reached and the latest
// session's start; an interval of 0 switches periodic inform off until a
// valid interval is set. SEM_INFORM is posted through post_inform, which
// wakes this wait.
bool wait_session_reason();

// Not a start-up step despite its name: runs the session trigger loop for
// the agent's life (boot events first, then every session) until
// stop_session_trigger(); -1 when the boot events cannot be queued, 0 after a stop.
int init_event();
// Asks the trigger loop to end (process-wide stop of the agent clock: the
// timer, ScheduleInform and retry waits end too).
void stop_session_trigger();
// Waits (bounded) until no session holds the ACS connection; false on time-out.
bool wait_session_over(int timeout_ms);
// True while a session holds the ACS connection.
bool session_in_progress();
// Queues the boot events and posts SEM_INFORM (steps before the trigger loop).
int queue_boot_events();
// Called with the InformResponse, before the acknowledged events leave the
// list: clears the persisted sources of those that were (fr.conf for
// "0 BOOTSTRAP", flag_reboot in agent.conf for "M Reboot").
void clear_acknowledged_boot_state();
// One pass of the session trigger: waits for a reason, then runs the session
// on the calling thread; 0 (nothing to do, or the session ran), -1 when its
// connection could not be opened.
int event_session();
