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

namespace {
constexpr LogSite kLogSite{"httparser", 8};


// Reads the header lines of a response one after the other, each bounded to
// HTTP_LINE_MAX characters.
class LineReader {
 public:
  explicit LineReader(std::string_view text, size_t pos) : text_(text), pos_(pos) {}
  // Next line without its end; false at the end of the text or when a line is over-long.
  bool next(std::string_view &line) {
    if (pos_ >= text_.size()) {
      at_end_ = true;
      return false;
    }
    size_t end = text_.find_first_of("\r\n", pos_);
    if (end == std::string_view::npos) end = text_.size();
    if (end - pos_ >= static_cast<size_t>(HTTP_LINE_MAX)) {
      too_long_ = true;
      return false;
    }
    line = text_.substr(pos_, end - pos_);
    line_start_ = pos_;
    return true;
  }
  // Moves past the line feed that ends the current line; false when there is none.
  bool advance() {
    const size_t lf = text_.find('\n', line_start_);
    if (lf == std::string_view::npos) return false;
    pos_ = lf + 1;
    return true;
  }
  // True when the current (empty) line is really ended by a line feed.
  bool current_line_ended() const {
    size_t i = line_start_;
    if (i < text_.size() && text_[i] == '\r') ++i;
    return i < text_.size() && text_[i] == '\n';
  }
  size_t line_start() const { return line_start_; }
  bool too_long() const { return too_long_; }

 private:
  std::string_view text_;
  size_t pos_;
  size_t line_start_ = 0;
  bool at_end_ = false;
  bool too_long_ = false;
};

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
void take_cookies(std::string_view all, size_t from, TR_http_client &client) {
  LineReader lines(all, from);
  std::string_view line;
  while (lines.next(line) && !line.empty()) {
    if (text::istarts_with(line, "Set-Cookie2:")) {
      client.have_cookie_flag = 1;
      client.set_cookie = 0;
      if (parse_cookie_into(line.substr(12), SET_COOKIE2, client) == 0) LOG(4, "Set-Cookie2 return!\n");
    } else if (text::istarts_with(line, "Set-Cookie:")) {
      client.have_cookie_flag = 1;
      client.set_cookie = 1;
      parse_cookie_into(line.substr(11), SET_COOKIE, client);
    }
    if (!lines.advance()) break;
  }
}

int parse_200(LineReader &lines, std::string_view text) {
  std::string_view line;
  while (lines.next(line)) {
    if (line.empty()) return lines.current_line_ended() ? STATUS_OK : PARSER_ERROR;
    if (text::istarts_with(line, "Content-Type:")) {
      const std::string_view v = line.substr(13);
      if (v.find("text/xml") == std::string_view::npos && v.find("text/html") == std::string_view::npos &&
          v.find("text/plain") == std::string_view::npos)
        return CONTENT_NOT_SUPPORT;
    } else if (text::istarts_with(line, "Content-Length:")) {
      const long len = parse_decimal(line.substr(15));
      if (len <= 0) return STATUS_NO_CONTENT;
      const size_t head_end = text.find("\r\n\r\n", lines.line_start());
      if (head_end == std::string_view::npos) return FORMAT_ERROR;
      const size_t have = text.size() - (head_end + 4);
      if (have < static_cast<size_t>(len)) return DATA_NOT_FULL;
    }
    if (!lines.advance()) return PARSER_ERROR;
  }
  // End of the text, or an over-long line, before the blank line.
  return PARSER_ERROR;
}

int parse_redirect(LineReader &lines, TR_http_client &client) {
  std::string_view line;
  while (lines.next(line) && !line.empty()) {
    if (text::istarts_with(line, "Location:")) {
      client.location = std::string(text::trim(line.substr(9)));
      LOG(4, "Redirect to %s\n", client.location.c_str());
      return client.location.empty() ? PARSER_ERROR : STATUS_NEED_REDIRECTD;
    }
    if (!lines.advance()) break;
  }
  return PARSER_ERROR;
}

template <size_t N>
bool put(char (&field)[N], std::string_view v) {
  if (v.size() >= N) return false;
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
int parse_401(std::string_view all, size_t from, TR_http_client &client, const char *uri) {
  LineReader lines(all, from);
  std::string_view line;
  std::string joined;
  while (lines.next(line) && !line.empty()) {
    if (text::istarts_with(line, "WWW-Authenticate:")) {
      if (!joined.empty()) joined += ", ";
      joined += text::trim_left(line.substr(17));
    }
    if (!lines.advance()) break;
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

TR_http_client acs_http;

void clear_session_cookies() {
  acs_http.session_cookie_array.clear();
  acs_http.have_cookie_flag = 0;
}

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

int parse_http_response(const char *text, TR_http_client &client, const char *uri) {
  if (!text) return PARSER_ERROR;
  const std::string_view all(text);
  char first[HTTP_LINE_MAX];
  const int first_len = get_line(first, sizeof first, text);
  if (first_len <= 0) return PARSER_ERROR;

  std::string_view words[3];
  std::string_view rest(first, static_cast<size_t>(first_len));
  for (auto &w : words) {
    rest = text::trim_left(rest);
    size_t e = 0;
    while (e < rest.size() && !text::is_blank(rest[e])) ++e;
    w = rest.substr(0, e);
    rest.remove_prefix(e);
  }
  // The reason phrase may be empty (RFC 7230: "HTTP/1.1 401" is a status line).
  if (words[0].empty() || words[1].empty()) return PARSER_ERROR;
  if (words[0].size() >= 16 || words[1].size() >= 8 || words[2].size() >= 64) return PARSER_ERROR;
  long status = 0;
  for (char c : words[1]) {
    if (!std::isdigit(static_cast<unsigned char>(c))) break;
    status = status * 10 + (c - '0');
  }
  LOG(4, "HTTP status code %ld\n", status);

  const size_t lf = all.find('\n');
  if (lf == std::string_view::npos) return PARSER_ERROR;
  client.location.clear();
  take_cookies(all, lf + 1, client);
  LineReader lines(all, lf + 1);

  switch (status) {
    case 200:
      return parse_200(lines, all);
    case 204:
      return STATUS_NO_CONTENT;
    case 301:
      return PARSER_ERROR;
    case 302:
    case 307:
      return parse_redirect(lines, client);
    case 401:
      return parse_401(all, lf + 1, client, uri);
    default:
      return UNKNOW_STATUS_CODE;
  }
}

int parse_http_header(const char *text) { return parse_http_response(text, acs_http, acs_path); }

int parse_cookie(const char *value, int kind, TR_http_client &client) {
  if (!value) return FORMAT_ERROR;
  return parse_cookie_into(value, kind, client);
}

int parse_cookie(const char *value, int kind) { return parse_cookie(value, kind, acs_http); }
