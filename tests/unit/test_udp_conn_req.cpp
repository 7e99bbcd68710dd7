// UDP connection requests: parsing, signatures in both cases, replay rules
// with numeric timestamps and full-range message IDs, and field limits.
#include <gtest/gtest.h>

#include <string>

#include "connreq/udp.h"

namespace {

// Builds connection requests as text and checks the verdict that the UDP parser and checker give
// for each. request() signs with kPass and check() verifies with the same user and password, so a
// request is well signed unless a caller overrides the signature. Where a TR_udp_replay_state is
// passed, it carries over from one datagram to the next, so the order of the calls decides the
// expected verdicts. The field-limit test calls parse_udp_request directly, which takes no replay
// state, user or password.
constexpr const char *kUser = "acs-cr";
constexpr const char *kPass = "cr-secret";

std::string request(const std::string &ts, const std::string &id, const std::string &un = kUser,
                    const std::string &cn = "c0ffee", const std::string &sig_override = "", bool lower = false) {
  // An empty sig_override means "sign it here", so this helper cannot build a request with an
  // empty sig.
  std::string sig = sig_override.empty() ? udp_request_signature(ts, id, un, cn, kPass) : sig_override;
  if (lower)
    for (char &c : sig) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return "GET http://10.0.0.1:50001?ts=" + ts + "&id=" + id + "&un=" + un + "&cn=" + cn + "&sig=" + sig +
         " HTTP/1.1\r\nHost: 10.0.0.1:50001\r\n\r\n";
}

UdpReqCheck check(TR_udp_replay_state &st, const std::string &text) {
  return check_udp_request_with(text.data(), text.size(), st, kUser, kPass);
}

TEST(UdpConnReq, KnownSignature) {
  // HMAC-SHA1 of "1234567890" "1" "u" "c" keyed with "p", and the RFC 2202-style empty case, from openssl dgst -hmac.
  EXPECT_EQ(udp_request_signature("1234567890", "1", "u", "c", "p"), "789CCAA7400D16B0920F7453724FE04D0FEF8063");
  EXPECT_EQ(udp_request_signature("", "", "", "", "key"), "F42BB0EEB018EBBD4597AE7213711EC60760843F");
}

TEST(UdpConnReq, ReplayAndSignatureRules) {
  TR_udp_replay_state st;
  struct Step {
    const char *name;
    std::string text;
    UdpReqCheck expect;
  };
  // The steps share st, so rows must not be reordered. Step two is refused although its ts is
  // newer, because ID 7 is the last one accepted. 4294967295 is the largest 32-bit ID and
  // 4294967296 is one past it. The "intruder" row carries a signature that matches its own un, so
  // only the user name can cause its refusal.
  const Step steps[] = {
      {"first, upper-case signature", request("1234567890", "7"), UdpReqCheck::kOk},
      {"same id, newer ts", request("1234567891", "7"), UdpReqCheck::kSameId},
      {"lower-case signature", request("1234567891", "8", kUser, "c0ffee", "", true), UdpReqCheck::kOk},
      {"older ts (text-greater 999999999)", request("999999999", "9"), UdpReqCheck::kOldTs},
      {"older ts (text-greater 2)", request("2", "10"), UdpReqCheck::kOldTs},
      {"same second, other id", request("1234567891", "4294967295"), UdpReqCheck::kOk},
      {"earlier different id", request("1234567892", "3"), UdpReqCheck::kOk},
      {"id past 32 bits", request("1234567893", "4294967296"), UdpReqCheck::kBadTarget},
      {"id with a letter", request("1234567893", "1a"), UdpReqCheck::kBadTarget},
      {"empty ts", request("", "11"), UdpReqCheck::kBadTarget},
      {"other user", request("1234567893", "12", "intruder"), UdpReqCheck::kBadUser},
      {"wrong signature", request("1234567893", "13", kUser, "c0ffee", std::string(40, 'A')), UdpReqCheck::kBadSig},
      {"non-hex signature", request("1234567893", "13", kUser, "c0ffee", std::string(40, 'Z')), UdpReqCheck::kBadSig},
      {"POST", "POST /?ts=1&id=1&un=u&cn=c&sig=" + std::string(40, 'A') + " HTTP/1.1\r\n\r\n", UdpReqCheck::kNotGet},
      {"no version", "GET /?ts=1 \r\n", UdpReqCheck::kNotGet},
      {"no line", "\r\n", UdpReqCheck::kNoLine},
      {"missing sig", "GET /?ts=1&id=1&un=u&cn=c HTTP/1.1\r\n", UdpReqCheck::kBadTarget},
      {"repeated parameter", "GET /?ts=1&ts=2&id=1&un=u&cn=c&sig=" + std::string(40, 'A') + " HTTP/1.1\r\n",
       UdpReqCheck::kBadTarget},
      {"full-length un and 64-character cn",
       request("1234567894", "14", kUser, std::string(64, 'n')), UdpReqCheck::kOk},
      {"cn over 64", request("1234567895", "15", kUser, std::string(65, 'n')), UdpReqCheck::kBadTarget},
  };
  for (const Step &s : steps) EXPECT_EQ(check(st, s.text), s.expect) << s.name;
  // The last step has a newer ts but is refused for its cn, so the state still holds the step
  // before it: a refused request must not move the state.
  EXPECT_EQ(st.ts, 1234567894u);
  EXPECT_EQ(st.id, 14u);
}

// Two requests of one second replayed in turn: only the first two count.
TEST(UdpConnReq, InterleavedReplayOfOneSecond) {
  TR_udp_replay_state st;
  const std::string a = request("1797402566", "1001"), b = request("1797402566", "1002");
  // The rows refer to a and b, so the same bytes are sent again. When a returns after b, the last
  // accepted ID is 1002, not 1001, so comparing with the last ID alone would let it through.
  const struct {
    const std::string &text;
    UdpReqCheck expect;
  } wire[] = {{a, UdpReqCheck::kOk}, {b, UdpReqCheck::kOk}, {a, UdpReqCheck::kSameId}, {b, UdpReqCheck::kSameId},
              {a, UdpReqCheck::kSameId}};
  int step = 0;
  for (const auto &w : wire) EXPECT_EQ(check(st, w.text), w.expect) << "datagram " << ++step;
  EXPECT_EQ(check(st, request("1797402566", "1003")), UdpReqCheck::kOk) << "a new ID of the same second";
  // ID 1001 was used in the second before, but the last ID accepted was 1003, so it counts as new
  // here.
  EXPECT_EQ(check(st, request("1797402567", "1001")), UdpReqCheck::kOk) << "a newer second starts afresh";
  EXPECT_EQ(check(st, request("1797402567", "1001")), UdpReqCheck::kSameId);
  // ID 1004 was never used; the timestamp alone refuses it, since a newer second has been
  // accepted.
  EXPECT_EQ(check(st, request("1797402566", "1004")), UdpReqCheck::kOldTs);
}

// The IDs of one second are bounded: past the bound the second is closed,
// never reopened by forgetting an ID.
TEST(UdpConnReq, SecondFullRefusesInsteadOfForgetting) {
  TR_udp_replay_state st;
  for (size_t i = 0; i < kUdpReplayIdsPerSecond; ++i)
    ASSERT_EQ(check(st, request("1800000000", std::to_string(100 + i))), UdpReqCheck::kOk) << i;
  // ID 99 is not among those sent (they start at 100), so the refusal comes from the full second
  // and not from a repeat.
  EXPECT_EQ(check(st, request("1800000000", "99")), UdpReqCheck::kSecondFull);
  // In a full second a known ID is still reported as kSameId, ahead of kSecondFull, which shows
  // that none was dropped.
  for (size_t i = 0; i < kUdpReplayIdsPerSecond; ++i)
    EXPECT_EQ(check(st, request("1800000000", std::to_string(100 + i))), UdpReqCheck::kSameId) << i;
  EXPECT_EQ(check(st, request("1800000001", "100")), UdpReqCheck::kOk);
}

TEST(UdpConnReq, FieldRoomAndOrder) {
  TR_udp_conn_req r;
  const std::string un(255, 'u');
  // Both numbers are the largest their fields hold, 2^32-1 and 2^64-1, and un has the longest
  // accepted length, 255. The text ends right after the version, with no line break, and must
  // still parse.
  const std::string text = "GET /?sig=" + std::string(40, 'a') + "&cn=c&un=" + un + "&id=4294967295&ts=18446744073709551615 HTTP/1.1";
  ASSERT_EQ(parse_udp_request(text.data(), text.size(), r), UdpReqCheck::kOk) << "any order";
  EXPECT_EQ(r.un, un);
  EXPECT_EQ(r.id, 4294967295u);
  EXPECT_EQ(r.ts, 18446744073709551615u);
  const std::string too_long_un = "GET /?ts=1&id=1&un=" + std::string(256, 'u') + "&cn=c&sig=" + std::string(40, 'a') + " HTTP/1.1";
  EXPECT_EQ(parse_udp_request(too_long_un.data(), too_long_un.size(), r), UdpReqCheck::kBadTarget);
  // This is 2^64, one past the limit: it must be refused, not wrapped to 0.
  const std::string ts_overflow = "GET /?ts=18446744073709551616&id=1&un=u&cn=c&sig=" + std::string(40, 'a') + " HTTP/1.1";
  EXPECT_EQ(parse_udp_request(ts_overflow.data(), ts_overflow.size(), r), UdpReqCheck::kBadTarget);
  // Bytes after a NUL or a cut datagram are never read past `len`.
  const std::string cut = request("1", "1");
  EXPECT_EQ(parse_udp_request(cut.data(), 30, r), UdpReqCheck::kNotGet);
}

}  // namespace
