/*
 * Converts between STUN datagrams and the structures of stun_msg.h. Outgoing requests are laid out
 * by build_binding_request. Received bytes go through parse_stun_msg, which checks structure but
 * not the HMAC: it keeps the MAC and its offset, and stun_integrity_ok must then be called with
 * the same buffer and the parsed message. Addresses are held with IPv4 and ports in host order and
 * IPv6 as raw bytes, so the socket, text and attribute helpers each convert at their own edge. No
 * state is kept between calls.
 */
#include "connreq/stun_msg.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>

#include <cstring>

#include "core/bounded_reader.h"

namespace {

// Rounds up to a multiple of 4 by adding 3 and clearing the two low bits: 5 gives 8, and 8 stays
// 8.
size_t padded(size_t n) { return (n + 3) & ~static_cast<size_t>(3); }

// Reads one address value: a zero byte that is not checked, the family, the port and the address.
// The target is reset first, so a repeated attribute replaces the earlier one instead of mixing
// with it.
bool read_addr(BoundedReader &v, uint16_t attr_len, TR_stun_addr &a) {
  uint8_t pad = 0;
  a = TR_stun_addr{};
  if (!v.u8(pad) || !v.u8(a.family) || !v.u16(a.port)) return false;
  if (a.family == kStunFamilyIpv4) {
    // 8 is 1 + 1 + 2 bytes of pad, family and port plus 4 of address; for IPv6 the same 4 plus 16
    // make 20.
    if (attr_len != 8 || !v.u32(a.ip)) return false;
  } else if (a.family == kStunFamilyIpv6) {
    if (attr_len != 20 || !v.bytes(a.ip6, sizeof a.ip6)) return false;
  } else {
    return false;
  }
  // Set last, so an address that failed to read never counts as present.
  a.present = true;
  return true;
}

bool is_xor_address(uint16_t type) {
  return type == kAttrXorMappedAddress || type == 0x8020;  // 0x8020: the pre-standard code
}

// XOR-MAPPED-ADDRESS (RFC 5389): the port with the cookie's high half, an
// IPv4 address with the cookie, an IPv6 address with the cookie followed by
// the last 12 bytes of the transaction ID. Its own inverse.
void xor_address(TR_stun_addr &a, const unsigned char id[kStunIdSize]) {
  // The high half of the cookie is 0x2112, so port 3478 (0x0D96) travels as 0x2C84, and the same
  // XOR turns it back.
  a.port ^= static_cast<uint16_t>(kStunMagicCookie >> 16);
  if (a.family == kStunFamilyIpv4) {
    a.ip ^= kStunMagicCookie;
    return;
  }
  // The shifts 24, 16, 8 and 0 pick the cookie's bytes from the highest down, matching the network
  // order of ip6.
  for (int i = 0; i < 4; ++i) a.ip6[i] ^= static_cast<unsigned char>(kStunMagicCookie >> (24 - 8 * i));
  for (int i = 4; i < 16; ++i) a.ip6[i] ^= id[i];
}

// The address attributes carried as they are.
TR_stun_addr *plain_address(TR_stun_msg &m, uint16_t type) {
  // A null result tells the parser that the type is not a plain address and has to be tried
  // elsewhere.
  switch (type) {
    case kAttrMappedAddress: return &m.mapped;
    case kAttrSourceAddress: return &m.source;
    case kAttrChangedAddress: return &m.changed;
    case kAttrReflectedFrom: return &m.reflected;
    default: return nullptr;
  }
}

// Writes high byte first, the network order, whatever the host's own order and the alignment of p.
void put16(unsigned char *p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}

}  // namespace

// The key length is checked because HMAC takes it as an int. Empty input is replaced by a pointer
// to a dummy byte with length 0, so OpenSSL is never handed a null key, which its HMAC interface
// can treat as "no key set".
int hmac_sha1(const void *data, size_t data_len, const void *key, size_t key_len, unsigned char out[20]) {
  unsigned int n = 0;
  if (key_len > static_cast<size_t>(INT32_MAX)) return -1;
  const unsigned char empty = 0;
  if (HMAC(EVP_sha1(), key_len ? key : &empty, static_cast<int>(key_len),
           data_len ? static_cast<const unsigned char *>(data) : &empty, data_len, out, &n) == nullptr ||
      n != 20)
    return -1;
  return 0;
}

// Only the field that belongs to the family is compared, and `present` is ignored. Two addresses
// without a known family are not equal, even when all their fields match.
bool stun_addr_equal(const TR_stun_addr &a, const TR_stun_addr &b) {
  if (a.family != b.family || a.port != b.port) return false;
  if (a.family == kStunFamilyIpv4) return a.ip == b.ip;
  return a.family == kStunFamilyIpv6 && std::memcmp(a.ip6, b.ip6, sizeof a.ip6) == 0;
}

std::string stun_addr_text(const TR_stun_addr &a) {
  char text[INET6_ADDRSTRLEN] = {};
  if (a.family == kStunFamilyIpv4) {
    // inet_ntop expects network order, while the ip field is in host order.
    const in_addr v4{htonl(a.ip)};
    if (inet_ntop(AF_INET, &v4, text, sizeof text) == nullptr) return {};
    return std::string(text) + ":" + std::to_string(a.port);
  }
  if (a.family != kStunFamilyIpv6 || inet_ntop(AF_INET6, a.ip6, text, sizeof text) == nullptr) return {};
  // Appended, not added to temporaries, which g++ 12 -O3 misreports as
  // overlapping copies (-Wrestrict).
  std::string out = "[";
  out += text;
  out += "]:";
  out += std::to_string(a.port);
  return out;
}

bool stun_addr_from_sockaddr(const void *sa, size_t len, TR_stun_addr &out) {
  out = TR_stun_addr{};
  sockaddr_storage ss{};
  // The copy gives aligned storage and stops at the smaller of the two sizes. Bytes not supplied
  // stay zero, and the length tests below refuse an address cut short.
  std::memcpy(&ss, sa, len < sizeof ss ? len : sizeof ss);
  if (ss.ss_family == AF_INET && len >= sizeof(sockaddr_in)) {
    const auto &v4 = reinterpret_cast<const sockaddr_in &>(ss);
    out.family = kStunFamilyIpv4;
    out.ip = ntohl(v4.sin_addr.s_addr);
    out.port = ntohs(v4.sin_port);
  } else if (ss.ss_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(ss);
    out.family = kStunFamilyIpv6;
    std::memcpy(out.ip6, &v6.sin6_addr, sizeof out.ip6);
    out.port = ntohs(v6.sin6_port);
  } else {
    return false;
  }
  out.present = true;
  return true;
}

int build_stun_addr_attr(uint16_t type, const TR_stun_addr &a, const unsigned char id[kStunIdSize],
                         unsigned char *out, size_t out_size) {
  // The value size also serves as the family check: 0 means unknown and is refused before anything
  // is written.
  const size_t value = a.family == kStunFamilyIpv4 ? 8 : a.family == kStunFamilyIpv6 ? 20 : 0;
  if (value == 0 || out_size < 4 + value) return -1;
  // Works on a copy, so the XOR does not alter the caller's address.
  TR_stun_addr w = a;
  if (is_xor_address(type)) xor_address(w, id);
  put16(out, type);
  put16(out + 2, static_cast<uint16_t>(value));
  out[4] = 0;
  out[5] = w.family;
  put16(out + 6, w.port);
  if (w.family == kStunFamilyIpv4) {
    put16(out + 8, static_cast<uint16_t>(w.ip >> 16));
    put16(out + 10, static_cast<uint16_t>(w.ip));
  } else {
    std::memcpy(out + 8, w.ip6, sizeof w.ip6);
  }
  return static_cast<int>(4 + value);
}

// The switch has no default, which lets the compiler warn about an enumerator without a text; "?"
// covers values outside the enumeration.
const char *stun_parse_text(StunParse rc) {
  switch (rc) {
    case StunParse::kOk: return "ok";
    case StunParse::kTooSmall: return "Message too small for header";
    case StunParse::kBadLength: return "Message length is invalid";
    case StunParse::kBadAttr: return "Malformed attribute";
    case StunParse::kUnknownAttr: return "Unknown attribute";
    case StunParse::kBadType: return "msg type doesn't support";
  }
  return "?";
}

// Walks the attributes once, in order. On failure `out` keeps whatever was read up to that point,
// so its fields are meaningful only after kOk.
StunParse parse_stun_msg(const unsigned char *data, size_t len, TR_stun_msg &out) {
  out = TR_stun_msg{};
  BoundedReader r(data, len);
  if (len < kStunHeaderSize) return StunParse::kTooSmall;
  // These reads need no check, since the length test above guarantees the 20 header bytes.
  r.u16(out.type);
  r.u16(out.length);
  r.bytes(out.id, kStunIdSize);
  // The header's length leaves out the header itself: a length of 12 needs a datagram of exactly
  // 32 bytes.
  if (static_cast<size_t>(out.length) + kStunHeaderSize != len) return StunParse::kBadLength;
  if (out.type != kStunBindingResponse && out.type != kStunBindingError) return StunParse::kBadType;
  const bool error = out.type == kStunBindingError;
  while (!r.at_end()) {
    // Taken before the type is read, because the HMAC covers the bytes up to the start of its own
    // attribute.
    const size_t attr_start = r.pos();
    uint16_t type = 0, alen = 0;
    if (!r.u16(type) || !r.u16(alen)) return StunParse::kBadAttr;
    std::string_view value;
    if (!r.take(alen, value)) return StunParse::kBadAttr;
    // Padding up to 4 bytes, when the message holds it.
    r.skip(padded(alen) - alen < r.remaining() ? padded(alen) - alen : r.remaining());
    BoundedReader v(value);
    if (out.has_integrity) {
      // Only attributes from 0x8000 up (RFC 5389 FINGERPRINT and the like)
      // may follow MESSAGE-INTEGRITY; they are not covered by it.
      if (type < 0x8000) return StunParse::kBadAttr;
      // Skipped without being stored, so nothing outside the HMAC's cover reaches `out`. This test
      // has to stay ahead of the address branches, or an uncovered 0x8020 would overwrite
      // xor_mapped.
      continue;
    }
    if (TR_stun_addr *plain = plain_address(out, type)) {
      if (!read_addr(v, alen, *plain)) return StunParse::kBadAttr;
      continue;
    }
    if (is_xor_address(type)) {
      if (!read_addr(v, alen, out.xor_mapped)) return StunParse::kBadAttr;
      // Decoding needs the transaction ID, which was read with the header.
      xor_address(out.xor_mapped, out.id);
      continue;
    }
    switch (type) {
      case kAttrMessageIntegrity:
        if (alen != 20) return StunParse::kBadAttr;
        v.bytes(out.integrity, 20);
        out.has_integrity = true;
        out.integrity_offset = attr_start;
        break;
      case kAttrErrorCode: {
        if (!error) return StunParse::kUnknownAttr;
        uint16_t zero = 0;
        uint8_t cls = 0, num = 0;
        // The first 16 bits must be zero. Class and number stay apart: class 4 with number 1 is
        // error 401.
        if (alen < 4 || !v.u16(zero) || !v.u8(cls) || !v.u8(num) || zero != 0) return StunParse::kBadAttr;
        // Limits the reason text to 255 bytes.
        if (v.remaining() >= 256) return StunParse::kBadAttr;
        out.has_error = true;
        out.error_class = cls & 7;
        out.error_number = num;
        out.reason.assign(v.rest());
        break;
      }
      case kAttrUnknownAttributes: {
        if (!error) return StunParse::kUnknownAttr;
        if (alen % 2 != 0) return StunParse::kBadAttr;
        uint16_t t = 0;
        // Reads the whole list but stores no more than kStunMaxUnknown types; the rest are dropped
        // without failing the parse.
        while (v.u16(t))
          if (out.unknown_count < kStunMaxUnknown) out.unknown[out.unknown_count++] = t;
        break;
      }
      default:
        if (type < 0x8000) return StunParse::kUnknownAttr;
        break;  // comprehension-optional: skipped
    }
  }
  return StunParse::kOk;
}

// Computes the full size first, so nothing is written when the buffer is too small. With a 5-byte
// user name and integrity the size is 20 + 24 + 12 + 24 = 80, and the header's length field is 60.
int build_binding_request(const unsigned char id[kStunIdSize], const TR_stun_request_flags &flags,
                          const char *username, const char *password, unsigned char *out, size_t out_size) {
  const size_t ulen = username ? strnlen(username, 256) : 0;
  // strnlen stops at 256, so this result means the name is longer than the 255 bytes allowed.
  if (ulen >= 256) return -1;
  const size_t need = kStunHeaderSize + 4 + 20 + (flags.binding_change ? 4 : 0) + (ulen ? 4 + padded(ulen) : 0) +
                      (flags.message_integrity ? 24 : 0);
  if (need > out_size) return -1;
  // Clearing the buffer also supplies the zero padding after the user name.
  std::memset(out, 0, need);
  put16(out, kStunBindingRequest);
  std::memcpy(out + 4, id, kStunIdSize);
  size_t pos = kStunHeaderSize;
  put16(out + pos, kAttrConnectionRequestBinding);
  put16(out + pos + 2, 20);
  // Copies 20 bytes, leaving out the array's terminating zero.
  std::memcpy(out + pos + 4, kConnReqBindingValue, 20);
  pos += 24;
  if (flags.binding_change) {
    put16(out + pos, kAttrBindingChange);
    put16(out + pos + 2, 0);
    pos += 4;
  }
  if (ulen) {
    put16(out + pos, kAttrUsername);
    put16(out + pos + 2, static_cast<uint16_t>(ulen));
    std::memcpy(out + pos + 4, username, ulen);
    pos += 4 + padded(ulen);
  }
  if (flags.message_integrity) {
    // The length already counts the integrity attribute, as the HMAC input.
    put16(out + 2, static_cast<uint16_t>(pos + 24 - kStunHeaderSize));
    const char *key = password ? password : "";
    // The MAC goes straight into its place in the attribute. The HMAC reads only the bytes before
    // pos, so the attribute's type and length can follow afterwards.
    if (hmac_sha1(out, pos, key, strnlen(key, 256), out + pos + 4) != 0) return -1;
    put16(out + pos, kAttrMessageIntegrity);
    put16(out + pos + 2, 20);
    pos += 24;
  }
  // Sets the length when there is no integrity attribute; otherwise it writes the same value
  // again.
  put16(out + 2, static_cast<uint16_t>(pos - kStunHeaderSize));
  return static_cast<int>(pos);
}

bool stun_integrity_ok(const unsigned char *data, size_t len, const TR_stun_msg &msg, const char *password) {
  // The offset comes from the parser; the test keeps the attribute's 24 bytes inside the given
  // buffer.
  if (!msg.has_integrity || msg.integrity_offset + 24 > len) return false;
  unsigned char mac[20];
  const char *key = password ? password : "";
  if (hmac_sha1(data, msg.integrity_offset, key, strnlen(key, 256), mac) != 0) return false;
  unsigned diff = 0;
  // Differences are gathered over all 20 bytes instead of stopping at the first, so the loop's
  // length does not tell where a mismatch lies.
  for (int i = 0; i < 20; ++i) diff |= static_cast<unsigned>(mac[i] ^ msg.integrity[i]);
  return diff == 0;
}
