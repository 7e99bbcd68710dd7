// fr.conf, the factory-reset flag that the next start acts on.
#include "core/fr_conf.h"

#include <cerrno>
#include <cstdio>

#include "core/file_util.h"
#include "core/logger.h"
#include "valmer/valmer.h"

namespace {
constexpr LogSite kLogSite{"event", 7};
constexpr unsigned int kFactoryResetItem = 0x300002;
}  // namespace

int write_fr_conf(const char *path, int flag) {
  // Mirror first, then the file, so the store never lags behind a flag the
  // next start will act on.
  const int h = open_valmer(0, 0);
  write_valmer(h, kFactoryResetItem, &flag, sizeof flag, 0);
  close_valmer(h);
  const unsigned char bytes[4] = {static_cast<unsigned char>('0' + flag), 0, 0, 0};
  if (!write_file_atomic(path, bytes, sizeof bytes)) {
    LOG(1, "Can't write flag into %s configure file\n", path);
    return -1;
  }
  LOG(4, "Write flag to %s configure file\n", path);
  return 0;
}

int read_fr_conf(const char *path) {
  UniqueFile f = open_file(path, "rb");
  if (!f) {
    if (errno != ENOENT) {
      LOG(1, "Can't read flag from %s configure file\n", path);
      return -1;
    }
    LOG(4, "File %s not exist, create it\n", path);
    if (!open_file(path, "wb")) {
      LOG(1, "Can't create file %s\n", path);
      return -1;
    }
    LOG(4, "Create file %s successfully\n", path);
    return 0;
  }
  const int c = std::fgetc(f.get());
  const bool failed = std::ferror(f.get()) != 0;
  f.reset();
  if (failed) {
    LOG(1, "Can't read flag from %s configure file\n", path);
    return -1;
  }
  if (c == EOF) {
    LOG(1, "%s configure file is empty\n", path);
    return -2;
  }
  return static_cast<signed char>(static_cast<unsigned char>(c) - '0');
}
