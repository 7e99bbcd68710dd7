// A wake-up descriptor for threads that wait in poll: stop() makes fd()
// readable for good, so a waiting loop returns and sees the request.
#pragma once

#include <atomic>

class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal &) = delete;
  StopSignal &operator=(const StopSignal &) = delete;
  bool ok() const { return fds_[0] >= 0; }
  int fd() const { return fds_[0]; }
  void stop();
  bool stopped() const { return stopped_.load(); }
  // Waits up to `ms` milliseconds (or until stop); true when stopped.
  bool sleep_ms(long ms) const;

 private:
  int fds_[2] = {-1, -1};
  std::atomic<bool> stopped_{false};
};

#include <pthread.h>

#include <memory>

#include "core/thread_util.h"

// One service thread with its state, started once and stopped on request.
// `State` has a StopSignal member `stop`; the thread owns the state while it
// runs; start and stop are serialised by the object's mutex.
template <typename State>
class ServiceThread {
 public:
  // 0, or -1 when already running or the thread could not be created.
  int start(void *(*body)(void *)) {
    MutexLock hold(lock_);
    if (state_ != nullptr) return -1;
    auto s = std::make_unique<State>();
    if (!s->stop.ok() || pthread_create(&thread_, nullptr, body, s.get()) != 0) return -1;
    state_ = s.release();
    return 0;
  }
  // 0, or -1 when no thread was running.
  int stop() {
    MutexLock hold(lock_);
    if (state_ == nullptr) return -1;
    state_->stop.stop();
    pthread_join(thread_, nullptr);
    delete state_;
    state_ = nullptr;
    return 0;
  }

 private:
  pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
  pthread_t thread_{};
  State *state_ = nullptr;
};
