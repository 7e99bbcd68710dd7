#include "core/digest_challenge.h"

#include "core/text.h"

namespace digest {

namespace {

// A token at `i` (up to a blank, ',', '=' or '"'); empty when none.
std::string_view read_token(std::string_view s, size_t &i) {
  const size_t from = i;
  while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != ',' && s[i] != '=' && s[i] != '"') ++i;
  return s.substr(from, i - from);
}

void skip_blanks(std::string_view s, size_t &i) {
  while (i < s.size() && text::is_blank(s[i])) ++i;
}

// A quoted string whose opening quote is at `j`: backslash escapes one
// character; false when the quote does not close.
bool read_quoted(std::string_view s, size_t &j, std::string &value) {
  ++j;
  while (j < s.size()) {
    if (s[j] == '\\' && j + 1 < s.size()) {
      value += s[j + 1];
      j += 2;
    } else if (s[j] == '"') {
      ++j;
      return true;
    } else {
      value += s[j++];
    }
  }
  return false;
}

}  // namespace

const std::string *Challenge::param(std::string_view name) const {
  for (const auto &p : params)
    if (p.first == name) return &p.second;
  return nullptr;
}

bool parse_challenges(std::string_view s, std::vector<Challenge> &out) {
  size_t i = 0;
  for (;;) {
    while (i < s.size() && (text::is_blank(s[i]) || s[i] == ',')) ++i;
    if (i >= s.size()) return true;
    const std::string_view tok = read_token(s, i);
    if (tok.empty()) return false;
    size_t j = i;
    skip_blanks(s, j);
    if (j < s.size() && s[j] == '=') {
      // name=value: a parameter of the current challenge.
      if (out.empty()) return false;
      ++j;
      skip_blanks(s, j);
      std::string value;
      if (j < s.size() && s[j] == '"') {
        if (!read_quoted(s, j, value)) return false;
      } else {
        value = std::string(read_token(s, j));
        while (j < s.size() && s[j] == '=') value += s[j++];  // token68 padding
      }
      std::string name(tok);
      for (char &c : name) c = text::lower(c);
      out.back().params.emplace_back(std::move(name), std::move(value));
      i = j;
      continue;
    }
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
      skip_blanks(s, after);
      if (!t68.empty() && e > k && (after >= s.size() || s[after] == ',')) {
        out.back().params.emplace_back("", std::string(s.substr(i, e - i)));
        i = e;
      }
    }
  }
}

std::string_view choose_qop(std::string_view list) {
  std::string_view first;
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string_view::npos) comma = list.size();
    const std::string_view tok = text::trim(list.substr(pos, comma - pos));
    if (tok == "auth") return tok;
    if (first.empty()) first = tok;
    pos = comma + 1;
  }
  return first;
}

}  // namespace digest
