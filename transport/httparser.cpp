/*
 * Parses a whole HTTP response held in one NUL-terminated string into a result code, and stores
 * cookies, redirect target and authentication data in a TR_http_client. parse_http_response()
 * splits the status line, then runs take_cookies() over the header lines before it switches on the
 * code, so that cookies of redirects and 401 answers are kept too. The headers are then read again
 * by parse_200(), parse_redirect() or parse_401(), the last of which may fill the digest record
 * through take_digest(). The entry points without a client argument work on the shared acs_http.
 */
#include "transport/httparser.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/logger.h"
#include "transport/comm.h"

namespace {
constexpr LogSite kLogSite{"httparser", 8};


bool istarts_with(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_left(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trim_right(std::string_view s) {
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Reads the header lines of a response one after the other, each bounded to
// HTTP_LINE_MAX characters.
class LineReader {
 public:
  // next() does not move on: it gives the same line again until advance() is called, so loops call
  // the two in turn. The lines are views into the text, which must outlive them.
  explicit LineReader(std::string_view text, size_t pos) : text_(text), pos_(pos) {}
  // Next line without its end; false at the end of the text or when a line is over-long.
  bool next(std::string_view &line) {
    if (pos_ >= text_.size()) {
      at_end_ = true;
      return false;
    }
    size_t end = text_.find_first_of("\r\n", pos_);
    if (end == std::string_view::npos) end = text_.size();
    // The longest line accepted has HTTP_LINE_MAX - 1 characters, the same as get_line() allows
    // for a buffer of that size.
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
    // next() also reports an empty line for a lone CR at the very end of the text. The line feed
    // tells a finished header section from one cut off there.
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
  v = trim_left(v);
  if (v.empty() || !std::isdigit(static_cast<unsigned char>(v.front()))) return -1;
  long n = 0;
  for (char c : v) {
    if (!std::isdigit(static_cast<unsigned char>(c))) break;
    // Testing before the multiply keeps n at 100000000 or less here, so the next value is at most
    // 1000000009 and fits a 32-bit long.
    if (n > 100000000L) return 100000000L;  // far beyond any buffer: "more than we have"
    n = n * 10 + (c - '0');
  }
  return n;
}

void log_cookie(const TR_cookie &c) {
  LOG(4, "name is :%s\n", c.name.c_str());
  LOG(4, "value is :%s\n", c.value.c_str());
  LOG(4, "domain is :%s\n", c.domain.c_str());
  LOG(4, "Path is :%s\n", c.path.c_str());
  LOG(4, "Port is :%s\n", c.port.c_str());
}

// With equal sizes, a prefix match is a match of the whole text.
bool iequal(std::string_view x, std::string_view y) { return x.size() == y.size() && istarts_with(x, y); }

// Stores one cookie (RFC 6265 section 5.2 and 5.3, without the domain and
// expiry bookkeeping a session of minutes does not need): name and value
// around the first "=", attributes after ";". Malformed cookies are ignored.
int store_cookie(std::string_view text, TR_http_client &client) {
  const size_t semi = text.find(';');
  // With no semicolon, semi is npos and substr takes the whole text. The pair is cut at its first
  // "=", so "id=a=b" gives the name "id" and the value "a=b".
  const std::string_view pair = text.substr(0, semi);
  const size_t eq = pair.find('=');
  if (eq == std::string_view::npos) {
    LOG(1, "Set-Cookie without name=value ignored\n");
    return FORMAT_ERROR;
  }
  TR_cookie row;
  row.name = std::string(trim_right(trim_left(pair.substr(0, eq))));
  row.value = std::string(trim_right(trim_left(pair.substr(eq + 1))));
  if (row.name.empty()) {
    LOG(1, "Set-Cookie without a name ignored\n");
    return FORMAT_ERROR;
  }
  // Name and value together are held to kMaxCookieBytes; the raw text gets 1024 bytes more to
  // leave room for attributes.
  if (text.size() > kMaxCookieBytes + 1024 || row.name.size() + row.value.size() > kMaxCookieBytes) {
    LOG(1, "Set-Cookie over %zu bytes ignored\n", kMaxCookieBytes);
    return FORMAT_ERROR;
  }
  bool expired = false;
  size_t pos = (semi == std::string_view::npos) ? text.size() : semi + 1;
  while (pos < text.size()) {
    size_t end = text.find(';', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view attr = trim_right(trim_left(text.substr(pos, end - pos)));
    pos = end + 1;
    const size_t aeq = attr.find('=');
    // Without "=" the whole attribute is the name, so flags such as Secure reach the last branch
    // and are logged.
    const std::string_view aname = trim_right(attr.substr(0, aeq));
    const std::string_view aval = (aeq == std::string_view::npos) ? std::string_view() : trim_left(attr.substr(aeq + 1));
    if (iequal(aname, "Version")) {
      std::string_view v = aval;
      if (!v.empty() && v.front() == '"') v.remove_prefix(1);
      const long n = parse_decimal(v);
      // Clamped before the cast, because 65536 would wrap to 0 in an unsigned short. A value
      // without a leading digit gives 0.
      client.cookie_version = static_cast<unsigned short>(n < 0 ? 0 : (n > 65535 ? 65535 : n));
    } else if (iequal(aname, "Domain")) {
      // The first non-empty Domain is kept and later ones are dropped; Path and Port work the same
      // way.
      if (row.domain.empty()) row.domain = std::string(aval);
    } else if (iequal(aname, "Path")) {
      if (row.path.empty()) row.path = std::string(aval);
    } else if (iequal(aname, "Port")) {
      if (row.port.empty()) row.port = std::string(aval);
    } else if (iequal(aname, "Max-Age")) {
      // A zero or negative lifetime removes the cookie.
      if (!aval.empty() && (aval.front() == '-' || parse_decimal(aval) == 0)) expired = true;
    } else if (!attr.empty()) {
      LOG(4, "cookie attribute ignored: %.*s\n", static_cast<int>(attr.size()), attr.data());
    }
  }

  std::vector<TR_cookie> &jar = client.session_cookie_array;
  // Name, domain and path together identify a cookie, so the same name under a different path gets
  // its own entry.
  auto same = [&](const TR_cookie &c) {
    return c.name == row.name && c.domain == row.domain && iequal(c.path, row.path);
  };
  auto it = std::find_if(jar.begin(), jar.end(), same);
  if (expired) {
    // Removing a cookie that is not in the jar counts as success too.
    if (it != jar.end()) jar.erase(it);
    return 0;
  }
  // Replacing in place keeps the cookie's position, so a refreshed cookie does not become newer
  // for the eviction below, which takes the front entry.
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
  raw = trim_right(trim_left(raw));
  LOG(4, "Receive cookie data is :\n%.*s\n", static_cast<int>(raw.size()), raw.data());
  // A Set-Cookie field holds one cookie and is not split at commas, since an Expires date has one
  // after the weekday.
  if (kind == SET_COOKIE) return store_cookie(raw, client);
  if (kind != SET_COOKIE2) {
    LOG(1, "parase cookie error!\n");
    return FORMAT_ERROR;
  }
  // Set-Cookie2 lists cookies separated by commas outside double quotes.
  int result = FORMAT_ERROR;
  bool quoted = false;
  size_t start = 0;
  // The loop runs one step past the end so that the last cookie, which no comma follows, is stored
  // as well. In a="1,2", b=3 the quoted comma is passed over and two cookies come out.
  for (size_t i = 0; i <= raw.size(); ++i) {
    if (i < raw.size() && raw[i] == '"') quoted = !quoted;
    if (i == raw.size() || (raw[i] == ',' && !quoted)) {
      const std::string_view one = trim_left(raw.substr(start, i - start));
      // One stored cookie is enough for a result of 0, whatever happens to the others in the list.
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
  // Stopping at the blank line keeps body text that looks like a cookie field from being read. An
  // over-long line ends the scan as well.
  while (lines.next(line) && !line.empty()) {
    if (istarts_with(line, "Set-Cookie2:")) {
      // The flag is set when the field is seen, even if its cookie is then ignored. set_cookie
      // tells which of the two kinds came last.
      client.have_cookie_flag = 1;
      client.set_cookie = 0;
      if (parse_cookie_into(line.substr(12), SET_COOKIE2, client) == 0) LOG(4, "Set-Cookie2 return!\n");
    } else if (istarts_with(line, "Set-Cookie:")) {
      client.have_cookie_flag = 1;
      client.set_cookie = 1;
      parse_cookie_into(line.substr(11), SET_COOKIE, client);
    }
    if (!lines.advance()) break;
  }
}

// Fields are handled in the order received, and the first one that settles the outcome returns.
// STATUS_OK is reached only at a blank line that has its line feed.
int parse_200(LineReader &lines, std::string_view text) {
  std::string_view line;
  while (lines.next(line)) {
    if (line.empty()) return lines.current_line_ended() ? STATUS_OK : PARSER_ERROR;
    if (istarts_with(line, "Content-Type:")) {
      const std::string_view v = line.substr(13);
      if (v.find("text/xml") == std::string_view::npos && v.find("text/html") == std::string_view::npos &&
          v.find("text/plain") == std::string_view::npos)
        return CONTENT_NOT_SUPPORT;
    } else if (istarts_with(line, "Content-Length:")) {
      const long len = parse_decimal(line.substr(15));
      // parse_decimal() gives -1 for a value that does not start with a digit, so such a length is
      // handled like 0.
      if (len <= 0) return STATUS_NO_CONTENT;
      const size_t head_end = text.find("\r\n\r\n", lines.line_start());
      if (head_end == std::string_view::npos) return FORMAT_ERROR;
      // The body starts 4 bytes after the match. With the match at 100 in a text of 354 bytes, 250
      // body bytes are present, and a Content-Length of 300 gives DATA_NOT_FULL.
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
    if (istarts_with(line, "Location:")) {
      // The first Location field decides, even when it is empty. parse_http_response() has already
      // cleared the old target, so none is left over when no field is found.
      client.location = std::string(trim_right(trim_left(line.substr(9))));
      LOG(4, "Redirect to %s\n", client.location.c_str());
      return client.location.empty() ? PARSER_ERROR : STATUS_NEED_REDIRECTD;
    }
    if (!lines.advance()) break;
  }
  return PARSER_ERROR;
}

// One challenge of a WWW-Authenticate field (RFC 7235 section 4.1).
struct Challenge {
  std::string scheme;
  std::vector<std::pair<std::string, std::string>> params;  // names in lower case
  // Names are compared exactly, so callers must pass lower case. The first of several equal names
  // wins, and a token68 is stored under the empty name.
  const std::string *param(std::string_view name) const {
    for (const auto &p : params)
      if (p.first == name) return &p.second;
    return nullptr;
  }
};

// Reads a token at `i`; empty when none.
std::string_view read_token(std::string_view s, size_t &i) {
  // The delimiter is not consumed: `i` stays on it, so the caller can decide by what follows the
  // token.
  const size_t from = i;
  while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != ',' && s[i] != '=' && s[i] != '"') ++i;
  return s.substr(from, i - from);
}

void skip_ows(std::string_view s, size_t &i) {
  while (i < s.size() && is_blank(s[i])) ++i;
}

// Splits the joined WWW-Authenticate values into challenges; false on a
// malformed list (an unclosed quote, a parameter without a scheme).
bool parse_challenges(std::string_view s, std::vector<Challenge> &out) {
  // Commas separate challenges as well as parameters, so the character after a token tells them
  // apart: "=" makes it a parameter of the latest challenge, anything else a new scheme. Digest
  // realm="a", nonce="b", Basic realm="c" gives two challenges, the first with two parameters and
  // the second with one.
  size_t i = 0;
  for (;;) {
    while (i < s.size() && (is_blank(s[i]) || s[i] == ',')) ++i;
    if (i >= s.size()) return true;
    const size_t item = i;
    std::string_view tok = read_token(s, i);
    // A stray "=" or quote gives an empty token. Leaving here also means that a pass which goes on
    // has consumed at least one character, so the loop ends.
    if (tok.empty()) return false;
    size_t j = i;
    skip_ows(s, j);
    if (j < s.size() && s[j] == '=') {
      // name=value: a parameter of the current challenge (or token68 padding).
      if (out.empty()) return false;
      ++j;
      skip_ows(s, j);
      std::string value;
      if (j < s.size() && s[j] == '"') {
        ++j;
        bool closed = false;
        while (j < s.size()) {
          // A backslash makes the next character literal, so an escaped quote does not end the
          // value. As the last character of the text it is kept, and the missing quote then fails
          // the list.
          if (s[j] == '\\' && j + 1 < s.size()) {
            value += s[j + 1];
            j += 2;
          } else if (s[j] == '"') {
            closed = true;
            ++j;
            break;
          } else {
            value += s[j++];
          }
        }
        if (!closed) return false;
      } else {
        value = std::string(read_token(s, j));
        while (j < s.size() && s[j] == '=') value += s[j++];  // token68 padding
      }
      std::string name(tok);
      for (char &c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out.back().params.emplace_back(std::move(name), std::move(value));
      i = j;
      continue;
    }
    (void)item;
    Challenge c;
    c.scheme = std::string(tok);
    out.push_back(std::move(c));
    i = j;
    // A token68 right after the scheme (Negotiate abc==) belongs to it.
    if (i < s.size() && s[i] != ',') {
      size_t k = i;
      const std::string_view t68 = read_token(s, k);
      size_t e = k;
      while (e < s.size() && s[e] == '=') ++e;
      size_t after = e;
      skip_ows(s, after);
      // A token68 is taken when there is text, at least one "=" after it, and then a comma or the
      // end. In Digest realm="a" a quote follows the "=", so nothing is taken here and the next
      // pass reads realm as a parameter.
      if (!t68.empty() && e > k && (after >= s.size() || s[after] == ',')) {
        out.back().params.emplace_back("", std::string(s.substr(i, e - i)));
        i = e;
      }
    }
  }
}

// From a qop list offered by the server, the one the agent answers with.
std::string_view choose_qop(std::string_view list) {
  std::string_view first;
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string_view::npos) comma = list.size();
    const std::string_view tok = trim_right(trim_left(list.substr(pos, comma - pos)));
    // "auth" wins wherever it stands: "auth-int, auth" gives "auth". A list without it gives its
    // first non-empty item, and an empty list an empty view. The result points into the caller's
    // text.
    if (tok == "auth") return tok;
    if (first.empty()) first = tok;
    pos = comma + 1;
  }
  return first;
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

int take_digest(const Challenge &c, TR_http_client &client, const char *uri) {
  const std::string *realm = c.param("realm");
  const std::string *nonce = c.param("nonce");
  // An empty realm is accepted, an empty nonce is not.
  if (!realm || !nonce || nonce->empty()) {
    LOG(1, "Incomplete Digest challenge (no realm or nonce): session ended\n");
    return PARSER_ERROR;
  }
  // The record is built locally and assigned once everything fits, so a refused challenge leaves
  // the client's earlier digest data and auth_status as they were.
  TR_digest_auth rec{};
  const std::string *qop = c.param("qop");
  const std::string *opaque = c.param("opaque");
  const std::string *alg = c.param("algorithm");
  // The conditional expressions may create temporary strings; these live until the whole condition
  // is evaluated, so put() can still copy from them.
  if (!put(rec.realm, *realm) || !put(rec.nonce, *nonce) || !put(rec.qop, qop ? choose_qop(*qop) : "") ||
      !put(rec.opaque, opaque ? *opaque : "") || !put(rec.algorithm, alg ? *alg : "")) {
    LOG(1, "Digest parameter too long\n");
    return PARSER_ERROR;
  }
  const std::string cnonce = digest_cnonce();
  if (!put(rec.cnonce, cnonce) || !put(rec.uri, uri ? uri : "")) return PARSER_ERROR;
  put(rec.nc, "00000001");
  put(rec.method, "POST");
  client.digest_auth = rec;
  // The value is 2 for Digest and 1 for Basic. The count below restarts because it belongs to the
  // nonce just replaced.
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
    if (istarts_with(line, "WWW-Authenticate:")) {
      // Several fields mean the same as one comma-separated list, so they are joined and parsed
      // together. One malformed field therefore fails the whole answer, even beside a good one.
      if (!joined.empty()) joined += ", ";
      joined += trim_left(line.substr(17));
    }
    if (!lines.advance()) break;
  }
  if (joined.empty()) return PARSER_ERROR;
  std::vector<Challenge> challenges;
  if (!parse_challenges(joined, challenges)) {
    LOG(1, "Malformed WWW-Authenticate field\n");
    return PARSER_ERROR;
  }
  // Both pointers lead into `challenges`, so the vector must not change until take_digest() has
  // returned.
  const Challenge *digest = nullptr;
  const Challenge *basic = nullptr;
  for (const Challenge &c : challenges) {
    if (iequal(c.scheme, "Digest")) {
      const std::string *alg = c.param("algorithm");
      // A missing algorithm means MD5. Others, such as SHA-256, are passed over, so a later MD5
      // challenge or Basic can still be chosen.
      if ((!alg || iequal(*alg, "MD5")) && !digest) digest = &c;
    } else if (iequal(c.scheme, "Basic") && !basic) {
      basic = &c;
    }
  }
  if (digest) return take_digest(*digest, client, uri);
  if (basic) {
    // Drops the values of an earlier Digest challenge, which do not apply to Basic.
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
  // The flag goes with the jar; left set, it would announce cookies that are gone.
  acs_http.have_cookie_flag = 0;
}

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

int parse_http_response(const char *text, TR_http_client &client, const char *uri) {
  if (!text) return PARSER_ERROR;
  const std::string_view all(text);
  char first[HTTP_LINE_MAX];
  const int first_len = get_line(first, sizeof first, text);
  if (first_len <= 0) return PARSER_ERROR;

  std::string_view words[3];
  std::string_view rest(first, static_cast<size_t>(first_len));
  // "HTTP/1.1 404 Not Found" gives "HTTP/1.1", "404" and "Not"; the rest of the phrase is not
  // looked at. When the line runs out, the remaining words are empty views.
  for (auto &w : words) {
    rest = trim_left(rest);
    size_t e = 0;
    while (e < rest.size() && !is_blank(rest[e])) ++e;
    w = rest.substr(0, e);
    rest.remove_prefix(e);
  }
  // The reason phrase may be empty (RFC 7230: "HTTP/1.1 401" is a status line).
  if (words[0].empty() || words[1].empty()) return PARSER_ERROR;
  // At most 7 characters of status code pass, so the number built below stays under 10000000 and
  // cannot overflow a long.
  if (words[0].size() >= 16 || words[1].size() >= 8 || words[2].size() >= 64) return PARSER_ERROR;
  long status = 0;
  for (char c : words[1]) {
    if (!std::isdigit(static_cast<unsigned char>(c))) break;
    status = status * 10 + (c - '0');
  }
  LOG(4, "HTTP status code %ld\n", status);

  const size_t lf = all.find('\n');
  if (lf == std::string_view::npos) return PARSER_ERROR;
  // The redirect target belongs to one response and is cleared first, whereas cookies carry over
  // from earlier responses.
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
  // A string_view cannot be built from a null pointer, so null is turned away before the
  // conversion.
  if (!value) return FORMAT_ERROR;
  return parse_cookie_into(value, kind, client);
}

int parse_cookie(const char *value, int kind) { return parse_cookie(value, kind, acs_http); }
