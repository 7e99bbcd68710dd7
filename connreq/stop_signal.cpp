/*
 * Pairs an atomic flag with a pipe so that threads blocked in poll wake up when a stop is
 * requested.
 */
#include "connreq/stop_signal.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

StopSignal::StopSignal() {
  if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
}

StopSignal::~StopSignal() {
  for (int fd : fds_)
    if (fd >= 0) close(fd);
}

void StopSignal::stop() {
  // The flag is set before the write, so a thread woken by the pipe already sees it; the byte is
  // never read, which keeps fd() readable.
  stopped_.store(true);
  if (fds_[1] >= 0) {
    const char c = 1;
    while (write(fds_[1], &c, 1) < 0 && errno == EINTR) {
    }
  }
}

bool StopSignal::sleep_ms(long ms) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!stopped()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fds_[0], POLLIN, 0};
    poll(&p, 1, static_cast<int>(left.count() > 1000000 ? 1000000 : left.count()));
  }
  return true;
}
