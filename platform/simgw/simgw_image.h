// Image formats the simulated gateway accepts for Download.
//
// Firmware (kind 0) and web content (kind 1): a 44-byte header, then the payload.
//   0  magic "SGFW" (firmware) or "SGWB" (web content)
//   4  payload length, 32-bit little-endian
//   8  CRC-32 (IEEE) of the payload, 32-bit little-endian
//   12 version text, 32 bytes, NUL-padded
// Vendor configuration (kind 2): text beginning with the line "#SIMGW-CONFIG 1".
//
// Header-only so tests and tools can build images without linking libdev.so.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace simgw_image {

constexpr size_t kHeaderSize = 44;
constexpr const char *kConfigMagic = "#SIMGW-CONFIG 1\n";

inline uint32_t crc32(const unsigned char *p, size_t n) {
  uint32_t c = 0xffffffffu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return ~c;
}

inline uint32_t get_le32(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline void put_le32(std::string &s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// magic is "SGFW" or "SGWB"; version is cut to 31 characters.
inline std::string build(const char *magic, const std::string &version, const std::string &payload) {
  std::string img(magic, 4);
  put_le32(img, static_cast<uint32_t>(payload.size()));
  put_le32(img, crc32(reinterpret_cast<const unsigned char *>(payload.data()), payload.size()));
  std::string v = version.substr(0, 31);
  v.resize(32, '\0');
  img += v;
  img += payload;
  return img;
}

// True when `data` is a whole, undamaged image with that magic; gives its version.
inline bool check(const char *magic, const char *data, size_t len, std::string *version = nullptr) {
  if (data == nullptr || len < kHeaderSize) return false;
  const auto *p = reinterpret_cast<const unsigned char *>(data);
  if (std::memcmp(p, magic, 4) != 0) return false;
  uint32_t plen = get_le32(p + 4);
  if (plen != len - kHeaderSize) return false;
  if (crc32(p + kHeaderSize, plen) != get_le32(p + 8)) return false;
  if (version) {
    const char *v = data + 12;
    *version = std::string(v, strnlen(v, 32));
  }
  return true;
}

inline bool check_config(const char *data, size_t len) {
  size_t m = std::strlen(kConfigMagic);
  if (data == nullptr || len < m || std::memcmp(data, kConfigMagic, m) != 0) return false;
  return std::memchr(data, '\0', len) == nullptr;  // text only
}

}  // namespace simgw_image
