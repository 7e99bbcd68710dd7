#include "transport/byte_stream.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "core/logger.h"

int stream_wait_fd(int fd, short events, int ms) {
  LogBatch::write_now();  // no gathered line waits with the thread
  pollfd pfd{fd, events, 0};
  const int r = poll(&pfd, 1, ms);
  if (r < 0) return errno == EINTR ? -2 : -1;
  return r == 0 ? 0 : 1;
}

long PlainStream::read_some(char *buf, size_t len, int timeout_ms) {
  const int r = stream_wait_fd(fd_, POLLIN, timeout_ms);
  if (r == 0 || r == -2) return kStreamTimeout;
  if (r < 0) return kStreamError;
  for (;;) {
    const ssize_t n = recv(fd_, buf, len, 0);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) return kStreamTimeout;
    return kStreamError;
  }
}

int PlainStream::write_all(const char *data, size_t len, int timeout_s) {
  LogBatch::write_now();  // what led to this message is in the log before the peer has it
  while (len > 0) {
    // Sent at once while the socket takes it (no wait, so a peer that stops
    // reading cannot hold the thread past `timeout_s`); waited for only when
    // it is full. MSG_NOSIGNAL: a peer that went away must not kill the process.
    const ssize_t n = send(fd_, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const int r = stream_wait_fd(fd_, POLLOUT, timeout_s * 1000);
      if (r == 0 || r == -2) return -4;
      if (r < 0) return -3;
      continue;
    }
    if (n < 0) return errno == EINTR ? -4 : -1;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return 0;
}
