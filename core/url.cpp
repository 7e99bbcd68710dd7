#include "core/url.h"

namespace url {

Parts split(std::string_view text) {
  Parts p;
  std::string_view rest = text;
  if (text.substr(0, 7) == "http://") {
    p.scheme = Scheme::kHttp;
    rest = text.substr(7);
  } else if (text.substr(0, 8) == "https://") {
    p.scheme = Scheme::kHttps;
    rest = text.substr(8);
  }
  const size_t slash = rest.find('/');
  p.authority = rest.substr(0, slash);
  p.has_path = slash != std::string_view::npos;
  p.path = p.has_path ? rest.substr(slash) : std::string_view("/");
  std::string_view after_host;
  if (!p.authority.empty() && p.authority.front() == '[' && p.authority.find(']') != std::string_view::npos) {
    const size_t close = p.authority.find(']');
    p.bracketed = true;
    p.host = p.authority.substr(1, close - 1);
    after_host = p.authority.substr(close + 1);
  } else {
    const size_t colon = p.authority.find(':');
    p.host = p.authority.substr(0, colon);
    after_host = colon == std::string_view::npos ? std::string_view() : p.authority.substr(colon);
  }
  if (!after_host.empty() && after_host.front() == ':') {
    p.has_port = true;
    p.port = after_host.substr(1);
  } else if (!after_host.empty()) {
    // Text after "]" that is not a port: keep it in the port so the caller's
    // port check refuses the URL.
    p.has_port = true;
    p.port = after_host;
  }
  return p;
}

}  // namespace url
