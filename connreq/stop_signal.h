// What a connection-request or STUN thread sees of its Worker's stop: the
// descriptor it polls beside its sockets and a pause that the stop ends.
#pragma once

#include <memory>
#include <mutex>

#include "core/worker.h"

class StopSignal {
 public:
  void bind(const Worker &worker) { worker_ = &worker; }
  int fd() const { return worker_->stop_fd(); }
  bool stopped() const { return worker_->stop_requested(); }
  // Waits up to `ms` milliseconds of real time (a protocol pause, not agent
  // time), or until stop; true when stopped.
  bool sleep_ms(long ms) const;

 private:
  const Worker *worker_ = nullptr;
};

// One service thread with its state, started once and stopped on request.
// `State` has a StopSignal member `stop`; the thread owns the state while it
// runs; start and stop are serialised by the object's mutex.
template <typename State>
class ServiceThread {
 public:
  explicit ServiceThread(const char *name) : name_(name) {}
  // 0, or -1 when already running or the thread could not be created.
  int start(void *(*body)(void *)) {
    std::lock_guard<std::mutex> hold(lock_);
    if (state_) return -1;
    state_ = std::make_unique<State>();
    state_->stop.bind(worker_);
    State *const s = state_.get();
    if (worker_.start(name_, [body, s](Worker &) { body(s); })) return 0;
    state_.reset();
    return -1;
  }
  // 0, or -1 when no thread was running.
  int stop() {
    std::lock_guard<std::mutex> hold(lock_);
    if (!state_) return -1;
    worker_.stop();
    state_.reset();
    return 0;
  }

 private:
  const char *name_;
  std::mutex lock_;
  std::unique_ptr<State> state_;
  Worker worker_;  // last: stopped before the state it runs on goes
};
