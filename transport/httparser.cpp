#include "transport/httparser.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest_challenge.h"
#include "core/logger.h"
#include "core/number.h"
#include "core/text.h"
#include "transport/comm.h"
#include "transport/http_frame.h"

namespace {
constexpr LogSite kLogSite{"httparser", 8};


// Leading decimal value of a header value; -1 when it does not start with a digit.
long parse_decimal(std::string_view v) {
  return static_cast<long>(number::leading_decimal(v, 100000000L));  // the cap is far beyond any buffer
}

void log_cookie(const TR_cookie &c) {
  LOG(4, "name is :%s\n", c.name.c_str());
  LOG(4, "value is :%s\n", c.value.c_str());
  LOG(4, "domain is :%s\n", c.domain.c_str());
  LOG(4, "Path is :%s\n", c.path.c_str());
  LOG(4, "Port is :%s\n", c.port.c_str());
}

// Stores one cookie (RFC 6265 section 5.2 and 5.3, without the domain and
// expiry bookkeeping a session of minutes does not need): name and value
// around the first "=", attributes after ";". Malformed cookies are ignored.
int store_cookie(std::string_view text, TR_http_client &client) {
  const size_t semi = text.find(';');
  const std::string_view pair = text.substr(0, semi);
  const size_t eq = pair.find('=');
  if (eq == std::string_view::npos) {
    LOG(1, "Set-Cookie without name=value ignored\n");
    return FORMAT_ERROR;
  }
  TR_cookie row;
  row.name = std::string(text::trim(pair.substr(0, eq)));
  row.value = std::string(text::trim(pair.substr(eq + 1)));
  if (row.name.empty()) {
    LOG(1, "Set-Cookie without a name ignored\n");
    return FORMAT_ERROR;
  }
  if (text.size() > kMaxCookieBytes + 1024 || row.name.size() + row.value.size() > kMaxCookieBytes) {
    LOG(1, "Set-Cookie over %zu bytes ignored\n", kMaxCookieBytes);
    return FORMAT_ERROR;
  }
  bool expired = false;
  size_t pos = (semi == std::string_view::npos) ? text.size() : semi + 1;
  while (pos < text.size()) {
    size_t end = text.find(';', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view attr = text::trim(text.substr(pos, end - pos));
    pos = end + 1;
    const size_t aeq = attr.find('=');
    const std::string_view aname = text::trim_right(attr.substr(0, aeq));
    const std::string_view aval = (aeq == std::string_view::npos) ? std::string_view() : text::trim_left(attr.substr(aeq + 1));
    if (text::iequals(aname, "Version")) {
      std::string_view v = aval;
      if (!v.empty() && v.front() == '"') v.remove_prefix(1);
      const long n = parse_decimal(v);
      client.cookie_version = static_cast<unsigned short>(n < 0 ? 0 : (n > 65535 ? 65535 : n));
    } else if (text::iequals(aname, "Domain")) {
      if (row.domain.empty()) row.domain = std::string(aval);
    } else if (text::iequals(aname, "Path")) {
      if (row.path.empty()) row.path = std::string(aval);
    } else if (text::iequals(aname, "Port")) {
      if (row.port.empty()) row.port = std::string(aval);
    } else if (text::iequals(aname, "Max-Age")) {
      // A zero or negative lifetime removes the cookie.
      if (!aval.empty() && (aval.front() == '-' || parse_decimal(aval) == 0)) expired = true;
    } else if (!attr.empty()) {
      LOG(4, "cookie attribute ignored: %.*s\n", static_cast<int>(attr.size()), attr.data());
    }
  }

  std::vector<TR_cookie> &jar = client.session_cookie_array;
  auto same = [&](const TR_cookie &c) {
    return c.name == row.name && c.domain == row.domain && text::iequals(c.path, row.path);
  };
  auto it = std::find_if(jar.begin(), jar.end(), same);
  if (expired) {
    if (it != jar.end()) jar.erase(it);
    return 0;
  }
  if (it != jar.end()) {
    *it = std::move(row);
  } else {
    if (jar.size() >= static_cast<size_t>(MAX_COOKIE_NUM)) {
      // The oldest cookie makes room, as user agents evict.
      LOG(4, "MAX COOKIE NUM is overflow\n");
      jar.erase(jar.begin());
    }
    jar.push_back(std::move(row));
  }
  for (const TR_cookie &c : jar) log_cookie(c);
  return 0;
}

int parse_cookie_into(std::string_view raw, int kind, TR_http_client &client) {
  raw = text::trim(raw);
  LOG(4, "Receive cookie data is :\n%.*s\n", static_cast<int>(raw.size()), raw.data());
  if (kind == SET_COOKIE) return store_cookie(raw, client);
  if (kind != SET_COOKIE2) {
    LOG(1, "parase cookie error!\n");
    return FORMAT_ERROR;
  }
  // Set-Cookie2 lists cookies separated by commas outside double quotes.
  int result = FORMAT_ERROR;
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i <= raw.size(); ++i) {
    if (i < raw.size() && raw[i] == '"') quoted = !quoted;
    if (i == raw.size() || (raw[i] == ',' && !quoted)) {
      const std::string_view one = text::trim_left(raw.substr(start, i - start));
      if (!one.empty() && store_cookie(one, client) == 0) result = 0;
      start = i + 1;
    }
  }
  return result;
}

// Every response may set cookies (an ACS often sets its session cookie on the
// 401 already); malformed ones are ignored, never the response.
void take_cookies(const HttpResponse &r, TR_http_client &client) {
  for (const HttpResponse::Field &f : r.fields) {
    if (text::iequals(f.first, "Set-Cookie2")) {
      client.have_cookie_flag = 1;
      client.set_cookie = 0;
      if (parse_cookie_into(f.second, SET_COOKIE2, client) == 0) LOG(4, "Set-Cookie2 return!\n");
    } else if (text::iequals(f.first, "Set-Cookie")) {
      client.have_cookie_flag = 1;
      client.set_cookie = 1;
      parse_cookie_into(f.second, SET_COOKIE, client);
    }
  }
}

int classify_200(const HttpResponse &r) {
  if (const std::string *type = r.header("Content-Type")) {
    if (type->find("text/xml") == std::string::npos && type->find("text/html") == std::string::npos &&
        type->find("text/plain") == std::string::npos)
      return CONTENT_NOT_SUPPORT;
  }
  if (r.body.empty()) return STATUS_NO_CONTENT;
  // The body is handed to the XML parser as a C string.
  if (r.body.find('\0') != std::string::npos) return FORMAT_ERROR;
  return STATUS_OK;
}

int classify_redirect(const HttpResponse &r, TR_http_client &client) {
  const std::string *to = r.header("Location");
  if (!to) return PARSER_ERROR;
  client.location = *to;
  LOG(4, "Redirect to %s\n", client.location.c_str());
  return client.location.empty() ? PARSER_ERROR : STATUS_NEED_REDIRECTD;
}

template <size_t N>
bool put(char (&field)[N], std::string_view v) {
  // At most N - 1 characters fit beside the NUL. A longer value is refused and not cut, because a
  // shortened realm or nonce would lead to a digest the server rejects.
  if (v.size() >= N) return false;
  // An empty view may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!v.empty()) std::memcpy(field, v.data(), v.size());
  field[v.size()] = '\0';
  return true;
}

int take_digest(const digest::Challenge &c, TR_http_client &client, const char *uri) {
  const std::string *realm = c.param("realm");
  const std::string *nonce = c.param("nonce");
  if (!realm || !nonce || nonce->empty()) {
    LOG(1, "Incomplete Digest challenge (no realm or nonce): session ended\n");
    return PARSER_ERROR;
  }
  TR_digest_auth rec{};
  const std::string *qop = c.param("qop");
  const std::string *opaque = c.param("opaque");
  const std::string *alg = c.param("algorithm");
  if (!put(rec.realm, *realm) || !put(rec.nonce, *nonce) || !put(rec.qop, qop ? digest::choose_qop(*qop) : "") ||
      !put(rec.opaque, opaque ? *opaque : "") || !put(rec.algorithm, alg ? *alg : "")) {
    LOG(1, "Digest parameter too long\n");
    return PARSER_ERROR;
  }
  const std::string cnonce = digest_cnonce();
  if (!put(rec.cnonce, cnonce) || !put(rec.uri, uri ? uri : "")) return PARSER_ERROR;
  put(rec.nc, "00000001");
  put(rec.method, "POST");
  client.digest_auth = rec;
  client.auth_status = 2;
  client.nonce_count = 0;
  return STATUS_NEED_AUTH;
}

// RFC 7235/7616: every challenge of every WWW-Authenticate field is read, the
// scheme compared without case, and the strongest one the agent can answer
// wins: Digest with MD5 over Basic.
int classify_401(const HttpResponse &r, TR_http_client &client, const char *uri) {
  std::string joined;
  for (const std::string &v : r.headers("WWW-Authenticate")) {
    if (!joined.empty()) joined += ", ";
    joined += v;
  }
  if (joined.empty()) return PARSER_ERROR;
  std::vector<digest::Challenge> challenges;
  if (!digest::parse_challenges(joined, challenges)) {
    LOG(1, "Malformed WWW-Authenticate field\n");
    return PARSER_ERROR;
  }
  const digest::Challenge *digest = nullptr;
  const digest::Challenge *basic = nullptr;
  for (const digest::Challenge &c : challenges) {
    if (text::iequals(c.scheme, "Digest")) {
      const std::string *alg = c.param("algorithm");
      if ((!alg || text::iequals(*alg, "MD5")) && !digest) digest = &c;
    } else if (text::iequals(c.scheme, "Basic") && !basic) {
      basic = &c;
    }
  }
  if (digest) return take_digest(*digest, client, uri);
  if (basic) {
    client.digest_auth = TR_digest_auth{};
    client.auth_status = 1;
    return STATUS_NEED_AUTH;
  }
  LOG(1, "No supported authentication scheme offered\n");
  return PARSER_ERROR;
}
}  // namespace

// Returns the length of the first line, 0 for null text or an empty line, and -1 when the line
// does not fit. The NUL needs a place, so "abc" takes an out_size of 4. On a failed fit `out`
// holds an empty string.
int get_line(char *out, int out_size, const char *text) {
  if (!out || out_size <= 0) return -1;
  out[0] = '\0';
  if (!text) return 0;
  const size_t n = std::strcspn(text, "\r\n");
  if (n >= static_cast<size_t>(out_size)) return -1;
  std::memcpy(out, text, n);
  out[n] = '\0';
  return static_cast<int>(n);
}

int classify_response(const HttpResponse &r, TR_http_client &client, const char *uri) {
  // The limits of the status words and header lines the agent has always kept.
  if (r.version.size() >= 16 || r.reason.size() >= 64) return PARSER_ERROR;
  for (const HttpResponse::Field &f : r.fields)
    if (f.first.size() + 2 + f.second.size() >= static_cast<size_t>(HTTP_LINE_MAX)) return PARSER_ERROR;
  LOG(4, "HTTP status code %d\n", r.status);
  client.location.clear();
  take_cookies(r, client);
  switch (r.status) {
    case 200:
      return classify_200(r);
    case 204:
      return STATUS_NO_CONTENT;
    case 301:
      return PARSER_ERROR;
    case 302:
    case 307:
      return classify_redirect(r, client);
    case 401:
      return classify_401(r, client, uri);
    default:
      return UNKNOW_STATUS_CODE;
  }
}

int parse_http_response(const char *text, TR_http_client &client, const char *uri) {
  if (!text) return PARSER_ERROR;
  HttpResponseFramer framer;
  const std::string_view all(text);
  framer.feed(all);
  // A body that runs to the close ends with the text.
  if (!framer.done() && !framer.failed() && framer.headers_done() && !framer.header("Content-Length") &&
      !framer.chunked())
    framer.finish();
  if (framer.failed()) return PARSER_ERROR;
  if (!framer.done()) return framer.headers_done() ? DATA_NOT_FULL : PARSER_ERROR;
  return classify_response(framer.take(), client, uri);
}

int parse_http_header(cwmp::AcsSession &session, const char *text) {
  return parse_http_response(text, session.acs_http, session.connection.acs_path);
}

int parse_cookie(const char *value, int kind, TR_http_client &client) {
  // A string_view cannot be built from a null pointer, so null is turned away before the
  // conversion.
  if (!value) return FORMAT_ERROR;
  return parse_cookie_into(value, kind, client);
}

