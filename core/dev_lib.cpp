#include "core/dev_lib.h"

#include <dlfcn.h>

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/logger.h"
#include "core/settings.h"
#include "devlib/devlib.h"

void *handle = nullptr;

namespace {

constexpr LogSite kLogSite{"dev_lib", 6};
constexpr LogSite kInitSite{"init", 9};


// Every value read goes through a device function named in the tree, so the
// names found are kept: dlsym hashes and walks the library's symbol table on
// each call. Entries belong to `cached_for`; another handle empties the cache.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
struct SymbolCache {
  std::mutex mutex;  // guards everything below
  void *cached_for = nullptr;
  std::unordered_map<std::string, void *, NameHash, std::equal_to<>> symbols;
  // The same found symbols by the address of an interned name.
  std::unordered_map<const char *, void *> by_address;
  // The 64-bit forms by the 32-bit function's name; null for one found absent.
  std::unordered_map<std::string, void *, NameHash, std::equal_to<>> wide_symbols;
  // The library's optional batch function (null when it has none), once looked up.
  bool batch_looked_up = false;
  void *batch_fn = nullptr;
};
SymbolCache cache;

// dlsym of an optional function: absent is no fault, so nothing is logged.
// Caller holds cache.mutex.
void *quiet_symbol(const char *name) {
  dlerror();
  void *sym = dlsym(handle, name);
  dlerror();
  return sym;
}

// Forgets everything found in the library. Caller holds cache.mutex.
void clear_caches() {
  cache.symbols.clear();
  cache.by_address.clear();
  cache.wide_symbols.clear();
  cache.batch_looked_up = false;
  cache.batch_fn = nullptr;
}

// Empties the caches when the library is another. Caller holds cache.mutex.
void cache_for_handle() {
  if (cache.cached_for != handle) {
    clear_caches();
    cache.cached_for = handle;
  }
}

}  // namespace

void dev_lib_forget() {
  std::lock_guard<std::mutex> l(cache.mutex);
  clear_caches();
  cache.cached_for = nullptr;
}

DevCallBatch::DevCallBatch() : fn_(nullptr) {
  if (handle == nullptr) return;
  {
    std::lock_guard<std::mutex> l(cache.mutex);
    cache_for_handle();
    if (!cache.batch_looked_up) {
      cache.batch_fn = quiet_symbol("call_batch");
      cache.batch_looked_up = true;
    }
    fn_ = devlib::as<devlib::BatchFn>(cache.batch_fn);
  }
  if (fn_ != nullptr) fn_(1);
}

DevCallBatch::~DevCallBatch() {
  if (fn_ != nullptr) fn_(0);
}

namespace {
// dlsym with the loader's text logged when the name is not found. Caller
// holds cache.mutex (dlerror's state is per thread, the log line is not).
void *find_symbol(const char *name) {
  dlerror();
  void *sym = dlsym(handle, name);
  if (sym == nullptr) {
    const char *err = dlerror();
    LOG(1, "%s\n", err != nullptr ? err : "symbol not found");
  }
  return sym;
}

bool usable_name(const char *name) {
  if (handle != nullptr && name != nullptr && *name != '\0') return true;
  LOG(1, "%s\n", "device library function name or library missing");
  return false;
}
}  // namespace

void *dev_lookup(const char *name) {
  if (!usable_name(name)) return nullptr;
  std::lock_guard<std::mutex> l(cache.mutex);
  cache_for_handle();
  const std::string_view key(name);
  if (auto it = cache.symbols.find(key); it != cache.symbols.end()) return it->second;
  void *sym = find_symbol(name);
  if (sym != nullptr) cache.symbols.emplace(key, sym);
  return sym;
}

void *dev_lookup_optional(const char *name) {
  if (handle == nullptr || name == nullptr) return nullptr;
  std::lock_guard<std::mutex> l(cache.mutex);
  return quiet_symbol(name);
}

void *dev_lookup_wide(const char *name) {
  if (!usable_name(name)) return nullptr;
  std::lock_guard<std::mutex> l(cache.mutex);
  cache_for_handle();
  const std::string_view key(name);
  if (auto it = cache.wide_symbols.find(key); it != cache.wide_symbols.end()) return it->second;
  const std::string wide = std::string(key) + DEVLIB_WIDE_SUFFIX;
  void *sym = quiet_symbol(wide.c_str());
  cache.wide_symbols.emplace(key, sym);
  return sym;
}

int call_dev_func(const char *name, int mode, void *data, int *locate) {
  auto fn = devlib::find<devlib::ParamFn>(name);
  if (fn == nullptr) return -1;
  return fn(mode, data, locate);
}

int call_dev_func_interned(const char *name, int mode, void *data, int *locate) {
  if (!usable_name(name)) return -1;
  void *sym = nullptr;
  {
    std::lock_guard<std::mutex> l(cache.mutex);
    cache_for_handle();
    if (auto it = cache.by_address.find(name); it != cache.by_address.end()) {
      sym = it->second;
    } else {
      sym = find_symbol(name);
      if (sym == nullptr) return -1;
      cache.by_address.emplace(name, sym);
    }
  }
  return devlib::as<devlib::ParamFn>(sym)(mode, data, locate);
}

int dev_func(const char *name) {
  auto fn = devlib::find<devlib::ActionFn>(name);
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
  auto fn = devlib::as<devlib::ActionFn>(dlsym(handle, "init_valmer"));
  if (fn == nullptr || fn() != 0) {
    LOG_AT(kInitSite, 1, "Initialize valmer failed\n");
    return -1;
  }
  return 0;
}
