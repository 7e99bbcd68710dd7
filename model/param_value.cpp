#include "model/param_value.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/dev_lib.h"
#include "devlib/devlib.h"
#include "model/TRF_param.h"

namespace {

struct TypeName {
  char letter;
  const char *xsd;  // sent on the wire
};
constexpr TypeName kTypes[] = {
    {DEVLIB_TYPE_STRING, "xsd:string"},         {DEVLIB_TYPE_INT, "xsd:int"},
    {DEVLIB_TYPE_UINT, "xsd:unsignedInt"},      {DEVLIB_TYPE_BOOLEAN, "xsd:boolean"},
    {DEVLIB_TYPE_DATETIME, "xsd:dateTime"},     {DEVLIB_TYPE_BASE64, "xsd:base64Binary"},
    {DEVLIB_TYPE_ULONG, "xsd:unsignedLong"},    {DEVLIB_TYPE_LONG, "xsd:long"},
    {DEVLIB_TYPE_HEXBINARY, "xsd:hexBinary"},   {DEVLIB_TYPE_DECIMAL, "xsd:decimal"},
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Digits only, at least one.
bool all_digits(const char *s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (!is_digit(*s)) return false;
  return true;
}

// xsd integer syntax: an optional sign, then digits. Sets `negative`; returns
// the digits, null when the text is not an integer.
const char *integer_digits(const char *text, bool &negative) {
  negative = *text == '-';
  if (*text == '-' || *text == '+') ++text;
  return all_digits(text) ? text : nullptr;
}

// Magnitude of a digit string, false past `limit`.
bool magnitude(const char *digits, uint64_t limit, uint64_t &out) {
  errno = 0;
  const unsigned long long v = std::strtoull(digits, nullptr, 10);
  if (errno == ERANGE || v > limit) return false;
  out = v;
  return true;
}

// A signed integer in [min, max] (min <= 0 <= max); false otherwise.
bool parse_signed(const char *text, int64_t min, int64_t max, int64_t &out) {
  bool negative = false;
  const char *digits = integer_digits(text, negative);
  if (!digits) return false;
  uint64_t m = 0;
  const uint64_t limit = negative ? static_cast<uint64_t>(-(min + 1)) + 1 : static_cast<uint64_t>(max);
  if (!magnitude(digits, limit, m)) return false;
  // The magnitude of the minimum itself does not fit int64_t when negated.
  out = negative ? (m == 0 ? 0 : -static_cast<int64_t>(m - 1) - 1) : static_cast<int64_t>(m);
  return true;
}

// An unsigned integer up to `max` ("-0" is zero, as xsd has it).
bool parse_unsigned(const char *text, uint64_t max, uint64_t &out) {
  bool negative = false;
  const char *digits = integer_digits(text, negative);
  if (!digits || !magnitude(digits, max, out)) return false;
  return !negative || out == 0;
}

// Two digits in [lo, hi] at `s`.
bool two_digits(const char *s, int lo, int hi) {
  if (!is_digit(s[0]) || !is_digit(s[1])) return false;
  const int v = (s[0] - '0') * 10 + (s[1] - '0');
  return v >= lo && v <= hi;
}

bool leap(long year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// xsd:dateTime: YYYY-MM-DDThh:mm:ss, an optional fraction of a second, an
// optional zone (Z or +hh:mm / -hh:mm), each field in its range.
bool valid_datetime(const char *s) {
  for (int i = 0; i < 4; ++i)
    if (!is_digit(s[i])) return false;
  const long year = std::strtol(std::string(s, 4).c_str(), nullptr, 10);
  if (s[4] != '-' || !two_digits(s + 5, 1, 12) || s[7] != '-') return false;
  const int month = (s[5] - '0') * 10 + (s[6] - '0');
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int days = kDays[month - 1] + (month == 2 && leap(year) ? 1 : 0);
  if (!two_digits(s + 8, 1, days) || s[10] != 'T') return false;
  if (!two_digits(s + 11, 0, 23) || s[13] != ':' || !two_digits(s + 14, 0, 59) || s[16] != ':' ||
      !two_digits(s + 17, 0, 59))
    return false;
  const char *p = s + 19;
  if (*p == '.') {
    ++p;
    if (!is_digit(*p)) return false;
    while (is_digit(*p)) ++p;
  }
  if (*p == 'Z') return p[1] == '\0';
  if (*p == '+' || *p == '-')
    return two_digits(p + 1, 0, 14) && p[3] == ':' && two_digits(p + 4, 0, 59) && p[6] == '\0';
  return *p == '\0';
}

// Hex digits in pairs (the empty value included).
bool valid_hex(const char *s) {
  const size_t len = std::strlen(s);
  if (len % 2 != 0) return false;
  for (; *s; ++s)
    if (!is_hex(*s)) return false;
  return true;
}

// xsd:decimal: an optional sign, digits with at most one '.', at least one digit.
bool valid_decimal(const char *s) {
  if (*s == '+' || *s == '-') ++s;
  bool digit = false;
  bool point = false;
  for (; *s; ++s) {
    if (is_digit(*s)) {
      digit = true;
    } else if (*s == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  return digit;
}

int *locate_of(const TR_param *node) { return node->parent ? node->parent->locate : nullptr; }

}  // namespace

const char *xsd_type_of(char type) {
  for (const TypeName &t : kTypes)
    if (t.letter == type) return t.xsd;
  return nullptr;
}

char type_of_xsd(const char *name) {
  // The short name of base64Binary is taken too, as it always was.
  if (std::strcmp(name, "base64") == 0) return DEVLIB_TYPE_BASE64;
  for (const TypeName &t : kTypes)
    if (std::strcmp(name, t.xsd + 4) == 0) return t.letter;
  return 0;
}

bool is_text_type(char type) {
  return type == DEVLIB_TYPE_STRING || type == DEVLIB_TYPE_DATETIME || type == DEVLIB_TYPE_BASE64 ||
         type == DEVLIB_TYPE_HEXBINARY || type == DEVLIB_TYPE_DECIMAL;
}

bool is_wide_type(char type) { return type == DEVLIB_TYPE_ULONG || type == DEVLIB_TYPE_LONG; }

bool type_accepts(char param, char sent) {
  if (param == sent) return true;
  return (param == DEVLIB_TYPE_ULONG && sent == DEVLIB_TYPE_UINT) ||
         (param == DEVLIB_TYPE_LONG && sent == DEVLIB_TYPE_INT);
}

int parse_param_value(char type, const char *text, ParamValue &out) {
  constexpr int kInvalid = 9007;
  switch (type) {
    case DEVLIB_TYPE_STRING:
    case DEVLIB_TYPE_BASE64:
      out.text = text;
      return 0;
    case DEVLIB_TYPE_HEXBINARY:
    case DEVLIB_TYPE_DECIMAL:
    case DEVLIB_TYPE_DATETIME: {
      const bool ok = type == DEVLIB_TYPE_HEXBINARY ? valid_hex(text)
                      : type == DEVLIB_TYPE_DECIMAL ? valid_decimal(text)
                                                    : valid_datetime(text);
      if (!ok) return kInvalid;
      out.text = text;
      return 0;
    }
    case DEVLIB_TYPE_BOOLEAN:
      if (std::strcmp(text, "true") == 0 || std::strcmp(text, "1") == 0) out.num = 1;
      else if (std::strcmp(text, "false") == 0 || std::strcmp(text, "0") == 0) out.num = 0;
      else return kInvalid;
      return 0;
    case DEVLIB_TYPE_INT: {
      int64_t v = 0;
      if (!parse_signed(text, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), v))
        return kInvalid;
      out.num = static_cast<int32_t>(v);
      return 0;
    }
    case DEVLIB_TYPE_UINT: {
      uint64_t v = 0;
      if (!parse_unsigned(text, std::numeric_limits<uint32_t>::max(), v)) return kInvalid;
      out.num = static_cast<int32_t>(static_cast<uint32_t>(v));
      return 0;
    }
    case DEVLIB_TYPE_LONG: {
      int64_t v = 0;
      if (!parse_signed(text, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), v))
        return kInvalid;
      out.wide = static_cast<uint64_t>(v);
      return 0;
    }
    case DEVLIB_TYPE_ULONG:
      return parse_unsigned(text, std::numeric_limits<uint64_t>::max(), out.wide) ? 0 : kInvalid;
    default:
      return 9002;
  }
}

int read_wide_value(const TR_param *node, uint64_t &bits) {
  bool wide = false;
  const auto fn = devlib::param_fn(node->dev_func, node->fn_slot, true, wide);
  if (fn == nullptr) return -1;
  if (wide) {
    bits = 0;
    return fn(0, &bits, locate_of(node)) == DEVLIB_DONE ? 0 : -1;
  }
  int32_t narrow = 0;
  if (fn(0, &narrow, locate_of(node)) != DEVLIB_DONE) return -1;
  bits = node->type == DEVLIB_TYPE_LONG ? static_cast<uint64_t>(static_cast<int64_t>(narrow))
                                        : static_cast<uint64_t>(static_cast<uint32_t>(narrow));
  return 0;
}

int write_wide_value(const TR_param *node, uint64_t bits) {
  if (auto fn = devlib::find_wide(node->dev_func)) {
    uint64_t value = bits;
    return fn(1, &value, locate_of(node));
  }
  int32_t narrow = 0;
  if (node->type == DEVLIB_TYPE_LONG) {
    const auto v = static_cast<int64_t>(bits);
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return DEVLIB_INVALID;
    narrow = static_cast<int32_t>(v);
  } else {
    if (bits > std::numeric_limits<uint32_t>::max()) return DEVLIB_INVALID;
    narrow = static_cast<int32_t>(static_cast<uint32_t>(bits));
  }
  return call_dev_func_interned(node->dev_func, 1, &narrow, locate_of(node));
}

std::string wide_text(char type, uint64_t bits) {
  return type == DEVLIB_TYPE_LONG ? std::to_string(static_cast<int64_t>(bits)) : std::to_string(bits);
}
