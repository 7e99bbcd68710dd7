// Fixed functions every device library built on the simulated gateway's engine
// shares (store check, first-start answer, vendor configuration, batches,
// ParameterKey), and the helpers of the ones each library defines itself.
#pragma once

#include <cstddef>
#include <string>

namespace simgw {

// Copies `text` into `buf` of `size` bytes, cut and NUL-terminated.
void copy_text(void *buf, size_t size, const std::string &text);
// Adds one to the number kept in state file `name`; the new number.
int counter_bump(const char *name);
// Writes an image to flash/`part` in the state directory.
bool write_flash(const char *part, const char *image, int len);

// Called at the end of init_valmer: a library on this engine that starts
// work of its own at the device's start defines it (the engine's does nothing).
void on_device_start();

}  // namespace simgw
