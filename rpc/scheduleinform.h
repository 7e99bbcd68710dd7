// ScheduleInform: answers at once and, after the requested delay, queues
// "M ScheduleInform" with the request's CommandKey from a detached waiter thread.
#pragma once

#include <cstdint>

#include <mxml.h>

// Arguments of one accepted ScheduleInform.
struct sch_inform {
  uint32_t delay;     // DelaySeconds
  char cmd_key[36];   // CommandKey, at most 32 characters
};

// 0 when ScheduleInformResponse or a 9003 fault was written into xmlroot,
// -1 when nothing usable was written or the waiter could not be set up.
int process_schedule_inform(mxml_node_t *method);

// Starts the detached waiter `func_delay_seconds` on its own copy of `args`.
// 0, or -1 when the thread attributes cannot be set up; a thread that cannot
// be created is only logged (0).
int process_delay_time(const sch_inform *args);
