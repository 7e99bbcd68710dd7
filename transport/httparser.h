// HTTP response parsing: classifies each framed ACS response into a result
// code and records in the caller's client state what the response asks of the
// session: cookies to send back, an authentication challenge, a redirect
// target. A pure function over the text and that record; acting on a
// redirect or a challenge is the session's business.
#pragma once

#include <string>
#include <vector>

#include "transport/auth.h"

struct HttpResponse;

// Result codes of parse_http_header.
inline constexpr int STATUS_OK = 0;
inline constexpr int STATUS_NEED_AUTH = 1;
inline constexpr int STATUS_NEED_REDIRECTD = 2;
inline constexpr int STATUS_NO_CONTENT = 3;
inline constexpr int CONTENT_NOT_SUPPORT = 4;
inline constexpr int UNKNOW_STATUS_CODE = 6;
inline constexpr int FORMAT_ERROR = 7;
inline constexpr int DATA_NOT_FULL = 8;
inline constexpr int PARSER_ERROR = 9;

// Header kinds given to parse_cookie: the lengths of the header names.
inline constexpr int SET_COOKIE = 11;
inline constexpr int SET_COOKIE2 = 12;

// Cookies a session keeps (RFC 6265 asks for at least 50) and the largest
// cookie, name, value and attributes together (RFC 6265: at least 4096 bytes).
inline constexpr int MAX_COOKIE_NUM = 64;
inline constexpr size_t kMaxCookieBytes = 4096;
// Longest header line read (a Set-Cookie of the largest cookie fits).
inline constexpr int HTTP_LINE_MAX = 8192;

struct TR_cookie {
  std::string name;
  std::string value;  // as received
  std::string path;
  std::string domain;
  std::string port;
};

// Client-side HTTP state of one peer for one session: what its responses set
// and the next requests carry. The ACS's (acs_http) belongs to the session
// handler thread; it is the only thread that reads or writes it.
struct TR_http_client {
  std::vector<TR_cookie> session_cookie_array;  // in arrival order
  unsigned short have_cookie_flag = 0;  // 1 once a Set-Cookie or Set-Cookie2 was seen
  unsigned short set_cookie = 0;        // 1 after Set-Cookie, 0 after Set-Cookie2
  unsigned short cookie_version = 0;    // Version of the last Set-Cookie2 cookie
  int auth_status = 0;                  // 0 none, 1 Basic, 2 Digest
  TR_digest_auth digest_auth{};         // the last Digest challenge
  unsigned int nonce_count = 0;         // requests sent for the current nonce
  std::string location;                 // Location of the last 302/307 ("" none)
};


// Classifies a framed response and records cookies, challenge and redirect
// target in `client`. `uri` is the request path the Digest answer will name.
int classify_response(const HttpResponse &response, TR_http_client &client, const char *uri);
// The same over the bytes of one response (status line, header fields,
// body): framed first, DATA_NOT_FULL while its body is incomplete.
int parse_http_response(const char *text, TR_http_client &client, const char *uri);
// The same for the ACS session: its acs_http and the ACS path.
namespace cwmp {
class AcsSession;
}
int parse_http_header(cwmp::AcsSession &session, const char *text);

// Copies the line at `text` (up to CR, LF or the end) into `out`. Returns its
// length, or -1 (and an empty `out`) when it does not fit in `out_size` bytes.
int get_line(char *out, int out_size, const char *text);

// One Set-Cookie (kind SET_COOKIE) or Set-Cookie2 (SET_COOKIE2) value into
// `client`'s cookies; 0, or 7 when nothing usable was in it.
int parse_cookie(const char *value, int kind, TR_http_client &client);

