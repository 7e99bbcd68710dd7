#include "core/number.h"

namespace number {

namespace {
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

bool parse_unsigned(std::string_view s, uint64_t max, uint64_t &out) {
  if (s.empty()) return false;
  uint64_t n = 0;
  for (char c : s) {
    if (!is_digit(c)) return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (max - d) / 10) return false;  // n * 10 + d would pass max
    n = n * 10 + d;
  }
  out = n;
  return true;
}

bool parse_int(std::string_view s, int64_t min, int64_t max, int64_t &out) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // The magnitude of INT64_MIN is one more than INT64_MAX.
  const uint64_t limit = negative ? static_cast<uint64_t>(INT64_MAX) + 1 : static_cast<uint64_t>(INT64_MAX);
  uint64_t magnitude = 0;
  if (!parse_unsigned(s, limit, magnitude)) return false;
  const int64_t v = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  if (v < min || v > max) return false;
  out = v;
  return true;
}

bool parse_port(std::string_view s, int &out) {
  uint64_t v = 0;
  if (s.size() > 5 || !parse_unsigned(s, 65535, v) || v == 0) return false;
  out = static_cast<int>(v);
  return true;
}

bool parse_hex(std::string_view s, size_t max_digits, uint64_t &out) {
  if (s.empty() || s.size() > max_digits || s.size() > 16) return false;
  uint64_t n = 0;
  for (char c : s) {
    const int d = hex_digit(c);
    if (d < 0) return false;
    n = (n << 4) | static_cast<uint64_t>(d);
  }
  out = n;
  return true;
}

int64_t leading_decimal(std::string_view s, int64_t cap) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  if (s.empty() || !is_digit(s.front())) return -1;
  int64_t n = 0;
  for (char c : s) {
    if (!is_digit(c)) break;
    if (n > (cap - (c - '0')) / 10) return cap;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace number
