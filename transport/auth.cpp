/*
 * Builds HTTP Basic and Digest Authorization lines on top of libcrypto's MD5. The Basic path joins
 * the credentials, encodes them with Base64Enc and formats the line. The Digest path first checks
 * that the record's fields are terminated, then feeds the hexadecimal result of DigestCalcHA1 into
 * DigestCalcResponse and formats the line around that response. Both formatters empty the output
 * before working and again when the line does not fit, so a caller never sees a cut-off header.
 */
#include "transport/auth.h"

#include <openssl/evp.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "core/logger.h"
#include "core/settings.h"

namespace {
constexpr LogSite kLogSite{"auth", 1};

// digest_cnonce returns this without checking it, so it must itself be 32 hexadecimal digits.
constexpr const char *kDefaultCnonce = "4e7a91c5d2b36f08a1c9e5b7d3f20a64";

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};

// Incremental MD5 over libcrypto; any failure sticks and surfaces in final().
class Md5 {
 public:
  // A failed allocation leaves ctx_ null, and the short-circuit keeps it away from
  // EVP_DigestInit_ex; ok_ then stays false.
  Md5() : ctx_(EVP_MD_CTX_new()) { ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_md5(), nullptr) == 1; }
  Md5 &add(const void *data, size_t len) {
    // Empty input is skipped, so the null data pointer of an empty view is not handed to
    // libcrypto.
    if (ok_ && len > 0) ok_ = EVP_DigestUpdate(ctx_.get(), data, len) == 1;
    return *this;
  }
  Md5 &add(std::string_view s) { return add(s.data(), s.size()); }
  // Ends the computation: the context takes no more data afterwards. When an earlier step failed,
  // out is left unwritten.
  bool final(HASH out) {
    unsigned int n = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), out, &n) != 1 || n != HASHLEN) return false;
    return true;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx_;
  bool ok_ = false;
};

// Maps a null pointer to an empty view, so an absent parameter is hashed like an empty one.
std::string_view sv(const char *s) { return s ? std::string_view(s) : std::string_view(); }

// ASCII names such as "MD5-Sess" and "md5-sess" compare equal. The casts matter because tolower is
// undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// A field of the record is only trusted when its NUL lies within its width.
template <size_t N>
bool terminated(const char (&field)[N]) {
  return std::memchr(field, '\0', N) != nullptr;
}
}  // namespace

int md5_digest(const void *data, size_t length, HASH out) {
  return Md5().add(data, length).final(out) ? 0 : -1;
}

void CvtHex(const HASH bin, HASHHEX hex) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < static_cast<size_t>(HASHLEN); ++i) {
    // The high half of the byte comes first, so 0x4f becomes "4f".
    hex[2 * i] = kDigits[(bin[i] >> 4) & 0xf];
    hex[2 * i + 1] = kDigits[bin[i] & 0xf];
  }
  hex[HASHHEXLEN] = '\0';
}

int Base64Enc(char *out, size_t out_size, const unsigned char *data, size_t length) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (!out || (length > 0 && !data)) return -1;
  // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  const size_t needed = (length + 2) / 3 * 4;
  // Equality also fails, because the NUL needs one more byte: 8 characters require an out_size of
  // 9.
  if (out_size <= needed) {
    if (out_size > 0) out[0] = '\0';
    return -1;
  }
  size_t o = 0;
  size_t i = 0;
  // Written as an addition because length - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < length; i += 3) {
    const unsigned v = (unsigned{data[i]} << 16) | (unsigned{data[i + 1]} << 8) | data[i + 2];
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = kAlphabet[v & 63];
  }
  // One or two bytes remain. A lone "M" yields two characters and two pads, "TQ=="; two bytes
  // yield three characters and one pad.
  if (i < length) {
    unsigned v = unsigned{data[i]} << 16;
    if (i + 1 < length) v |= unsigned{data[i + 1]} << 8;
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = (i + 1 < length) ? kAlphabet[(v >> 6) & 63] : '=';
    out[o++] = '=';
  }
  out[o] = '\0';
  return static_cast<int>(o);
}

int get_basic_auth_info(char *out, size_t out_size, const char *username, const char *password) {
  if (!out || out_size == 0) return -1;
  out[0] = '\0';
  std::string plain(sv(username));
  plain += ':';
  plain += sv(password);
  std::string encoded((plain.size() + 2) / 3 * 4 + 1, '\0');
  const int n = Base64Enc(encoded.data(), encoded.size(), reinterpret_cast<const unsigned char *>(plain.data()),
                          plain.size());
  if (n < 0) return -1;
  // Drops the byte reserved for the NUL, leaving just the Base64 characters.
  encoded.resize(static_cast<size_t>(n));
  LOG(4, "The encoded string is %s length of %d\n", encoded.c_str(), n);
  const int w = std::snprintf(out, out_size, "Authorization: Basic %s", encoded.c_str());
  // snprintf returns the length the full line would have, so a value equal to out_size already
  // means the last character was lost.
  if (w < 0 || static_cast<size_t>(w) >= out_size) {
    out[0] = '\0';
    return -1;
  }
  return 0;
}

int DigestCalcHA1(const char *algorithm, const char *username, const char *realm, const char *password,
                  const char *nonce, const char *cnonce, HASHHEX session_key) {
  HASH ha1;
  if (!Md5().add(sv(username)).add(":").add(sv(realm)).add(":").add(sv(password)).final(ha1)) return -1;
  CvtHex(ha1, session_key);
  if (iequals(sv(algorithm), "md5-sess")) {
    // Session key over the hexadecimal HA1, as common servers compute it.
    HASH sess;
    // The first hash, in hexadecimal, is input here and is overwritten only after sess is
    // complete. For other algorithms nonce and cnonce play no part.
    if (!Md5().add(session_key, HASHHEXLEN).add(":").add(sv(nonce)).add(":").add(sv(cnonce)).final(sess))
      return -1;
    CvtHex(sess, session_key);
  }
  return 0;
}

int DigestCalcResponse(const HASHHEX ha1, const char *nonce, const char *nc, const char *cnonce, const char *qop,
                       const char *method, const char *uri, const HASHHEX entity_hash, HASHHEX response) {
  HASH ha2;
  Md5 a2;
  a2.add(sv(method)).add(":").add(sv(uri));
  if (iequals(sv(qop), "auth-int")) a2.add(":").add(entity_hash, HASHHEXLEN);
  if (!a2.final(ha2)) return -1;
  HASHHEX ha2_hex;
  CvtHex(ha2, ha2_hex);

  Md5 r;
  r.add(ha1, HASHHEXLEN).add(":").add(sv(nonce)).add(":");
  // A null or empty qop leaves out nc, cnonce and qop together with their separators.
  if (qop && *qop) r.add(sv(nc)).add(":").add(sv(cnonce)).add(":").add(sv(qop)).add(":");
  r.add(ha2_hex, HASHHEXLEN);
  HASH resp;
  if (!r.final(resp)) return -1;
  CvtHex(resp, response);
  return 0;
}

int get_digest_auth_info(const TR_digest_auth *rec, char *out, size_t out_size) {
  if (!out || out_size == 0) return -1;
  out[0] = '\0';
  if (!rec) return -1;
  // Must come before any hashing or formatting: both read up to a NUL and would run on into the
  // next field of the record.
  if (!terminated(rec->nonce) || !terminated(rec->cnonce) || !terminated(rec->username) ||
      !terminated(rec->realm) || !terminated(rec->password) || !terminated(rec->algorithm) ||
      !terminated(rec->nc) || !terminated(rec->method) || !terminated(rec->qop) || !terminated(rec->uri) ||
      !terminated(rec->opaque)) {
    LOG(1, "Digest record field not terminated\n");
    return -1;
  }
  HASHHEX ha1;
  HASHHEX response;
  // No request body is hashed: auth-int covers 32 zero bytes as its entity hash.
  HASHHEX entity{};
  // The order matters: the second call reads the ha1 that the first fills, and || skips it when
  // the first fails.
  if (DigestCalcHA1(rec->algorithm, rec->username, rec->realm, rec->password, rec->nonce, rec->cnonce, ha1) != 0 ||
      DigestCalcResponse(ha1, rec->nonce, rec->nc, rec->cnonce, rec->qop, rec->method, rec->uri, entity,
                         response) != 0) {
    LOG(1, "MD5 computation failed\n");
    return -1;
  }
  LOG(4, "The digest response string is %s\n", response);
  const int w = std::snprintf(out, out_size,
                              "Authorization: Digest username=\"%s\", realm=\"%s\", qop=\"%s\", algorithm=\"%s\", "
                              "uri=\"%s\", nonce=\"%s\", nc=%s, cnonce=\"%s\", response=\"%s\", opaque=\"%s\"",
                              rec->username, rec->realm, rec->qop, rec->algorithm, rec->uri, rec->nonce, rec->nc,
                              rec->cnonce, response, rec->opaque);
  if (w < 0 || static_cast<size_t>(w) >= out_size) {
    out[0] = '\0';
    return -1;
  }
  return 0;
}

std::string digest_cnonce() {
  std::string v = settings::get("CPE_DIGEST_CNONCE", kDefaultCnonce);
  // A setting of the wrong length or with one non-hexadecimal character is discarded whole, not
  // padded or trimmed.
  if (v.size() != 32) return kDefaultCnonce;
  for (char c : v)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return kDefaultCnonce;
  return v;
}
