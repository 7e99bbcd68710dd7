// The dateTime parser, and the formatter round trip for what it accepts.
#include <cstddef>
#include <cstdint>
#include <string>

#include "transport/soapgen.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  const int secs = strtimetosec(text.c_str());
  char out[kTimeBufSize];
  if (format_time(secs, out) == 0 && strtimetosec(out) != secs) __builtin_trap();
  return 0;
}
