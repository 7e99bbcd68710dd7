// ScheduleInform: answers at once and, after the requested delay, queues
// "M ScheduleInform" with the request's CommandKey. One timer thread serves
// every pending request; at most kMaxPendingScheduleInforms wait at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include <mxml.h>
#include "transport/acs_session.h"

// Arguments of one accepted ScheduleInform.
struct sch_inform {
  uint32_t delay;     // DelaySeconds
  char cmd_key[36];   // CommandKey, at most 32 characters
};

// Reads DelaySeconds and CommandKey; false when one is missing, repeated or
// invalid (a key longer than 32 characters is cut, with a log line).
bool get_schedule_args(mxml_node_t *method, sch_inform *args);

// 0 when ScheduleInformResponse or a 9003 fault was written into xmlroot,
// -1 when nothing usable was written or the waiter could not be set up.
int process_schedule_inform(cwmp::AcsSession &session, mxml_node_t *method);

// Beyond this many pending requests a ScheduleInform is answered with 9004.
inline constexpr size_t kMaxPendingScheduleInforms = 64;

// Queues the request's delay and key on the timer (started on first use).
// 0 queued, 1 refused (the cap is reached), -1 the timer could not start.
int process_delay_time(const sch_inform *args);
// Number of requests waiting for their delay.
size_t pending_schedule_informs();
// Stops the timer thread (requests the process-wide stop) and drops what waits.
void stop_schedule_inform();
