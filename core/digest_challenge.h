// The one parser of HTTP authentication parameters (RFC 7235 section 2.1):
// the challenges of WWW-Authenticate fields (ACS and file servers) and the
// credentials of an Authorization field (connection requests) share the
// syntax `scheme name=value, name="quoted", ...`.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace digest {

// One challenge (or one set of credentials).
struct Challenge {
  std::string scheme;
  // Names in lower case, values unquoted and unescaped, in arrival order; a
  // token68 (`Negotiate abc==`) is kept with an empty name.
  std::vector<std::pair<std::string, std::string>> params;
  // The first value of `name` (lower case), or null.
  const std::string *param(std::string_view name) const;
};

// Splits a list of challenges (several WWW-Authenticate values are joined by
// ", ") into `out`; false on a malformed list (an unclosed quote, a
// parameter before any scheme).
bool parse_challenges(std::string_view list, std::vector<Challenge> &out);

// From a qop list offered by a server, the one this client answers with:
// "auth" when offered, else the first.
std::string_view choose_qop(std::string_view list);

}  // namespace digest
