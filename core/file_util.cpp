#include "core/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <vector>

std::shared_mutex &persist_lock() {
  static std::shared_mutex lock;
  return lock;
}

bool write_all(int fd, const char *p, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

void skip_written(iovec *&iov, int &count, size_t done) {
  while (count > 0 && done >= iov->iov_len) {
    done -= iov->iov_len;
    ++iov;
    --count;
  }
  if (count > 0) {
    iov->iov_base = static_cast<char *>(iov->iov_base) + done;
    iov->iov_len -= done;
  }
}

namespace {

void fsync_dir_of(const std::string &path) {
  std::string::size_type slash = path.rfind('/');
  // Keeping the slash makes "/a.conf" give "/" instead of an empty name; a bare "a.conf" gives
  // ".".
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() >= 0) ::fsync(d.get());
}

}  // namespace

bool write_file_atomic(const std::string &path, const void *data, size_t len) {
  std::shared_lock<std::shared_mutex> guard(persist_lock());
  std::vector<char> tmpl(path.begin(), path.end());
  const char suffix[] = ".tmpXXXXXX";
  tmpl.insert(tmpl.end(), suffix, suffix + sizeof(suffix));  // includes the NUL
  UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (fd.get() < 0) return false;
  // mkostemp creates the file readable by its owner only, so the mode is widened before the rename
  // makes it visible.
  bool ok = write_all(fd.get(), static_cast<const char *>(data), len) && ::fsync(fd.get()) == 0 &&
            ::fchmod(fd.get(), 0644) == 0;
  int saved = errno;
  // release() comes first so that the UniqueFd destructor does not close the same descriptor
  // again.
  if (::close(fd.release()) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok && ::rename(tmpl.data(), path.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    ::unlink(tmpl.data());
    errno = saved;
    return false;
  }
  // The rename is recorded in the directory, which needs its own sync to survive a power loss.
  fsync_dir_of(path);
  return true;
}

bool WakePipe::open() {
  int fds[2] = {-1, -1};
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  read_ = UniqueFd(fds[0]);
  write_ = UniqueFd(fds[1]);
  return true;
}

void WakePipe::signal() const {
  const char c = 1;
  while (write(write_.get(), &c, 1) < 0 && errno == EINTR) {
  }
}

void WakePipe::drain() const {
  char buf[64];
  while (read(read_.get(), buf, sizeof buf) > 0) {
  }
}
