// Number parsing for received and stored text: every parser says whether the
// whole text was a number in range, never reads past the view, and does not
// depend on the locale or on a NUL terminator.
#pragma once

#include <cstdint>
#include <string_view>

namespace number {

// Decimal digits only (no sign, no blanks), at most `max`.
bool parse_unsigned(std::string_view s, uint64_t max, uint64_t &out);

// As strtoll over the whole text: optional leading white space, optional
// sign, then digits to the end; false when empty, malformed or outside
// [min, max].
bool parse_int(std::string_view s, int64_t min, int64_t max, int64_t &out);

// A TCP/UDP port written as 1 to 5 digits, 1..65535.
bool parse_port(std::string_view s, int &out);

// Hexadecimal digits only, 1 to `max_digits` of them (at most 16).
bool parse_hex(std::string_view s, size_t max_digits, uint64_t &out);

// The value of the digits that start `s` after leading blanks (a header value
// such as "120; comment"); -1 when `s` does not start with a digit; values
// above `cap` read as `cap`.
int64_t leading_decimal(std::string_view s, int64_t cap);

}  // namespace number
