// CWMP protocol versions: what the agent offers, what an ACS answers, and the
// version the current session speaks. 1.2, 1.3 and 1.4 share one namespace
// and are told apart only by the SupportedCWMPVersions / UseCWMPVersion
// headers, so the namespace alone never names a version past 1.2.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cwmp {

// Ordered: a later version knows every method of an earlier one.
enum class Version : int { k1_0 = 0, k1_1 = 1, k1_2 = 2, k1_3 = 3, k1_4 = 4 };

inline constexpr Version kHighest = Version::k1_4;

// "1.0" ... "1.4".
const char *version_text(Version v);
// "1.0" ... "1.4" (blanks around it allowed); nullopt for anything else.
std::optional<Version> parse_version(std::string_view text);
// The namespace URI messages of `v` are written in.
const char *namespace_of(Version v);
// The version a namespace URI names (cwmp-1-0 to cwmp-1-4; cwmp-1-2 names
// 1.2); nullopt for any other URI.
std::optional<Version> version_of_namespace(std::string_view uri);
// "1.0,1.1,...,max": the value of SupportedCWMPVersions.
std::string supported_list(Version max);

// The highest version the agent offers: CPE_CWMP_VERSION ("1.0" to "1.4"),
// 1.4 when unset; an unusable value counts as 1.0, the version every ACS knows.
// Never above a cap set by lower_offer.
Version offered_version();

// An ACS refused an Inform of version `refused` as a version it does not
// know: later Informs offer less, for as long as the agent runs. The new
// offer is `acs` (the version the refusal was written in) when that is lower,
// else the version of the next lower namespace. False when nothing is lower.
bool lower_offer(Version refused, std::optional<Version> acs);

// True when a fault answering an Inform of version `sent` reads as a refusal
// of that version: its text names a version, or it is written in the
// namespace of a lower one. Pure.
bool fault_refuses_version(Version sent, std::string_view fault_string, std::optional<Version> fault_version);

// The version of an ACS's InformResponse: its UseCWMPVersion header when
// present and usable, else the version its namespace names; never above what
// was offered. Pure.
Version negotiate(Version offered, std::string_view response_namespace, std::string_view use_version);

// True when `method` (a CWMP RPC the ACS may call) exists in `v`.
bool acs_method_allowed(std::string_view method, Version v);


}  // namespace cwmp
