// What keeps connection requests usable under hostile traffic: the nonces of
// the challenges and the rate limit of new sessions.
//
// Nonces of the connection-request challenges. A nonce carries its serial
// number and issue time under an HMAC keyed with a secret drawn at start, so
// any number of challenges may be outstanding without being stored: a
// challenge to one client never invalidates another's, whatever the
// connection the answer comes on. Only nonces that authenticated a request
// are remembered (their highest nonce count, against replays), at most
// kMaxUsed of them, each until its lifetime ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string_view>

class ConnReqNonces {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kNonceChars = 63;
  static constexpr size_t kMaxUsed = 64;

  // How long a nonce may be answered after its challenge.
  void set_lifetime(std::chrono::seconds lifetime) { lifetime_ = lifetime; }

  // A fresh nonce issued at `now`. False when no random bytes could be had.
  bool issue(Clock::time_point now, char (&out)[kNonceChars + 1]);

  // The highest nonce count accepted with `nonce` (0 when it authenticated
  // nothing yet), or -1 when this server did not issue it, its lifetime is
  // over, or it was forgotten to make room for newer used nonces.
  long long accepted_count(std::string_view nonce, Clock::time_point now);

  // Records `nc` as accepted with `nonce` (already checked by
  // accepted_count). The oldest used nonce is forgotten when kMaxUsed are
  // kept; every nonce issued up to it is refused from then on.
  void accept(std::string_view nonce, unsigned long nc, Clock::time_point now);

 private:
  struct Decoded {
    uint64_t serial = 0;
    int64_t issued_ms = 0;
  };
  bool decode(std::string_view nonce, Decoded &out) const;
  void forget_expired(Clock::time_point now);
  static int64_t ms_of(Clock::time_point t);

  std::chrono::seconds lifetime_{60};
  bool keyed_ = false;
  unsigned char secret_[32] = {};
  uint64_t next_serial_ = 1;
  uint64_t forgotten_up_to_ = 0;  // serials at or below were dropped from used_
  struct Used {
    int64_t issued_ms = 0;
    unsigned long nc = 0;
  };
  std::map<uint64_t, Used> used_;  // by serial
};

// At most `limit` sessions started by connection requests in any minute
// (0: no limit). A request served by a session already due is not counted
// and never refused.
class ConnReqRateLimit {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kWindow{60};
  void set_limit(int limit) { limit_ = limit < 0 ? 0 : limit; }
  // 0 when a new session may start at `now`, else the whole seconds until one may.
  int wait_seconds(Clock::time_point now);
  void started(Clock::time_point now);

 private:
  int limit_ = 0;
  std::deque<Clock::time_point> starts_;
};
