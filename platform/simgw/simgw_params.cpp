#include "simgw_params.h"

#include <algorithm>
#include <array>
#include <arpa/inet.h>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <unistd.h>
#include <ctime>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include "simgw_image.h"
#include "simgw_mgmt.h"
#include "simgw_state.h"

namespace simgw {
namespace {

constexpr size_t kTextSize = 256;  // read buffer of a text parameter

using Loc = std::array<int, 4>;  // four instance numbers

// Slots from `depth` on stay 0 whatever the caller's array holds there, so one object always
// yields one key: depth 2 with {1, 3, 9, 9} gives 1.3.0.0. A null `locate` gives 0.0.0.0.
Loc make_loc(const int *locate, int depth) {
  Loc l{};
  if (locate)
    for (int i = 0; i < 4 && i < depth; ++i) l[static_cast<size_t>(i)] = locate[i];
  return l;
}

// Appends "a.b.c.d" (every value read makes a key: no formatting call).
void append_loc(std::string &out, const Loc &l) {
  char buf[48];
  char *at = buf;
  for (size_t i = 0; i < l.size(); ++i) {
    if (i != 0) *at++ = '.';
    at = std::to_chars(at, buf + sizeof buf, l[i]).ptr;
  }
  out.append(buf, static_cast<size_t>(at - buf));
}

// `key` becomes the key of kind `kind` ('v' value, 'i' instance list, 'n'
// next instance) of `what` at `l`; its room is kept from one key to the next.
void make_key(std::string &key, char kind, std::string_view what, const Loc &l) {
  key.clear();
  key.reserve(what.size() + 24);
  key += kind;
  key += '|';
  key += what;
  key += '|';
  append_loc(key, l);
}

std::string key_of(char kind, std::string_view what, const Loc &l) {
  std::string key;
  make_key(key, kind, what, l);
  return key;
}

// Needs four dot-separated parts: "1.2.3" runs out of dots at i == 2 and fails. On failure `l` may
// already be partly filled, so callers must not use it then.
bool parse_loc(const std::string &s, Loc &l) {
  l.fill(0);
  size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    size_t dot = s.find('.', pos);
    std::string part = s.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    l[static_cast<size_t>(i)] = std::atoi(part.c_str());
    if (dot == std::string::npos) return i == 3;
    pos = dot + 1;
  }
  return true;
}

int depth_of(std::string_view path) {
  int n = 0;
  for (size_t p = path.find("{i}"); p != std::string_view::npos; p = path.find("{i}", p + 3)) ++n;
  // Capped at 4 because a Loc has no more slots; callers use the result as an index or loop bound.
  return std::min(n, 4);
}

// "A.B.{i}.C" -> object "A.B.{i}.", name "C"
std::string object_of(const std::string &path) { return path.substr(0, path.rfind('.') + 1); }
// Without a dot, rfind gives npos and the + 1 wraps to 0, so the name is the whole path and
// object_of returns an empty string.
std::string name_of(const std::string &path) { return path.substr(path.rfind('.') + 1); }

bool ends_with(const std::string &s, const char *suffix) {
  size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}
bool contains(const std::string &s, const char *part) { return s.find(part) != std::string::npos; }

bool is_int_type(char t) { return t == 'i' || t == 'u' || t == 'b'; }
bool is_wide_type(char t) { return t == 'U' || t == 'L'; }
bool is_number_type(char t) { return is_int_type(t) || is_wide_type(t); }

// A stored number as the bits of its type (signed types sign-extended).
uint64_t text_bits(char type, const std::string &text) {
  if (type == 'u' || type == 'U') return std::strtoull(text.c_str(), nullptr, 10);
  return static_cast<uint64_t>(std::strtoll(text.c_str(), nullptr, 10));
}

// `data` must have room for kTextSize bytes. Longer text is cut to 255 bytes so that the NUL still
// fits.
void put_text(void *data, const std::string &text) {
  size_t n = std::min(text.size(), kTextSize - 1);
  std::memcpy(data, text.data(), n);
  static_cast<char *>(data)[n] = '\0';
}

std::string now_datetime(time_t t) {
  struct tm tmv{};
  gmtime_r(&t, &tmv);
  char buf[32];
  if (strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tmv) == 0) return "0001-01-01T00:00:00Z";
  return buf;
}

// CWMP dateTime "YYYY-MM-DDThh:mm:ss" with optional fraction and zone.
bool parse_datetime(const std::string &s, time_t *out) {
  struct tm tmv{};
  // strptime returns the first character it did not consume, so the fraction and the zone are
  // parsed by hand from there. The fraction is skipped, and a missing zone counts as UTC.
  const char *rest = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tmv);
  if (rest == nullptr) return false;
  if (*rest == '.') {
    ++rest;
    while (*rest >= '0' && *rest <= '9') ++rest;
  }
  long offset = 0;
  if (*rest == 'Z') {
    ++rest;
  } else if (*rest == '+' || *rest == '-') {
    int hh = 0, mm = 0;
    if (std::strlen(rest) != 6 || rest[3] != ':' || std::sscanf(rest + 1, "%2d:%2d", &hh, &mm) != 2) return false;
    // The local time is ahead of UTC for '+', so the offset is subtracted below: 12:00:00+02:00
    // gives offset 7200 and ends up as 10:00:00 UTC.
    offset = (hh * 3600L + mm * 60L) * (*rest == '+' ? 1 : -1);
    rest += 6;
  }
  // Anything left after the zone makes the whole text invalid. A null `out` lets validate check
  // the format without taking the result.
  if (*rest != '\0') return false;
  if (out) *out = timegm(&tmv) - offset;
  return true;
}

bool valid_ipv4(const std::string &s) {
  in_addr a{};
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

// Values are keyed by function name, but lists and counters by table path. inside_instance has to
// undo this difference when it maps a key back to a path.
std::string value_key(const char *func, const Loc &l) { return key_of('v', func, l); }
std::string list_key(const std::string &table, const Loc &l) { return key_of('i', table, l); }
std::string next_key(const std::string &table, const Loc &l) { return key_of('n', table, l); }

const TableDef *table_by_path(const std::string &path) {
  for (size_t i = 0; i < kTableDefCount; ++i)
    if (path == kTableDefs[i].path()) return &kTableDefs[i];
  return nullptr;
}

// The table a "<stem>NumberOfEntries" parameter of object `obj` counts: named
// exactly so, else the one whose name begins with the stem (Forward ->
// Forwarding) or ends it (LANWLANConfiguration -> WLANConfiguration).
const TableDef *counted_table(const std::string &obj, const std::string &stem) {
  if (const TableDef *t = table_by_path(obj + stem + ".")) return t;
  // The first pass looks for a table name that starts with the stem, the second for one that the
  // stem ends with. Separate passes let a prefix match win over a suffix match wherever the two
  // stand in kTableDefs.
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < kTableDefCount; ++i) {
      const std::string p = kTableDefs[i].path();
      // Table paths end in '.', so a path must exceed the object by more than one character to
      // leave a name. For object "X." the path "X.Forwarding." leaves "Forwarding".
      if (p.size() <= obj.size() + 1 || p.compare(0, obj.size(), obj) != 0) continue;
      const std::string tname = p.substr(obj.size(), p.size() - obj.size() - 1);
      // A dot inside the remainder means the table lies deeper than directly under the object. An
      // empty stem would match any name in the first pass.
      if (tname.find('.') != std::string::npos || stem.empty()) continue;
      if (pass == 0 ? tname.rfind(stem, 0) == 0 : ends_with(stem, tname.c_str())) return &kTableDefs[i];
    }
  }
  return nullptr;
}

// counted_table of parameter `d`, found once: the search walks every table.
// Under the engine's mutex (every caller holds a ValuesLock).
const TableDef *counted_table_of(const ParamDef &d, const std::string &obj, const std::string &stem) {
  constexpr int32_t kUnknown = -2;
  static std::vector<int32_t> found;  // table index per parameter, -1 none
  if (found.empty()) found.assign(kParamDefCount, kUnknown);
  // The index is the distance from kParamDefs, so `d` must be a reference into that array and not
  // a copy of a record.
  const size_t at = static_cast<size_t>(&d - kParamDefs);
  if (at >= found.size()) return counted_table(obj, stem);
  if (found[at] == kUnknown) {
    const TableDef *t = counted_table(obj, stem);
    // A failed search is remembered as -1, so it is not repeated either; kUnknown marks entries
    // not searched yet.
    found[at] = t ? static_cast<int32_t>(t - kTableDefs) : -1;
  }
  return found[at] < 0 ? nullptr : &kTableDefs[found[at]];
}

std::vector<int> parse_list(const std::string &s) {
  std::vector<int> out;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t comma = s.find(',', pos);
    int n = std::atoi(s.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos).c_str());
    // Empty parts read as 0 and are dropped with other non-positive numbers, so "1,,3" gives {1,
    // 3} and an empty text gives an empty list.
    if (n > 0) out.push_back(n);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return out;
}

// The inverse of parse_list. An empty list becomes an empty text, which must still be stored:
// instances() takes a missing key as "factory state", not as "no instances".
std::string list_text(const std::vector<int> &v) {
  std::string s;
  for (int n : v) {
    if (!s.empty()) s += ',';
    s += std::to_string(n);
  }
  return s;
}

// Instances of a table at a table locate. A table the device lists at start
// (rw 2) comes with instance 1 from the factory unless told otherwise.
std::vector<int> instances(std::map<std::string, std::string> &m, const TableDef &t, const Loc &l) {
  auto it = m.find(list_key(t.path(), l));
  // A stored list wins even when it is empty, so a factory table whose instance 1 was deleted does
  // not get it back.
  if (it != m.end()) return parse_list(it->second);
  return t.rw == 2 ? std::vector<int>{1} : std::vector<int>{};
}

// ---------------------------------------------------------------------------
// Values computed by the device rather than stored.

int64_t traffic(const std::string &name, const Loc &l, bool wide) {
  int64_t up = uptime_seconds();
  int64_t salt = l[0] * 7 + l[1] * 3 + l[2] + 1;
  int64_t rate = contains(name, "Packets") ? 40 : 52000;
  if (contains(name, "Received")) rate = rate * 3;  // downstream heavier
  if (contains(name, "Error") || contains(name, "Discard")) rate = 0;
  const int64_t count = up * rate * salt + salt * 1000;
  // A 64-bit counter shows the history of a line that has been up for long:
  // it is past 2^32 from the first read and keeps counting.
  if (wide) return (int64_t{5} << 32) + count;
  return count % INT32_MAX;
}

bool dynamic_value(const ParamDef &d, const std::string &name, const Loc &l, std::string &out) {
  if (d.rw != 0) return false;
  if (name == "UpTime" || name == "Uptime") {
    out = std::to_string(uptime_seconds());
    return true;
  }
  if (name == "CurrentLocalTime") {
    out = now_datetime(::time(nullptr));
    return true;
  }
  if (is_number_type(d.type) && d.type != 'b' &&
      (contains(name, "BytesSent") || contains(name, "BytesReceived") || contains(name, "PacketsSent") ||
       contains(name, "PacketsReceived"))) {
    out = std::to_string(traffic(name, l, is_wide_type(d.type)));
    return true;
  }
  return false;
}

// Factory value of a parameter no one has written. `varies` (when given) is
// set when the value may differ from one read to the next or between
// instances (it depends on the state, the instance or the environment);
// otherwise it is the same text for every read of `d`.
std::string default_value(std::map<std::string, std::string> &m, const ParamDef &d, const std::string &name,
                          const Loc &l, bool *varies = nullptr) {
  bool ignored = false;
  bool &moves = varies ? *varies : ignored;
  moves = false;
  const std::string path = d.path();
  const std::string obj = object_of(path);
  if (ends_with(obj, ".DeviceInfo.")) {
    moves = true;  // identity.conf and the flashed firmware
    if (name == "SoftwareVersion") return software_version();
    std::string v = identity(name.c_str());
    if (!v.empty()) return v;
    if (name == "SpecVersion") return "1.0";
  }
  // The version of the TR-181 definition the bundled models follow.
  if (path == "Device.RootDataModelVersion") return "2.17";
  // Heartbeats are off until an ACS asks for them.
  if (ends_with(obj, ".HeartbeatPolicy.")) {
    if (name == "Enable") return "0";
    if (name == "ReportingInterval") return "86400";
    if (name == "InitiationTime") return "0001-01-01T00:00:00Z";
  }
  // Test parameters nobody set: the standard's defaults for the route trace
  // (ping has none in the standard; these are the usual ones).
  const bool trace = ends_with(obj, ".TraceRoute.") || ends_with(obj, ".TraceRouteDiagnostics.");
  const bool ping = ends_with(obj, ".IPPing.") || ends_with(obj, ".IPPingDiagnostics.");
  if (trace || ping) {
    if (name == "NumberOfTries" || name == "NumberOfRepetitions") return "3";
    if (name == "Timeout") return trace ? "5000" : "1000";
    if (name == "DataBlockSize") return trace ? "38" : "56";
    if (name == "MaxHopCount") return "30";
    if (name == "ProtocolVersion") return "Any";
  }
  if (ends_with(obj, ".AutonomousTransferCompletePolicy.") &&
      (name == "TransferTypeFilter" || name == "ResultTypeFilter"))
    return "Both";
  // What a TR-098 gateway of the oldest profile set reports of itself.
  if (path == "InternetGatewayDevice.DeviceSummary") return "InternetGatewayDevice:1.1[](Baseline:1)";
  if (ends_with(name, "NumberOfEntries") && is_int_type(d.type)) {
    const std::string stem = name.substr(0, name.size() - std::strlen("NumberOfEntries"));
    if (const TableDef *t = counted_table_of(d, obj, stem)) {
      moves = true;
      return std::to_string(instances(m, *t, l).size());
    }
  }
  switch (d.type) {
    case 'b':
      return contains(name, "Enable") ? "1" : "0";
    case 'i':
    case 'u':
    case 'U':
    case 'L':
      if (name == "MaxMTUSize" || name == "MTU") return "1500";
      if (contains(name, "LeaseTime")) return "86400";
      if (name == "PeriodicInformInterval") return "3600";
      if (name == "CWMPRetryMinimumWaitInterval") return "5";
      if (name == "CWMPRetryIntervalMultiplier") return "2000";
      return "0";
    case 'd':
      return "0001-01-01T00:00:00Z";
    case 'D':
      return "0";
    default:
      break;
  }
  if (name == "ExternalIPAddress" || name == "MACAddress" || name == "Alias" ||
      (name == "IPAddress" && contains(path, ".IP.Interface.")))
    moves = true;
  if (name == "ExternalIPAddress") return wan_address();
  if (name == "IPAddress" && contains(path, ".IP.Interface.") && l[0] == 1 && l[1] == 1) return wan_address();
  if (name == "IPInterfaceIPAddress" || name == "MinAddress") return "192.168.1.1";
  if (name == "MaxAddress") return "192.168.1.254";
  if (contains(name, "SubnetMask")) return "255.255.255.0";
  if (name == "DiagnosticsState") return "None";
  if (name == "ConnectionStatus") return "Connected";
  if (name == "Status") return "Up";
  if (name == "ConnectionType") return "IP_Routed";
  if (name == "AddressingType") return "DHCP";
  if (name == "MACAddress") {
    char mac[24];
    std::snprintf(mac, sizeof mac, "02:5a:%02x:%02x:%02x:%02x", l[0] & 0xff, l[1] & 0xff, l[2] & 0xff, l[3] & 0xff);
    return mac;
  }
  if (name == "Alias") return "cpe-" + std::to_string(l[0] ? l[0] : 1);
  return "";
}

// Names for which a real gateway restarts its network stack on change.
bool needs_reboot(const std::string &name) {
  return name == "IPInterfaceIPAddress" || name == "IPInterfaceSubnetMask" || name == "MaxMTUSize" ||
         ends_with(name, "ConnectionRequestPort");
}

// -2 for values the device refuses, 0 otherwise.
// `num` is the written number as its type reads it (unsigned ones not negative).
int validate(const ParamDef &d, const std::string &name, const std::string &text, int64_t num) {
  if (d.type == 'b' && num != 0 && num != 1) return -2;
  if (is_number_type(d.type) && d.type != 'b') {
    if (ends_with(name, "Port") && (num < 0 || num > 65535)) return -2;
    if (name == "PeriodicInformInterval" && num < 1) return -2;
    if (name == "ReportingInterval" && contains(d.path(), ".HeartbeatPolicy.") && num < 30) return -2;
    if (name == "CWMPRetryMinimumWaitInterval" && (num < 1 || num > 65535)) return -2;
    if (name == "CWMPRetryIntervalMultiplier" && (num < 1000 || num > 65535)) return -2;
    if (name == "DefaultActiveNotificationThrottle" && num < 0) return -2;
    if ((name == "MaxMTUSize" || name == "MTU") && (num < 68 || num > 65535)) return -2;
  }
  // Only a request or a cancellation is written to a diagnostic's state.
  if (name == "DiagnosticsState" && text != "Requested" && text != "Canceled") return -2;
  if (!is_number_type(d.type)) {
    if (text.size() >= kTextSize) return -2;
    if (d.type == 'd' && !parse_datetime(text, nullptr)) return -2;
    if (name == "TransferTypeFilter" && text != "Upload" && text != "Download" && text != "Both") return -2;
    if (name == "ResultTypeFilter" && text != "Success" && text != "Failure" && text != "Both") return -2;
    if ((name == "ExternalIPAddress" || name == "IPAddress" || name == "IPInterfaceIPAddress" ||
         contains(name, "SubnetMask") || name == "MinAddress" || name == "MaxAddress") &&
        !text.empty() && !valid_ipv4(text))
      return -2;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// ManagementServer: the agent's own settings, held in the store and agent.conf.

bool is_mgmt(const ParamDef &d) {
  // The object must match exactly, so parameters in objects below ManagementServer are treated as
  // ordinary ones.
  const std::string_view path = d.path();
  const std::string_view obj = path.substr(0, path.rfind('.') + 1);
  return obj == "InternetGatewayDevice.ManagementServer." || obj == "Device.ManagementServer.";
}

// A text setting that lives in two places: `item` is its number in the store, `conf_line` its line
// in agent.conf. mgmt_write updates both, while mgmt_read takes the store's copy and returns
// nothing for a `secret` one.
struct MgmtText {
  const char *name;
  unsigned int item;
  int conf_line;
  bool secret;
};
constexpr MgmtText kMgmtTexts[] = {
    {"URL", 0x300005, 1, false},
    {"Username", 0x300006, 2, false},
    {"Password", 0x300007, 3, true},
    {"ConnectionRequestUsername", 0x300012, 9, false},
    {"ConnectionRequestPassword", 0x300013, 10, true},
};

// The STUN settings and results live in the agent's stun.conf (TR-111); the
// STUN client takes written settings from there without a restart.
struct MgmtStun {
  const char *name;
  int line;
  bool secret;
};
constexpr MgmtStun kMgmtStun[] = {
    {"UDPConnectionRequestAddress", 1, false},
    {"STUNEnable", 3, false},
    {"STUNServerAddress", 4, false},
    {"STUNServerPort", 5, false},
    {"STUNUsername", 6, false},
    {"STUNPassword", 7, true},
    {"STUNMinimumKeepAlivePeriod", 8, false},
    {"STUNMaximumKeepAlivePeriod", 9, false},
    {"NATDetected", 10, false},
};

// Null when `name` is no STUN parameter, or no agent made a stun.conf (the
// value then lives with the gateway's other values).
const MgmtStun *stun_setting(const std::string &name) {
  for (const auto &t : kMgmtStun) {
    if (name != t.name) continue;
    const std::string path = stun_conf_path();
    return path.empty() || access(path.c_str(), F_OK) != 0 ? nullptr : &t;
  }
  return nullptr;
}

// The line in agent.conf wins, and the store is used when that line is empty or not a positive
// number. The URL is built from this port while the port parameter reads the store, so the two can
// differ after a port write.
int conn_req_port() {
  std::string line = agent_conf_line(8);
  int p = std::atoi(line.c_str());
  return p > 0 ? p : store_int(0x300011, 4);
}

// 1 handled (result in *rc), 0 not a setting of the agent.
int mgmt_read(const std::string &name, std::string &out) {
  if (const MgmtStun *t = stun_setting(name)) {
    out = t->secret ? std::string() : stun_conf_line(t->line);
    return 1;
  }
  for (const auto &t : kMgmtTexts) {
    if (name == t.name) {
      out = t.secret ? std::string() : store_text(t.item, 256);  // passwords read back empty
      return 1;
    }
  }
  if (name == "PeriodicInformEnable") {
    out.assign(1, store_int(0x300020, 2) ? '1' : '0');
    return 1;
  }
  if (name == "PeriodicInformInterval") {
    out = std::to_string(store_int(0x300021, 4));
    return 1;
  }
  if (name == "ConnectionRequestURL") {
    // An address of the family the agent reaches its ACS with: the WAN
    // address when it is of that family, else the one the route uses.
    const LocalAddress towards = local_address_towards(store_text(0x300005, 256));
    std::string host = wan_address();
    const bool wan_v6 = host.find(':') != std::string::npos;
    if (towards.family == AF_INET6 && !wan_v6) host = towards.text;
    if (towards.family == AF_INET && wan_v6) host = towards.text;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    out = "http://" + host + ":" + std::to_string(conn_req_port()) + "/0";
    return 1;
  }
  if (ends_with(name, "ConnectionRequestPort")) {
    out = std::to_string(store_int(0x300011, 4));
    return 1;
  }
  if (name == "ParameterKey") {
    out = param_key();
    return 1;
  }
  return 0;
}

// Returns 1 when handled with the result in *rc.
int mgmt_write(std::map<std::string, std::string> &m, const ParamDef &d, const std::string &name,
               const std::string &text, int32_t num, int *rc) {
  *rc = 0;
  if (const MgmtStun *t = stun_setting(name)) {
    std::string line = text;
    if (d.type == 'b') line = num ? "1" : "0";
    else if (is_int_type(d.type)) line = std::to_string(num);
    // No maximum is -1; anything lower means nothing.
    if (text.size() > 255 || (name == "STUNMaximumKeepAlivePeriod" && num < -1)) *rc = -2;
    else if (!set_stun_conf_line(t->line, line)) *rc = -1;
    return 1;
  }
  for (const auto &t : kMgmtTexts) {
    if (name == t.name) {
      if (name == "URL" && text.empty()) {
        *rc = -2;
        return 1;
      }
      if (text.size() > 255) {
        *rc = -2;
        return 1;
      }
      // A new ACS URL moves the device: the agent queues "0 BOOTSTRAP" and
      // reaches the new ACS as soon as the session ends (result 3).
      const bool moved = name == "URL" && store_text(t.item, 256) != text;
      if (!store_set_text(t.item, text)) *rc = -1;
      else if (moved) *rc = 3;
      set_agent_conf_line(t.conf_line, text);
      return 1;
    }
  }
  if (name == "PeriodicInformEnable") {
    int v = num ? 1 : 0;
    if (!store_set_int(0x300020, v, 2)) *rc = -1;
    set_agent_conf_line(4, std::to_string(v));
    send_cli("8 " + std::to_string(v));
    return 1;
  }
  if (name == "PeriodicInformInterval") {
    if (!store_set_int(0x300021, num, 4)) *rc = -1;
    set_agent_conf_line(5, std::to_string(num));
    send_cli("5 " + std::to_string(num));
    return 1;
  }
  if (name == "PeriodicInformTime") {
    time_t t = 0;
    parse_datetime(text, &t);
    m[value_key(d.func(), Loc{})] = text;
    // agent.conf keeps the 19 characters "YYYY-MM-DDThh:mm:ss" in UTC.
    std::string conf = t > 0 ? now_datetime(t).substr(0, 19) : std::string("0000-00-00T00:00:00");
    set_agent_conf_line(6, conf);
    send_cli("9 " + std::to_string(t > 0 ? static_cast<long long>(t) : 0LL));
    return 1;
  }
  if (ends_with(name, "ConnectionRequestPort")) {
    // The server keeps its port until the next start; the store takes the new one.
    if (!store_set_int(0x300011, num, 4)) *rc = -1;
    else *rc = 1;
    return 1;
  }
  if (name == "ParameterKey") {
    *rc = set_param_key(text) ? 0 : -1;
    return 1;
  }
  return 0;
}

const TableDef *table_for(const char *func, bool add) {
  for (size_t i = 0; i < kTableDefCount; ++i) {
    const char *f = add ? kTableDefs[i].add_func() : kTableDefs[i].list_func();
    if (f && std::strcmp(f, func) == 0) return &kTableDefs[i];
  }
  return nullptr;
}

// True when `key` (a "v|", "i|" or "n|" key) lies inside instance `n` of table
// `t` at table locate `l`.
bool inside_instance(const std::string &key, const TableDef &t, const Loc &l, int n) {
  const int d = depth_of(t.path());
  const std::string prefix = std::string(t.path()) + "{i}.";
  size_t bar1 = key.find('|');
  size_t bar2 = key.rfind('|');
  // "k|ParameterKey" has a single bar and is rejected here, so the deletion of an instance never
  // removes it.
  if (bar1 == std::string::npos || bar2 == bar1) return false;
  std::string what = key.substr(bar1 + 1, bar2 - bar1 - 1);
  Loc kl;
  if (!parse_loc(key.substr(bar2 + 1), kl)) return false;
  std::string path;
  if (key[0] == 'v') {
    // Value keys hold a function name, so this map from function to path is built once, on first
    // use, instead of searching kParamDefs for each key.
    static const std::map<std::string, std::string> paths = [] {
      std::map<std::string, std::string> out;
      for (size_t i = 0; i < kParamDefCount; ++i) out[kParamDefs[i].func()] = kParamDefs[i].path();
      return out;
    }();
    auto it = paths.find(what);
    if (it != paths.end()) path = it->second;
  } else {
    path = what;
  }
  // The prefix includes "{i}.", so the table's own list and counter are outside. The counter must
  // survive a deletion or the number could be given out again.
  if (path.compare(0, prefix.size(), prefix) != 0) return false;
  for (int i = 0; i < d; ++i)
    if (kl[static_cast<size_t>(i)] != l[static_cast<size_t>(i)]) return false;
  return d >= 4 || kl[static_cast<size_t>(d)] == n;
}

}  // namespace

namespace {
// Both forms of a parameter function; `wide` for the 64-bit one.
// The agent runs the heartbeat timer: every change of the policy reaches it
// whole, as "H enable interval initiation-time" (seconds since the epoch, 0
// for the unknown time).
void tell_heartbeat(std::map<std::string, std::string> &m, const ParamDef &d, const Loc &l) {
  const std::string func = d.func();
  const std::string stem = func.substr(0, func.rfind('_') + 1);
  auto value = [&](const char *name) {
    auto it = m.find(value_key((stem + name).c_str(), l));
    // The siblings share the object, which is all the defaults look at.
    return it != m.end() ? it->second : default_value(m, d, name, l);
  };
  time_t t = 0;
  const std::string when = value("InitiationTime");
  if (!parse_datetime(when, &t) || t < 0) t = 0;
  send_cli("H " + std::string(value("Enable") == "1" ? "1" : "0") + " " + value("ReportingInterval") + " " +
           std::to_string(static_cast<long long>(t)));
}

// The DiagnosticsState of the object of parameter `d`, null when it has none.
// Several models name the same path; the state of `d`'s own model is the one
// whose function name shares the longest beginning with `d`'s. Found once per
// parameter, under the engine's mutex.
const ParamDef *diagnostics_state_of(const ParamDef &d) {
  constexpr int32_t kUnknown = -2;
  static std::vector<int32_t> found;  // state index per parameter, -1 none
  if (found.empty()) found.assign(kParamDefCount, kUnknown);
  const size_t at = static_cast<size_t>(&d - kParamDefs);
  if (at >= found.size()) return nullptr;
  if (found[at] == kUnknown) {
    const std::string want = object_of(d.path()) + "DiagnosticsState";
    const std::string_view own = d.func();
    size_t best_len = 0;
    found[at] = -1;
    for (size_t i = 0; i < kParamDefCount; ++i) {
      if (want != kParamDefs[i].path()) continue;
      const std::string_view f = kParamDefs[i].func();
      size_t n = 0;
      while (n < f.size() && n < own.size() && f[n] == own[n]) ++n;
      if (found[at] < 0 || n > best_len) {
        found[at] = static_cast<int32_t>(i);
        best_len = n;
      }
    }
  }
  return found[at] < 0 ? nullptr : &kParamDefs[found[at]];
}

// A diagnostic's parameters written: a new request asks for a run (result 2),
// a cancellation leaves "None", and any other test parameter changed makes
// the results of the last run void ("None") unless a run is asked for.
int diagnostics_write(const ParamDef &d, const ParamDef &state, std::string &text, int *locate,
                      std::map<std::string, std::string> &m, const Loc &l) {
  auto set = [&m, &l](const char *func, const std::string &t) { m[value_key(func, l)] = t; };
  const int rc = on_diagnostics_write(d.func(), text, locate, set);
  if (rc != 0) return rc;
  if (&state == &d) {
    if (text == "Canceled") text = "None";
    return text == "Requested" ? 2 : 0;
  }
  auto it = m.find(value_key(state.func(), l));
  if (it == m.end() || it->second != "Requested") set(state.func(), "None");
  return 0;
}

// A read value into the caller's `data` as parameter `d`'s type gives it.
void put_value(const ParamDef &d, void *data, const std::string &text, bool wide) {
  if (wide) {
    const uint64_t v = text_bits(d.type, text);
    std::memcpy(data, &v, sizeof v);
  } else if (is_number_type(d.type)) {
    // The 32-bit form of a 64-bit value gives its low 32 bits, as a 32-bit
    // counter of the same device would.
    const auto n = static_cast<int32_t>(static_cast<uint32_t>(text_bits(d.type, text)));
    std::memcpy(data, &n, sizeof n);
  } else {
    put_text(data, text);
  }
}

// What a read of one parameter needs that never changes, learnt at its first
// read: a whole-tree answer reads thousands, each of which would otherwise
// take its path apart and try every special case again.
struct ReadInfo {
  uint8_t kind = 0;   // kReadUnknown, kReadPlain or kReadSpecial
  uint8_t depth = 0;  // instance levels of its path
  uint8_t fixed = 0;  // kDefaultUnknown, kDefaultVaries, or 1 + its default's index in fixed_defaults()
};
constexpr uint8_t kReadUnknown = 0;
constexpr uint8_t kReadPlain = 1;    // its stored value, else its default
constexpr uint8_t kReadSpecial = 2;  // an agent setting or a value the device computes
constexpr uint8_t kDefaultUnknown = 0;
constexpr uint8_t kDefaultVaries = 255;

// The defaults that are the same text for every read, each once (a few dozen
// distinct texts). Under the engine's mutex.
std::vector<std::string> &fixed_defaults() {
  static std::vector<std::string> texts;
  return texts;
}

uint8_t keep_fixed(const std::string &text) {
  std::vector<std::string> &texts = fixed_defaults();
  for (size_t i = 0; i < texts.size(); ++i)
    if (texts[i] == text) return static_cast<uint8_t>(i + 1);
  if (texts.size() + 1 >= kDefaultVaries) return kDefaultVaries;  // no room: worked out at every read
  texts.push_back(text);
  return static_cast<uint8_t>(texts.size());
}

// The ReadInfo of `d`, learnt now when unknown; null for a description not
// of the generated table. Under the engine's mutex.
ReadInfo *read_info(const ParamDef &d) {
  static std::vector<ReadInfo> infos;
  if (infos.empty()) infos.resize(kParamDefCount);
  const auto at = static_cast<size_t>(&d - kParamDefs);
  if (&d < kParamDefs || at >= infos.size()) return nullptr;
  ReadInfo &info = infos[at];
  if (info.kind == kReadUnknown) {
    const std::string_view path = d.path();
    const std::string name(path.substr(path.rfind('.') + 1));
    info.depth = static_cast<uint8_t>(depth_of(path.substr(0, path.size() - name.size())));
    std::string computed;
    info.kind = is_mgmt(d) || dynamic_value(d, name, Loc{}, computed) ? kReadSpecial : kReadPlain;
  }
  return &info;
}

// Whether the map holds a stored value of `d` at any instance, told from an
// index by parameter rebuilt when the map changes: most parameters of a
// large answer have none, and their keys need not be made nor their function
// names read. Under the engine's mutex, `m` being the map of `lock`.
bool may_be_stored(const ValuesLock &lock, const std::map<std::string, std::string> &m, const ParamDef &d) {
  static uint64_t indexed = 0;  // the map's version the index is of
  static std::vector<bool> stored;
  static std::vector<uint32_t> by_func;  // kParamDefs in the order of their function names
  const auto at = static_cast<size_t>(&d - kParamDefs);
  if (&d < kParamDefs || at >= kParamDefCount) return true;
  if (by_func.empty()) {
    by_func.resize(kParamDefCount);
    for (size_t i = 0; i < kParamDefCount; ++i) by_func[i] = static_cast<uint32_t>(i);
    std::sort(by_func.begin(), by_func.end(),
              [](uint32_t a, uint32_t b) { return std::strcmp(kParamDefs[a].func(), kParamDefs[b].func()) < 0; });
  }
  if (indexed != lock.version() || stored.empty()) {
    stored.assign(kParamDefCount, false);
    for (auto it = m.lower_bound("v|"); it != m.end() && it->first.compare(0, 2, "v|") == 0; ++it) {
      const std::string &key = it->first;
      const std::string func = key.substr(2, key.rfind('|') - 2);
      auto first = std::lower_bound(by_func.begin(), by_func.end(), func,
                                    [](uint32_t i, const std::string &f) { return kParamDefs[i].func() < f; });
      for (; first != by_func.end() && kParamDefs[*first].func() == func; ++first) stored[*first] = true;
    }
    indexed = lock.version();
  }
  return stored[at];
}

// Mode 0 of a parameter function.
int param_read(const ParamDef &d, void *data, int *locate, bool wide) {
  ValuesLock lock;
  ReadInfo *info = read_info(d);
  if (info == nullptr || info->kind != kReadPlain) {
    const std::string_view path = d.path();
    const std::string name(path.substr(path.rfind('.') + 1));
    const Loc l = make_loc(locate, depth_of(path.substr(0, path.size() - name.size())));
    auto &m = lock.map();
    std::string text;
    if (!(is_mgmt(d) && mgmt_read(name, text)) && !dynamic_value(d, name, l, text)) {
      auto it = m.find(value_key(d.func(), l));
      text = it != m.end() ? it->second : default_value(m, d, name, l);
    }
    put_value(d, data, text, wide);
    return 0;
  }
  const Loc l = make_loc(locate, info->depth);
  auto &m = lock.map();
  if (may_be_stored(lock, m, d)) {
    static std::string key;  // under the engine's mutex; its room is kept
    make_key(key, 'v', d.func(), l);
    if (auto it = m.find(key); it != m.end()) {
      put_value(d, data, it->second, wide);
      return 0;
    }
  }
  if (info->fixed != kDefaultUnknown && info->fixed != kDefaultVaries) {
    put_value(d, data, fixed_defaults()[info->fixed - 1U], wide);
    return 0;
  }
  const std::string_view path = d.path();
  bool varies = false;
  const std::string text = default_value(m, d, std::string(path.substr(path.rfind('.') + 1)), l, &varies);
  if (info->fixed == kDefaultUnknown) info->fixed = varies ? kDefaultVaries : keep_fixed(text);
  put_value(d, data, text, wide);
  return 0;
}

int param_access(const ParamDef &d, int mode, void *data, int *locate, bool wide) {
  if (data == nullptr || (mode != 0 && mode != 1)) return -1;
  if (mode == 0) return param_read(d, data, locate, wide);
  const std::string_view path = d.path();
  const std::string name(path.substr(path.rfind('.') + 1));
  const Loc l = make_loc(locate, depth_of(path.substr(0, path.size() - name.size())));
  const bool number = is_number_type(d.type);
  ValuesLock lock;
  auto &m = lock.fresh_map();
  int32_t num = 0;
  int64_t checked = 0;  // the value the range checks see
  std::string text;
  if (wide) {
    uint64_t v = 0;
    std::memcpy(&v, data, sizeof v);
    text = d.type == 'L' ? std::to_string(static_cast<int64_t>(v)) : std::to_string(v);
    checked = d.type == 'L' || v <= INT64_MAX ? static_cast<int64_t>(v) : INT64_MAX;
  } else if (number) {
    std::memcpy(&num, data, sizeof num);
    const bool is_unsigned = d.type == 'u' || d.type == 'U';
    text = is_unsigned ? std::to_string(static_cast<uint32_t>(num)) : std::to_string(num);
    checked = is_unsigned ? int64_t{static_cast<uint32_t>(num)} : int64_t{num};
  } else {
    const char *s = static_cast<const char *>(data);
    text.assign(s, strnlen(s, 65536));
  }
  int rc = validate(d, name, text, checked);
  if (rc != 0) return rc;
  if (is_mgmt(d) && mgmt_write(m, d, name, text, num, &rc)) {
    if (rc >= 0 && !lock.save()) return -1;
    return rc;
  }
  const ParamDef *state = d.rw != 0 ? diagnostics_state_of(d) : nullptr;
  if (state) {
    rc = diagnostics_write(d, *state, text, locate, m, l);
    if (rc < 0) return rc;
  }
  m[value_key(d.func(), l)] = text;
  if (!lock.save()) return -1;
  if (contains(std::string(path), ".ManagementServer.HeartbeatPolicy.")) tell_heartbeat(m, d, l);
  if (state) return rc;
  return needs_reboot(name) ? 1 : 0;
}
}  // namespace

int param_call(const ParamDef &d, int mode, void *data, int *locate) {
  return param_access(d, mode, data, locate, false);
}

int param_call_wide(const ParamDef &d, int mode, void *data, int *locate) {
  if (!is_wide_type(d.type)) return -1;
  return param_access(d, mode, data, locate, true);
}

int table_call(const char *func, int mode, void *data, int *locate) {
  const TableDef *t = table_for(func, true);
  if (t == nullptr || data == nullptr) return -1;
  const int d = depth_of(t->path());
  ValuesLock lock;
  auto &m = lock.fresh_map();
  if (mode == 0) {
    const Loc l = make_loc(locate, d);
    std::vector<int> list = instances(m, *t, l);
    // A max of 0 or less means no limit.
    if (t->max > 0 && static_cast<int>(list.size()) >= t->max) return -1;
    // The new number follows the larger of the counter and the highest listed instance. With list
    // "1" and counter 2, after instance 2 was deleted, the next is 3; a factory table with no
    // counter yet goes from 1 to 2.
    int next = std::atoi(m[next_key(t->path(), l)].c_str());
    for (int n : list) next = std::max(next, n);
    // Stops before next + 1 would overflow the int.
    if (next >= INT32_MAX) return -1;
    int n = next + 1;
    list.push_back(n);
    m[list_key(t->path(), l)] = list_text(list);
    m[next_key(t->path(), l)] = std::to_string(n);
    // A new instance starts with empty sub-tables.
    Loc inner = l;
    // The sub-tables' locate is the parent's numbers plus the new instance in slot d: parent 1 and
    // new instance 3 give 1.3.0.0.
    if (d < 4) inner[static_cast<size_t>(d)] = n;
    const std::string prefix = std::string(t->path()) + "{i}.";
    // Sub-tables exactly one instance level deeper get an explicit empty list, which overrides the
    // factory instance 1 of an rw 2 table. Deeper ones get theirs when an instance above them is
    // added.
    for (size_t i = 0; i < kTableDefCount; ++i) {
      const std::string p = kTableDefs[i].path();
      if (p.compare(0, prefix.size(), prefix) == 0 && depth_of(p) == d + 1) m[list_key(p, inner)] = "";
    }
    std::memcpy(data, &n, sizeof n);
    return lock.save() ? 0 : -1;
  }
  if (mode != 1) return -1;
  int32_t n = 0;
  std::memcpy(&n, data, sizeof n);
  const Loc l = make_loc(locate, d);  // the instance's own slot is cut off
  std::vector<int> list = instances(m, *t, l);
  auto pos = std::find(list.begin(), list.end(), n);
  if (pos == list.end()) return -1;
  list.erase(pos);
  // Stored even when nothing is left, so that instances() does not fall back to the factory
  // instance.
  m[list_key(t->path(), l)] = list_text(list);
  // Removes the values, lists and counters below the instance, nested ones included. erase()
  // returns the next valid iterator, so the loop advances by itself only when it keeps an entry.
  for (auto it = m.begin(); it != m.end();) {
    if (inside_instance(it->first, *t, l, n)) it = m.erase(it);
    else ++it;
  }
  if (!lock.save()) return -1;
  // Power-cut stand-in for tests: the deletion is on flash, the caller never
  // learns of it.
  const char *cut = std::getenv("SIMGW_KILL_AFTER_DELETE");
  if (cut && std::strcmp(cut, "1") == 0) raise(SIGKILL);
  return 0;
}

// Returns 0 without telling how many entries were filled and leaves the rest of the array
// untouched, so a caller that must find the end has to preset it.
int list_call(const char *func, int size, void *data, int *locate) {
  const TableDef *t = table_for(func, false);
  // A negative size must be refused here, since the cast to size_t below would turn it into a huge
  // bound.
  if (t == nullptr || data == nullptr || size < 0) return -1;
  ValuesLock lock;
  auto &m = lock.map();
  const Loc l = make_loc(locate, depth_of(t->path()));
  std::vector<int> list = instances(m, *t, l);
  auto *out = static_cast<int32_t *>(data);
  // The caller's array, not this device's own idea of the table, bounds the copy.
  const size_t room = static_cast<size_t>(size);
  for (size_t i = 0; i < list.size() && i < room; ++i) out[i] = list[i];
  return 0;
}

// Reads the file, not the map, and needs no lock because saves replace the file by rename. Without
// a values.db the result is the magic alone, and importing that brings back the factory defaults.
std::string export_config() {
  std::string text;
  read_file(state_path("values.db"), text);
  return std::string(simgw_image::kConfigMagic) + text;
}

bool import_config(const std::string &text) {
  // A text without the magic is refused before the store is touched.
  if (text.compare(0, std::strlen(simgw_image::kConfigMagic), simgw_image::kConfigMagic) != 0) return false;
  ValuesLock lock;
  // replace() writes the remaining bytes as they are and drops the cache mark, so they are parsed
  // at the next access.
  return lock.replace(text.substr(std::strlen(simgw_image::kConfigMagic)));
}

int complete_diagnostics() {
  ValuesLock lock;
  auto &m = lock.fresh_map();
  int n = 0;
  for (size_t i = 0; i < kParamDefCount; ++i) {
    if (name_of(kParamDefs[i].path()) != "DiagnosticsState") continue;
    const std::string prefix = std::string("v|") + kParamDefs[i].func() + "|";
    // The map is sorted, so the stored instances of one function are neighbours and lower_bound
    // finds the first. The closing bar in the prefix keeps out functions whose names merely begin
    // the same.
    for (auto it = m.lower_bound(prefix); it != m.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
      if (it->second == "Requested") {
        it->second = "Complete";
        ++n;
      }
    }
  }
  // Saved once for all changes, and not at all when nothing was requested.
  if (n > 0) lock.save();
  return n;
}

__attribute__((weak)) int on_diagnostics_write(const char *, const std::string &, const int *,
                                               const std::function<void(const char *, const std::string &)> &) {
  return 0;
}

std::string stored_value(const char *func, const int *locate) {
  for (size_t i = 0; i < kParamDefCount; ++i) {
    const ParamDef &d = kParamDefs[i];
    if (std::strcmp(d.func(), func) != 0) continue;
    const std::string path = d.path();
    const Loc l = make_loc(locate, depth_of(object_of(path)));
    ValuesLock lock;
    auto &m = lock.map();
    auto it = m.find(value_key(d.func(), l));
    return it != m.end() ? it->second : default_value(m, d, name_of(path), l);
  }
  return {};
}

bool store_values(const std::vector<StoredValue> &values, const std::vector<StoredList> &lists,
                  const std::function<bool()> &still) {
  ValuesLock lock;
  auto &m = lock.fresh_map();
  if (still && !still()) return false;
  for (const StoredValue &v : values) m[value_key(v.func.c_str(), v.loc)] = v.text;
  for (const StoredList &t : lists)
    if (const TableDef *def = table_for(t.list_func.c_str(), false)) m[list_key(def->path(), Loc{})] = list_text(t.instances);
  return lock.save();
}

std::string param_key() {
  ValuesLock lock;
  auto &m = lock.map();
  auto it = m.find("k|ParameterKey");
  return it == m.end() ? std::string() : it->second;
}

bool set_param_key(const std::string &key) {
  ValuesLock lock;
  lock.fresh_map()["k|ParameterKey"] = key;
  return lock.save();
}

}  // namespace simgw
