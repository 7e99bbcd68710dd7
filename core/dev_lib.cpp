#include "core/dev_lib.h"

#include <dlfcn.h>

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/logger.h"
#include "core/settings.h"
#include "devlib/devlib.h"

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
// The loaded device library, one record: its handle (set at start-up before
// any thread starts, read-only afterwards, no lock) and what was found in it.
struct DeviceLibrary {
  void *handle = nullptr;
  SymbolCache cache;
  // Generation of the symbols found: a new one whenever the caches are
  // emptied, so that what a DevFnSlot holds from before is told stale without
  // the mutex. `generation_of` is the handle the generation belongs to.
  std::atomic<uint32_t> generation{1};
  std::atomic<void *> generation_of{nullptr};
};
DeviceLibrary g_lib;
}  // namespace

void *&handle = g_lib.handle;

namespace {

// dlsym of an optional function: absent is no fault, so nothing is logged.
// Caller holds g_lib.cache.mutex.
void *quiet_symbol(const char *name) {
  dlerror();
  void *sym = dlsym(g_lib.handle, name);
  dlerror();
  return sym;
}

// Forgets everything found in the library. Caller holds g_lib.cache.mutex.
void clear_caches() {
  g_lib.cache.symbols.clear();
  g_lib.cache.by_address.clear();
  g_lib.cache.wide_symbols.clear();
  g_lib.cache.batch_looked_up = false;
  g_lib.cache.batch_fn = nullptr;
  g_lib.generation.fetch_add(1, std::memory_order_acq_rel);
}

// Empties the caches when the library is another. Caller holds g_lib.cache.mutex.
void cache_for_handle() {
  if (g_lib.cache.cached_for != g_lib.handle) {
    clear_caches();
    g_lib.cache.cached_for = g_lib.handle;
    g_lib.generation_of.store(g_lib.handle, std::memory_order_release);
  }
}

}  // namespace

void dev_lib_forget() {
  std::lock_guard<std::mutex> l(g_lib.cache.mutex);
  clear_caches();
  g_lib.cache.cached_for = nullptr;
  g_lib.generation_of.store(nullptr, std::memory_order_release);
}

DevCallBatch::DevCallBatch() : fn_(nullptr) {
  if (g_lib.handle == nullptr) return;
  {
    std::lock_guard<std::mutex> l(g_lib.cache.mutex);
    cache_for_handle();
    if (!g_lib.cache.batch_looked_up) {
      g_lib.cache.batch_fn = quiet_symbol("call_batch");
      g_lib.cache.batch_looked_up = true;
    }
    fn_ = devlib::as<devlib::BatchFn>(g_lib.cache.batch_fn);
  }
  if (fn_ != nullptr) fn_(1);
}

DevCallBatch::~DevCallBatch() {
  if (fn_ != nullptr) fn_(0);
}

namespace {
// dlsym with the loader's text logged when the name is not found. Caller
// holds g_lib.cache.mutex (dlerror's state is per thread, the log line is not).
void *find_symbol(const char *name) {
  dlerror();
  void *sym = dlsym(g_lib.handle, name);
  if (sym == nullptr) {
    const char *err = dlerror();
    LOG(1, "%s\n", err != nullptr ? err : "symbol not found");
  }
  return sym;
}

bool usable_name(const char *name) {
  if (g_lib.handle != nullptr && name != nullptr && *name != '\0') return true;
  LOG(1, "%s\n", "device library function name or library missing");
  return false;
}
}  // namespace

void *dev_lookup(const char *name) {
  if (!usable_name(name)) return nullptr;
  std::lock_guard<std::mutex> l(g_lib.cache.mutex);
  cache_for_handle();
  const std::string_view key(name);
  if (auto it = g_lib.cache.symbols.find(key); it != g_lib.cache.symbols.end()) return it->second;
  void *sym = find_symbol(name);
  if (sym != nullptr) g_lib.cache.symbols.emplace(key, sym);
  return sym;
}

void *dev_lookup_optional(const char *name) {
  if (g_lib.handle == nullptr || name == nullptr) return nullptr;
  std::lock_guard<std::mutex> l(g_lib.cache.mutex);
  return quiet_symbol(name);
}

namespace {
// The 64-bit form of `name`, null when absent (kept either way). Caller holds
// g_lib.cache.mutex, the cache belonging to `g_lib.handle`.
void *wide_symbol(std::string_view key) {
  if (auto it = g_lib.cache.wide_symbols.find(key); it != g_lib.cache.wide_symbols.end()) return it->second;
  void *sym = quiet_symbol((std::string(key) + DEVLIB_WIDE_SUFFIX).c_str());
  g_lib.cache.wide_symbols.emplace(key, sym);
  return sym;
}
}  // namespace

void *dev_lookup_wide(const char *name) {
  if (!usable_name(name)) return nullptr;
  std::lock_guard<std::mutex> l(g_lib.cache.mutex);
  cache_for_handle();
  return wide_symbol(name);
}

int call_dev_func(const char *name, int mode, void *data, int *locate) {
  auto fn = devlib::find<devlib::ParamFn>(name);
  if (fn == nullptr) return -1;
  return fn(mode, data, locate);
}

namespace {
// The function of interned name `name`, found by its address; null (logged)
// when absent. Caller holds g_lib.cache.mutex, the cache belonging to `g_lib.handle`.
void *interned_symbol(const char *name) {
  if (auto it = g_lib.cache.by_address.find(name); it != g_lib.cache.by_address.end()) return it->second;
  void *sym = find_symbol(name);
  if (sym != nullptr) g_lib.cache.by_address.emplace(name, sym);
  return sym;
}
}  // namespace

int call_dev_func_interned(const char *name, int mode, void *data, int *locate) {
  if (!usable_name(name)) return -1;
  void *sym = nullptr;
  {
    std::lock_guard<std::mutex> l(g_lib.cache.mutex);
    cache_for_handle();
    sym = interned_symbol(name);
    if (sym == nullptr) return -1;
  }
  return devlib::as<devlib::ParamFn>(sym)(mode, data, locate);
}

struct DevFnSlotAccess {
  static void *found(DevFnSlot &slot, bool &wide) {
    if (g_lib.handle == nullptr || g_lib.generation_of.load(std::memory_order_acquire) != g_lib.handle) return nullptr;
    const uint32_t tag = slot.tag_.load(std::memory_order_relaxed);
    if ((tag >> 1) != (g_lib.generation.load(std::memory_order_acquire) << 1 >> 1)) return nullptr;
    wide = (tag & 1U) != 0;
    return slot.fn_.load(std::memory_order_relaxed);
  }
  static void keep(DevFnSlot &slot, void *fn, bool wide, uint32_t gen) {
    slot.fn_.store(fn, std::memory_order_relaxed);
    slot.tag_.store(gen << 1 | (wide ? 1U : 0U), std::memory_order_relaxed);
  }
};

void *dev_param_fn(const char *name, DevFnSlot &slot, bool want_wide, bool &wide) {
  if (void *fn = DevFnSlotAccess::found(slot, wide)) return fn;
  if (!usable_name(name)) return nullptr;
  std::lock_guard<std::mutex> l(g_lib.cache.mutex);
  cache_for_handle();
  void *sym = nullptr;
  wide = false;
  if (want_wide) {
    sym = wide_symbol(name);
    wide = sym != nullptr;
  }
  if (sym == nullptr) {
    sym = interned_symbol(name);
    if (sym == nullptr) return nullptr;
  }
  DevFnSlotAccess::keep(slot, sym, wide, g_lib.generation.load(std::memory_order_acquire));
  return sym;
}

int dev_func(const char *name) {
  auto fn = devlib::find<devlib::ActionFn>(name);
  if (fn == nullptr) return -1;
  return fn();
}

int open_dev_lib() {
  dev_lib_forget();
  std::string path = settings::libdev_path();
  g_lib.handle = dlopen(path.c_str(), RTLD_LAZY);
  if (g_lib.handle == nullptr) {
    const char *err = dlerror();
    LOG_AT(kInitSite, 1, "%s\n", err != nullptr ? err : path.c_str());
    return -1;
  }
  return 0;
}

int init_dev_valmer() {
  dlerror();
  auto fn = devlib::as<devlib::ActionFn>(dlsym(g_lib.handle, "init_valmer"));
  if (fn == nullptr || fn() != 0) {
    LOG_AT(kInitSite, 1, "Initialize valmer failed\n");
    return -1;
  }
  return 0;
}
