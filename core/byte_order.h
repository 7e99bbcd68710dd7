// Integers at a fixed byte order inside stored records, whatever the host's:
// the agent's binary state (attri.conf, tasklist_conf.conf, the saved
// transfer records) keeps them little-endian, the order every gateway built
// so far wrote, so a big-endian build reads those files and writes the same.
#pragma once

#include <cstdint>

inline uint32_t load_le32(const void *src) {
  const auto *p = static_cast<const unsigned char *>(src);
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

inline void store_le32(void *dst, uint32_t v) {
  auto *p = static_cast<unsigned char *>(dst);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

inline int32_t load_le32s(const void *src) { return static_cast<int32_t>(load_le32(src)); }
inline void store_le32s(void *dst, int32_t v) { store_le32(dst, static_cast<uint32_t>(v)); }
