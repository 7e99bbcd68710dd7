// What tells one version of a file from another without reading it, for the
// caches of state files that other processes rewrite (the store, the simulated
// gateway's files).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>

struct FileStamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtim{};
  timespec ctim{};
  bool operator==(const FileStamp &o) const {
    return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size && mtim.tv_sec == o.mtim.tv_sec &&
           mtim.tv_nsec == o.mtim.tv_nsec && ctim.tv_sec == o.ctim.tv_sec && ctim.tv_nsec == o.ctim.tv_nsec;
  }
};

inline FileStamp stamp_of(const struct stat &st) {
  FileStamp s;
  s.exists = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtim = st.st_mtim;
  s.ctim = st.st_ctim;
  return s;
}

inline FileStamp stamp_file(const char *path) {
  struct stat st{};
  return ::stat(path, &st) == 0 ? stamp_of(st) : FileStamp{};
}

// False for a file changed so lately that a further change within the same
// tick of the file system's clock could leave its stamp as it is: a cache of
// such a file is read again at its next use.
inline bool stamp_settled(const FileStamp &s) {
  if (!s.exists) return true;
  constexpr int64_t kTickNs = 50'000'000;  // a few ticks of the coarsest clock
  timespec now{};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  const bool ctime_later =
      s.ctim.tv_sec > s.mtim.tv_sec || (s.ctim.tv_sec == s.mtim.tv_sec && s.ctim.tv_nsec > s.mtim.tv_nsec);
  const timespec &last = ctime_later ? s.ctim : s.mtim;
  const int64_t age = (static_cast<int64_t>(now.tv_sec) - last.tv_sec) * 1'000'000'000 + (now.tv_nsec - last.tv_nsec);
  return age > kTickNs;
}
