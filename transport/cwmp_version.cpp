#include "transport/cwmp_version.h"

#include <array>
#include <atomic>

#include "core/settings.h"
#include "core/text.h"

namespace cwmp {

namespace {
constexpr std::array<const char *, 5> kTexts = {"1.0", "1.1", "1.2", "1.3", "1.4"};
constexpr std::string_view kNsPrefix = "urn:dslforum-org:cwmp-1-";

// Methods the ACS may call that newer versions added; every other method of
// the agent's table exists from 1.0 on.
struct Added {
  std::string_view method;
  Version since;
};
constexpr std::array<Added, 3> kAdded = {{
    {"GetAllQueuedTransfers", Version::k1_1},
    {"ScheduleDownload", Version::k1_2},
    {"CancelTransfer", Version::k1_2},
}};

// Lowered when an ACS refuses a version; read and written by the session
// handler, atomic because the value also reaches start-up logging.
std::atomic<int> g_offer_cap{static_cast<int>(kHighest)};

int rank(Version v) { return static_cast<int>(v); }

}  // namespace

const char *version_text(Version v) { return kTexts[static_cast<size_t>(v)]; }

std::optional<Version> parse_version(std::string_view s) {
  s = text::trim(s);
  for (size_t i = 0; i < kTexts.size(); ++i)
    if (s == kTexts[i]) return static_cast<Version>(i);
  return std::nullopt;
}

const char *namespace_of(Version v) {
  switch (v) {
    case Version::k1_0:
      return "urn:dslforum-org:cwmp-1-0";
    case Version::k1_1:
      return "urn:dslforum-org:cwmp-1-1";
    default:
      return "urn:dslforum-org:cwmp-1-2";
  }
}

std::optional<Version> version_of_namespace(std::string_view uri) {
  uri = text::trim(uri);
  if (uri.size() != kNsPrefix.size() + 1 || uri.substr(0, kNsPrefix.size()) != kNsPrefix) return std::nullopt;
  const char d = uri.back();
  if (d < '0' || d > '4') return std::nullopt;
  // cwmp-1-3 and cwmp-1-4 are not namespaces of the standard, but an ACS
  // that writes them means at least 1.2.
  return d >= '2' ? Version::k1_2 : static_cast<Version>(d - '0');
}

std::string supported_list(Version max) {
  std::string out;
  for (int i = 0; i <= static_cast<int>(max); ++i) {
    if (i) out += ',';
    out += kTexts[static_cast<size_t>(i)];
  }
  return out;
}

Version offered_version() {
  const std::string text = settings::get("CPE_CWMP_VERSION", "1.4");
  const Version configured = parse_version(text).value_or(Version::k1_0);
  const int cap = g_offer_cap.load();
  return rank(configured) > cap ? static_cast<Version>(cap) : configured;
}

// The version a namespace names when messages of `v` are written in it.
namespace {
Version namespace_version(Version v) { return rank(v) >= rank(Version::k1_2) ? Version::k1_2 : v; }
}  // namespace

bool lower_offer(Version refused, std::optional<Version> acs) {
  const Version ns = namespace_version(refused);
  if (ns == Version::k1_0) return false;
  const Version next =
      acs && rank(*acs) < rank(ns) ? *acs : (ns == Version::k1_2 ? Version::k1_1 : Version::k1_0);
  if (rank(next) >= g_offer_cap.load()) return false;
  g_offer_cap.store(rank(next));
  return true;
}

bool fault_refuses_version(Version sent, std::string_view fault_string, std::optional<Version> fault_version) {
  if (namespace_version(sent) == Version::k1_0) return false;
  if (fault_version && rank(*fault_version) < rank(namespace_version(sent))) return true;
  for (size_t i = 0; i < fault_string.size(); ++i)
    if (text::istarts_with(fault_string.substr(i), "version")) return true;
  return false;
}

Version negotiate(Version offered, std::string_view response_namespace, std::string_view use_version) {
  Version v = version_of_namespace(response_namespace).value_or(Version::k1_0);
  if (const auto used = parse_version(use_version)) {
    // UseCWMPVersion may name 1.3 or 1.4 only inside the shared namespace.
    if (static_cast<int>(*used) >= static_cast<int>(Version::k1_2) || *used == v) v = *used;
  }
  return static_cast<int>(v) > static_cast<int>(offered) ? offered : v;
}

bool acs_method_allowed(std::string_view method, Version v) {
  for (const Added &a : kAdded)
    if (a.method == method) return static_cast<int>(v) >= static_cast<int>(a.since);
  return true;
}


}  // namespace cwmp
