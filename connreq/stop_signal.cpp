#include "connreq/stop_signal.h"

#include <poll.h>

#include <chrono>

bool StopSignal::sleep_ms(long ms) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!stopped()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd(), POLLIN, 0};
    poll(&p, 1, static_cast<int>(left.count() > 1000000 ? 1000000 : left.count()));
  }
  return true;
}
