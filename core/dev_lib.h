// Adapter for the device adaptation library: every device action is a function
// looked up by name in the library loaded at start.
#pragma once

// dlopen handle of the device library: set at start-up before any thread
// starts, read-only afterwards (no lock).
extern void *handle;

// f(int mode, void *data, int *locate); -1 when the name is not found.
int call_dev_func(const char *name, int mode, void *data, int *locate);
// As call_dev_func, for a name whose text never changes at its address for
// the life of the process (an interned name of the parameter trees): the
// function is found by that address, without hashing the text.
int call_dev_func_interned(const char *name, int mode, void *data, int *locate);
// f(void); -1 when the name is not found.
int dev_func(const char *name);
// Looks a symbol up (once per name: found symbols are kept for the loaded
// library); logs the loader's error text and returns null when absent.
void *dev_lookup(const char *name);
// Drops the kept symbols. Whoever unloads the library (dlclose) calls it, since
// a new library may be loaded at the same handle.
void dev_lib_forget();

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
  int (*fn_)(int);
};

int open_dev_lib();   // dlopen of the configured library into `handle`
int init_dev_valmer();  // calls the library's init_valmer
