// A file server's answer as the transfer clients take it: the bytes cut into
// received blocks at fuzzed places, the head, the framed body within its
// bound, then the challenge of a 401 turned into a Digest Authorization line.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/logger.h"
#include "rpc/file_server.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  def_level = 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  // First byte: block size and whether the body is wanted; second: the body bound.
  const size_t step = 1 + (data[0] & 0x3f);
  const bool want_body = (data[0] & 0x40) != 0;
  const size_t max_body = static_cast<size_t>(data[1]) * 16;
  const char *wire = reinterpret_cast<const char *>(data + 2);
  const size_t len = size - 2;

  FsAnswerReader reader(want_body, max_body);
  FsResponse resp;
  int rc = FsAnswerReader::kMore;
  for (size_t at = 0; at < len && rc == FsAnswerReader::kMore; at += step)
    rc = reader.take(wire + at, len - at < step ? len - at : step, &resp);
  if (rc == FsAnswerReader::kMore) rc = reader.take(nullptr, 0, &resp);  // the server closes
  if (rc == FS_OK && resp.body.size() > max_body) __builtin_trap();  // the bound holds

  if (resp.status == 401 && challenge_scheme(resp.challenge) == AuthScheme::kDigest) {
    std::string line;
    if (get_auth_info(resp.challenge, &line, "http://files.example/fw.bin", "user", "password", "GET") == 0 &&
        line.compare(0, 22, "Authorization: Digest ") != 0)
      __builtin_trap();
  }
  return 0;
}
