// Syntax and range of received values for every type letter, and the SOAP
// type each letter travels as.
#include "model/param_value.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "core/dev_lib.h"
#include "devlib/devlib.h"
#include "model/TRF_param.h"

// A device with one 64-bit counter in both forms and one number only in the
// 32-bit form, as a library written before the 64-bit forms would have it.
namespace dev {
uint64_t counter = 0;       // behind pvt_counter and pvt_counter_64
int32_t narrow = 0;         // behind pvt_narrow
int narrow_writes = 0;
}  // namespace dev

extern "C" {
// The 32-bit form only reads, and gives the low half of the counter: 5000000000 would come back as
// 705032704. Writes return 0 but change nothing, so a test that went through this form by mistake
// would fail on the stored value as well as on the read.
__attribute__((visibility("default"))) int pvt_counter(int mode, void *data, int *) {
  const auto low = static_cast<int32_t>(static_cast<uint32_t>(dev::counter));
  if (mode == 0) std::memcpy(data, &low, sizeof low);
  return 0;
}
// The tests name only pvt_counter; this function is reached by the lookup of its 64-bit form. C
// linkage keeps the symbol name as written, and default visibility lets it be found by name at run
// time.
__attribute__((visibility("default"))) int pvt_counter_64(int mode, void *data, int *) {
  if (mode == 0) std::memcpy(data, &dev::counter, sizeof dev::counter);
  else std::memcpy(&dev::counter, data, sizeof dev::counter);
  return 0;
}
// No pvt_narrow_64 exists beside it, so 64-bit parameters bound to it must go through these 4
// bytes. The write counter lets a test tell a refusal before the device call from one after it.
__attribute__((visibility("default"))) int pvt_narrow(int mode, void *data, int *) {
  if (mode == 0) {
    std::memcpy(data, &dev::narrow, sizeof dev::narrow);
  } else {
    std::memcpy(&dev::narrow, data, sizeof dev::narrow);
    ++dev::narrow_writes;
  }
  return 0;
}
}

namespace {

// A false ok stands for result 9007. The other refusal, 9002 for an unknown type letter, does not
// fit this table and is checked separately.
struct Case {
  char type;
  const char *text;
  bool ok;
};

// Boundaries of every type: the last value in range, the first one out, and
// texts that are not of the type's syntax.
const Case kCases[] = {
    {'i', "2147483647", true},   {'i', "2147483648", false},  {'i', "-2147483648", true},
    {'i', "-2147483649", false}, {'i', "+7", true},           {'i', "7.0", false},
    {'i', "", false},            {'i', "-", false},           {'i', " 7", false},
    {'u', "4294967295", true},   {'u', "4294967296", false},  {'u', "-1", false},
    {'u', "-0", true},           {'u', "0x10", false},        {'u', "99999999999999999999999", false},
    {'L', "9223372036854775807", true},  {'L', "9223372036854775808", false},
    {'L', "-9223372036854775808", true}, {'L', "-9223372036854775809", false},
    {'L', "5000000000", true},           {'L', "1e9", false},
    {'U', "18446744073709551615", true}, {'U', "18446744073709551616", false},
    {'U', "5000000000", true},           {'U', "-5", false},  {'U', "", false},
    {'b', "true", true},  {'b', "0", true},  {'b', "yes", false}, {'b', "TRUE", false}, {'b', "2", false},
    {'d', "2026-12-31T23:59:59Z", true},      {'d', "0001-01-01T00:00:00Z", true},
    {'d', "2024-02-29T00:00:00", true},       {'d', "2023-02-29T00:00:00", false},
    {'d', "2026-13-01T00:00:00Z", false},     {'d', "2026-01-01T24:00:00Z", false},
    {'d', "2026-01-01T00:00:00.125+05:30", true}, {'d', "2026-01-01T00:00:00+5:30", false},
    {'d', "2026-01-01T00:00:00Zjunk", false}, {'d', "2026-01-01", false}, {'d', "", false},
    {'H', "", true},  {'H', "00ff", true}, {'H', "ABcd09", true}, {'H', "abc", false}, {'H', "0g", false},
    {'H', "0x00", false},
    {'D', "0", true}, {'D', "-12.5", true}, {'D', "+.5", true}, {'D', "3.", true}, {'D', ".", false},
    {'D', "1.2.3", false}, {'D', "1e5", false}, {'D', "", false}, {'D', "--1", false},
    {'s', "", true},  {'s', "any text", true}, {'B', "AAEC", true},
};

TEST(ParamValue, EveryTypeChecksItsSyntaxAndRange) {
  for (const Case &c : kCases) {
    ParamValue v;
    EXPECT_EQ(parse_param_value(c.type, c.text, v), c.ok ? 0 : 9007) << c.type << " \"" << c.text << "\"";
  }
}

TEST(ParamValue, NumbersConvertToTheDeviceForm) {
  ParamValue v;
  ASSERT_EQ(parse_param_value('U', "5000000000", v), 0);
  EXPECT_EQ(v.wide, 5000000000ull);
  ASSERT_EQ(parse_param_value('L', "-9223372036854775808", v), 0);
  // wide holds 64 bits without a sign; for L they are two's complement, so the smallest value is
  // stored as 0x8000000000000000 and the cast restores it. wide_text needs the letter for the same
  // reason.
  EXPECT_EQ(static_cast<int64_t>(v.wide), INT64_MIN);
  EXPECT_EQ(wide_text('L', v.wide), "-9223372036854775808");
  EXPECT_EQ(wide_text('U', UINT64_MAX), "18446744073709551615");
  ASSERT_EQ(parse_param_value('u', "4294967295", v), 0);
  EXPECT_EQ(static_cast<uint32_t>(v.num), 4294967295u);
  ASSERT_EQ(parse_param_value('b', "true", v), 0);
  EXPECT_EQ(v.num, 1);
  EXPECT_EQ(parse_param_value('?', "1", v), 9002);
}

TEST(ParamValue, SoapTypesRoundTripThroughTheLetters) {
  const struct {
    char letter;
    const char *xsd;
  } kTypes[] = {{'s', "xsd:string"},       {'i', "xsd:int"},           {'u', "xsd:unsignedInt"},
                {'b', "xsd:boolean"},      {'d', "xsd:dateTime"},      {'B', "xsd:base64Binary"},
                {'U', "xsd:unsignedLong"}, {'L', "xsd:long"},          {'H', "xsd:hexBinary"},
                {'D', "xsd:decimal"}};
  for (const auto &t : kTypes) {
    EXPECT_STREQ(xsd_type_of(t.letter), t.xsd);
    // type_of_xsd takes the name without its prefix, so + 4 skips the characters of "xsd:" and
    // passes, for example, "int".
    EXPECT_EQ(type_of_xsd(t.xsd + 4), t.letter) << t.xsd;
  }
  // base64 is a second name for B, so the mapping back is not one to one; B itself travels as
  // base64Binary.
  EXPECT_EQ(type_of_xsd("base64"), 'B');
  EXPECT_EQ(type_of_xsd("float"), 0);
  EXPECT_EQ(xsd_type_of('x'), nullptr);
}

TEST(ParamValue, A32BitNumberMayBeWrittenToIts64BitKindOnly) {
  EXPECT_TRUE(type_accepts('U', 'u'));
  EXPECT_TRUE(type_accepts('L', 'i'));
  EXPECT_TRUE(type_accepts('U', 'U'));
  EXPECT_FALSE(type_accepts('u', 'U'));
  // Signs must agree too: L could hold any u value, yet that pair is refused just like i into U.
  EXPECT_FALSE(type_accepts('U', 'i'));
  EXPECT_FALSE(type_accepts('L', 'u'));
  EXPECT_FALSE(type_accepts('s', 'H'));
}

}  // namespace

namespace {
class WideDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    // dlopen with a null name returns a handle to the running program itself, so the pvt_
    // functions above are found as if they came from a device library. The program has to export
    // its symbols for that.
    self_ = dlopen(nullptr, RTLD_NOW);
    ASSERT_NE(self_, nullptr);
    handle = self_;
    dev::counter = 0;
    dev::narrow = 0;
    dev::narrow_writes = 0;
  }
  void TearDown() override {
    handle = nullptr;
    // Lookups remembered for this handle are dropped before dlclose, since a later library may be
    // given the same handle.
    dev_lib_forget();
    dlclose(self_);
  }
  static TR_param param(char type, const char *func) {
    TR_param p;
    p.type = type;
    p.dev_func = func;
    return p;
  }
  void *self_ = nullptr;
};

TEST_F(WideDevice, TheSixtyFourBitFormCarriesTheWholeValue) {
  const TR_param p = param('U', "pvt_counter");
  ASSERT_EQ(write_wide_value(&p, 5000000000ull), DEVLIB_DONE);
  EXPECT_EQ(dev::counter, 5000000000ull);
  uint64_t bits = 0;
  ASSERT_EQ(read_wide_value(&p, bits), 0);
  EXPECT_EQ(bits, 5000000000ull);
  EXPECT_NE(dev_lookup_wide("pvt_counter"), nullptr);
}

TEST_F(WideDevice, ALibraryWithoutTheFormIsWidenedAndRefusesWhatDoesNotFit) {
  EXPECT_EQ(dev_lookup_wide("pvt_narrow"), nullptr);
  TR_param u = param('U', "pvt_narrow");
  dev::narrow = -1;  // 0xffffffff
  uint64_t bits = 0;
  // U fills the upper half with zeros and L repeats the sign bit, so the same 0xffffffff reads as
  // 4294967295 here and as -1 below.
  ASSERT_EQ(read_wide_value(&u, bits), 0);
  EXPECT_EQ(bits, 4294967295ull);
  const TR_param l = param('L', "pvt_narrow");
  ASSERT_EQ(read_wide_value(&l, bits), 0);
  EXPECT_EQ(static_cast<int64_t>(bits), -1);

  // One past the 32-bit range on either side: 2^32 for U and -2^31 - 1 for L. The write count of 0
  // below shows that the range is checked before the device is called.
  EXPECT_EQ(write_wide_value(&u, 4294967296ull), DEVLIB_INVALID);
  EXPECT_EQ(write_wide_value(&l, static_cast<uint64_t>(int64_t{-2147483649})), DEVLIB_INVALID);
  EXPECT_EQ(dev::narrow_writes, 0);
  ASSERT_EQ(write_wide_value(&u, 4294967295ull), DEVLIB_DONE);
  EXPECT_EQ(dev::narrow, -1);
  ASSERT_EQ(write_wide_value(&l, static_cast<uint64_t>(int64_t{-2147483648})), DEVLIB_DONE);
  EXPECT_EQ(dev::narrow, INT32_MIN);
  EXPECT_EQ(dev::narrow_writes, 2);
}
}  // namespace
