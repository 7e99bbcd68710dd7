// Shared set-up of the file-reader fuzz targets: a private state directory
// (on tmpfs where there is one) and the input written as a file.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace fuzzutil {

// A fresh directory ending in '/', made once per process; "" on failure.
inline const std::string &state_dir(const char *name) {
  static const std::string dir = [name] {
    std::string shm = std::string("/dev/shm/") + name + ".XXXXXX";
    std::string tmp = std::string("/tmp/") + name + ".XXXXXX";
    const char *made = mkdtemp(shm.data());
    if (made == nullptr) made = mkdtemp(tmp.data());
    return made ? std::string(made) + "/" : std::string();
  }();
  return dir;
}

// Replaces `path` with the input bytes; false when it cannot be written.
inline bool write_input(const std::string &path, const uint8_t *data, size_t size) {
  std::FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

}  // namespace fuzzutil
