// The one URL splitter of the agent (ACS URL, redirect targets, file
// servers): scheme, host, port and path as views into the URL. It only
// splits; whether a part is acceptable (length, characters, a known scheme)
// is for the caller to decide.
#pragma once

#include <string_view>

namespace url {

enum class Scheme { kOther, kHttp, kHttps };

struct Parts {
  Scheme scheme = Scheme::kOther;
  std::string_view authority;  // between "scheme://" and the path (all of a scheme-less text before '/')
  std::string_view host;       // an IPv6 literal without its brackets
  std::string_view port;       // as written; empty when the URL names none
  bool has_port = false;       // a ':' followed the host
  bool bracketed = false;      // the host was written "[...]"
  std::string_view path;       // from the first '/' after the authority; "/" when there is none
  bool has_path = false;       // the URL itself had a path
};

// Splits `text`. A text without "http://" or "https://" is read as
// authority and path with Scheme::kOther.
Parts split(std::string_view text);

// "80" for http, "443" for https (and for any other scheme).
constexpr std::string_view default_port(Scheme s) { return s == Scheme::kHttp ? "80" : "443"; }

}  // namespace url
