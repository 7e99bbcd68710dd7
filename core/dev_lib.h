// Adapter for the device adaptation library: every device action is a function
// looked up by name in the library loaded at start.
#pragma once

// dlopen handle of the device library: set at start-up before any thread
// starts, read-only afterwards (no lock).
extern void *handle;

// f(int mode, void *data, int *locate); -1 when the name is not found.
int call_dev_func(const char *name, int mode, void *data, int *locate);
// f(void); -1 when the name is not found.
int dev_func(const char *name);
// Looks a symbol up (once per name: found symbols are kept for the loaded
// library); logs the loader's error text and returns null when absent.
void *dev_lookup(const char *name);
// Drops the kept symbols. Whoever unloads the library (dlclose) calls it, since
// a new library may be loaded at the same handle.
void dev_lib_forget();

int open_dev_lib();   // dlopen of the configured library into `handle`
int init_dev_valmer();  // calls the library's init_valmer
