// Small RAII helpers for the agent's POSIX threads and mutexes.
#pragma once

#include <pthread.h>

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

// Attributes of a detached thread, released with the object. Callers check
// each step so they can log their own failure messages.
class DetachedThreadAttr {
 public:
  DetachedThreadAttr()
      : init_ok_(pthread_attr_init(&attr_) == 0),
        detach_ok_(init_ok_ && pthread_attr_setdetachstate(&attr_, PTHREAD_CREATE_DETACHED) == 0) {}
  ~DetachedThreadAttr() {
    if (init_ok_) pthread_attr_destroy(&attr_);
  }
  DetachedThreadAttr(const DetachedThreadAttr &) = delete;
  DetachedThreadAttr &operator=(const DetachedThreadAttr &) = delete;
  bool init_ok() const { return init_ok_; }
  bool detach_ok() const { return detach_ok_; }
  pthread_attr_t *get() { return &attr_; }

 private:
  pthread_attr_t attr_;
  bool init_ok_;
  bool detach_ok_;
};
