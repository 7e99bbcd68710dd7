// Adapter for the device adaptation library: every device action is a function
// looked up by name in the library loaded at start.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

// dlopen handle of the device library: set at start-up before any thread
// starts, read-only afterwards (no lock). A name for the field of the
// library's record (dev_lib.cpp).
extern void *&handle;

// f(int mode, void *data, int *locate); -1 when the name is not found.
int call_dev_func(const char *name, int mode, void *data, int *locate);
// As call_dev_func, for a name whose text never changes at its address for
// the life of the process (an interned name of the parameter trees): the
// function is found by that address, without hashing the text.
int call_dev_func_interned(const char *name, int mode, void *data, int *locate);
// The 64-bit form of the parameter function `name` (devlib/devlib.h), null
// when the library has none. Looked up once per name and quietly: a library
// without the form is not at fault. devlib::find_wide gives it typed.
void *dev_lookup_wide(const char *name);
// An optional function of the library: null, not logged, when it has none.
void *dev_lookup_optional(const char *name);
// f(void); -1 when the name is not found.
int dev_func(const char *name);
// Looks a symbol up (once per name: found symbols are kept for the loaded
// library); logs the loader's error text and returns null when absent.
void *dev_lookup(const char *name);

// The function types of the device library, by role: the one place that
// knows them. Every typed lookup goes through devlib::find, the one place a
// found symbol becomes a function.
namespace devlib {
using ParamFn = int (*)(int mode, void *data, int *locate);            // one parameter's get/set
using ActionFn = int (*)();                                             // reboot, reset, diagnostics, kill apps, flash size
using InstanceListFn = int (*)(int *instances, int *locate, int size);  // instance numbers of a table
using CommandFn = int (*)(const char *command);                         // a firewall command line
using BatchFn = int (*)(int begin);                                     // call_batch: 1 begins, 0 ends
using ImageParseFn = int (*)(const char *image, int length, int kind);  // checks a fetched image
using ImageWriteFn = int (*)(const char *image, int length);            // writes an image to flash
using UploadFn = int (*)(char *buffer, int size);                       // the file an Upload sends
using TextFn = int (*)(char *out);                                      // a name into out (WAN device)
using ImageVersionFn = int (*)(const char *image, int length, char *out, int size);  // a firmware image's version

template <class Fn>
inline constexpr bool kIsDeviceFn =
    std::is_same_v<Fn, ParamFn> || std::is_same_v<Fn, ActionFn> || std::is_same_v<Fn, InstanceListFn> ||
    std::is_same_v<Fn, CommandFn> || std::is_same_v<Fn, BatchFn> || std::is_same_v<Fn, ImageParseFn> ||
    std::is_same_v<Fn, ImageWriteFn> || std::is_same_v<Fn, UploadFn> || std::is_same_v<Fn, TextFn> ||
    std::is_same_v<Fn, ImageVersionFn>;

// A symbol as the function type of its role.
template <class Fn>
Fn as(void *symbol) {
  static_assert(kIsDeviceFn<Fn>, "not a device-library function type");
  return reinterpret_cast<Fn>(symbol);
}
}  // namespace devlib

// A parameter node's device function, kept in the node once found: a read of
// every parameter would otherwise look it up once per value. What it holds
// belongs to the library loaded when it was found; another library (or the
// same one loaded again) makes it stale, and it is found again. Copies keep
// what the original found (the instances of a table share its functions).
class DevFnSlot {
 public:
  DevFnSlot() = default;
  DevFnSlot(const DevFnSlot &other) noexcept { *this = other; }
  DevFnSlot &operator=(const DevFnSlot &other) noexcept {
    fn_.store(other.fn_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    tag_.store(other.tag_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
  }
  ~DevFnSlot() = default;

 private:
  friend struct DevFnSlotAccess;
  // Relaxed atomics: readers of one tree may meet here from two threads.
  std::atomic<void *> fn_{nullptr};
  std::atomic<uint32_t> tag_{0};  // the library's generation, shifted left; bit 0: fn_ is the 64-bit form
};

// The function to read parameter `name` (an interned name of the trees) with,
// through the node's `slot`: for a 64-bit parameter (`want_wide`) its 64-bit
// form when the library has one (`wide` tells), else the 32-bit function.
// Null, with the loader's text logged as call_dev_func_interned logs it, when
// there is none.
void *dev_param_fn(const char *name, DevFnSlot &slot, bool want_wide, bool &wide);

// Drops the kept symbols. Whoever unloads the library (dlclose) calls it, since
// a new library may be loaded at the same handle.
void dev_lib_forget();

namespace devlib {
// The function `name` of the library as type Fn; null (logged) when absent.
template <class Fn>
Fn find(const char *name) {
  return as<Fn>(dev_lookup(name));
}
// An optional function `name` as type Fn; null (not logged) when absent.
template <class Fn>
Fn find_optional(const char *name) {
  return as<Fn>(dev_lookup_optional(name));
}
// The 64-bit form of the parameter function `name`; null (not logged) when absent.
inline ParamFn find_wide(const char *name) { return as<ParamFn>(dev_lookup_wide(name)); }
// dev_param_fn typed.
inline ParamFn param_fn(const char *name, DevFnSlot &slot, bool want_wide, bool &wide) {
  return as<ParamFn>(dev_param_fn(name, slot, want_wide, wide));
}
}  // namespace devlib

// The device calls a thread makes while one of these lives form one batch,
// which the library may answer from its state as of the batch's start (plus
// its own changes): one look at its files for a whole answer instead of one
// per value. Through the library's optional "call_batch" function (1 begins,
// 0 ends); a library without it answers every call as it comes.
class DevCallBatch {
 public:
  DevCallBatch();
  ~DevCallBatch();
  DevCallBatch(const DevCallBatch &) = delete;
  DevCallBatch &operator=(const DevCallBatch &) = delete;

 private:
  devlib::BatchFn fn_;
};

int open_dev_lib();   // dlopen of the configured library into `handle`
int init_dev_valmer();  // calls the library's init_valmer
