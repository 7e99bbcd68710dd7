// Small RAII helpers for the agent's POSIX threads and mutexes.
#pragma once

#include <pthread.h>

#include <cerrno>
#include <mutex>
#include <thread>

// Holds a pthread mutex for the scope.
class MutexLock {
 public:
  explicit MutexLock(pthread_mutex_t &m) : m_(m) { pthread_mutex_lock(&m_); }
  ~MutexLock() { pthread_mutex_unlock(&m_); }
  MutexLock(const MutexLock &) = delete;
  MutexLock &operator=(const MutexLock &) = delete;

 private:
  pthread_mutex_t &m_;
};

// Why start_detached_thread failed; each caller logs its own text.
enum class ThreadStartFailure { kNone, kAttrInit, kAttrDetach, kCreate };

struct ThreadStart {
  ThreadStartFailure failure = ThreadStartFailure::kNone;
  int error = 0;  // pthread_create's result when failure is kCreate
  explicit operator bool() const { return failure == ThreadStartFailure::kNone; }
};

// Starts fn(arg) on a detached thread, named `name` (at most 15 characters)
// when given; its id goes to *id when id is not null.
inline ThreadStart start_detached_thread(void *(*fn)(void *), void *arg, const char *name,
                                         pthread_t *id = nullptr) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return {ThreadStartFailure::kAttrInit, 0};
  ThreadStart result;
  pthread_t tid{};
  if (pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) != 0) {
    result.failure = ThreadStartFailure::kAttrDetach;
  } else if (const int rc = pthread_create(id ? id : &tid, &attr, fn, arg); rc != 0) {
    result = {ThreadStartFailure::kCreate, rc};
  } else if (name) {
    pthread_setname_np(id ? *id : tid, name);
  }
  pthread_attr_destroy(&attr);
  return result;
}

// The cause text of a failed pthread_create, as the start-up logs show it.
inline const char *thread_create_cause(int error) {
  if (error == EAGAIN) return "too much thread numbers";
  if (error == EINVAL) return "thread id illegality";
  return "unknown";
}

// Ends a service thread that waits on the agent clock: takes it from `slot`
// under `lock`, then stops the clock and joins it (nothing when none runs).
// `request_stop` is the clock's stop, passed in so this header stays below it.
inline void stop_clock_thread(std::mutex &lock, std::thread &slot, bool (*request_stop)()) {
  std::thread t;
  {
    std::lock_guard<std::mutex> hold(lock);
    t = std::move(slot);
  }
  if (!t.joinable()) return;
  request_stop();
  t.join();
}
