// HTTP response parsing: classifies each ACS response into a result code, keeps
// the session cookies, records authentication challenges and carries out
// redirects. Runs on the session handler thread only.
#pragma once

#include "transport/auth.h"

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

inline constexpr int MAX_COOKIE_NUM = 20;
inline constexpr int HTTP_LINE_MAX = 512;

struct TR_cookie {
  char name[64];  // empty = row unused
  char value[64];
  char path[128];
  char domain[128];
  char port[128];
};
static_assert(sizeof(TR_cookie) == 512, "cookie row layout");

extern TR_cookie session_cookie_array[MAX_COOKIE_NUM];
extern unsigned short have_cookie_flag;  // 1 once a Set-Cookie or Set-Cookie2 was seen
extern unsigned short set_cookie;        // 1 after Set-Cookie, 0 after Set-Cookie2
extern unsigned short cookie_version;    // Version of the last Set-Cookie2 cookie
extern int auth_status;                  // 0 none, 1 Basic, 2 Digest
extern TR_digest_auth digest_auth;       // challenge of the ACS

// Releases the ACS connection when a 302 moved the ACS. Installed by the
// transport; null = nothing to release (the codecs alone, tests).
extern void (*redirect_release_hook)();

int parse_http_header(const char *text);

// Copies the line at `text` (up to CR, LF or the end) into `out`. Returns its
// length, or -1 (and an empty `out`) when it does not fit in `out_size` bytes.
int get_line(char *out, int out_size, const char *text);

int parse_cookie(const char *value, int kind);
int get_set_cookie2(const char *cookie, TR_cookie *row);

// Empties the cookie table and have_cookie_flag (start of a session).
void clear_session_cookies();
