// Durable replacement of small state files: the new contents go to a temporary
// file in the same directory, are flushed to disk and renamed over the old file,
// so a crash or a signal never leaves a truncated or half-written file behind.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <memory>
#include <shared_mutex>
#include <string>

struct iovec;
// After a vectored write of `done` bytes: moves `iov` and `count` past the
// pieces written whole and into the one written in part.
void skip_written(iovec *&iov, int &count, size_t done);

// Closes a descriptor with the object (-1 holds none).
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
  UniqueFd &operator=(UniqueFd &&other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd &) = delete;
  UniqueFd &operator=(const UniqueFd &) = delete;
  int get() const { return fd_; }
  // Hands the descriptor over; the object then holds none.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// A self-pipe: a byte written to it makes its read end readable, so a thread
// waiting in poll() wakes. Non-blocking and close-on-exec.
class WakePipe {
 public:
  bool open();
  // A full pipe is already readable, so a failed write needs no retry.
  void signal() const;
  void drain() const;
  int read_fd() const { return read_.get(); }

 private:
  UniqueFd read_;
  UniqueFd write_;
};

// A stdio stream closed with the object.
struct FileCloser {
  void operator()(std::FILE *f) const {
    if (f) std::fclose(f);
  }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

// fopen with the descriptor close-on-exec; null (errno set) on failure.
inline UniqueFile open_file(const char *path, const char *mode) {
  std::string m(mode);
  m += 'e';
  return UniqueFile(std::fopen(path, m.c_str()));
}

// Writes all `len` bytes to `fd`, again after EINTR; false on an error. Only
// write(2) is called, so a signal handler may use it.
bool write_all(int fd, const char *p, size_t len);

// Writes `len` bytes to `path` atomically. Returns false (errno set) on failure,
// in which case the old file is untouched.
bool write_file_atomic(const std::string &path, const void *data, size_t len);

// Held shared by every atomic write; the termination handler takes it exclusively
// so the process never ends in the middle of a write.
std::shared_mutex &persist_lock();
