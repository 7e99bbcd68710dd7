// UDP connection requests (TR-111): one HTTP GET in a datagram, signed with
// HMAC-SHA1 of the connection-request password, checked against replays.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

// Parameters of one request. Text fields hold what fits the agent's own
// settings: un the full connection-request user name, cn a 64-character cnonce.
struct TR_udp_conn_req {
  uint64_t ts = 0;   // seconds since the epoch
  uint32_t id = 0;   // message ID, 0 .. 4294967295
  std::string ts_text, id_text, un, cn, sig;
};

inline constexpr size_t kUdpReqMaxLine = 400;
inline constexpr size_t kUdpReqMaxTarget = 599;
inline constexpr size_t kUdpReqMaxUn = 255;
inline constexpr size_t kUdpReqMaxCn = 64;

// Message IDs remembered for the newest accepted second; more requests in
// that second are refused rather than forgetting one that could be replayed.
inline constexpr size_t kUdpReplayIdsPerSecond = 32;

// What is remembered of accepted requests (owned by the STUN thread): the
// newest timestamp, every message ID accepted with it, and the last ID.
struct TR_udp_replay_state {
  bool any = false;
  uint64_t ts = 0;
  uint32_t id = 0;
  std::array<uint32_t, kUdpReplayIdsPerSecond> ids_of_ts{};
  size_t n_ids = 0;
};

enum class UdpReqCheck {
  kOk = 0,
  kNoLine,      // no first line
  kNotGet,      // not "GET target HTTP/x"
  kBadTarget,   // missing or over-long parameters, a non-number ts or id
  kOldTs,       // older than the last accepted request
  kSameId,      // the last accepted message ID again
  kBadUser,     // un is not the connection-request user name
  kBadSig,      // signature does not match
  kSecondFull,  // kUdpReplayIdsPerSecond requests already accepted in this second
};
const char *udp_req_check_text(UdpReqCheck rc);

// Parses a datagram's request line and query parameters (ts, id, un, cn, sig
// in any order, each once). Pure.
UdpReqCheck parse_udp_request(const char *data, size_t len, TR_udp_conn_req &out);

// Full check of a datagram against the replay state and the credentials;
// on success the state records the request. Pure apart from `state`.
UdpReqCheck check_udp_request_with(const char *data, size_t len, TR_udp_replay_state &state,
                                   const char *username, const char *password);

// Signature of a request: 40 hexadecimal digits (upper case) of
// HMAC-SHA1(password, ts + id + un + cn). Used by the sender tool too.
std::string udp_request_signature(const std::string &ts, const std::string &id, const std::string &un,
                                  const std::string &cn, const std::string &password);

// The agent's check on the STUN thread: reads the credentials from agent.conf,
// and on success queues "6 CONNECTION REQUEST" and posts SEM_INFORM. 0 or -1.
int check_udp_request(const char *data, size_t len, TR_udp_replay_state &state);
