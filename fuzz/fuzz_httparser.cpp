// The HTTP response framer and parser with its cookies and challenges.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/logger.h"
#include "transport/http_frame.h"
#include "transport/httpgen.h"
#include "transport/httparser.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  def_level = 0;
  return 0;
}

// The framer over the input split in two, then the response parser over the
// framed text, then the request the parsed state produces.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string wire(reinterpret_cast<const char *>(data), size);
  HttpFramerLimits limits;
  limits.max_header_bytes = 65536;
  limits.max_body_bytes = 65536;
  HttpResponseFramer whole(limits);
  const size_t used = whole.feed(wire);
  whole.finish();
  if (used > wire.size()) __builtin_trap();
  HttpResponseFramer split(limits);
  const size_t cut = size / 2;
  size_t used2 = split.feed(wire.data(), cut);
  if (used2 == cut) used2 += split.feed(wire.data() + cut, size - cut);
  split.finish();
  if (split.done() != whole.done() || (whole.done() && (split.body() != whole.body() || used2 != used)))
    __builtin_trap();

  TR_http_client client;
  const int rc = parse_http_response(wire.c_str(), client, "/acs");
  if (rc < 0 || rc > 9 || rc == 5) __builtin_trap();
  if (whole.done()) {
    // What the session gets: the framed response, classified without text.
    TR_http_client framed;
    const int frc = classify_response(whole.take(), framed, "/acs");
    if (frc < 0 || frc > 9 || frc == 5 || frc == DATA_NOT_FULL) __builtin_trap();
  }
  if (client.session_cookie_array.size() > static_cast<size_t>(MAX_COOKIE_NUM)) __builtin_trap();
  std::string req;
  build_http_request("", TR_http_target{"/acs", "127.0.0.1"}, client, "cpe", "secret", req);
  return 0;
}
