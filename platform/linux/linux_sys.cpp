/*
 * Reads the state of the running system from sysfs, /proc, getifaddrs and a few configuration
 * files, and rewrites the resolver and time server files. The text readers load a file with
 * read_all or first_line, cut it with lines_of and words_of and pick fields by position or prefix,
 * so a missing file tends to show up as an empty or zero result, not as an error. The two setters
 * build the complete new text and pass it to replace_file, which swaps it in by rename. Between
 * calls only the last CPU sample, guarded by a mutex, and two unit sizes are kept, in function
 * statics.
 */
#include "linux_sys.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

namespace linuxdev {
namespace {

std::string sys_net(const std::string &name, const char *what) { return "/sys/class/net/" + name + "/" + what; }

// The name becomes one component of a sysfs path, so a slash, "." or ".." would lead to another
// directory. IFNAMSIZ counts the closing NUL, hence the strict comparison.
bool valid_ifname(const std::string &name) {
  return !name.empty() && name.size() < IFNAMSIZ && name.find('/') == std::string::npos && name != "." &&
         name != "..";
}

// Gives the fallback when the file cannot be opened, fails on read, is empty or does not start
// with a number. Text after the digits is ignored.
long long number_in(const std::string &path, long long fallback) {
  const std::string line = first_line(path);
  if (line.empty()) return fallback;
  char *end = nullptr;
  const long long v = std::strtoll(line.c_str(), &end, 10);
  return end == line.c_str() ? fallback : v;
}

// Writes `text` beside `path` and renames it over: readers see old or new.
bool replace_file(const std::string &path, const std::string &text) {
  // The temporary file sits in the target's own directory because rename cannot cross file
  // systems.
  const std::string tmp = path + ".cpe-tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A short write just continues the loop; an error leaves `done` below the full size, which the
    // check after the loop turns into a failure.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name pointing
  // at an incomplete file.
  const bool ok = done == text.size() && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

// Blank lines are kept as empty strings, and a last line without a newline still counts.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Runs of blanks count as one separator, so padded columns yield no empty words and field
// positions stay stable.
std::vector<std::string> words_of(const std::string &line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string resolv_path() { return setting("CPE_LINUX_RESOLV_CONF", "/etc/resolv.conf"); }
std::string ntp_path() { return setting("CPE_LINUX_NTP_CONF", "/etc/systemd/timesyncd.conf.d/cpe-agent.conf"); }

// "0100A8C0" of /proc/net/route (network order, hex) to text.
std::string route_addr(const std::string &hex) {
  in_addr a{};
  // The kernel prints the raw network-order word as a host integer, so the parsed value goes in
  // without htonl. On a little-endian machine 0100A8C0 is stored as the bytes C0 A8 00 01, which
  // is 192.168.0.1.
  a.s_addr = static_cast<in_addr_t>(std::strtoul(hex.c_str(), nullptr, 16));
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

}  // namespace

// A variable set to the empty string counts as unset and gives the fallback.
std::string setting(const char *name, const char *fallback) {
  const char *e = std::getenv(name);
  return (e && *e) ? std::string(e) : std::string(fallback);
}

std::vector<std::string> command_setting(const char *name, const char *fallback) {
  return words_of(setting(name, fallback));
}

// False means only that the open failed; a read error ends the loop like end of file and keeps
// what was read. The limit is tested after each chunk, so the result can exceed it by up to 4095
// bytes. Reading until the end, not to a stated size, matters for /proc files, which report size
// 0.
bool read_all(const std::string &path, std::string &out, size_t limit) {
  out.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() >= limit) break;
  }
  ::close(fd);
  return true;
}

bool read_tail(const std::string &path, size_t limit, std::string &out) {
  out.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const off_t end = ::lseek(fd, 0, SEEK_END);
  // For a file of 10000 bytes and a limit of 4096 this starts at 5904; a file within the limit is
  // read from 0.
  const off_t from = end > static_cast<off_t>(limit) ? end - static_cast<off_t>(limit) : 0;
  out.resize(static_cast<size_t>(end - from));
  size_t got = 0;
  while (got < out.size()) {
    // pread takes its own offset, since the lseek above left the file position at the end.
    const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, from + static_cast<off_t>(got));
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // If the file shrank after it was measured, the unread remainder is cut off here.
  out.resize(got);
  // A start inside the file probably falls in the middle of a line, so everything through the
  // first newline goes. When the window holds no newline the result is empty, yet still a success.
  if (from > 0) {
    const size_t nl = out.find('\n');
    out.erase(0, nl == std::string::npos ? out.size() : nl + 1);
  }
  return true;
}

std::string first_line(const std::string &path) {
  std::string text;
  if (!read_all(path, text, 4096)) return {};
  const size_t end = text.find_first_of("\r\n");
  if (end != std::string::npos) text.resize(end);
  // Device-tree strings end with a NUL.
  text.resize(strnlen(text.c_str(), text.size()));
  return text;
}

std::vector<Link> links() {
  std::vector<Link> out;
  DIR *d = ::opendir("/sys/class/net");
  if (d == nullptr) return out;
  while (dirent *e = ::readdir(d)) {
    Link l;
    // Entries that are no interface, such as bonding_masters, and links that vanished during the
    // scan fail in link_by_name and are left out.
    if (e->d_name[0] != '.' && link_by_name(e->d_name, l)) out.push_back(l);
  }
  ::closedir(d);
  // readdir has no defined order; sorting by index gives callers a stable list.
  std::sort(out.begin(), out.end(), [](const Link &a, const Link &b) { return a.index < b.index; });
  return out;
}

// The ifindex file serves as the existence test: without a positive index the function returns
// false before it touches `out`.
bool link_by_name(const std::string &name, Link &out) {
  if (!valid_ifname(name)) return false;
  const long long index = number_in(sys_net(name, "ifindex"), -1);
  if (index <= 0) return false;
  // The flags file is hexadecimal with a 0x prefix, which number_in would read as 0 in base 10. A
  // value of 0x1003 has bit 0x1 set, so the link is up.
  const long long flags = std::strtoll(first_line(sys_net(name, "flags")).c_str(), nullptr, 16);
  const long long type = number_in(sys_net(name, "type"), -1);
  out.name = name;
  out.index = static_cast<int>(index);
  out.up = (flags & IFF_UP) != 0;
  // The flags file holds the settable flags only (no IFF_RUNNING): the
  // operational state says it, "unknown" for links without one (lo) that
  // then have a carrier.
  const std::string oper = first_line(sys_net(name, "operstate"));
  out.running = out.up && (oper == "up" || (oper == "unknown" && first_line(sys_net(name, "carrier")) == "1"));
  out.ethernet = type == ARPHRD_ETHER;
  out.loopback = (flags & IFF_LOOPBACK) != 0;
  return true;
}

// An invalid name or an unreadable counter gives 0, which the caller cannot tell from a real zero.
// The value is parsed as unsigned 64-bit to keep the full counter range.
uint64_t link_counter(const std::string &name, const char *counter) {
  if (!valid_ifname(name)) return 0;
  const std::string line = first_line(sys_net(name, (std::string("statistics/") + counter).c_str()));
  return std::strtoull(line.c_str(), nullptr, 10);
}

std::string link_mac(const std::string &name) {
  return valid_ifname(name) ? first_line(sys_net(name, "address")) : std::string();
}

long link_speed(const std::string &name) {
  return valid_ifname(name) ? static_cast<long>(number_in(sys_net(name, "speed"), -1)) : -1;
}

int link_mtu(const std::string &name) {
  return valid_ifname(name) ? static_cast<int>(number_in(sys_net(name, "mtu"), 0)) : 0;
}

// Gives one entry per address, so an interface with several addresses appears several times and
// one without IPv4 or IPv6 not at all.
std::vector<Address> addresses() {
  std::vector<Address> out;
  ifaddrs *list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs *a = list; a; a = a->ifa_next) {
    // getifaddrs also lists interfaces that have no address, with a null ifa_addr.
    if (a->ifa_addr == nullptr || a->ifa_name == nullptr) continue;
    const int family = a->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    Address x;
    x.ifname = a->ifa_name;
    x.v6 = family == AF_INET6;
    char buf[INET6_ADDRSTRLEN] = {};
    int bits = 0;
    if (x.v6) {
      const auto *s = reinterpret_cast<const sockaddr_in6 *>(a->ifa_addr);
      inet_ntop(AF_INET6, &s->sin6_addr, buf, sizeof buf);
      if (a->ifa_netmask) {
        const auto *m = reinterpret_cast<const sockaddr_in6 *>(a->ifa_netmask);
        for (unsigned char byte : m->sin6_addr.s6_addr) bits += __builtin_popcount(byte);
      }
    } else {
      const auto *s = reinterpret_cast<const sockaddr_in *>(a->ifa_addr);
      inet_ntop(AF_INET, &s->sin_addr, buf, sizeof buf);
      if (a->ifa_netmask)
        bits = __builtin_popcount(reinterpret_cast<const sockaddr_in *>(a->ifa_netmask)->sin_addr.s_addr);
    }
    x.addr = buf;
    x.prefix = bits;
    out.push_back(x);
  }
  ::freeifaddrs(list);
  return out;
}

std::string prefix_to_mask(int prefix) {
  if (prefix < 0 || prefix > 32) return {};
  in_addr a{};
  // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. For 24 the shift
  // is 8, giving 0xFFFFFF00, or 255.255.255.0.
  a.s_addr = htonl(prefix == 0 ? 0u : ~0u << (32 - prefix));
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

int mask_to_prefix(const std::string &mask) {
  in_addr a{};
  if (inet_pton(AF_INET, mask.c_str(), &a) != 1) return -1;
  const uint32_t m = ntohl(a.s_addr);
  const int bits = __builtin_popcount(m);
  const uint32_t expect = bits == 0 ? 0u : ~0u << (32 - bits);
  return m == expect ? bits : -1;
}

std::vector<int> process_ids() {
  std::vector<int> out;
  DIR *d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent *e = ::readdir(d)) {
    char *end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    // Only names that are a number to the last character are processes; "self" parses as 0 and
    // drops out.
    if (pid > 0 && *end == '\0') out.push_back(static_cast<int>(pid));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// The process may end between process_ids and this call; the stat file is then gone and the result
// is false.
bool process_info(int pid, Process &out) {
  std::string stat;
  if (pid <= 0 || !read_all("/proc/" + std::to_string(pid) + "/stat", stat, 4096)) return false;
  // "pid (comm) S ppid ...": the command may hold spaces and parentheses.
  const size_t open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  out.pid = pid;
  out.command = stat.substr(open + 1, close - open - 1);
  // Cutting after the last parenthesis makes index 0 the state letter, whatever the command name
  // contains.
  const std::vector<std::string> f = words_of(stat.substr(close + 1));
  // After the command: state(0) ... utime(11) stime(12) ... priority(15) nice(16) ... rss(21)
  if (f.size() < 22) return false;
  // Both unit sizes are fixed while the process runs, so they are asked for once, with 100 ticks
  // per second and 4 KiB pages as fallbacks.
  static const long ticks = ::sysconf(_SC_CLK_TCK) > 0 ? ::sysconf(_SC_CLK_TCK) : 100;
  static const long page_kib = ::sysconf(_SC_PAGESIZE) > 0 ? ::sysconf(_SC_PAGESIZE) / 1024 : 4;
  const unsigned long cpu_ticks = std::strtoul(f[11].c_str(), nullptr, 10) + std::strtoul(f[12].c_str(), nullptr, 10);
  // Ticks become milliseconds: at 100 ticks per second, 250 ticks are 2500 ms.
  out.cpu_ms = cpu_ticks * 1000 / static_cast<unsigned long>(ticks);
  out.size_kib = std::strtoul(f[21].c_str(), nullptr, 10) * static_cast<unsigned long>(page_kib);
  // Nice -20..19 mapped onto the 0..99 scale, lower is more urgent.
  const long nice = std::strtol(f[16].c_str(), nullptr, 10);
  // Nice -20 gives 0, nice 0 gives 1980 / 39 = 50 and nice 19 gives 99.
  out.priority = static_cast<int>(std::clamp((nice + 20) * 99 / 39, 0L, 99L));
  switch (f[0].empty() ? '?' : f[0][0]) {
    case 'R': out.state = "Running"; break;
    case 'S': out.state = "Sleeping"; break;
    case 'D': out.state = "Uninterruptible"; break;
    case 'Z': out.state = "Zombie"; break;
    case 'T':
    case 't': out.state = "Stopped"; break;
    default: out.state = "Idle"; break;
  }
  return true;
}

// All callers share one baseline, so each result covers the time since the last call by anyone.
// The lock is held through the first call's 100 ms sleep, and other callers wait for it.
unsigned cpu_usage() {
  auto sample = [](uint64_t &busy, uint64_t &total) {
    const std::vector<std::string> f = words_of(first_line("/proc/stat"));
    busy = total = 0;
    // Word 0 is the label "cpu"; the time columns start at 1.
    for (size_t i = 1; i < f.size(); ++i) {
      const uint64_t v = std::strtoull(f[i].c_str(), nullptr, 10);
      total += v;
      if (i != 4 && i != 5) busy += v;  // idle and iowait are not busy
    }
  };
  static std::mutex mu;
  static uint64_t last_busy = 0, last_total = 0;
  std::lock_guard<std::mutex> lock(mu);
  uint64_t busy = 0, total = 0;
  // A zero total marks that no baseline exists yet, so one is taken here and the short sleep gives
  // the next sample something to differ from.
  if (last_total == 0) {
    sample(last_busy, last_total);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  sample(busy, total);
  const uint64_t db = busy - last_busy, dt = total - last_total;
  last_busy = busy;
  last_total = total;
  // With 30 busy ticks out of 200 the result is 15. The difference is 0 when no tick passed
  // between the samples, and the test avoids dividing by it.
  return dt == 0 ? 0 : static_cast<unsigned>(std::min<uint64_t>(100, db * 100 / dt));
}

std::vector<ThermalZone> thermal_zones() {
  std::vector<ThermalZone> out;
  DIR *d = ::opendir("/sys/class/thermal");
  if (d == nullptr) return out;
  while (dirent *e = ::readdir(d)) {
    int n = 0;
    char tail = 0;
    // The extra %c detects trailing text: "thermal_zone3" converts one item and passes,
    // "thermal_zone3x" converts two and is skipped, as is "cooling_device0" with none.
    if (std::sscanf(e->d_name, "thermal_zone%d%c", &n, &tail) != 1 || n < 0) continue;
    const std::string base = std::string("/sys/class/thermal/") + e->d_name + "/";
    ThermalZone z;
    z.number = n;
    z.type = first_line(base + "type");
    z.millicelsius = static_cast<long>(number_in(base + "temp", 0));
    out.push_back(z);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const ThermalZone &a, const ThermalZone &b) { return a.number < b.number; });
  return out;
}

std::vector<std::string> dns_servers() {
  std::vector<std::string> out;
  std::string text;
  read_all(resolv_path(), text);
  for (const std::string &l : lines_of(text)) {
    const std::vector<std::string> w = words_of(l);
    // Comparing the whole first word leaves out commented entries such as "#nameserver"; file
    // order is kept.
    if (w.size() >= 2 && w[0] == "nameserver") out.push_back(w[1]);
  }
  return out;
}

bool set_dns_servers(const std::vector<std::string> &servers) {
  std::string text, out;
  // A file that cannot be read counts as empty, so the new one then holds just the server lines.
  read_all(resolv_path(), text);
  // Every other line (search, options, comments) stays; the servers take the
  // place of the first nameserver line.
  bool placed = false;
  auto place = [&] {
    for (const std::string &s : servers) out += "nameserver " + s + "\n";
    placed = true;
  };
  for (const std::string &l : lines_of(text)) {
    const std::vector<std::string> w = words_of(l);
    if (!w.empty() && w[0] == "nameserver") {
      // Only the first nameserver line triggers the insertion; later ones are dropped. The lines
      // search, nameserver A, options, nameserver B with new servers X and Y become search, X, Y,
      // options.
      if (!placed) place();
      continue;
    }
    out += l + "\n";
  }
  // Without an old nameserver line the servers go at the end. An empty list removes the existing
  // entries and adds none.
  if (!placed) place();
  return replace_file(resolv_path(), out);
}

std::vector<std::string> ntp_servers() {
  std::string text;
  read_all(ntp_path(), text);
  // rfind with position 0 is a prefix test, so "FallbackNTP=" does not match. The first matching
  // line decides.
  for (const std::string &l : lines_of(text))
    if (l.rfind("NTP=", 0) == 0) return words_of(l.substr(4));
  return {};
}

// Replaces the whole file, keeping nothing of its former content. The directory must already
// exist, otherwise replace_file fails to open its temporary file and this returns false. An empty
// list writes a bare "NTP=", which ntp_servers reads back as no servers.
bool set_ntp_servers(const std::vector<std::string> &servers) {
  std::string line = "NTP=";
  for (size_t i = 0; i < servers.size(); ++i) line += (i ? " " : "") + servers[i];
  return replace_file(ntp_path(), "# Written by cpe_agent: the NTP servers the ACS set.\n[Time]\n" + line + "\n");
}

std::vector<Neighbour> neighbours() {
  std::vector<Neighbour> out;
  std::string text;
  read_all("/proc/net/arp", text);
  const std::vector<std::string> lines = lines_of(text);
  // IP address, HW type, Flags, HW address, Mask, Device
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string> w = words_of(lines[i]);
    if (w.size() < 6) continue;
    Neighbour n;
    n.addr = w[0];
    n.mac = w[3];
    n.ifname = w[5];
    // Bit 0x2 marks a completed entry, one whose hardware address has been resolved.
    n.active = (std::strtoul(w[2].c_str(), nullptr, 16) & 0x2) != 0;
    out.push_back(n);
  }
  return out;
}

std::vector<Route> routes() {
  std::vector<Route> out;
  std::string text;
  read_all("/proc/net/route", text);
  const std::vector<std::string> lines = lines_of(text);
  // Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string> w = words_of(lines[i]);
    // Index 7, the mask, is the last column used, so eight words are enough.
    if (w.size() < 8) continue;
    Route r;
    r.ifname = w[0];
    r.dest = route_addr(w[1]);
    r.gateway = route_addr(w[2]);
    r.up = (std::strtoul(w[3].c_str(), nullptr, 16) & 0x1) != 0;
    r.metric = std::atoi(w[6].c_str());
    r.mask = route_addr(w[7]);
    out.push_back(r);
  }
  return out;
}

uint64_t uptime() {
  // The file holds two numbers; strtod stops at the blank after the first, and the cast drops the
  // fraction.
  return static_cast<uint64_t>(std::strtod(first_line("/proc/uptime").c_str(), nullptr));
}

uint64_t meminfo(const char *key) {
  std::string text;
  read_all("/proc/meminfo", text);
  // The colon ends the key, so "Active" does not match the line "Active(anon):".
  const std::string want = std::string(key) + ":";
  for (const std::string &l : lines_of(text))
    if (l.rfind(want, 0) == 0) return std::strtoull(l.c_str() + want.size(), nullptr, 10);
  return 0;
}

std::string os_release(const char *key) {
  std::string text;
  read_all(setting("CPE_LINUX_OS_RELEASE", "/etc/os-release"), text);
  // Including the equals sign keeps "VERSION" from matching "VERSION_ID=".
  const std::string want = std::string(key) + "=";
  for (const std::string &l : lines_of(text)) {
    if (l.rfind(want, 0) != 0) continue;
    std::string v = l.substr(want.size());
    // Quotes are removed only as a matching pair, and the length test keeps a lone quote character
    // from counting as both ends.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    return v;
  }
  return {};
}

// Tries DMI, the device tree, the environment setting and then the table's fallback; a null path
// skips that source. An unknown key gives an empty string.
std::string identity(const char *key) {
  struct Source {
    const char *key, *dmi, *dt, *env, *fallback;
  };
  static const Source kSources[] = {
      {"Manufacturer", "sys_vendor", nullptr, "CPE_LINUX_MANUFACTURER", "Linux"},
      {"ModelName", "product_name", "model", "CPE_LINUX_MODEL", "Linux system"},
      {"SerialNumber", "product_serial", "serial-number", "CPE_LINUX_SERIAL", ""},
      {"HardwareVersion", "product_version", nullptr, "CPE_LINUX_HARDWARE_VERSION", ""},
      {"ManufacturerOUI", nullptr, nullptr, "CPE_LINUX_OUI", "000000"},
      {"ProductClass", nullptr, nullptr, "CPE_LINUX_PRODUCT_CLASS", "LinuxCPE"},
  };
  for (const Source &s : kSources) {
    if (std::strcmp(s.key, key) != 0) continue;
    // What the firmware says first, the operator's setting where it says nothing.
    std::string v;
    if (s.dmi) v = first_line(std::string("/sys/class/dmi/id/") + s.dmi);
    if (v.empty() && s.dt) v = first_line(std::string("/proc/device-tree/") + s.dt);
    // Placeholders some firmware fills in say nothing.
    if (v == "To Be Filled By O.E.M." || v == "Default string" || v == "None") v.clear();
    // Cleared placeholders arrive here empty, so the setting can replace them.
    if (v.empty()) v = setting(s.env, "");
    // A serial number has one more source: the first 16 characters of the machine id, which
    // normally stays the same across reboots.
    if (v.empty() && std::strcmp(key, "SerialNumber") == 0) v = first_line("/etc/machine-id").substr(0, 16);
    return v.empty() ? s.fallback : v;
  }
  return {};
}

}  // namespace linuxdev
