// Text helpers shared by every codec: ASCII case-insensitive comparison,
// trimming, and the constant-time comparison of hexadecimal digests. Wire
// protocols compare names without case in ASCII only, so none of these
// depends on the locale.
#pragma once

#include <string_view>

namespace text {

// ASCII lower case of one byte; other bytes unchanged.
constexpr char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

// Equal without regard to ASCII case.
bool iequals(std::string_view a, std::string_view b);
// `s` begins with `prefix`, without regard to ASCII case.
bool istarts_with(std::string_view s, std::string_view prefix);

constexpr bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Without leading / trailing blanks (space, tab).
std::string_view trim_left(std::string_view s);
std::string_view trim_right(std::string_view s);
std::string_view trim(std::string_view s);
// Without leading blanks and trailing blanks or line ends (CR, LF): for a
// value cut from a header line that may still carry its ending.
std::string_view trim_line(std::string_view s);

// Constant-time comparison of two hexadecimal texts in either case of digits
// (false when either holds a byte that is not a hexadecimal digit). The time
// depends on the length only, so a digest check reveals nothing of the
// expected value.
bool hex_equal(std::string_view a, std::string_view b);

}  // namespace text
