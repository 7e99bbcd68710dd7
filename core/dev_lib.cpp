#include "core/dev_lib.h"

#include <dlfcn.h>

#include "core/logger.h"
#include "core/settings.h"

void *handle = nullptr;

namespace {

constexpr LogSite kLogSite{"dev_lib", 6};
constexpr LogSite kInitSite{"init", 9};

using param_fn = int (*)(int, void *, int *);
using void_fn = int (*)();

}  // namespace

void *dev_lookup(const char *name) {
  if (handle == nullptr || name == nullptr || *name == '\0') {
    LOG(1, "%s\n", "device library function name or library missing");
    return nullptr;
  }
  dlerror();
  void *sym = dlsym(handle, name);
  if (sym == nullptr) {
    const char *err = dlerror();
    LOG(1, "%s\n", err != nullptr ? err : "symbol not found");
  }
  return sym;
}

int call_dev_func(const char *name, int mode, void *data, int *locate) {
  auto fn = reinterpret_cast<param_fn>(dev_lookup(name));
  if (fn == nullptr) return -1;
  return fn(mode, data, locate);
}

int dev_func(const char *name) {
  auto fn = reinterpret_cast<void_fn>(dev_lookup(name));
  if (fn == nullptr) return -1;
  return fn();
}

int open_dev_lib() {
  std::string path = settings::libdev_path();
  handle = dlopen(path.c_str(), RTLD_LAZY);
  if (handle == nullptr) {
    const char *err = dlerror();
    LOG_AT(kInitSite, 1, "%s\n", err != nullptr ? err : path.c_str());
    return -1;
  }
  return 0;
}

int init_dev_valmer() {
  dlerror();
  auto fn = reinterpret_cast<void_fn>(dlsym(handle, "init_valmer"));
  if (fn == nullptr || fn() != 0) {
    LOG_AT(kInitSite, 1, "Initialize valmer failed\n");
    return -1;
  }
  return 0;
}
