// The whitespace filter over arbitrary text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "transport/soapgen.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  // Both lengths stop at the first NUL, because the filter gets a bare pointer and the input may
  // hold NUL bytes before its end.
  const size_t before = std::strlen(text.c_str());
  if (cwmp::strip_blanks_between_tags(text.data()) == 0) {
    const size_t after = std::strlen(text.c_str());
    if (after > before || after == 0 || text[after - 1] != '>') __builtin_trap();
  }
  return 0;
}
