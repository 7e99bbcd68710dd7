// Command-line access to the configuration store, for provisioning a gateway:
//   valmer_tool [-f STORE] set ITEM VALUE [text|int|short]
//   valmer_tool [-f STORE] get ITEM [text|int|short|hex]
//   valmer_tool [-f STORE] del ITEM
//   valmer_tool [-f STORE] list
// ITEM is hexadecimal (0x prefix optional). Without a type the known items of
// the agent take their own (int for ports and intervals, short for the periodic
// enable flag), any other item is text.
#include "valmer.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Hex is for output only: get accepts it and list falls back to it, while set refuses it.
enum class Kind { Text, Int, Short, Hex };

// The width is enforced only when a text is set. Integers are written with fixed sizes of 4 and 2
// bytes, whatever the table says.
struct Known {
  unsigned int item;
  Kind kind;
  int width;  // bytes the agent reads; a text must leave room for its NUL
};

constexpr Known kKnown[] = {
    {0x30000a, Kind::Int, 4},   {0x300005, Kind::Text, 256}, {0x300006, Kind::Text, 256},
    {0x300007, Kind::Text, 256}, {0x300020, Kind::Short, 2}, {0x300021, Kind::Int, 4},
    {0x80300110, Kind::Text, 36}, {0x300011, Kind::Int, 4},  {0x300012, Kind::Text, 256},
    {0x300013, Kind::Text, 256}, {0x300014, Kind::Text, 33}, {0x300002, Kind::Int, 4},
    {0x300100, Kind::Text, 6},  {0x300102, Kind::Int, 4},   {0x300103, Kind::Int, 4},
    {0x300104, Kind::Int, 4},   {0x300105, Kind::Text, 256},
};

// Returns a pointer into the constant table, or nullptr for an unlisted item. Callers choose their
// own fallback then: text for get and set, hex for list.
const Known *known(unsigned int item) {
  for (const auto &k : kKnown)
    if (k.item == item) return &k;
  return nullptr;
}

int usage() {
  std::fprintf(stderr,
               "usage: valmer_tool [-f STORE] set ITEM VALUE [text|int|short]\n"
               "       valmer_tool [-f STORE] get ITEM [text|int|short|hex]\n"
               "       valmer_tool [-f STORE] del ITEM\n"
               "       valmer_tool [-f STORE] list\n"
               "ITEM is hexadecimal; STORE defaults to $VALMER_STORE or /etc/Varkel/valmer.db\n");
  return 2;
}

// The whole argument must be a number, so "30000a" and "0x30000a" give the same item while "30zz"
// is refused. errno is cleared first because strtoul sets it on overflow but does not reset it on
// success.
bool parse_item(const char *s, unsigned int &item) {
  errno = 0;
  char *end = nullptr;
  unsigned long v = std::strtoul(s, &end, 16);
  if (errno != 0 || end == s || *end != '\0' || v > 0xffffffffUL) return false;
  item = static_cast<unsigned int>(v);
  return true;
}

// An unknown word leaves `k` as it was.
bool parse_kind(const char *s, Kind &k) {
  if (!std::strcmp(s, "text")) k = Kind::Text;
  else if (!std::strcmp(s, "int")) k = Kind::Int;
  else if (!std::strcmp(s, "short")) k = Kind::Short;
  else if (!std::strcmp(s, "hex")) k = Kind::Hex;
  else return false;
  return true;
}

// Both bounds are inclusive. Base 0 lets the prefix choose the radix: "16", "0x10" and "020" all
// give 16.
bool parse_long(const char *s, long long lo, long long hi, long long &out) {
  errno = 0;
  char *end = nullptr;
  long long v = std::strtoll(s, &end, 0);
  if (errno != 0 || end == s || *end != '\0' || v < lo || v > hi) return false;
  out = v;
  return true;
}

// A value too short for its kind falls through to the hex dump, so a 2-byte item read as int shows
// its raw bytes. Integers are in host byte order, and an int prints as signed: a stored 4294967295
// comes out as -1.
void print_value(Kind kind, const unsigned char *data, int len) {
  if (kind == Kind::Int && len >= 4) {
    int32_t v;
    std::memcpy(&v, data, 4);
    std::printf("%d\n", v);
  } else if (kind == Kind::Short && len >= 2) {
    uint16_t v;
    std::memcpy(&v, data, 2);
    std::printf("%u\n", static_cast<unsigned>(v));
  } else if (kind == Kind::Text) {
    std::string s(reinterpret_cast<const char *>(data), static_cast<size_t>(len));
    // Without a NUL, find gives npos and substr keeps the whole value.
    s = s.substr(0, s.find('\0'));
    std::printf("%s\n", s.c_str());
  } else {
    for (int i = 0; i < len; ++i) std::printf("%02x", data[i]);
    std::printf("\n");
  }
}

void list_one(unsigned int item, const void *data, int len, void *) {
  const Known *k = known(item);
  std::printf("0x%x\t", item);
  print_value(k ? k->kind : Kind::Hex, static_cast<const unsigned char *>(data), len);
}

}  // namespace

int main(int argc, char **argv) {
  int i = 1;
  if (i + 1 < argc && !std::strcmp(argv[i], "-f")) {
    // The store looks up this variable at each access, so setting it before the first one is
    // enough.
    setenv("VALMER_STORE", argv[i + 1], 1);
    i += 2;
  }
  if (i >= argc) return usage();
  const std::string cmd = argv[i++];
  int h = open_valmer(0, 0);
  if (cmd == "list") {
    if (i != argc) return usage();
    // An empty store gives a count of 0 and still exits with success; only -1 is a failure.
    int n = list_valmer(h, list_one, nullptr);
    close_valmer(h);
    return n < 0 ? 1 : 0;
  }
  unsigned int item = 0;
  if (i >= argc || !parse_item(argv[i++], item)) return usage();
  const Known *k = known(item);
  Kind kind = k ? k->kind : Kind::Text;
  int rc = 0;
  if (cmd == "set") {
    if (i >= argc) return usage();
    const char *value = argv[i++];
    if (i < argc && !parse_kind(argv[i++], kind)) return usage();
    // parse_kind accepts "hex", so set has to turn it down here, along with surplus arguments.
    if (i != argc || kind == Kind::Hex) return usage();
    long long v = 0;
    if (kind == Kind::Int) {
      // The range joins the signed and unsigned 32-bit ranges, so -1 and 4294967295 are both
      // accepted and store the same four bytes.
      if (!parse_long(value, INT32_MIN, UINT32_MAX, v)) {
        std::fprintf(stderr, "valmer_tool: %s is not a 32-bit integer\n", value);
        return 1;
      }
      uint32_t u = static_cast<uint32_t>(v);
      rc = write_valmer(h, item, &u, 4, 0);
    } else if (kind == Kind::Short) {
      if (!parse_long(value, 0, 65535, v)) {
        std::fprintf(stderr, "valmer_tool: %s is not a 16-bit unsigned integer\n", value);
        return 1;
      }
      uint16_t u = static_cast<uint16_t>(v);
      rc = write_valmer(h, item, &u, 2, 0);
    } else {
      size_t len = std::strlen(value);
      // The terminating NUL counts towards the width: a width of 33 takes 32 characters. Items
      // outside the table, or listed there with another kind, have no such limit.
      if (k && k->kind == Kind::Text && len + 1 > static_cast<size_t>(k->width)) {
        std::fprintf(stderr, "valmer_tool: item 0x%x holds at most %d characters\n", item, k->width - 1);
        return 1;
      }
      // The NUL is stored with the text, so an empty value becomes a 1-byte item.
      rc = write_valmer(h, item, value, static_cast<int>(len + 1), 0);
    }
  } else if (cmd == "get") {
    if (i < argc && !parse_kind(argv[i++], kind)) return usage();
    if (i != argc) return usage();
    // As large as the longest item write_valmer accepts, so such a value is not cut short.
    std::vector<unsigned char> buf(1 << 20);
    // An absent item reads as 0 bytes, just like an empty one: get prints a blank line and
    // succeeds.
    int n = read_valmer(h, item, buf.data(), static_cast<int>(buf.size()), 0);
    if (n < 0) rc = -1;
    else print_value(kind, buf.data(), n);
  } else if (cmd == "del") {
    if (i != argc) return usage();
    // Deleting an item that is not there counts as success.
    rc = delete_valmer(h, item);
  } else {
    return usage();
  }
  close_valmer(h);
  if (rc != 0) {
    std::fprintf(stderr, "valmer_tool: store access failed\n");
    return 1;
  }
  return 0;
}
