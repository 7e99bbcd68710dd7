#include "transport/byte_stream.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <string>

#include "core/file_util.h"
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
    // Zero means the peer closed its sending side.
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) return kStreamTimeout;
    return kStreamError;
  }
}

int ByteStream::write_all(const char *head, size_t head_len, const char *body, size_t body_len, int timeout_s) {
  std::string whole;
  whole.reserve(head_len + body_len);
  whole.append(head, head_len).append(body, body_len);
  return write_all(whole.data(), whole.size(), timeout_s);
}

int PlainStream::write_all(const char *data, size_t len, int timeout_s) { return write_all(data, len, "", 0, timeout_s); }

int PlainStream::write_all(const char *head, size_t head_len, const char *body, size_t body_len, int timeout_s) {
  LogBatch::write_now();  // what led to this message is in the log before the peer has it
  iovec pieces[2] = {{const_cast<char *>(head), head_len}, {const_cast<char *>(body), body_len}};
  iovec *next = pieces;
  int count = 2;
  skip_written(next, count, 0);  // empty pieces
  while (count > 0) {
    // Sent at once while the socket takes it (no wait, so a peer that stops
    // reading cannot hold the thread past `timeout_s`); waited for only when
    // it is full. MSG_NOSIGNAL: a peer that went away must not kill the process.
    msghdr msg{};
    msg.msg_iov = next;
    msg.msg_iovlen = static_cast<size_t>(count);
    const ssize_t n = sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const int r = stream_wait_fd(fd_, POLLOUT, timeout_s * 1000);
      if (r == 0 || r == -2) return -4;
      if (r < 0) return -3;
      continue;
    }
    if (n < 0) return errno == EINTR ? -4 : -1;
    skip_written(next, count, static_cast<size_t>(n));
  }
  return 0;
}
