#include "transport/httparser.h"

#include <semaphore.h>

#include <cctype>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent_conf.h"
#include "core/event_list.h"
#include "core/global_res.h"
#include "core/logger.h"
#include "transport/httpgen.h"
#include "valmer/valmer.h"

namespace {
constexpr LogSite kLogSite{"httparser", 8};

constexpr unsigned int kStoreAcsUrl = 0x300005;
// Longest URL the transport accepts; a longer redirect target is not usable.
constexpr size_t kMaxUrlLen = 127;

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

// Bounded copy of a view into a fixed field; false (field left empty) when too long.
template <size_t N>
bool store_field(char (&field)[N], std::string_view v) {
  if (v.size() >= N) {
    field[0] = '\0';
    return false;
  }
  if (!v.empty()) std::memcpy(field, v.data(), v.size());
  field[v.size()] = '\0';
  return true;
}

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
  v = trim_left(v);
  if (v.empty() || !std::isdigit(static_cast<unsigned char>(v.front()))) return -1;
  long n = 0;
  for (char c : v) {
    if (!std::isdigit(static_cast<unsigned char>(c))) break;
    if (n > 100000000L) return 100000000L;  // far beyond any buffer: "more than we have"
    n = n * 10 + (c - '0');
  }
  return n;
}

void log_cookie(const TR_cookie &c) {
  LOG(4, "name is :%s\n", c.name);
  LOG(4, "value is :%s\n", c.value);
  LOG(4, "domain is :%s\n", c.domain);
  LOG(4, "Path is :%s\n", c.path);
  LOG(4, "Port is :%s\n", c.port);
}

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
      if (len <= 0) return STATUS_NO_CONTENT;
      const size_t head_end = text.find("\r\n\r\n", lines.line_start());
      if (head_end == std::string_view::npos) return FORMAT_ERROR;
      const size_t have = text.size() - (head_end + 4);
      if (have < static_cast<size_t>(len)) return DATA_NOT_FULL;
    } else if (istarts_with(line, "Set-Cookie2:")) {
      have_cookie_flag = 1;
      set_cookie = 0;
      const std::string value(line.substr(12));
      if (parse_cookie(value.c_str(), SET_COOKIE2) != 0) return STATUS_OK;
      LOG(4, "Set-Cookie2 return!\n");
    } else if (istarts_with(line, "Set-Cookie:")) {
      have_cookie_flag = 1;
      const std::string value(line.substr(11));
      if (parse_cookie(value.c_str(), SET_COOKIE) != 0) return FORMAT_ERROR;
      set_cookie = 1;
    }
    if (!lines.advance()) return PARSER_ERROR;
  }
  // End of the text, or an over-long line, before the blank line.
  return PARSER_ERROR;
}

void redirect_to(const std::string &url) {
  TR_agent_conf conf;
  if (get_agent_conf(&conf) == 0) {
    if (copy_field(conf.acs_url, url.c_str())) {
      if (set_agent_conf(&conf) != 0) LOG(1, "Can't write the redirected ACS URL to agent.conf\n");
    }
  } else {
    LOG(1, "Can't read agent.conf for the redirect\n");
  }
  const int h = open_valmer(0, 0);
  write_valmer(h, kStoreAcsUrl, url.c_str(), static_cast<int>(url.size() + 1), 0);
  close_valmer(h);
  if (redirect_release_hook) redirect_release_hook();
  add_event(EVENT_CONNECTION_REQUEST, "");
  sem_post(&SEM_INFORM);
}

int parse_302(LineReader &lines) {
  std::string_view line;
  int result = PARSER_ERROR;
  while (lines.next(line) && !line.empty()) {
    if (result != STATUS_NEED_REDIRECTD && istarts_with(line, "Location:")) {
      const size_t at = line.find("http://");
      if (at != std::string_view::npos) {
        const std::string url(trim_right(line.substr(at)));
        if (url.size() <= kMaxUrlLen) {
          LOG(4, "Redirect to %s\n", url.c_str());
          redirect_to(url);
          result = STATUS_NEED_REDIRECTD;
        } else {
          LOG(1, "Redirect URL too long\n");
        }
      }
    }
    if (!lines.advance()) break;
  }
  return result;
}

int parse_307(LineReader &lines) {
  std::string_view line;
  while (lines.next(line) && !line.empty()) {
    if (istarts_with(line, "Location:")) return STATUS_NEED_REDIRECTD;
    if (!lines.advance()) break;
  }
  return PARSER_ERROR;
}

// Splits the Digest parameter list at the commas outside double quotes; an
// unbalanced quote leaves `balanced` false.
std::vector<std::string_view> split_params(std::string_view s, bool &balanced) {
  std::vector<std::string_view> items;
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '"') quoted = !quoted;
    if (s[i] == ',' && !quoted) {
      items.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  items.push_back(s.substr(start));
  balanced = !quoted;
  return items;
}

// From a qop list offered by the server, the one the agent answers with.
std::string_view choose_qop(std::string_view list) {
  std::string_view first;
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string_view::npos) comma = list.size();
    const std::string_view tok = trim_right(trim_left(list.substr(pos, comma - pos)));
    if (tok == "auth") return tok;
    if (first.empty()) first = tok;
    pos = comma + 1;
  }
  return first;
}

int parse_digest_params(std::string_view params, TR_digest_auth &rec) {
  struct Field {
    std::string_view prefix;
    char *dst;
    size_t size;
  };
  const Field fields[] = {
      {"realm=\"", rec.realm, sizeof rec.realm},
      {"qop=\"", rec.qop, sizeof rec.qop},
      {"nonce=\"", rec.nonce, sizeof rec.nonce},
      {"algorithm=\"", rec.algorithm, sizeof rec.algorithm},
      {"opaque=\"", rec.opaque, sizeof rec.opaque},
  };
  bool balanced = true;
  const std::vector<std::string_view> items = split_params(params, balanced);
  if (!balanced) {
    LOG(1, "Digest parameters with an unbalanced quote\n");
    return -1;
  }
  for (std::string_view item : items) {
    item = trim_right(trim_left(item));
    for (const Field &f : fields) {
      if (item.substr(0, f.prefix.size()) != f.prefix) continue;
      std::string_view v = item.substr(f.prefix.size());
      if (v.empty() || v.back() != '"') {
        LOG(1, "Digest parameter without closing quote\n");
        return -1;
      }
      v.remove_suffix(1);
      if (f.dst == rec.qop) v = choose_qop(v);
      if (v.size() >= f.size) {
        LOG(1, "Digest parameter too long\n");
        return -1;
      }
      if (!v.empty()) std::memcpy(f.dst, v.data(), v.size());
      f.dst[v.size()] = '\0';
      break;
    }
  }
  return 0;
}

int parse_401(LineReader &lines) {
  std::string_view line;
  bool found = false;
  while (lines.next(line) && !line.empty()) {
    if (istarts_with(line, "WWW-Authenticate:")) {
      found = true;
      break;
    }
    if (!lines.advance()) break;
  }
  if (!found) return PARSER_ERROR;
  std::memset(&digest_auth, 0, sizeof digest_auth);
  std::string_view rest = trim_left(line.substr(17));
  size_t word_end = 0;
  while (word_end < rest.size() && !is_blank(rest[word_end])) ++word_end;
  const std::string_view scheme = rest.substr(0, word_end);
  if (scheme == "Basic") {
    auth_status = 1;
    return STATUS_NEED_AUTH;
  }
  if (scheme != "Digest") return PARSER_ERROR;

  TR_digest_auth rec{};
  if (parse_digest_params(rest.substr(word_end), rec) != 0) return PARSER_ERROR;
  const std::string cnonce = digest_cnonce();
  if (!copy_field(rec.cnonce, cnonce.c_str()) || !copy_field(rec.uri, acs_path)) return PARSER_ERROR;
  copy_field(rec.nc, "00000001");
  copy_field(rec.method, "POST");
  digest_auth = rec;
  auth_status = 2;
  return STATUS_NEED_AUTH;
}
}  // namespace

TR_cookie session_cookie_array[MAX_COOKIE_NUM];
unsigned short have_cookie_flag = 0;
unsigned short set_cookie = 0;
unsigned short cookie_version = 0;
int auth_status = 0;
TR_digest_auth digest_auth;
void (*redirect_release_hook)() = nullptr;

void clear_session_cookies() {
  std::memset(session_cookie_array, 0, sizeof session_cookie_array);
  have_cookie_flag = 0;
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

int parse_http_header(const char *text) {
  if (!text) return PARSER_ERROR;
  const std::string_view all(text);
  char first[HTTP_LINE_MAX];
  const int first_len = get_line(first, sizeof first, text);
  if (first_len <= 0) return PARSER_ERROR;

  std::string_view words[3];
  std::string_view rest(first, static_cast<size_t>(first_len));
  for (auto &w : words) {
    rest = trim_left(rest);
    size_t e = 0;
    while (e < rest.size() && !is_blank(rest[e])) ++e;
    w = rest.substr(0, e);
    rest.remove_prefix(e);
    if (w.empty()) return PARSER_ERROR;
  }
  if (words[0].size() >= 16 || words[1].size() >= 8 || words[2].size() >= 64) return PARSER_ERROR;
  long status = 0;
  for (char c : words[1]) {
    if (!std::isdigit(static_cast<unsigned char>(c))) break;
    status = status * 10 + (c - '0');
  }
  LOG(4, "HTTP status code %ld\n", status);

  const size_t lf = all.find('\n');
  if (lf == std::string_view::npos) return PARSER_ERROR;
  LineReader lines(all, lf + 1);

  switch (status) {
    case 200:
      return parse_200(lines, all);
    case 204:
      return STATUS_NO_CONTENT;
    case 301:
      return PARSER_ERROR;
    case 302:
      return parse_302(lines);
    case 307:
      return parse_307(lines);
    case 401:
      return parse_401(lines);
    default:
      return UNKNOW_STATUS_CODE;
  }
}

int parse_cookie(const char *value, int kind) {
  const std::string_view raw = value ? std::string_view(value) : std::string_view();
  if (raw.empty() || raw.size() >= HTTP_LINE_MAX) {
    LOG(1, "Set-cookie/Set-cookie2 Format error!\n");
    return FORMAT_ERROR;
  }
  const unsigned char last = static_cast<unsigned char>(raw.back());
  if (!std::isalnum(last) && last != '"' && last != '/') {
    LOG(1, "Set-cookie/Set-cookie2 Format error!\n");
    return FORMAT_ERROR;
  }
  std::string text;
  text.reserve(raw.size());
  bool skipping = true;
  for (char c : raw) {
    if (skipping && is_blank(c)) continue;
    skipping = (c == ';');
    text += c;
  }
  LOG(4, "Receive cookie data is :\n%s\n", text.c_str());

  TR_cookie row;
  if (kind == SET_COOKIE) return get_set_cookie2(text.c_str(), &row);
  if (kind != SET_COOKIE2) {
    LOG(1, "parase cookie error!\n");
    return FORMAT_ERROR;
  }
  // Commas separate cookies except inside a quoted value.
  int result = FORMAT_ERROR;
  int quotes = 2;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    const bool at_end = (i == text.size());
    if (!at_end && text[i] == '"') {
      const char next = (i + 1 < text.size()) ? text[i + 1] : '\0';
      if (std::isalnum(static_cast<unsigned char>(next)) || next == '/')
        ++quotes;
      else if (next == ',' || next == ';' || next == '\0')
        --quotes;
      continue;
    }
    if ((at_end || text[i] == ',') && quotes % 2 == 0) {
      const std::string cookie = text.substr(start, i - start);
      if (at_end) LOG(4, "cookie_buf is :%s\n", cookie.c_str());
      result = get_set_cookie2(cookie.c_str(), &row);
      if (result != 0) return result;
      start = i + 1;
    }
  }
  return result;
}

int get_set_cookie2(const char *cookie, TR_cookie *row) {
  if (!cookie || !row) return FORMAT_ERROR;
  std::memset(row, 0, sizeof *row);
  const std::string_view text(cookie);
  const size_t eq = text.find('=');
  if (eq == std::string_view::npos || eq == 0) return FORMAT_ERROR;
  const std::string_view name = text.substr(0, eq);
  const size_t semi = text.find(';', eq);
  const std::string_view value = text.substr(eq + 1, semi == std::string_view::npos ? text.npos : semi - eq - 1);

  static constexpr std::string_view kAttrNames[] = {"Comment", "CommentURL", "Discard", "Domain", "Max-Age",
                                                    "Path",    "Port",       "Secure",  "Version", "expires"};
  for (std::string_view a : kAttrNames) {
    if (istarts_with(name, a)) {
      LOG(1, "doesn't have cookie name!\n");
      return FORMAT_ERROR;
    }
  }
  if (!store_field(row->name, name) || !store_field(row->value, value)) {
    LOG(1, "Set-cookie/Set-cookie2 format error!\n");
    return FORMAT_ERROR;
  }

  // A cookie without attributes is a whole cookie; unknown attributes
  // (HttpOnly, SameSite, ...) are ignored.
  size_t pos = (semi == std::string_view::npos) ? text.size() : semi + 1;
  while (pos < text.size()) {
    size_t end = text.find(';', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view attr = trim_left(text.substr(pos, end - pos));
    pos = end + 1;
    const size_t aeq = attr.find('=');
    const std::string_view aval = (aeq == std::string_view::npos) ? std::string_view() : attr.substr(aeq + 1);
    bool ok = true;
    if (istarts_with(attr, "Version")) {
      std::string_view v = aval;
      if (!v.empty() && v.front() == '"') v.remove_prefix(1);
      const long n = parse_decimal(v);
      cookie_version = static_cast<unsigned short>(n < 0 ? 0 : (n > 65535 ? 65535 : n));
    } else if (istarts_with(attr, "Domain")) {
      if (row->domain[0] == '\0') ok = store_field(row->domain, aval);
    } else if (istarts_with(attr, "Path")) {
      if (row->path[0] == '\0') ok = store_field(row->path, aval);
    } else if (istarts_with(attr, "Port")) {
      if (row->port[0] == '\0') ok = store_field(row->port, aval);
    } else if (istarts_with(attr, "Discard") || istarts_with(attr, "Comment") || istarts_with(attr, "Max-Age") ||
               istarts_with(attr, "Secure") || istarts_with(attr, "expires")) {
      LOG(4, "cookie attribute ignored: %.*s\n", static_cast<int>(attr.size()), attr.data());
    } else if (!attr.empty()) {
      LOG(4, "unknown cookie attribute ignored: %.*s\n", static_cast<int>(attr.size()), attr.data());
    }
    if (!ok) {
      LOG(1, "Set-cookie/Set-cookie2 format error!\n");
      return FORMAT_ERROR;
    }
  }

  auto iequal = [](const char *a, const char *b) {
    const std::string_view x(a), y(b);
    return x.size() == y.size() && istarts_with(x, y);
  };
  TR_cookie *slot = nullptr;
  for (TR_cookie &c : session_cookie_array) {
    if (c.name[0] == '\0') {
      if (!slot) slot = &c;
      break;
    }
    if (std::strcmp(c.name, row->name) == 0 && std::strcmp(c.domain, row->domain) == 0 && iequal(c.path, row->path)) {
      slot = &c;
      break;
    }
  }
  if (!slot) {
    LOG(4, "MAX COOKIE NUM is overflow\n");
    return FORMAT_ERROR;
  }
  *slot = *row;
  for (const TR_cookie &c : session_cookie_array) {
    if (c.name[0] == '\0') break;
    log_cookie(c);
  }
  return 0;
}
