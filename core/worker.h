// The one way the agent runs a thread of its own: a named, joinable thread
// that is told to end by stop() and by nothing else. Its body waits through
// the worker: agent-time waits (the agent clock, so CPE_TIME_SCALE and the
// process-wide stop reach them), a descriptor for bodies that wait in poll,
// and a hook for the one blocking call neither covers (a message-queue
// receive). No signal is ever sent to a thread.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/file_util.h"

class Worker {
 public:
  Worker() = default;
  ~Worker() { stop(); }
  Worker(const Worker &) = delete;
  Worker &operator=(const Worker &) = delete;

  // Starts body(*this) on a new thread named `name` (at most 15 characters
  // are kept). False when it runs already or no thread could be made.
  bool start(const char *name, std::function<void(Worker &)> body);
  // Asks the body to end, wakes it (waits, stop_fd, the interrupt hook) and
  // joins it. Nothing when none runs. Never called by the body itself.
  void stop();
  bool running() const;

  // The body's side. True once stop() was called.
  bool stop_requested() const { return stop_.load(); }
  // Waits `seconds` of agent time. False at once, or as soon as it happens,
  // when this worker or the whole agent is stopping.
  bool wait(double seconds);
  // The same, ending early (true) once `wake` holds; `wake` is read under the
  // agent clock's lock: state it reads changes before agent_clock::notify().
  bool wait(double seconds, const std::function<bool()> &wake);
  // Readable from stop() on, for good: a body waiting in poll watches it.
  int stop_fd() const { return stop_pipe_.read_fd(); }
  // Called by stop() after the request, before the join, to interrupt a
  // blocking call of the body. Set before start.
  void set_interrupt(std::function<void()> hook) { interrupt_ = std::move(hook); }

 private:
  mutable std::mutex lock_;  // serialises start and stop
  std::thread thread_;
  std::atomic<bool> stop_{false};
  WakePipe stop_pipe_;
  std::function<void()> interrupt_;
};
