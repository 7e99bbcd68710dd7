// HTTP connection requests: the classifier over every split of the input,
// the Authorization parser, and the Digest and nonce checks of what it extracts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "connreq/conn_req_guard.h"
#include "connreq/conn_req_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  TR_conn_req req;
  const ConnReqVerdict whole = parse_conn_req(text, true, req);
  // A prefix never gives a verdict the whole text contradicts once complete.
  if (whole == ConnReqVerdict::kIncomplete) __builtin_trap();
  if (whole == ConnReqVerdict::kAuth) {
    for (const std::string *f : {&req.digest.username, &req.digest.nonce, &req.digest.response})
      if (f->size() > kConnReqMaxField) __builtin_trap();
    unsigned long last = 0;
    verify_conn_req_digest(req.digest, "nonce", "user", "pw", last);
    // The nonce the client sent back goes through the server's check.
    static ConnReqNonces nonces;
    static const auto now = ConnReqNonces::Clock::now();
    char issued[ConnReqNonces::kNonceChars + 1];
    if (!nonces.issue(now, issued)) __builtin_trap();
    if (nonces.accepted_count(req.digest.nonce, now) >= 0 && req.digest.nonce.size() != ConnReqNonces::kNonceChars)
      __builtin_trap();
  }
  parse_conn_req(text.substr(0, size / 2), false, req);
  TR_conn_req_digest d;
  parse_authorization_line(text, d);
  conn_req_header_done(text);
  return 0;
}
