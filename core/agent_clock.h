// The agent's own waits (retry back-off, periodic interval, ScheduleInform
// delays, port-bind retries) and the process-wide stop that ends them.
// CPE_TIME_SCALE=N makes each of those waits N times shorter so tests of the
// real agent run in a fraction of the time; protocol time-outs and the wall
// clock are not scaled. The default, 1, is what a gateway runs.
#pragma once

#include <functional>

namespace agent_clock {

// The divisor of every wait (CPE_TIME_SCALE; values below 1 count as 1).
double scale();
// Waits `seconds` of agent time (seconds / scale() of real time). Returns
// false at once, or as soon as it happens, when a stop was requested.
bool wait(double seconds);
// The same, also ending early (true) once `wake` holds. `wake` is checked under
// the clock's lock: state it reads is to change before notify() is called.
bool wait(double seconds, const std::function<bool()> &wake);
// Makes every waiter look at its `wake` condition again.
void notify();
// Tests set the divisor directly (0 or less: back to CPE_TIME_SCALE).
void set_scale(double divisor);
// Agent time in seconds from an arbitrary origin: the steady clock times
// scale(), or in manual mode the time advance() has reached.
double now();
// Manual mode (tests): agent time stands still from the moment it is turned
// on until advance() moves it, and a wait begun in manual mode ends only once
// agent time reached its end (or on a stop, a wake, or manual mode ending).
void set_manual(bool on);
void advance(double seconds);
// True once `count` waiters are asleep having found their `wake` condition
// false and their time not over after the latest notify(), advance() or
// stop: each has seen every change made before those calls and has nothing
// to do until agent time moves. False when `limit_ms` passed first.
bool await_asleep(int count, int limit_ms);
// Ends every current and later wait; service threads see it and leave.
// True when a device restart had begun (begin_restart): the process is
// about to be replaced, so the stop has to reach the restarted agent.
bool request_stop();
bool stop_requested();
// A device restart replaces the running agent: begun only when no stop was
// requested (false), and checked with the stop under one lock, so a stop
// either prevents the restart or learns of it. end_restart when the device
// came back without replacing the process.
bool begin_restart();
void end_restart();
// Takes back a stop request (tests that stop and start modules in one process).
void clear_stop();

}  // namespace agent_clock
