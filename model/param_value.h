// Parameter values as they travel between the ACS and the device: the SOAP
// type of each type letter (devlib/devlib.h), the syntax and range check of a
// received value, and the 64-bit path through the device library.
#pragma once

#include <cstdint>
#include <string>

struct TR_param;

// "xsd:..." of a type letter; null for a letter this agent does not know.
const char *xsd_type_of(char type);
// Type letter of a received SOAP type name without its prefix ("unsignedLong");
// 0 when unknown.
char type_of_xsd(const char *name);
// Letters whose values the device takes and gives as text.
bool is_text_type(char type);
// Letters carried in 64 bits (unsignedLong, long).
bool is_wide_type(char type);
// Whether a value received as SOAP type `sent` may be written to a parameter
// of type `param`: the same type, or a 32-bit number into its 64-bit kind.
bool type_accepts(char param, char sent);

// A received value converted for the device.
struct ParamValue {
  std::string text;   // text types
  int32_t num = 0;    // int, unsignedInt (its bits), boolean
  uint64_t wide = 0;  // unsignedLong, long (its two's-complement bits)
};
// Checks `text` against the syntax and range of `type` and converts it:
// 0, or 9007 for a value the type cannot hold.
int parse_param_value(char type, const char *text, ParamValue &out);

// Reads a 64-bit parameter through the library's 64-bit form, or its 32-bit
// form widened. 0, or -1 when the device call fails.
int read_wide_value(const TR_param *node, uint64_t &bits);
// Writes a 64-bit parameter; the device's result (devlib/devlib.h), or
// DEVLIB_INVALID for a value that does not fit the 32-bit form of a library
// without the 64-bit one.
int write_wide_value(const TR_param *node, uint64_t bits);
// Decimal text of a 64-bit value of `type`.
std::string wide_text(char type, uint64_t bits);
