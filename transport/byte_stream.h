// The byte stream under the HTTP framer: a connected socket read and written
// either as it is or through TLS. The framer and the codecs above see only
// bytes, whichever stream carries them.
#pragma once

#include <cstddef>

// Results of ByteStream::read_some besides a byte count (> 0).
inline constexpr long kStreamClosed = 0;    // the peer ended the stream
inline constexpr long kStreamError = -1;    // the stream failed (reset, bad TLS record, shut down)
inline constexpr long kStreamTimeout = -4;  // nothing within the wait, or interrupted by a signal
// Bytes arrived but completed no data yet (part of a TLS record): the peer is
// active, so the response deadline runs.
inline constexpr long kStreamNoData = -5;
// The connection ended without the TLS close_notify: what came before it may
// have been cut by an attacker, so a body read to the close is not complete.
inline constexpr long kStreamTruncated = -7;

// One connection's stream. Does not own the descriptor: whoever made the
// socket closes it after the stream is gone. read_some and write_all may run
// on two threads at once (the receive and send threads of a session); each
// implementation states how it keeps that safe.
class ByteStream {
 public:
  explicit ByteStream(int fd) : fd_(fd) {}
  virtual ~ByteStream() = default;
  ByteStream(const ByteStream &) = delete;
  ByteStream &operator=(const ByteStream &) = delete;
  // Waits at most `timeout_ms` for data and reads up to `len` bytes: the count
  // or one of the kStream results.
  virtual long read_some(char *buf, size_t len, int timeout_ms) = 0;
  // Writes all `len` bytes, waiting at most `timeout_s` seconds each time the
  // socket is not writable: 0, -1 error, -3 not writable, -4 time-out or
  // interrupted (the codes of sock_send).
  virtual int write_all(const char *data, size_t len, int timeout_s) = 0;
  // The same for a message in two pieces (an HTTP head and its body) sent
  // as one: here joined, then written.
  virtual int write_all(const char *head, size_t head_len, const char *body, size_t body_len, int timeout_s);
  int fd() const { return fd_; }

 protected:
  const int fd_;
};

// The socket as it is. The kernel keeps a concurrent read and write safe.
class PlainStream final : public ByteStream {
 public:
  explicit PlainStream(int fd) : ByteStream(fd) {}
  long read_some(char *buf, size_t len, int timeout_ms) override;
  int write_all(const char *data, size_t len, int timeout_s) override;
  // The two pieces go out together from where they are (a whole-tree answer
  // is hundreds of KB): no copy, one system call while the socket takes them.
  int write_all(const char *head, size_t head_len, const char *body, size_t body_len, int timeout_s) override;
};

// Waits up to `ms` milliseconds for `events` on `fd`: 1 ready, 0 time-out,
// -1 error, -2 interrupted.
int stream_wait_fd(int fd, short events, int ms);
