// Interned texts of the parameter trees: names, device-function names and
// access lists repeat across the instances of every table, so each distinct
// text is stored once for the life of the process and nodes hold pointers.
#pragma once

#include <cstddef>
#include <string_view>

// The pooled copy of `text` (NUL-terminated, never moved or freed). Safe from
// any thread. Null only when memory runs out.
const char *intern_name(std::string_view text);
// Points `field` at the pooled copy of `text`; false (field unchanged) when
// memory runs out.
inline bool set_interned(const char *&field, std::string_view text) {
  const char *pooled = intern_name(text);
  if (pooled == nullptr) return false;
  field = pooled;
  return true;
}
// Distinct texts held and the bytes they take (for the benchmarks).
size_t interned_count();
size_t interned_bytes();
