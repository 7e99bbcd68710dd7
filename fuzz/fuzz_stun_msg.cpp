// STUN messages: the parser over any datagram, the integrity check of what it
// accepts, its addresses built and parsed again, and a request built with the
// parsed ID.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "connreq/stun_msg.h"

namespace {

// An accepted address, built again into a message of its own, parses back
// the same (either family, XORed or not).
void round_trip(uint16_t type, const TR_stun_addr &a, const unsigned char id[kStunIdSize]) {
  if (!a.present) return;
  unsigned char msg[kStunHeaderSize + 24] = {0x01, 0x01};
  std::memcpy(msg + 4, id, kStunIdSize);
  const int n = build_stun_addr_attr(type, a, id, msg + kStunHeaderSize, sizeof msg - kStunHeaderSize);
  if (n != (a.family == kStunFamilyIpv4 ? 12 : 24)) __builtin_trap();
  msg[3] = static_cast<unsigned char>(n);
  TR_stun_msg again;
  if (parse_stun_msg(msg, kStunHeaderSize + static_cast<size_t>(n), again) != StunParse::kOk) __builtin_trap();
  const TR_stun_addr &b = type == kAttrXorMappedAddress ? again.xor_mapped : again.mapped;
  if (!b.present || !stun_addr_equal(a, b) || stun_addr_text(a) != stun_addr_text(b)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  TR_stun_msg m;
  if (parse_stun_msg(data, size, m) == StunParse::kOk) {
    if (m.has_integrity && m.integrity_offset + 24 > size) __builtin_trap();
    if (m.unknown_count > kStunMaxUnknown || m.reason.size() >= 256) __builtin_trap();
    stun_integrity_ok(data, size, m, "pass");
    round_trip(kAttrMappedAddress, m.mapped, m.id);
    round_trip(kAttrXorMappedAddress, m.xor_mapped, m.id);
  }
  unsigned char out[kStunMaxMessage];
  TR_stun_request_flags f;
  f.binding_change = size & 1;
  f.message_integrity = size & 2;
  char name[64] = {};
  memcpy(name, data, size < sizeof name - 1 ? size : sizeof name - 1);
  const int n = build_binding_request(m.id, f, name, "pw", out, sizeof out);
  if (n < 0 || static_cast<size_t>(n) > sizeof out || (n & 3) != 0) __builtin_trap();
  return 0;
}
