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
