#include "connreq/conn_req_parse.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/bounded_reader.h"
#include "core/digest_challenge.h"
#include "core/number.h"
#include "core/text.h"
#include "transport/auth.h"
#include "transport/http_frame.h"

namespace {

constexpr const char *kRealm = "DigAuth";
constexpr const char *kQop = "auth";
constexpr const char *kAlgorithm = "MD5";
constexpr const char *kDomain = "/";
constexpr const char *kDisplayText = "Connection Request OK";

std::string *field_of(TR_conn_req_digest &d, std::string_view name) {
  struct Entry {
    const char *name;
    std::string TR_conn_req_digest::*member;
  };
  static const Entry table[] = {
      {"username", &TR_conn_req_digest::username}, {"realm", &TR_conn_req_digest::realm},
      {"qop", &TR_conn_req_digest::qop},           {"algorithm", &TR_conn_req_digest::algorithm},
      {"uri", &TR_conn_req_digest::uri},           {"nonce", &TR_conn_req_digest::nonce},
      {"nc", &TR_conn_req_digest::nc},             {"cnonce", &TR_conn_req_digest::cnonce},
      {"response", &TR_conn_req_digest::response}};
  for (const Entry &e : table)
    if (text::iequals(name, e.name)) return &(d.*e.member);
  return nullptr;
}

// nc is eight hexadecimal digits; 0 when malformed (never a valid count).
unsigned long parse_nc(const std::string &nc) {
  uint64_t v = 0;
  return number::parse_hex(nc, 8, v) ? static_cast<unsigned long>(v) : 0;
}

}  // namespace

bool conn_req_header_done(std::string_view received) {
  return received.size() >= kConnReqMaxHeader || received.find("\r\n\r\n") != std::string_view::npos ||
         received.find("\n\n") != std::string_view::npos;
}

int parse_authorization_line(std::string_view value, TR_conn_req_digest &out) {
  BoundedReader r(value);
  r.skip_blanks();
  std::string_view scheme = r.take_until_any(" \t");
  if (!text::iequals(scheme, "Digest")) return -1;
  out = TR_conn_req_digest{};
  // Credentials share the syntax of a challenge: exactly one scheme with its
  // name=value parameters; anything else (a bare word, a token68) is malformed.
  std::vector<digest::Challenge> parsed;
  if (!digest::parse_challenges(value, parsed) || parsed.size() != 1) return -2;
  for (auto &[name, field_value] : parsed.front().params) {
    if (name.empty() || field_value.size() > kConnReqMaxField) return -2;
    if (std::string *field = field_of(out, name)) *field = std::move(field_value);
  }
  return 0;
}

ConnReqVerdict parse_conn_req(std::string_view received, bool complete, TR_conn_req &out) {
  if (received.size() > kConnReqMaxHeader) received = received.substr(0, kConnReqMaxHeader);
  const bool header_ended = received.find("\r\n\r\n") != std::string_view::npos ||
                            received.find("\n\n") != std::string_view::npos;
  if (!header_ended && !complete && received.size() < kConnReqMaxHeader) return ConnReqVerdict::kIncomplete;
  out = TR_conn_req{};
  BoundedReader r(received);
  BoundedReader line(r.take_line());
  line.skip_blanks();
  out.method.assign(line.take_until_any(" \t"));
  line.skip_blanks();
  out.target.assign(line.take_until_any(" \t"));
  line.skip_blanks();
  std::string_view version = line.take_until_any(" \t");
  if (out.method.empty() || out.target.empty() || version.substr(0, 5) != "HTTP/") return ConnReqVerdict::kRefuse;
  if (out.method != "GET" || out.target != kConnReqPath) return ConnReqVerdict::kRefuse;
  // Header lines up to the empty line or the end of what was received; a line
  // cut by the size limit is not trusted.
  bool found = false;
  while (!r.at_end()) {
    const size_t start = r.pos();
    std::string_view h = r.take_line();
    if (h.empty()) break;
    const bool cut = r.at_end() && received.substr(start).find('\n') == std::string_view::npos;
    if (cut && !header_ended) break;
    constexpr std::string_view kName = "Authorization:";
    if (h.size() >= kName.size() && text::iequals(h.substr(0, kName.size()), kName)) {
      if (found) return ConnReqVerdict::kNoAuth;  // two Authorization headers: ambiguous
      found = true;
      const int rc = parse_authorization_line(h.substr(kName.size()), out.digest);
      if (rc == -1) return ConnReqVerdict::kRefuse;
      if (rc != 0) return ConnReqVerdict::kNoAuth;
    }
  }
  return found ? ConnReqVerdict::kAuth : ConnReqVerdict::kNoAuth;
}

bool verify_conn_req_digest(const TR_conn_req_digest &d, const char *nonce, const char *username,
                            const char *password, unsigned long &last_nc) {
  const std::string algorithm = d.algorithm.empty() ? std::string(kAlgorithm) : d.algorithm;
  if (nonce == nullptr || nonce[0] == '\0') return false;
  if (d.realm != kRealm || d.nonce != nonce || algorithm != kAlgorithm || d.qop != kQop) return false;
  if (d.username != username) return false;
  const unsigned long nc = parse_nc(d.nc);
  if (nc == 0 || nc <= last_nc) return false;  // nonce count must grow: no replay
  if (d.cnonce.empty() || d.uri.empty()) return false;
  HASHHEX ha1{};
  HASHHEX expected{};
  HASHHEX entity{};
  if (DigestCalcHA1(algorithm.c_str(), d.username.c_str(), d.realm.c_str(), password, d.nonce.c_str(),
                    d.cnonce.c_str(), ha1) != 0)
    return false;
  if (DigestCalcResponse(ha1, d.nonce.c_str(), d.nc.c_str(), d.cnonce.c_str(), d.qop.c_str(), "GET", d.uri.c_str(),
                         entity, expected) != 0)
    return false;
  if (!text::hex_equal(d.response, expected)) return false;
  last_nc = nc;
  return true;
}

std::string conn_req_ok_answer(const char *date) {
  char buf[512];
  // Content-Length is computed from the display text, 21 bytes here, so the two cannot drift apart
  // when the text changes.
  snprintf(buf, sizeof buf,
           "HTTP/1.1 200 OK\r\nDate: %s\r\nServer: Apache/2.0.40 (Red Hat Linux)\r\nContent-Length: %d\r\n"
           "Connection: close\r\nContent-Type: text/plain; charset=ISO-8859-1\r\n\r\n%s",
           date, static_cast<int>(strlen(kDisplayText)), kDisplayText);
  return buf;
}

std::string conn_req_challenge_answer(const char *date, const char *nonce) {
  char buf[768];
  snprintf(buf, sizeof buf,
           "HTTP/1.1 401 Authorization Required\r\nDate: %s\r\nServer: Apache/2.0.40 (Red Hat Linux)\r\n"
           "WWW-Authenticate: Digest realm=\"%s\", nonce=\"%s\", algorithm=%s, domain=\"%s\", qop=\"%s\"\r\n"
           "Vary: accept-language\r\nAccept-Ranges: bytes\r\nContent-Length: 0\r\nConnection: close\r\n"
           "Content-Type: text/html; charset=ISO-8859-1\r\n\r\n",
           date, kRealm, nonce, kAlgorithm, kDomain, kQop);
  return buf;
}

std::string conn_req_busy_answer(const char *date, int retry_after) {
  char buf[384];
  snprintf(buf, sizeof buf,
           "HTTP/1.1 503 Service Unavailable\r\nDate: %s\r\nServer: Apache/2.0.40 (Red Hat Linux)\r\n"
           "Retry-After: %d\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
           date, retry_after);
  return buf;
}
