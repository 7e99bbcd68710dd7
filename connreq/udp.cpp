/*
 * Decides whether a datagram is an acceptable connection request and, if so, triggers an inform.
 * check_udp_request loads the credentials and passes them to check_udp_request_with, which parses
 * the datagram, tests it against the replay state, then checks user name and signature. The state
 * changes only after every check has passed, so a refused datagram leaves no trace in it. It is
 * used without a lock and must stay with one thread.
 */
#include "connreq/udp.h"

#include <semaphore.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "core/bounded_reader.h"
#include "core/text.h"
#include "connreq/stun_msg.h"
#include "core/agent_conf.h"
#include "core/event_list.h"
#include "core/global_res.h"
#include "core/logger.h"

namespace {

constexpr LogSite kLogSite{"udp", 13};

bool all_digits(std::string_view s) {
  // An empty string is not a number, so "ts=" without a value is refused.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A decimal number of at most `max`; false on anything else.
bool parse_u64(std::string_view s, uint64_t max, uint64_t &out) {
  // 20 digits are enough for the largest 64-bit value; leading zeros count towards them.
  if (!all_digits(s) || s.size() > 20) return false;
  uint64_t v = 0;
  for (char c : s) {
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v cannot overflow. With max 4294967295 and v 429496729, digit 5
    // gives a limit of 429496729 and passes, while digit 6 gives 429496728 and is refused.
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

}  // namespace

const char *udp_req_check_text(UdpReqCheck rc) {
  switch (rc) {
    case UdpReqCheck::kOk: return "accepted";
    case UdpReqCheck::kNoLine: return "get http packet first line fail!";
    case UdpReqCheck::kNotGet: return "NOT GET request.";
    case UdpReqCheck::kBadTarget: return "Paser path fail!";
    case UdpReqCheck::kOldTs: return "Timestamp is older than the last accepted Timestamp!";
    case UdpReqCheck::kSameId: return "Message ID is equal to the recently recevied Message ID!";
    case UdpReqCheck::kBadUser: return "check UDP CON REQ name is fail!";
    case UdpReqCheck::kBadSig: return "check HMAC-SHA1 fail!";
    case UdpReqCheck::kSecondFull: return "too many requests accepted in this second!";
  }
  return "?";
}

// Only the first line is read; what follows it is ignored. Values are kept exactly as sent, with
// no percent-decoding, since the signature is computed over these texts.
UdpReqCheck parse_udp_request(const char *data, size_t len, TR_udp_conn_req &out) {
  out = TR_udp_conn_req{};
  BoundedReader r(data, len);
  std::string_view line = r.take_until_any("\r\n");
  // Also the result for a datagram that starts with a line break.
  if (line.empty()) return UdpReqCheck::kNoLine;
  if (line.size() > kUdpReqMaxLine) return UdpReqCheck::kNotGet;
  BoundedReader l(line);
  l.skip_blanks();
  if (l.take_until_any(" \t") != "GET") return UdpReqCheck::kNotGet;
  l.skip_blanks();
  std::string_view target = l.take_until_any(" \t");
  l.skip_blanks();
  // Any version after "HTTP/" is accepted.
  if (l.take_until_any(" \t").substr(0, 5) != "HTTP/") return UdpReqCheck::kNotGet;
  if (target.size() > kUdpReqMaxTarget) return UdpReqCheck::kBadTarget;
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return UdpReqCheck::kBadTarget;
  // The path before the question mark is not examined.
  BoundedReader query(target.substr(q + 1));
  bool seen[5] = {};
  std::string *fields[5] = {&out.ts_text, &out.id_text, &out.un, &out.cn, &out.sig};
  static const char *const names[5] = {"ts", "id", "un", "cn", "sig"};
  // Longest value for each name, in the order of `names` and `fields`; the three arrays must stay
  // in step.
  const size_t rooms[5] = {20, 10, kUdpReqMaxUn, kUdpReqMaxCn, 40};
  while (!query.at_end()) {
    std::string_view pair = query.take_until_any("&");
    query.consume('&');
    const size_t eq = pair.find('=');
    // An empty piece, as in "ts=1&&id=2", has no equals sign and fails here.
    if (eq == std::string_view::npos) return UdpReqCheck::kBadTarget;
    const std::string_view name = pair.substr(0, eq), value = pair.substr(eq + 1);
    int which = -1;
    for (int i = 0; i < 5; ++i)
      if (name == names[i]) which = i;
    if (which < 0) continue;  // parameters of later versions are ignored
    // A repeated name is refused, so there is no question of which value was signed.
    if (seen[which] || value.size() > rooms[which]) return UdpReqCheck::kBadTarget;
    seen[which] = true;
    fields[which]->assign(value);
  }
  for (bool s : seen)
    if (!s) return UdpReqCheck::kBadTarget;
  uint64_t id = 0;
  if (!parse_u64(out.ts_text, UINT64_MAX, out.ts) || !parse_u64(out.id_text, UINT32_MAX, id))
    return UdpReqCheck::kBadTarget;
  out.id = static_cast<uint32_t>(id);
  // The room of 40 bounds the signature from above; this refuses a shorter one.
  if (out.sig.size() != 40) return UdpReqCheck::kBadTarget;
  return UdpReqCheck::kOk;
}

std::string udp_request_signature(const std::string &ts, const std::string &id, const std::string &un,
                                  const std::string &cn, const std::string &password) {
  // The parts are joined in this order with no separator. ts and id are the received texts, not
  // the numbers, because "007" and "7" give different signatures.
  const std::string text = ts + id + un + cn;
  unsigned char mac[20];
  if (hmac_sha1(text.data(), text.size(), password.data(), password.size(), mac) != 0) return {};
  char hex[41];
  // Each call writes two digits and a zero that the next pair overwrites; the last zero lands in
  // hex[40].
  for (size_t i = 0; i < sizeof mac; ++i) snprintf(hex + 2 * i, 3, "%02X", mac[i]);
  return std::string(hex, 40);
}

// Both `username` and `password` must be non-null. The replay tests come before the HMAC, so old
// or repeated requests are turned away without computing it.
UdpReqCheck check_udp_request_with(const char *data, size_t len, TR_udp_replay_state &state,
                                   const char *username, const char *password) {
  TR_udp_conn_req req;
  const UdpReqCheck parsed = parse_udp_request(data, len, req);
  if (parsed != UdpReqCheck::kOk) return parsed;
  // Not older than the newest accepted request, compared as numbers. In the
  // newest second every accepted ID is remembered, so requests of one second
  // cannot be replayed in turn; the last ID is never taken again either.
  const bool same_second = state.any && req.ts == state.ts;
  if (state.any && req.ts < state.ts) return UdpReqCheck::kOldTs;
  if (state.any && req.id == state.id) return UdpReqCheck::kSameId;
  // In a different second the search range is empty, as the stored IDs belong to the old one. If
  // IDs 7 and 8 were accepted at second 100, 7 is refused there again but may be used at 101.
  const auto seen_end = state.ids_of_ts.begin() + static_cast<std::ptrdiff_t>(same_second ? state.n_ids : 0);
  if (std::find(state.ids_of_ts.begin(), seen_end, req.id) != seen_end) return UdpReqCheck::kSameId;
  // Also keeps the write to ids_of_ts below within the array.
  if (same_second && state.n_ids == state.ids_of_ts.size()) return UdpReqCheck::kSecondFull;
  if (req.un != username) return UdpReqCheck::kBadUser;
  const std::string expect = udp_request_signature(req.ts_text, req.id_text, req.un, req.cn, password);
  // A failed HMAC returns an empty string, which the size test turns into a refusal.
  if (expect.size() != 40 || !text::hex_equal(req.sig, expect)) return UdpReqCheck::kBadSig;
  // A newer second, or the first request of all, starts the list afresh.
  if (!same_second) state.n_ids = 0;
  state.ids_of_ts[state.n_ids++] = req.id;
  state.any = true;
  state.ts = req.ts;
  state.id = req.id;
  return UdpReqCheck::kOk;
}

// Reads agent.conf for each datagram, so changed credentials apply to the next request. If they
// cannot be read, the state is left untouched.
int check_udp_request(const char *data, size_t len, TR_udp_replay_state &state) {
  TR_agent_conf conf{};
  if (get_agent_conf(&conf) != 0) return -1;
  const UdpReqCheck rc = check_udp_request_with(data, len, state, conf.ser_username, conf.ser_password);
  if (rc != UdpReqCheck::kOk) {
    LOG(1, "UDP connection request refused: %s\n", udp_req_check_text(rc));
    return -1;
  }
  LOG(4, "UDP CON REQ HMAC SHA1 authenticate success!\n");
  // A failure to queue the event is only logged: the inform is still posted and the result is 0,
  // as the request is already recorded and a repeat of it would be refused.
  if (add_event(EVENT_CONNECTION_REQUEST, "") != 0) LOG(1, "Add CONNECTION REQUEST event failed\n");
  post_inform();
  return 0;
}
