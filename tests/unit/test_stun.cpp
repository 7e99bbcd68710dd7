// STUN codec and stun.conf: requests with their TR-111 attributes and
// integrity, responses from both server generations, malformed input, the
// pause series and the file format with its damage cases.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "connreq/stun_client.h"
#include "connreq/stun_conf.h"
#include "connreq/stun_msg.h"
#include "core/global_res.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<unsigned char>;

// High byte first, which is the network order STUN uses: put16(b, 0x8022) appends 80 and then 22.
// The casts drop the bits above each byte.
void put16(Bytes &b, uint16_t v) {
  b.push_back(static_cast<unsigned char>(v >> 8));
  b.push_back(static_cast<unsigned char>(v));
}
// The high half goes first, so the four bytes land in the order the address is written: 0xC0A80001
// becomes C0 A8 00 01.
void put32(Bytes &b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v >> 16));
  put16(b, static_cast<uint16_t>(v));
}

// A message with the given attributes; the length field is set unless `len` is given.
Bytes message(uint16_t type, const unsigned char *id, const Bytes &attrs, int len = -1) {
  Bytes b;
  put16(b, type);
  // The length field counts the attributes without the 20-byte header of type, length and 16 id
  // bytes. A given `len` changes only this field and not the bytes appended, so a case can claim
  // 200 over a body of 36.
  put16(b, static_cast<uint16_t>(len < 0 ? attrs.size() : static_cast<size_t>(len)));
  b.insert(b.end(), id, id + kStunIdSize);
  b.insert(b.end(), attrs.begin(), attrs.end());
  return b;
}
// Gives 12 bytes: a 4-byte attribute header and an 8-byte value of zero, family, port and address.
// The value is written as passed, so an XOR attribute needs its port and address masked by the
// caller. `family` changes just its own byte, never the size, which lets a case put the IPv6
// family into an IPv4-sized value.
Bytes addr_attr(uint16_t type, uint16_t port, uint32_t ip, uint8_t family = 1) {
  Bytes b;
  put16(b, type);
  put16(b, 8);
  b.push_back(0);
  b.push_back(family);
  put16(b, port);
  put32(b, ip);
  return b;
}
// The length field holds the value's own size, while the zeros added behind it are not counted.
// Padding is worked out over the whole attribute, header included: 3 value bytes make 7, filled up
// to 8, and with `pad_to` 8 a value of 7 bytes makes 11, filled up to 16.
Bytes raw_attr(uint16_t type, const Bytes &value, size_t pad_to = 4) {
  Bytes b;
  put16(b, type);
  put16(b, static_cast<uint16_t>(value.size()));
  b.insert(b.end(), value.begin(), value.end());
  while (b.size() % pad_to) b.push_back(0);
  return b;
}

// Distinct bytes, so that a shifted or partly copied id shows in the comparisons. It does not
// begin with the magic cookie 2112A442, unlike the id in AddressAttributesOfBothFamilies.
const unsigned char kId[kStunIdSize] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

TEST(StunMsg, BindingRequestLayout) {
  unsigned char out[256];
  TR_stun_request_flags f;
  int n = build_binding_request(kId, f, "", "", out, sizeof out);
  // The return value is the total size: 20 header bytes, 4 for the attribute header and 20 for the
  // text, whose final space makes it a multiple of four without padding. The length field
  // therefore reads 24.
  ASSERT_EQ(n, 44);
  EXPECT_EQ(out[0], 0x00);
  EXPECT_EQ(out[1], 0x01);
  EXPECT_EQ(out[3], 24);
  EXPECT_EQ(memcmp(out + 4, kId, 16), 0);
  EXPECT_EQ(out[20], 0xC0);
  EXPECT_EQ(out[21], 0x01);
  EXPECT_EQ(memcmp(out + 24, "dslforum.org/TR-111 ", 20), 0);

  f.binding_change = true;
  n = build_binding_request(kId, f, "abcde", "", out, sizeof out);
  // The flag adds a bare 4-byte header with no value at offset 44. USERNAME follows at 48 with its
  // own header and 5 characters padded to 8, which gives 60 in total.
  ASSERT_EQ(n, 44 + 4 + 4 + 8);
  EXPECT_EQ(out[44], 0xC0);
  EXPECT_EQ(out[45], 0x02);
  EXPECT_EQ(out[48 + 3], 5) << "USERNAME length is the name's own";
  EXPECT_EQ(memcmp(out + 52, "abcde\0\0\0", 8), 0) << "padded with zeros";
  EXPECT_EQ(out[3], n - 20) << "length field agrees with the attributes";

  f.message_integrity = true;
  n = build_binding_request(kId, f, "user", "pass", out, sizeof out);
  // binding_change is still set from the step before, so its 4 bytes are counted here. USERNAME
  // takes 4 + 4 without padding and the integrity attribute 4 + 20, so n is 80 and the attribute
  // starts at n - 24 = 56.
  ASSERT_EQ(n, 44 + 4 + 8 + 24);
  EXPECT_EQ(out[3], n - 20) << "the length counts the integrity attribute";
  EXPECT_EQ(out[n - 24], 0x00);
  EXPECT_EQ(out[n - 23], 0x08);
  unsigned char mac[20];
  // The hash is taken over the first 56 bytes, whose header already says 60. The builder therefore
  // has to set the final length before it computes the HMAC; hashing first and correcting the
  // length later would give another value.
  ASSERT_EQ(hmac_sha1(out, static_cast<size_t>(n - 24), "pass", 4, mac), 0);
  EXPECT_EQ(memcmp(out + n - 20, mac, 20), 0) << "HMAC over the message before it, unpadded";
  EXPECT_EQ(build_binding_request(kId, f, "user", "pass", out, 40), -1) << "too small a buffer";
}

TEST(StunMsg, IntegrityRoundTrip) {
  // A response carrying MAPPED-ADDRESS and MESSAGE-INTEGRITY keyed with "pass".
  Bytes attrs = addr_attr(kAttrMappedAddress, 50001, 0xC0A80001);
  // The header announces 36 bytes of attributes while just 12 are there, because the HMAC must
  // cover the length as it will finally be sent. Appending the 24-byte integrity attribute below
  // makes the field true.
  Bytes msg = message(kStunBindingResponse, kId, attrs, static_cast<int>(attrs.size() + 24));
  unsigned char mac[20];
  ASSERT_EQ(hmac_sha1(msg.data(), msg.size(), "pass", 4, mac), 0);
  Bytes mi = raw_attr(kAttrMessageIntegrity, Bytes(mac, mac + 20));
  msg.insert(msg.end(), mi.begin(), mi.end());
  TR_stun_msg m;
  ASSERT_EQ(parse_stun_msg(msg.data(), msg.size(), m), StunParse::kOk);
  EXPECT_TRUE(m.has_integrity);
  EXPECT_TRUE(stun_integrity_ok(msg.data(), msg.size(), m, "pass"));
  EXPECT_FALSE(stun_integrity_ok(msg.data(), msg.size(), m, "other"));
  msg[30] ^= 1;  // the mapped port changed on the way
  // Parsing still succeeds, since the flipped bit lies inside the address value and leaves types
  // and lengths intact. The parser does not compare the HMAC; a caller has to ask
  // stun_integrity_ok for that, with the same bytes and the parsed message.
  ASSERT_EQ(parse_stun_msg(msg.data(), msg.size(), m), StunParse::kOk);
  EXPECT_FALSE(stun_integrity_ok(msg.data(), msg.size(), m, "pass"));
}

TEST(StunMsg, ResponsesAndDamage) {
  struct Case {
    const char *name;
    Bytes msg;
    StunParse rc;
  };
  // Three address attributes of 12 bytes each, so the true length is 36. The two length cases
  // below set 200 and 4 against that.
  Bytes classic = addr_attr(kAttrMappedAddress, 40000, 0x7F000001);
  for (uint16_t t : {kAttrSourceAddress, kAttrChangedAddress}) {
    Bytes a = addr_attr(t, 3478, 0x7F000001);
    classic.insert(classic.end(), a.begin(), a.end());
  }
  // Masked with the cookie as the wire form demands: port 40000 is 0x9C40 and is sent as 0xBD52,
  // and 0x7F000001 is sent as 0x5E12A443. The parser has to unmask IPv4 with the fixed cookie and
  // not with the first id bytes, because kId starts with 01 02 03 04.
  Bytes modern = addr_attr(kAttrXorMappedAddress, 40000 ^ 0x2112, 0x7F000001 ^ 0x2112A442u);
  Bytes software = raw_attr(0x8022, Bytes{'c', 'o', 't'});  // 3 bytes, padded
  modern.insert(modern.end(), software.begin(), software.end());
  // Two zero bytes, then the hundreds digit 4 and the number 1 for code 401, then the reason text
  // up to the attribute's end.
  Bytes error = raw_attr(kAttrErrorCode, Bytes{0, 0, 4, 1, 'A', 'u', 't', 'h'});
  // The damage cases separate the causes. 19 bytes is one short of a header, and a wrong total
  // length is told apart from a single attribute that claims 40 bytes with 4 left. Whether an
  // attribute is known depends on the message type: the same error code is accepted in an error
  // response and refused in a success. Type 0x0123 is refused while the equally unhandled 0x8022
  // is skipped, as STUN splits required from optional types at 0x8000.
  const Case cases[] = {
      {"classic server", message(kStunBindingResponse, kId, classic), StunParse::kOk},
      {"modern server", message(kStunBindingResponse, kId, modern), StunParse::kOk},
      {"error 401", message(kStunBindingError, kId, error), StunParse::kOk},
      {"too small", Bytes(19, 0), StunParse::kTooSmall},
      {"length too large", message(kStunBindingResponse, kId, classic, 200), StunParse::kBadLength},
      {"length too small", message(kStunBindingResponse, kId, classic, 4), StunParse::kBadLength},
      {"attribute past the end", message(kStunBindingResponse, kId, Bytes{0, 1, 0, 40, 0, 1, 0, 0}), StunParse::kBadAttr},
      {"address of 7 bytes", message(kStunBindingResponse, kId, raw_attr(kAttrMappedAddress, Bytes(7, 0), 8)),
       StunParse::kBadAttr},
      {"IPv6 family in 8 bytes", message(kStunBindingResponse, kId, addr_attr(kAttrMappedAddress, 1, 1, 2)),
       StunParse::kBadAttr},
      {"unknown required attribute", message(kStunBindingResponse, kId, raw_attr(0x0123, Bytes(4, 0))),
       StunParse::kUnknownAttr},
      {"error code in a success", message(kStunBindingResponse, kId, error), StunParse::kUnknownAttr},
      {"error code with nonzero head", message(kStunBindingError, kId, raw_attr(kAttrErrorCode, Bytes{1, 0, 4, 1})),
       StunParse::kBadAttr},
      {"request type", message(kStunBindingRequest, kId, {}), StunParse::kBadType},
      {"integrity of 16 bytes", message(kStunBindingResponse, kId, raw_attr(kAttrMessageIntegrity, Bytes(16, 0))),
       StunParse::kBadAttr},
  };
  for (const Case &c : cases) {
    TR_stun_msg m;
    EXPECT_EQ(parse_stun_msg(c.msg.data(), c.msg.size(), m), c.rc) << c.name;
  }
  TR_stun_msg m;
  Bytes a = message(kStunBindingResponse, kId, classic);
  ASSERT_EQ(parse_stun_msg(a.data(), a.size(), m), StunParse::kOk);
  EXPECT_TRUE(m.mapped.present && m.source.present && m.changed.present);
  EXPECT_EQ(m.mapped.port, 40000);
  EXPECT_EQ(m.mapped.ip, 0x7F000001u);
  EXPECT_EQ(memcmp(m.id, kId, 16), 0);
  Bytes b = message(kStunBindingResponse, kId, modern);
  ASSERT_EQ(parse_stun_msg(b.data(), b.size(), m), StunParse::kOk);
  // `m` still held the mapped address of the classic response, so the parser must clear its output
  // before filling it. Otherwise a reused message would report an address the server did not send.
  EXPECT_FALSE(m.mapped.present);
  EXPECT_EQ(m.xor_mapped.port, 40000);
  EXPECT_EQ(m.xor_mapped.ip, 0x7F000001u);
  Bytes e = message(kStunBindingError, kId, error);
  ASSERT_EQ(parse_stun_msg(e.data(), e.size(), m), StunParse::kOk);
  EXPECT_EQ(m.error_class, 4);
  EXPECT_EQ(m.error_number, 1);
  EXPECT_EQ(m.reason, "Auth");
}

// Two digits make one byte, and spaces may stand only between whole pairs, as the skip happens
// just before a pair is read. A single digit left at the end is dropped, and text that is not
// hexadecimal makes std::stoi throw.
Bytes hex(const char *text) {
  Bytes b;
  for (const char *p = text; p[0] && p[1]; p += 2) {
    while (*p == ' ') ++p;
    b.push_back(static_cast<unsigned char>(std::stoi(std::string(p, 2), nullptr, 16)));
  }
  return b;
}

// The sample responses of RFC 5769 (2.2 and 2.3): magic cookie and 12-byte
// transaction ID, SOFTWARE "test vector", XOR-MAPPED-ADDRESS of
// 192.0.2.1:32853 and [2001:db8:1234:5678:11:2233:4455:6677]:32853
// (integrity and fingerprint left out), and the classic MAPPED-ADDRESS forms.
TEST(StunMsg, AddressAttributesOfBothFamilies) {
  // Cookie and transaction ID together fill the 16-byte id that message() copies. The IPv6 mask
  // runs over both, so these bytes must match the cases: 20010db8 XOR 2112a442 gives 0113a9fa, and
  // 12345678 XOR b7e7a701 gives a5d3f179.
  const Bytes head = hex("2112a442 b7e7a701bc34d686fa87dfae");
  // The length says 11, and the twelfth byte is padding with the value 0x20. The parser must skip
  // it without expecting zero; the address attribute placed behind it is found only if 11 is
  // rounded up to 12.
  const Bytes software = hex("8022000b 74657374 20766563 746f7220");
  struct Case {
    const char *name;
    Bytes attr;
    bool xored;
    uint8_t family;
    const char *text;
  };
  const Case cases[] = {
      {"XOR IPv4", hex("00200008 0001a147 e112a643"), true, kStunFamilyIpv4, "192.0.2.1:32853"},
      {"XOR IPv6", hex("00200014 0002a147 0113a9fa a5d3f179 bc25f4b5 bed2b9d9"), true, kStunFamilyIpv6,
       "[2001:db8:1234:5678:11:2233:4455:6677]:32853"},
      {"pre-standard XOR IPv6", hex("80200014 0002a147 0113a9fa a5d3f179 bc25f4b5 bed2b9d9"), true, kStunFamilyIpv6,
       "[2001:db8:1234:5678:11:2233:4455:6677]:32853"},
      {"MAPPED IPv4", hex("00010008 00010d96 c0000201"), false, kStunFamilyIpv4, "192.0.2.1:3478"},
      {"MAPPED IPv6", hex("00010014 00020d96 20010db8 00000000 00000000 00000001"), false, kStunFamilyIpv6,
       "[2001:db8::1]:3478"},
      {"MAPPED IPv4-mapped IPv6", hex("00010014 00020d96 00000000 00000000 0000ffff c0000201"), false,
       kStunFamilyIpv6, "[::ffff:192.0.2.1]:3478"},
  };
  for (const Case &c : cases) {
    Bytes attrs = software;
    attrs.insert(attrs.end(), c.attr.begin(), c.attr.end());
    Bytes msg = message(kStunBindingResponse, head.data(), attrs);
    TR_stun_msg m;
    ASSERT_EQ(parse_stun_msg(msg.data(), msg.size(), m), StunParse::kOk) << c.name;
    const TR_stun_addr &a = c.xored ? m.xor_mapped : m.mapped;
    EXPECT_TRUE(a.present) << c.name;
    // The two kinds are kept apart: a plain address does not fill the XOR field, nor the other way
    // round. The older type 0x8020 lands in the same field as 0x0020.
    EXPECT_FALSE((c.xored ? m.mapped : m.xor_mapped).present) << c.name;
    EXPECT_EQ(a.family, c.family) << c.name;
    EXPECT_EQ(stun_addr_text(a), c.text) << c.name;
    // Built again from what was parsed: the same bytes.
    unsigned char out[32];
    // Taken from the case's own first two bytes, so 0x8020 is written back as 0x8020 and the
    // comparison covers the header too.
    const uint16_t type = static_cast<uint16_t>(c.attr[0] << 8 | c.attr[1]);
    const int n = build_stun_addr_attr(type, a, m.id, out, sizeof out);
    // A failed build returns -1, which becomes an empty vector here, so the case fails by
    // comparison and no invalid range is formed. This must come before the next call, which gets
    // the same buffer.
    EXPECT_EQ(Bytes(out, out + (n > 0 ? n : 0)), c.attr) << c.name;
    EXPECT_EQ(build_stun_addr_attr(type, a, m.id, out, c.attr.size() - 1), -1) << c.name << ": no room";
  }
  EXPECT_EQ(stun_addr_text(TR_stun_addr{}), "") << "no family, no text";
  unsigned char out[32];
  EXPECT_EQ(build_stun_addr_attr(kAttrMappedAddress, TR_stun_addr{}, kId, out, sizeof out), -1);
}

TEST(StunMsg, DamagedAddressAttributesAreRefused) {
  struct Case {
    const char *name;
    Bytes attrs;
  };
  // Family and value size have to agree: 8 bytes for family 1 and 20 for family 2. The odd sizes
  // are padded to a multiple of four, so the message length stays valid and the attribute itself
  // is what gets refused. The exception is the one past the end, which claims 20 bytes with 12
  // present. SOURCE and CHANGED addresses are held to the same rule as the mapped one.
  const Case cases[] = {
      {"IPv6 value cut to 16 bytes", hex("00010010 00020d96 20010db8 00000000 00000000")},
      {"IPv6 value of 19 bytes", hex("00010013 00020d96 20010db8 00000000 00000000 000000 00")},
      {"IPv6 value of 21 bytes", hex("00010015 00020d96 20010db8 00000000 00000000 00000001 01000000")},
      {"IPv4 in 20 bytes", hex("00010014 00010d96 c0000201 00000000 00000000 00000000")},
      {"IPv4 value of 9 bytes", hex("00010009 00010d96 c0000201 01000000")},
      {"family 0", hex("00010008 00000d96 c0000201")},
      {"family 3 in 20 bytes", hex("00200014 00030d96 20010db8 00000000 00000000 00000001")},
      {"value of 3 bytes", hex("00010003 00000d00")},
      {"XOR IPv6 past the message end", hex("00200014 0002a147 0113a9fa a5d3f179")},
      {"SOURCE IPv6 cut", hex("00040010 00020d96 20010db8 00000000 00000000")},
      {"CHANGED unknown family", hex("00050008 00070d96 c0000201")},
  };
  for (const Case &c : cases) {
    Bytes msg = message(kStunBindingResponse, kId, c.attrs);
    TR_stun_msg m;
    EXPECT_EQ(parse_stun_msg(msg.data(), msg.size(), m), StunParse::kBadAttr) << c.name;
  }
}

TEST(StunMsg, SocketAddressesOfBothFamilies) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(50001);
  inet_pton(AF_INET, "198.51.100.7", &v4.sin_addr);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(50001);
  inet_pton(AF_INET6, "2001:db8::7", &v6.sin6_addr);
  TR_stun_addr a4, a6, again;
  ASSERT_TRUE(stun_addr_from_sockaddr(&v4, sizeof v4, a4));
  ASSERT_TRUE(stun_addr_from_sockaddr(&v6, sizeof v6, a6));
  EXPECT_EQ(stun_addr_text(a4), "198.51.100.7:50001");
  EXPECT_EQ(stun_addr_text(a6), "[2001:db8::7]:50001");
  EXPECT_FALSE(stun_addr_from_sockaddr(&v6, sizeof v6 - 1, again)) << "too short for its family";
  // One byte ends before the family field is complete, so the length must be checked before the
  // family is read.
  EXPECT_FALSE(stun_addr_from_sockaddr(&v4, 1, again));
  sockaddr_un other{};
  other.sun_family = AF_UNIX;
  EXPECT_FALSE(stun_addr_from_sockaddr(&other, sizeof other, again));
  ASSERT_TRUE(stun_addr_from_sockaddr(&v6, sizeof v6, again));
  EXPECT_TRUE(stun_addr_equal(a6, again));
  EXPECT_FALSE(stun_addr_equal(a4, a6));
  again.port = 50002;
  EXPECT_FALSE(stun_addr_equal(a6, again)) << "the port counts";
  // The port is put back first, so the next comparison differs in a single address byte and not in
  // two fields.
  again.port = 50001;
  again.ip6[15] ^= 1;
  EXPECT_FALSE(stun_addr_equal(a6, again)) << "every byte of the address counts";
}

// What makes the running client start over: any setting, never its own results.
TEST(StunConf, SettingsComparedWithoutTheResults) {
  const TR_stun_conf base = stun_conf_defaults();
  struct Case {
    const char *name;
    std::function<void(TR_stun_conf &)> change;
    bool same;
  };
  // Each change must differ from the default, or the two configurations would compare equal
  // whatever the function does: the ports move from 3478 to 3479 and from 50001 to 50002. A new
  // setting needs a line here with false, a new result one with true.
  const Case cases[] = {
      {"binding", [](TR_stun_conf &c) { copy_field(c.udp_conn_req_addr, "192.0.2.1:9"); }, true},
      {"NAT flag", [](TR_stun_conf &c) { c.nat_detected = 1; }, true},
      {"carried line 2", [](TR_stun_conf &c) { c.reserved_2 = 99; }, true},
      {"enable", [](TR_stun_conf &c) { c.stun_enable = 0; }, false},
      {"server", [](TR_stun_conf &c) { copy_field(c.server_addr, "stun.example"); }, false},
      {"server port", [](TR_stun_conf &c) { c.server_port = 3479; }, false},
      {"user name", [](TR_stun_conf &c) { copy_field(c.username, "u"); }, false},
      {"password", [](TR_stun_conf &c) { copy_field(c.password, "p"); }, false},
      {"shortest period", [](TR_stun_conf &c) { c.min_keepalive_period = 5; }, false},
      {"longest period", [](TR_stun_conf &c) { c.keepalive_period = 60; }, false},
      {"retransmissions", [](TR_stun_conf &c) { c.retransmissions = 1; }, false},
      {"response wait", [](TR_stun_conf &c) { c.response_wait = 9; }, false},
      {"first pause", [](TR_stun_conf &c) { c.first_pause = 9; }, false},
      {"local port", [](TR_stun_conf &c) { c.local_port = 50002; }, false},
  };
  for (const Case &c : cases) {
    TR_stun_conf changed = base;
    c.change(changed);
    EXPECT_EQ(same_stun_settings(base, changed), c.same) << c.name;
  }
}

TEST(StunClient, KeepAlivePeriodBetweenTheShortestAndLongestAllowed) {
  struct Case {
    int longest, shortest, period;
  };
  const Case cases[] = {
      {30, 10, 30},   // within the bounds: the longest
      {5, 20, 20},    // the longest below the shortest: the shortest wins
      {-1, 20, 20},   // no longest given
      {-1, 0, 10},    // neither: the default
      {0, 0, 10},
      {100000, 0, 100000},  // the caller clamps
  };
  for (const Case &c : cases) {
    TR_stun_conf conf = stun_conf_defaults();
    conf.keepalive_period = c.longest;
    conf.min_keepalive_period = c.shortest;
    // Zero and -1 both count as not given, and the larger of the two bounds wins: 30 over 10, but
    // 20 over 5. The result has no upper limit of its own, as 100000 comes back unchanged.
    EXPECT_EQ(stun_keepalive_period(conf), c.period) << c.longest << " / " << c.shortest;
  }
}

TEST(StunClient, PauseSeriesIsCapped) {
  std::vector<int> series;
  int p = 30;
  for (int i = 0; i < 12; ++i) {
    series.push_back(p);
    p = next_stun_pause(p);
  }
  // The pause doubles until the cap applies: 1920 would become 3840 and is cut to 3600, where it
  // stays.
  EXPECT_EQ(series, (std::vector<int>{30, 60, 120, 240, 480, 960, 1920, 3600, 3600, 3600, 3600, 3600}));
  EXPECT_EQ(next_stun_pause(kStunMaxPauseSeconds), kStunMaxPauseSeconds);
  EXPECT_EQ(next_stun_pause(0x7fffffff), kStunMaxPauseSeconds) << "never overflows";
  EXPECT_STREQ(stun_addr_param_name(true), "Device.ManagementServer.UDPConnectionRequestAddress");
  EXPECT_STREQ(stun_nat_param_name(false), "InternetGatewayDevice.ManagementServer.NATDetected");
}

TEST(StunConf, FileFormat) {
  using namespace std::string_literals;
  const TR_stun_conf def = stun_conf_defaults();
  char text[2048];
  ASSERT_GT(format_stun_conf(def, text, sizeof text), 0);
  EXPECT_STREQ(text, "\n10\n1\n\n3478\n\n\n10\n10\n0\n3\n2\n30\n50001\n");
  TR_stun_conf c{};
  ASSERT_EQ(parse_stun_conf(text, strlen(text), c), 0);
  EXPECT_EQ(c.local_port, 50001);
  EXPECT_EQ(c.first_pause, 30);

  struct Case {
    const char *name;
    std::string text;
    int rc;
    int bad_line;
  };
  // bad_line counts from 1 and stays 0 on success. The fifteenth line is one more than the format
  // has, and 70000 exceeds the 65535 that 16 bits hold. One CR before the newline belongs to the
  // line end; a second one, or one inside the text, is refused. The s suffix keeps the bytes
  // behind a NUL, where a plain literal would end the string.
  const Case cases[] = {
      {"fifteen lines", std::string(text) + "extra\n", -1, 15},
      {"number with junk", "\n10\n1x\n", -1, 3},
      {"number out of 16 bits", "\n10\n70000\n", -1, 3},
      {"address too long", std::string(256, 'a') + "\n", -1, 1},
      {"server of 257 fits", "\n10\n1\n" + std::string(257, 's') + "\n", 0, 0},
      {"short file keeps defaults", "1.2.3.4:5\n", 0, 0},
      {"IPv6 binding and bracketed server", "[2001:db8::1]:50001\n10\n1\n[2001:db8::2]\n3478\n", 0, 0},
      {"CRLF lines", "\r\n10\r\n0\r\n", 0, 0},
      {"NUL in a text line", "1.2.3.4:5\n10\n1\nstun.ex\0ample\n"s, -1, 4},
      {"NUL after a number", "\n10\n1\0\n"s, -1, 3},
      {"NUL alone on the last line", "\n10\n1\n\0"s, -1, 4},
      {"CR inside a line", "\n10\n1\nho\rst\n", -1, 4},
      {"two CRs at the end", "\n10\n1\nhost\r\r\n", -1, 4},
  };
  for (const Case &k : cases) {
    int bad = 0;
    TR_stun_conf out = def;
    // The size is passed along with the pointer, so a NUL inside the text reaches the parser as
    // data and does not end the input.
    EXPECT_EQ(parse_stun_conf(k.text.data(), k.text.size(), out, &bad), k.rc) << k.name;
    EXPECT_EQ(bad, k.bad_line) << k.name;
  }
  ASSERT_EQ(parse_stun_conf("1.2.3.4:5\n", 10, c), 0);
  EXPECT_STREQ(c.udp_conn_req_addr, "1.2.3.4:5");
  EXPECT_EQ(c.server_port, 3478) << "missing lines keep their defaults";
}

// The file reader refuses what the parser refuses, so the client starts from
// the defaults instead of a value cut at the NUL.
TEST(StunConf, FileWithNulRefused) {
  using namespace std::string_literals;
  testsupport::TempDir dir;
  char saved[sizeof agent_paths.stun_conf_path];
  // agent_paths is shared by the whole process, so the path is kept here and copied back at the
  // end of the test for the tests that follow.
  std::memcpy(saved, agent_paths.stun_conf_path, sizeof saved);
  ASSERT_TRUE(copy_field(agent_paths.stun_conf_path, dir.file("stun.conf").c_str()));
  ASSERT_TRUE(testsupport::write_file(agent_paths.stun_conf_path, "1.2.3.4:5\n10\n1\nstun.ex\0ample\n3478\n"s));
  TR_stun_conf c = stun_conf_defaults();
  EXPECT_EQ(get_stun_conf(&c), -1);
  EXPECT_STREQ(c.server_addr, "") << "nothing of the damaged file is taken";
  // The same five lines without the NUL are accepted, which shows that the NUL alone caused the
  // refusal above.
  ASSERT_TRUE(testsupport::write_file(agent_paths.stun_conf_path, "1.2.3.4:5\n10\n1\nstun.example\n3478\n"));
  EXPECT_EQ(get_stun_conf(&c), 0);
  EXPECT_STREQ(c.server_addr, "stun.example");
  std::memcpy(agent_paths.stun_conf_path, saved, sizeof saved);
}

}  // namespace
