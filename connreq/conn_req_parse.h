// Codec of HTTP connection requests: the request line, the Authorization
// header and the Digest check. Pure functions over the received bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

inline constexpr size_t kConnReqMaxHeader = 1024;   // bytes of one request kept
inline constexpr size_t kConnReqMaxField = 255;     // characters of one Digest value
inline constexpr const char *kConnReqPath = "/0";

// Digest fields of one Authorization header.
struct TR_conn_req_digest {
  std::string username, realm, qop, algorithm, uri, nonce, nc, cnonce, response;
};

enum class ConnReqVerdict {
  kIncomplete,  // the header has not ended yet: read more
  kRefuse,      // not a connection request (bad line, method, path, scheme): close without answer
  kNoAuth,      // no Authorization header or unusable Digest values: challenge
  kAuth,        // Digest values present: verify them
};

struct TR_conn_req {
  std::string method;
  std::string target;
  TR_conn_req_digest digest;
};

// True once `received` holds the whole header (an empty line) or reached the
// kConnReqMaxHeader limit.
bool conn_req_header_done(std::string_view received);

// Classifies the received request (at most kConnReqMaxHeader bytes).
// `complete` says no more bytes will come (end of header, limit, peer closed).
ConnReqVerdict parse_conn_req(std::string_view received, bool complete, TR_conn_req &out);

// Parses the value of an Authorization header (after "Authorization:").
// Both "name=value, name=value" and "name=value,name=value" forms; quoted or
// bare values. 0, -1 when it is not Digest, -2 when malformed or a value is
// longer than kConnReqMaxField.
int parse_authorization_line(std::string_view value, TR_conn_req_digest &out);

// Digest check of a connection request against the current challenge.
// `last_nc` is the highest nonce count accepted for `nonce` (0 for none); on
// success it is raised to this request's count, so a replayed header fails.
bool verify_conn_req_digest(const TR_conn_req_digest &d, const char *nonce, const char *username,
                            const char *password, unsigned long &last_nc);

// The answers, byte for byte; `date` is the ctime text without newline.
std::string conn_req_ok_answer(const char *date);
std::string conn_req_challenge_answer(const char *date, const char *nonce);
// 503 for a request refused by the rate limit, with Retry-After in seconds.
std::string conn_req_busy_answer(const char *date, int retry_after);
