#include "core/dev_lib.h"

#include <dlfcn.h>

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/logger.h"
#include "core/settings.h"

void *handle = nullptr;

namespace {

constexpr LogSite kLogSite{"dev_lib", 6};
constexpr LogSite kInitSite{"init", 9};

using param_fn = int (*)(int, void *, int *);
using void_fn = int (*)();

// Every value read goes through a device function named in the tree, so the
// names found are kept: dlsym hashes and walks the library's symbol table on
// each call. Entries belong to `cached_for`; another handle empties the cache.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
std::mutex cache_mutex;  // guards cached_for and symbols
void *cached_for = nullptr;
std::unordered_map<std::string, void *, NameHash, std::equal_to<>> symbols;

}  // namespace

void dev_lib_forget() {
  std::lock_guard<std::mutex> l(cache_mutex);
  symbols.clear();
  cached_for = nullptr;
}

void *dev_lookup(const char *name) {
  if (handle == nullptr || name == nullptr || *name == '\0') {
    LOG(1, "%s\n", "device library function name or library missing");
    return nullptr;
  }
  std::lock_guard<std::mutex> l(cache_mutex);
  if (cached_for != handle) {
    symbols.clear();
    cached_for = handle;
  }
  const std::string_view key(name);
  if (auto it = symbols.find(key); it != symbols.end()) return it->second;
  dlerror();
  void *sym = dlsym(handle, name);
  if (sym == nullptr) {
    const char *err = dlerror();
    LOG(1, "%s\n", err != nullptr ? err : "symbol not found");
    return nullptr;
  }
  symbols.emplace(key, sym);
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
  dev_lib_forget();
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
