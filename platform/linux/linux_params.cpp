// Parameter functions whose values come from the running system (named lx_*
// in the Linux profiles). The forms are those of every device function: mode
// 0 reads into `data` (int32 for i, u and b, a 256-byte text otherwise),
// mode 1 writes from it; `loc` holds the instance numbers of the object.
#include "linux_params.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/timex.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <functional>

#include "linux_map.h"
#include "linux_run.h"
#include "linux_sys.h"
#include "simgw_mgmt.h"
#include "simgw_state.h"

using namespace linuxdev;

namespace {

constexpr size_t kTextSize = 256;
constexpr int kRefused = -2;  // the value cannot apply: 9007

// Texts that go through here are read-only: a write gets -1. A longer value is cut without an
// error; 300 characters leave the first 255 plus the terminator, and the bytes after the
// terminator stay as the caller had them.
int put_text(int mode, void *data, const std::string &v) {
  if (mode != 0 || data == nullptr) return -1;
  const size_t n = std::min(v.size(), kTextSize - 1);
  std::memcpy(data, v.data(), n);
  static_cast<char *>(data)[n] = '\0';
  return 0;
}

// Counters wider than the 32-bit form wrap, as a 32-bit counter does.
int put_num(int mode, void *data, int64_t v) {
  if (mode != 0 || data == nullptr) return -1;
  // The step through unsigned types keeps the low 32 bits: 3000000000 reads as -1294967296, and
  // 4294967301 as 5. A reader that takes the result as unsigned gets the first one back unchanged.
  const int32_t n = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
  std::memcpy(data, &n, sizeof n);
  return 0;
}

// Looks for the terminator in the first 4096 bytes at most, so `data` must hold a terminated text
// or that many readable bytes, and must not be null.
std::string text_arg(const void *data) {
  const char *s = static_cast<const char *>(data);
  return std::string(s, strnlen(s, 4096));
}

int32_t num_arg(const void *data) {
  int32_t n = 0;
  std::memcpy(&n, data, sizeof n);
  return n;
}

// `size` is the room in entries, not bytes. Numbers beyond it are left out and the call still
// returns 0; when there are fewer numbers, the remaining entries keep what the caller had there.
int fill_list(void *data, int size, const std::vector<int> &numbers) {
  if (data == nullptr || size < 0) return -1;
  auto *out = static_cast<int32_t *>(data);
  for (size_t i = 0; i < numbers.size() && i < static_cast<size_t>(size); ++i) out[i] = numbers[i];
  return 0;
}

int loc_at(const int *loc, int i) { return loc ? loc[i] : 0; }

// The innermost instance number: a table may sit at a different depth in
// the two models (Device.Hosts.Host.N, InternetGatewayDevice.LANDevice.1.Hosts.Host.N).
int innermost(const int *loc) {
  // Walks until the first 0 and at most four levels. {7, 0} gives 7 and {1, 7, 0} gives 7 as well,
  // so one function serves both models. A null or empty `loc` gives 0, for which entry_at finds
  // nothing.
  int n = 0;
  for (int i = 0; loc && i < 4 && loc[i] != 0; ++i) n = loc[i];
  return n;
}

std::string ifname_at(const int *loc) { return interface_name(loc_at(loc, 0)); }

bool link_at(const int *loc, Link &l) {
  const std::string name = ifname_at(loc);
  return !name.empty() && link_by_name(name, l);
}

// The order of the tests decides: a missing link wins over a link set down, and that over one that
// is not running. Loopback counts as up without the running flag.
std::string status_of(const std::string &name) {
  Link l;
  if (!link_by_name(name, l)) return "NotPresent";
  if (!l.up) return "Down";
  return l.running || l.loopback ? "Up" : "LowerLayerDown";
}

int counter(int mode, void *data, int *loc, const char *which) {
  return put_num(mode, data, static_cast<int64_t>(link_counter(ifname_at(loc), which)));
}

// The 64-bit form of a counter: the whole value the kernel keeps.
int counter64(int mode, void *data, int *loc, const char *which) {
  // Eight bytes are written here where put_num writes four, so `data` must have room for a
  // uint64_t.
  if (mode != 0 || data == nullptr) return -1;
  const uint64_t v = link_counter(ifname_at(loc), which);
  std::memcpy(data, &v, sizeof v);
  return 0;
}

// Address objects carry two numbers: loc[0] is the interface, loc[1] the instance on it.
bool slot_at(const int *loc, bool v6, AddrSlot &s) { return address_slot(loc_at(loc, 0), v6, loc_at(loc, 1), s); }

// Pending instances are included, so an object made by AddObject shows up in counts and lists
// before it has an address.
std::vector<int> slot_numbers(const int *loc, bool v6) {
  std::vector<int> out;
  for (const AddrSlot &s : address_slots(loc_at(loc, 0), v6)) out.push_back(s.number);
  return out;
}

// Puts address instance `s` of interface `ifname` on `addr/prefix`: the new
// address first, then the old one removed, so a failure leaves the system
// as it was.
int apply_v4(const std::string &ifname, int ifn, const AddrSlot &s, const std::string &addr, int prefix) {
  if (addr.empty()) return kRefused;
  const std::string now = addr + "/" + std::to_string(prefix);
  if (s.addr == addr && s.prefix == prefix) return 0;
  // Going from /24 to /16 removes the /24 form, adds the /16 form, and puts /24 back if the add
  // fails. The address is away for a moment between the two commands.
  if (s.addr == addr) {
    // Only the prefix changes: the kernel keys an address by address and prefix.
    if (run_command(ip_command({"-4", "addr", "del", s.addr + "/" + std::to_string(s.prefix), "dev", ifname})) != 0)
      return -1;
    if (run_command(ip_command({"-4", "addr", "add", now, "dev", ifname})) != 0) {
      run_command(ip_command({"-4", "addr", "add", s.addr + "/" + std::to_string(s.prefix), "dev", ifname}));
      return -1;
    }
  } else {
    // A failed add returns before anything was removed. A pending instance has an empty s.addr, so
    // the removal is skipped for it.
    if (run_command(ip_command({"-4", "addr", "add", now, "dev", ifname})) != 0) return -1;
    if (!s.addr.empty()) run_command(ip_command({"-4", "addr", "del", s.addr + "/" + std::to_string(s.prefix), "dev", ifname}));
  }
  // Recorded last, so the instance is tied to the new address only after the system took it; a
  // later prefix change or delete builds its command from this record.
  return bind_address_slot(ifn, false, s.number, addr, prefix) ? 0 : -1;
}

// Mask of a pending instance until its address comes (instance -> prefix).
std::map<std::pair<int, int>, int> g_pending_prefix;
// Guards g_pending_prefix, which lives in memory only: a mask that was set and not yet used is
// gone when the process ends, and the address then gets the default prefix of lx_v4_addr.
std::mutex g_pending_mu;

// Looks the slot up afresh instead of taking the caller's copy, so apply_v4 compares against the
// state at this moment. Returns -1 when the interface or the instance is gone.
int write_v4(int *loc, const std::string &addr, int prefix) {
  const int ifn = loc_at(loc, 0);
  const std::string ifname = interface_name(ifn);
  AddrSlot s;
  if (ifname.empty() || !address_slot(ifn, false, loc_at(loc, 1), s)) return -1;
  return apply_v4(ifname, ifn, s, addr, prefix);
}

std::vector<std::string> with_entry(std::vector<std::string> list, int index, const std::string &value) {
  if (index < 1) return list;
  // Padding makes room for a position past the end. Writing c at position 3 of {a} gives {a,
  // empty, c} and then {a, c}, so the value reads back at position 2. Writing an empty text
  // removes an entry: position 1 of {a, b} leaves {b}.
  if (list.size() < static_cast<size_t>(index)) list.resize(static_cast<size_t>(index));
  list[static_cast<size_t>(index - 1)] = value;
  // Empty entries in between are dropped: the file has no holes.
  list.erase(std::remove(list.begin(), list.end(), std::string()), list.end());
  return list;
}

// IPv6 literals are accepted through inet_pton, since the colon is not in the character set below.
// IPv4 literals and names pass the character test; a space, a line break or an underscore makes
// the value fail.
bool valid_host(const std::string &h) {
  if (h.empty() || h.size() > 253) return false;
  in6_addr a6{};
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) return true;
  return std::all_of(h.begin(), h.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-'; });
}

// `index` counts from 1 and must not be lower. It is a position in one shared list, so clearing
// one server moves the ones after it up.
int ntp_server(int mode, void *data, int index) {
  if (mode == 0) {
    const std::vector<std::string> list = ntp_servers();
    return put_text(0, data, list.size() >= static_cast<size_t>(index) ? list[static_cast<size_t>(index - 1)] : "");
  }
  const std::string v = text_arg(data);
  if (!v.empty() && !valid_host(v)) return kRefused;
  if (!set_ntp_servers(with_entry(ntp_servers(), index, v))) return -1;
  // The time service reads its configuration at start.
  const std::vector<std::string> reload =
      command_setting("CPE_LINUX_NTP_RELOAD", "systemctl try-restart systemd-timesyncd.service");
  // The list is stored by now, so the result of the reload does not change the answer.
  if (!reload.empty()) run_command(reload);
  return 0;
}

std::string local_time() {
  const time_t t = ::time(nullptr);
  tm lt{};
  localtime_r(&t, &lt);
  char buf[40];
  if (strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &lt) == 0) return "0001-01-01T00:00:00Z";
  std::string s = buf;
  // +hhmm -> +hh:mm
  if (s.size() >= 5) s.insert(s.size() - 2, ":");
  return s;
}

// Instance numbers for tables without kept numbers. They are plain positions, 3 entries giving {1,
// 2, 3}, so an entry's number can change when the table does.
std::vector<int> count_up(size_t n) {
  std::vector<int> v;
  for (size_t i = 1; i <= n; ++i) v.push_back(static_cast<int>(i));
  return v;
}

// Turns a 1-based instance number into a list element. On false `out` is not touched, and callers
// that ignore the result rely on this: they pass a default-constructed value and hand it on as an
// empty entry.
template <typename T>
bool entry_at(const std::vector<T> &list, int n, T &out) {
  if (n < 1 || static_cast<size_t>(n) > list.size()) return false;
  out = list[static_cast<size_t>(n - 1)];
  return true;
}

// An empty name gives an empty path. For any other name interface_number hands out a number when
// there is none yet, so a read can add an entry to the instance map.
std::string interface_path(const std::string &ifname) {
  return ifname.empty() ? std::string() : "Device.IP.Interface." + std::to_string(interface_number(ifname));
}

}  // namespace

namespace linuxdev {

std::string acs_facing_address() {
  // agent.conf line 1 is the ACS URL the agent uses now.
  std::string url = simgw::agent_conf_line(1);
  if (url.empty()) url = simgw::store_text(0x300005, 256);
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return {};
  std::string host = url.substr(scheme + 3);
  // The order matters: the path is cut off first, so an @ or a colon in it cannot be taken for
  // part of the host. Then everything up to the last @ goes, which removes user information.
  host = host.substr(0, host.find_first_of("/?#"));
  if (const size_t at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  if (!host.empty() && host[0] == '[') {
    // For [abc]:80 the bracket closes at position 4, so three characters from position 1 are kept:
    // abc.
    host = host.substr(1, host.find(']') - 1);
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    // Exactly one colon means host and port. More than one is an IPv6 address without brackets and
    // stays whole.
    host = host.substr(0, host.find(':'));
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo *res = nullptr;
  if (host.empty() || getaddrinfo(host.c_str(), "7547", &hints, &res) != 0 || res == nullptr) return {};
  std::string out;
  // A connected UDP socket sends nothing; the kernel only picks the route.
  const int fd = socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // After the connect the socket has a local address, the source the kernel chose, and getsockname
  // reads it. Only the first address of the lookup is tried.
  if (fd >= 0 && connect(fd, res->ai_addr, res->ai_addrlen) == 0) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    char buf[INET6_ADDRSTRLEN] = {};
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) == 0) {
      if (ss.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&ss)->sin_addr, buf, sizeof buf);
      else
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_addr, buf, sizeof buf);
      out = buf;
    }
  }
  if (fd >= 0) close(fd);
  freeaddrinfo(res);
  return out;
}

std::string acs_facing_interface() {
  const std::string a = acs_facing_address();
  for (const Address &x : addresses())
    if (!a.empty() && x.addr == a) return x.ifname;
  return {};
}

std::string connection_request_url() {
  std::string a = acs_facing_address();
  if (a.empty()) a = "0.0.0.0";
  if (a.find(':') != std::string::npos) a = "[" + a + "]";
  std::string port = simgw::agent_conf_line(8);
  // The stored port is used when the agent's line is missing, not a number or not positive.
  if (std::atoi(port.c_str()) <= 0) port = std::to_string(simgw::store_int(0x300011, 4));
  return "http://" + a + ":" + std::to_string(std::atoi(port.c_str())) + "/0";
}

// Asks for IPv4 slots only, so an ACS reached over IPv6 gives an empty result.
std::string acs_address_param() {
  const std::string a = acs_facing_address();
  const std::string ifname = acs_facing_interface();
  if (ifname.empty()) return {};
  const int ifn = interface_number(ifname);
  for (const AddrSlot &s : address_slots(ifn, false))
    if (s.addr == a) return "Device.IP.Interface." + std::to_string(ifn) + ".IPv4Address." + std::to_string(s.number) + ".IPAddress";
  return {};
}

}  // namespace linuxdev

// --- DeviceInfo -------------------------------------------------------------
DEV_API int lx_manufacturer(int m, void *d, int *) { return put_text(m, d, identity("Manufacturer")); }
DEV_API int lx_oui(int m, void *d, int *) { return put_text(m, d, identity("ManufacturerOUI")); }
DEV_API int lx_model(int m, void *d, int *) { return put_text(m, d, identity("ModelName")); }
DEV_API int lx_product_class(int m, void *d, int *) { return put_text(m, d, identity("ProductClass")); }
DEV_API int lx_serial(int m, void *d, int *) { return put_text(m, d, identity("SerialNumber")); }
DEV_API int lx_hw_version(int m, void *d, int *) { return put_text(m, d, identity("HardwareVersion")); }
DEV_API int lx_sw_version(int m, void *d, int *) {
  std::string v = os_release("PRETTY_NAME");
  return put_text(m, d, v.empty() ? "Linux" : v);
}
DEV_API int lx_description(int m, void *d, int *) {
  return put_text(m, d, "Linux " + first_line("/proc/sys/kernel/osrelease") + " " + first_line("/proc/sys/kernel/hostname"));
}
DEV_API int lx_uptime(int m, void *d, int *) { return put_num(m, d, static_cast<int64_t>(uptime())); }
DEV_API int lx_mem_total(int m, void *d, int *) { return put_num(m, d, static_cast<int64_t>(meminfo("MemTotal"))); }
// MemAvailable, not MemFree: the kernel's estimate counts cache it can give back, so a full file
// cache does not read as a shortage.
DEV_API int lx_mem_free(int m, void *d, int *) { return put_num(m, d, static_cast<int64_t>(meminfo("MemAvailable"))); }
DEV_API int lx_cpu_usage(int m, void *d, int *) { return put_num(m, d, cpu_usage()); }
DEV_API int lx_one(int m, void *d, int *) { return put_num(m, d, 1); }
DEV_API int lx_true(int m, void *d, int *) { return put_num(m, d, 1); }
DEV_API int lx_enabled(int m, void *d, int *) { return put_text(m, d, "Enabled"); }

// The count and the list come from separate scans; a process that starts or ends between them
// makes the two differ.
DEV_API int lx_proc_count(int m, void *d, int *) { return put_num(m, d, static_cast<int64_t>(process_ids().size())); }
DEV_API int lx_proc_list(void *d, int *, int size) { return fill_list(d, size, process_ids()); }
namespace {
int proc_field(int m, void *d, int *l, const std::function<int(int, void *, const linuxdev::Process &)> &f) {
  linuxdev::Process p;
  if (!process_info(loc_at(l, 0), p)) p = linuxdev::Process{};  // a process that ended reads empty
  return f(m, d, p);
}
}  // namespace
// The instance number is the process id itself, so nothing is looked up and the number comes back
// even after the process has ended.
DEV_API int lx_proc_pid(int m, void *d, int *l) { return put_num(m, d, loc_at(l, 0)); }
DEV_API int lx_proc_command(int m, void *d, int *l) {
  return proc_field(m, d, l, [](int mm, void *dd, const linuxdev::Process &p) { return put_text(mm, dd, p.command); });
}
DEV_API int lx_proc_size(int m, void *d, int *l) {
  return proc_field(m, d, l, [](int mm, void *dd, const linuxdev::Process &p) { return put_num(mm, dd, static_cast<int64_t>(p.size_kib)); });
}
DEV_API int lx_proc_priority(int m, void *d, int *l) {
  return proc_field(m, d, l, [](int mm, void *dd, const linuxdev::Process &p) { return put_num(mm, dd, p.priority); });
}
DEV_API int lx_proc_cputime(int m, void *d, int *l) {
  return proc_field(m, d, l, [](int mm, void *dd, const linuxdev::Process &p) { return put_num(mm, dd, static_cast<int64_t>(p.cpu_ms)); });
}
DEV_API int lx_proc_state(int m, void *d, int *l) {
  return proc_field(m, d, l, [](int mm, void *dd, const linuxdev::Process &p) { return put_text(mm, dd, p.state.empty() ? "Idle" : p.state); });
}

namespace {
// Instance numbers are zone numbers plus 1, so zone 0 is instance 1. Zones are matched by number,
// not by position, which keeps a zone's instance when another one is missing.
bool zone_at(const int *l, ThermalZone &z) {
  for (const ThermalZone &x : thermal_zones())
    if (x.number + 1 == loc_at(l, 0)) {
      z = x;
      return true;
    }
  return false;
}
}  // namespace
DEV_API int lx_temp_count(int m, void *d, int *) { return put_num(m, d, static_cast<int64_t>(thermal_zones().size())); }
DEV_API int lx_temp_list(void *d, int *, int size) {
  std::vector<int> n;
  // Must add the same 1 that zone_at expects, or the listed instances would not be found.
  for (const ThermalZone &z : thermal_zones()) n.push_back(z.number + 1);
  return fill_list(d, size, n);
}
DEV_API int lx_temp_status(int m, void *d, int *l) {
  ThermalZone z;
  return put_text(m, d, zone_at(l, z) ? "Enabled" : "Error");
}
DEV_API int lx_temp_name(int m, void *d, int *l) {
  ThermalZone z;
  return put_text(m, d, zone_at(l, z) ? z.type : "");
}
DEV_API int lx_temp_value(int m, void *d, int *l) {
  // The division cuts toward zero: 45900 reads 45 and -500 reads 0.
  ThermalZone z;
  // Whole degrees Celsius; -274 is the standard's "no reading".
  return put_num(m, d, zone_at(l, z) ? z.millicelsius / 1000 : -274);
}

DEV_API int lx_log_list(void *d, int *, int size) { return fill_list(d, size, {1}); }
DEV_API int lx_log_name(int m, void *d, int *) { return put_text(m, d, setting("CPE_LINUX_SYSLOG", "/var/log/syslog")); }
DEV_API int lx_log_maxsize(int m, void *d, int *) { return put_num(m, d, 10240); }

// --- ManagementServer -------------------------------------------------------
DEV_API int lx_conn_req_url(int m, void *d, int *) { return put_text(m, d, connection_request_url()); }
DEV_API int lx_acs_addr(int m, void *d, int *) { return put_text(m, d, acs_facing_address()); }

// --- Ethernet and IP interfaces --------------------------------------------
DEV_API int lx_eth_count(int m, void *d, int *) { return put_num(m, d, static_cast<int64_t>(interface_numbers(true).size())); }
// Ethernet links and IP interfaces share one numbering, so a link has the same instance number in
// both tables and this list can have gaps.
DEV_API int lx_eth_list(void *d, int *, int size) { return fill_list(d, size, interface_numbers(true)); }
DEV_API int lx_ip_count(int m, void *d, int *) { return put_num(m, d, static_cast<int64_t>(interface_numbers(false).size())); }
DEV_API int lx_ip_list(void *d, int *, int size) { return fill_list(d, size, interface_numbers(false)); }

DEV_API int lx_if_name(int m, void *d, int *l) { return put_text(m, d, ifname_at(l)); }
DEV_API int lx_if_status(int m, void *d, int *l) { return put_text(m, d, status_of(ifname_at(l))); }
DEV_API int lx_if_mac(int m, void *d, int *l) { return put_text(m, d, link_mac(ifname_at(l))); }
DEV_API int lx_if_speed(int m, void *d, int *l) { return put_num(m, d, link_speed(ifname_at(l))); }
DEV_API int lx_if_mtu(int m, void *d, int *l) { return put_num(m, d, link_mtu(ifname_at(l))); }
DEV_API int lx_if_loopback(int m, void *d, int *l) {
  Link k;
  return put_num(m, d, link_at(l, k) && k.loopback ? 1 : 0);
}
DEV_API int lx_if_type(int m, void *d, int *l) {
  Link k;
  return put_text(m, d, link_at(l, k) && k.loopback ? "Loopback" : "Normal");
}
// Enable: reads the administrative state; a write sets the link up or down.
DEV_API int lx_if_enable(int m, void *d, int *l) {
  // Fails for a missing link in both modes, unlike the plain readers above, because there is no
  // state to report or change.
  Link k;
  if (!link_at(l, k) || d == nullptr) return -1;
  if (m == 0) return put_num(0, d, k.up ? 1 : 0);
  const int32_t v = num_arg(d);
  if (v != 0 && v != 1) return kRefused;
  // A write of the present state runs no command.
  if ((v == 1) == k.up) return 0;
  return run_command(ip_command({"link", "set", "dev", k.name, v ? "up" : "down"})) == 0 ? 0 : -1;
}

// Bytes and packets are unsignedLong: both forms; errors and discards 32-bit.
#define LX_COUNTER(fn, which)                                                          \
  DEV_API int fn(int m, void *d, int *l) { return counter(m, d, l, which); }          \
  DEV_API int fn##_64(int m, void *d, int *l) { return counter64(m, d, l, which); }
// Each use makes two functions: lx_st_tx_bytes fills four bytes and wraps, lx_st_tx_bytes_64 fills
// eight. The caller's buffer has to match the one it calls.
LX_COUNTER(lx_st_tx_bytes, "tx_bytes")
LX_COUNTER(lx_st_rx_bytes, "rx_bytes")
LX_COUNTER(lx_st_tx_packets, "tx_packets")
LX_COUNTER(lx_st_rx_packets, "rx_packets")
#undef LX_COUNTER
DEV_API int lx_st_tx_errors(int m, void *d, int *l) { return counter(m, d, l, "tx_errors"); }
DEV_API int lx_st_rx_errors(int m, void *d, int *l) { return counter(m, d, l, "rx_errors"); }
DEV_API int lx_st_tx_dropped(int m, void *d, int *l) { return counter(m, d, l, "tx_dropped"); }
DEV_API int lx_st_rx_dropped(int m, void *d, int *l) { return counter(m, d, l, "rx_dropped"); }

// --- IPv4 and IPv6 addresses ------------------------------------------------
DEV_API int lx_v4_count(int m, void *d, int *l) { return put_num(m, d, static_cast<int64_t>(slot_numbers(l, false).size())); }
DEV_API int lx_v4_list(void *d, int *l, int size) { return fill_list(d, size, slot_numbers(l, false)); }
DEV_API int lx_v6_count(int m, void *d, int *l) { return put_num(m, d, static_cast<int64_t>(slot_numbers(l, true).size())); }
DEV_API int lx_v6_list(void *d, int *l, int size) { return fill_list(d, size, slot_numbers(l, true)); }

// AddObject makes an instance without an address (nothing changes in the
// system until IPAddress is set); DeleteObject removes the address.
DEV_API int lx_v4_obj(int m, void *d, int *l) {
  if (d == nullptr) return -1;
  const int ifn = loc_at(l, 0);
  if (interface_name(ifn).empty()) return -1;
  // Mode 0 creates and gives the new number back in `data`; the other mode takes the number to
  // delete from `data`, not from `loc`.
  if (m == 0) {
    const int n = add_address_slot(ifn, false);
    if (n <= 0) return -1;
    std::memcpy(d, &n, sizeof n);
    return 0;
  }
  const int32_t n = num_arg(d);
  AddrSlot s;
  if (!address_slot(ifn, false, n, s)) return -1;
  // A pending instance has no address in the system, so nothing is run for it. If the removal
  // fails the instance stays, still tied to its address.
  if (!s.addr.empty() &&
      run_command(ip_command({"-4", "addr", "del", s.addr + "/" + std::to_string(s.prefix), "dev", interface_name(ifn)})) != 0)
    return -1;
  std::lock_guard<std::mutex> lock(g_pending_mu);
  // A mask left waiting must go with the instance, or a later instance with the same number could
  // pick it up.
  g_pending_prefix.erase({ifn, n});
  return drop_address_slot(ifn, false, n) ? 0 : -1;
}

DEV_API int lx_v4_status(int m, void *d, int *l) {
  AddrSlot s;
  return put_text(m, d, slot_at(l, false, s) && !s.addr.empty() ? "Enabled" : "Disabled");
}
DEV_API int lx_v4_enable(int m, void *d, int *l) {
  AddrSlot s;
  return put_num(m, d, slot_at(l, false, s) && !s.addr.empty() ? 1 : 0);
}
DEV_API int lx_static(int m, void *d, int *) { return put_text(m, d, "Static"); }

DEV_API int lx_v4_addr(int m, void *d, int *l) {
  AddrSlot s;
  if (d == nullptr || !slot_at(l, false, s)) return -1;
  if (m == 0) return put_text(0, d, s.addr);
  const std::string v = text_arg(d);
  in_addr a{};
  // inet_pton takes the full dotted form only, so shortened forms and an empty text are refused;
  // an address is removed through lx_v4_obj.
  if (inet_pton(AF_INET, v.c_str(), &a) != 1) return kRefused;
  int prefix = s.addr.empty() ? 24 : s.prefix;
  {
    std::lock_guard<std::mutex> lock(g_pending_mu);
    auto it = g_pending_prefix.find({loc_at(l, 0), s.number});
    if (s.addr.empty() && it != g_pending_prefix.end()) prefix = it->second;
  }
  // Called after the lock is released, so g_pending_mu is not held while the ip command runs.
  return write_v4(l, v, prefix);
}

DEV_API int lx_v4_mask(int m, void *d, int *l) {
  AddrSlot s;
  if (d == nullptr || !slot_at(l, false, s)) return -1;
  // A pending instance reads an empty mask even when one is waiting, since nothing is applied yet.
  if (m == 0) return put_text(0, d, s.addr.empty() ? std::string() : prefix_to_mask(s.prefix));
  const int prefix = mask_to_prefix(text_arg(d));
  if (prefix < 0) return kRefused;
  if (s.addr.empty()) {
    // Kept until the address is set.
    std::lock_guard<std::mutex> lock(g_pending_mu);
    g_pending_prefix[{loc_at(l, 0), s.number}] = prefix;
    return 0;
  }
  // Same address with a new prefix, so apply_v4 takes its remove-then-add branch, or does nothing
  // when the prefix is unchanged.
  return write_v4(l, s.addr, prefix);
}

// Read-only, and a missing instance reads as empty text where lx_v4_addr returns -1.
DEV_API int lx_v6_addr(int m, void *d, int *l) {
  AddrSlot s;
  return put_text(m, d, slot_at(l, true, s) ? s.addr : "");
}
DEV_API int lx_v6_status(int m, void *d, int *l) {
  AddrSlot s;
  return put_text(m, d, slot_at(l, true, s) && !s.addr.empty() ? "Enabled" : "Disabled");
}
DEV_API int lx_v6_enable(int m, void *d, int *l) {
  AddrSlot s;
  return put_num(m, d, slot_at(l, true, s) && !s.addr.empty() ? 1 : 0);
}

// --- DNS client -------------------------------------------------------------
DEV_API int lx_dns_count(int m, void *d, int *) { return put_num(m, d, static_cast<int64_t>(dns_servers().size())); }
DEV_API int lx_dns_list(void *d, int *, int size) { return fill_list(d, size, count_up(dns_servers().size())); }
DEV_API int lx_dns_server(int m, void *d, int *l) {
  if (d == nullptr) return -1;
  std::string v;
  if (m == 0) return put_text(0, d, entry_at(dns_servers(), loc_at(l, 0), v) ? v : "");
  v = text_arg(d);
  in6_addr a6{};
  in_addr a4{};
  // Either family is accepted. An empty text is neither, so an entry can be replaced but not
  // cleared here.
  if (inet_pton(AF_INET, v.c_str(), &a4) != 1 && inet_pton(AF_INET6, v.c_str(), &a6) != 1) return kRefused;
  std::vector<std::string> list = dns_servers();
  const int n = loc_at(l, 0);
  // A write replaces an existing entry only, so the list handed to set_dns_servers keeps its
  // length and order.
  if (n < 1 || static_cast<size_t>(n) > list.size()) return -1;
  list[static_cast<size_t>(n - 1)] = v;
  return set_dns_servers(list) ? 0 : -1;
}

// --- Time -------------------------------------------------------------------
DEV_API int lx_ntp1(int m, void *d, int *) { return ntp_server(m, d, 1); }
DEV_API int lx_ntp2(int m, void *d, int *) { return ntp_server(m, d, 2); }
DEV_API int lx_ntp3(int m, void *d, int *) { return ntp_server(m, d, 3); }
DEV_API int lx_local_time(int m, void *d, int *) { return put_text(m, d, local_time()); }
DEV_API int lx_timezone(int m, void *d, int *) {
  std::string tz = setting("TZ", "");
  if (tz.empty()) tz = first_line("/etc/timezone");
  return put_text(m, d, tz);
}
DEV_API int lx_time_status(int m, void *d, int *) {
  // The zeroed structure asks for no adjustment, so the call only reads the clock state and needs
  // no privilege.
  timex tx{};
  return put_text(m, d, ntp_adjtime(&tx) == TIME_ERROR ? "Unsynchronized" : "Synchronized");
}

// --- Hosts (the neighbour table) --------------------------------------------
DEV_API int lx_host_count(int m, void *d, int *) { return put_num(m, d, static_cast<int64_t>(neighbours().size())); }
DEV_API int lx_host_list(void *d, int *, int size) { return fill_list(d, size, count_up(neighbours().size())); }
namespace {
// Reads the neighbour table anew for each parameter, so two fields of one host can come from
// different snapshots. A number past the end gives a default Neighbour.
Neighbour host_at(const int *l) {
  Neighbour n;
  entry_at(neighbours(), innermost(l), n);
  return n;
}
}  // namespace
DEV_API int lx_host_mac(int m, void *d, int *l) { return put_text(m, d, host_at(l).mac); }
DEV_API int lx_host_addr(int m, void *d, int *l) { return put_text(m, d, host_at(l).addr); }
DEV_API int lx_host_active(int m, void *d, int *l) { return put_num(m, d, host_at(l).active ? 1 : 0); }
DEV_API int lx_host_if(int m, void *d, int *l) { return put_text(m, d, interface_path(host_at(l).ifname)); }

// --- Routing (read) ---------------------------------------------------------
DEV_API int lx_router_list(void *d, int *, int size) { return fill_list(d, size, {1}); }
DEV_API int lx_route_count(int m, void *d, int *) { return put_num(m, d, static_cast<int64_t>(routes().size())); }
DEV_API int lx_route_list(void *d, int *, int size) { return fill_list(d, size, count_up(routes().size())); }
namespace {
// innermost finds the route whether or not a router instance stands before it: {1, 3} and {3} both
// mean the third route.
Route route_at(const int *l) {
  Route r;
  entry_at(routes(), innermost(l), r);
  return r;
}
}  // namespace
DEV_API int lx_route_enable(int m, void *d, int *l) { return put_num(m, d, route_at(l).up ? 1 : 0); }
DEV_API int lx_route_status(int m, void *d, int *l) { return put_text(m, d, route_at(l).up ? "Enabled" : "Disabled"); }
DEV_API int lx_route_dest(int m, void *d, int *l) { return put_text(m, d, route_at(l).dest); }
DEV_API int lx_route_mask(int m, void *d, int *l) { return put_text(m, d, route_at(l).mask); }
DEV_API int lx_route_gw(int m, void *d, int *l) { return put_text(m, d, route_at(l).gateway); }
DEV_API int lx_route_if(int m, void *d, int *l) { return put_text(m, d, interface_path(route_at(l).ifname)); }
DEV_API int lx_route_metric(int m, void *d, int *l) { return put_num(m, d, route_at(l).metric); }
