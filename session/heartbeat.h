// Heartbeat sessions: on their own schedule beside the periodic inform, each
// reports "14 HEARTBEAT" alone. The schedule comes from HeartbeatPolicy
// (Enable, ReportingInterval, InitiationTime), read from the model at start
// and handed over by the device library on every change.
//
// Configured from the command thread and start-up; the timer thread runs
// only while heartbeats are enabled.
#pragma once

#include <cstdint>

// The standard's smallest ReportingInterval.
inline constexpr uint32_t kMinHeartbeatInterval = 30;

// First heartbeat instant after `now`: InitiationTime `ref` plus or minus a
// whole number of intervals, strictly after now. Pure.
int64_t next_heartbeat(int64_t now, int64_t ref, uint32_t interval);

// Applies a policy: 0, or -1 for an interval below the minimum (nothing
// changes). Initiation 0 is the unknown time: a random phase is chosen.
int configure_heartbeat(bool enable, uint32_t interval, int64_t initiation);
// Reads the policy of the served model (when it has one) and applies it.
void init_heartbeat();
// Ends the timer thread, if it runs (at agent stop).
void stop_heartbeat();
