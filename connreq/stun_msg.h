// STUN (RFC 3489, with the TR-111 attributes) Binding Requests and the
// parser of received messages, plus SHA-1 HMAC. Pure functions over buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr uint16_t kStunBindingRequest = 0x0001;
inline constexpr uint16_t kStunBindingResponse = 0x0101;
inline constexpr uint16_t kStunBindingError = 0x0111;

inline constexpr uint16_t kAttrMappedAddress = 0x0001;
inline constexpr uint16_t kAttrSourceAddress = 0x0004;
inline constexpr uint16_t kAttrChangedAddress = 0x0005;
inline constexpr uint16_t kAttrUsername = 0x0006;
inline constexpr uint16_t kAttrMessageIntegrity = 0x0008;
inline constexpr uint16_t kAttrErrorCode = 0x0009;
inline constexpr uint16_t kAttrUnknownAttributes = 0x000A;
inline constexpr uint16_t kAttrReflectedFrom = 0x000B;
inline constexpr uint16_t kAttrXorMappedAddress = 0x0020;
inline constexpr uint16_t kAttrConnectionRequestBinding = 0xC001;
inline constexpr uint16_t kAttrBindingChange = 0xC002;

inline constexpr size_t kStunHeaderSize = 20;
inline constexpr size_t kStunMaxMessage = 2048;
inline constexpr size_t kStunIdSize = 16;
inline constexpr int kStunMaxUnknown = 20;

// The value TR-111 fixes for CONNECTION-REQUEST-BINDING.
inline constexpr char kConnReqBindingValue[] = "dslforum.org/TR-111 ";

// HMAC-SHA1 (RFC 2104). 0, or -1 when it could not be computed.
int hmac_sha1(const void *data, size_t data_len, const void *key, size_t key_len, unsigned char out[20]);

inline constexpr uint8_t kStunFamilyIpv4 = 0x01;
inline constexpr uint8_t kStunFamilyIpv6 = 0x02;
inline constexpr uint32_t kStunMagicCookie = 0x2112A442u;

// The value of an address attribute, of either family.
struct TR_stun_addr {
  bool present = false;
  uint8_t family = 0;  // kStunFamilyIpv4 or kStunFamilyIpv6
  uint16_t port = 0;
  uint32_t ip = 0;             // IPv4, host order
  unsigned char ip6[16] = {};  // IPv6, network order
};

// Same family, address and port.
bool stun_addr_equal(const TR_stun_addr &a, const TR_stun_addr &b);
// "192.0.2.1:3478", or "[2001:db8::1]:3478" for IPv6 (the form of
// UDPConnectionRequestAddress); empty when `a` holds no address.
std::string stun_addr_text(const TR_stun_addr &a);
// The address and port of a socket address of either family; false for any
// other family or a length too short for it.
bool stun_addr_from_sockaddr(const void *sa, size_t len, TR_stun_addr &out);

// Writes the address attribute `type` (MAPPED-ADDRESS and the like, or
// XOR-MAPPED-ADDRESS, whose value is XORed with the magic cookie and, for
// IPv6, the transaction ID `id`): 12 or 24 bytes written, or -1 when `a` has
// no known family or `out` is too small.
int build_stun_addr_attr(uint16_t type, const TR_stun_addr &a, const unsigned char id[kStunIdSize],
                         unsigned char *out, size_t out_size);

// One parsed message.
struct TR_stun_msg {
  uint16_t type = 0;
  uint16_t length = 0;
  unsigned char id[kStunIdSize] = {};
  TR_stun_addr mapped, source, changed, reflected, xor_mapped;
  bool has_integrity = false;
  unsigned char integrity[20] = {};
  size_t integrity_offset = 0;  // where the MESSAGE-INTEGRITY attribute starts
  bool has_error = false;
  int error_class = 0;
  int error_number = 0;
  std::string reason;
  int unknown_count = 0;
  uint16_t unknown[kStunMaxUnknown] = {};
};

enum class StunParse { kOk = 0, kTooSmall, kBadLength, kBadAttr, kUnknownAttr, kBadType };

// Parses a Binding Response or Binding Error Response. The header's length
// must match the datagram; attributes are read with their padding to 4 bytes;
// unknown comprehension-required attributes (below 0x8000) fail the parse, and
// so does an address attribute of another family than IPv4 (8 bytes) or IPv6
// (20 bytes), or of the wrong length for its family.
StunParse parse_stun_msg(const unsigned char *data, size_t len, TR_stun_msg &out);
const char *stun_parse_text(StunParse rc);

struct TR_stun_request_flags {
  bool binding_change = false;
  bool message_integrity = false;
};

// Builds a Binding Request with the given transaction ID: CONNECTION-REQUEST-
// BINDING, BINDING-CHANGE when flagged, USERNAME when `username` is not empty
// (padded with zeros to 4 bytes, its length field the name's own length), and
// MESSAGE-INTEGRITY keyed with `password` when flagged. Size written, or -1.
int build_binding_request(const unsigned char id[kStunIdSize], const TR_stun_request_flags &flags,
                          const char *username, const char *password, unsigned char *out, size_t out_size);

// True when the message's MESSAGE-INTEGRITY is the HMAC-SHA1, keyed with
// `password`, of everything before that attribute (with the header length as
// received).
bool stun_integrity_ok(const unsigned char *data, size_t len, const TR_stun_msg &msg, const char *password);
