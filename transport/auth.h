// HTTP client authentication: Basic and Digest Authorization lines, Base64 and
// the MD5 steps of the Digest computation. Pure functions over their arguments.
#pragma once

#include <cstddef>
#include <string>

// Digest parameters of one peer (the ACS, or a file server). Fixed layout: every
// field NUL-terminated within its width.
struct TR_digest_auth {
  char nonce[200];
  char cnonce[200];
  char username[76];
  char realm[100];
  char password[48];
  char algorithm[40];
  char nc[9];
  char method[20];
  char qop[12];
  char uri[200];
  char opaque[100];
};
static_assert(sizeof(TR_digest_auth) == 1005, "Digest record layout");

inline constexpr int HASHLEN = 16;
inline constexpr int HASHHEXLEN = 32;
typedef unsigned char HASH[HASHLEN];
typedef char HASHHEX[HASHHEXLEN + 1];

// Writes "Authorization: Basic <base64(username:password)>" (no line end) into
// `out`. 0, or -1 when the line does not fit in `out_size` bytes.
int get_basic_auth_info(char *out, size_t out_size, const char *username, const char *password);

// Computes the response of `record` and writes the Digest Authorization line (no
// line end) into `out`. 0, or -1 when a field of the record is not terminated
// within its width or the line does not fit.
int get_digest_auth_info(const TR_digest_auth *record, char *out, size_t out_size);

// Standard Base64 with "=" padding, NUL-terminated. Returns the number of
// characters written, or -1 when `out_size` cannot hold them and the NUL.
int Base64Enc(char *out, size_t out_size, const unsigned char *data, size_t length);

void CvtHex(const HASH bin, HASHHEX hex);

// HA1 = H(username:realm:password); for "MD5-sess" (any case) the session key
// H(HA1hex:nonce:cnonce). 0, or -1 when the digest could not be computed.
int DigestCalcHA1(const char *algorithm, const char *username, const char *realm, const char *password,
                  const char *nonce, const char *cnonce, HASHHEX session_key);

// request-digest from HA1. With qop empty the short form H(HA1:nonce:HA2); with
// qop "auth-int" HA2 also covers ":" and the 32 characters of `entity_hash`.
int DigestCalcResponse(const HASHHEX ha1, const char *nonce, const char *nc, const char *cnonce, const char *qop,
                       const char *method, const char *uri, const HASHHEX entity_hash, HASHHEX response);

// MD5 of `length` bytes into `out` (libcrypto). 0 or -1.
int md5_digest(const void *data, size_t length, HASH out);

// The agent's fixed client nonce: CPE_DIGEST_CNONCE when it is 32 hexadecimal
// digits, else the built-in value.
std::string digest_cnonce();
