// STUN messages: the parser over any datagram, the integrity check of what it
// accepts, and a request built with the parsed ID.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "connreq/stun_msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  TR_stun_msg m;
  if (parse_stun_msg(data, size, m) == StunParse::kOk) {
    if (m.has_integrity && m.integrity_offset + 24 > size) __builtin_trap();
    if (m.unknown_count > kStunMaxUnknown || m.reason.size() >= 256) __builtin_trap();
    stun_integrity_ok(data, size, m, "pass");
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
