// What the running Linux system says about itself: links and their counters
// (sysfs), addresses (netlink through getifaddrs), memory, processes, thermal
// zones, resolver and time settings, neighbours and routes (/proc). Every
// reader looks at the system at the moment it is called; nothing is cached.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace linuxdev {

// A setting from the environment, else `fallback`.
std::string setting(const char *name, const char *fallback);
// A command-vector setting: words separated by spaces or tabs (an operator's
// setting, never built from a value; no shell sees it).
std::vector<std::string> command_setting(const char *name, const char *fallback);

// First line of a file without its line end; empty when unreadable.
std::string first_line(const std::string &path);
bool read_all(const std::string &path, std::string &out, size_t limit = 1 << 20);
// The last `limit` bytes of a file at most, from a line start.
bool read_tail(const std::string &path, size_t limit, std::string &out);

struct Link {
  std::string name;
  int index = 0;
  bool up = false;       // administratively up (IFF_UP)
  bool running = false;  // operationally up (operstate)
  bool ethernet = false; // ARPHRD_ETHER
  bool loopback = false;
};
std::vector<Link> links();
bool link_by_name(const std::string &name, Link &out);
// One counter of /sys/class/net/NAME/statistics (rx_bytes, tx_packets, ...).
uint64_t link_counter(const std::string &name, const char *counter);
std::string link_mac(const std::string &name);
// Link speed in Mbit/s; -1 when the driver does not say.
long link_speed(const std::string &name);
int link_mtu(const std::string &name);

struct Address {
  std::string ifname;
  bool v6 = false;
  std::string addr;  // text form
  int prefix = 0;
};
std::vector<Address> addresses();
std::string prefix_to_mask(int prefix);
// -1 when `mask` is not a contiguous IPv4 netmask.
int mask_to_prefix(const std::string &mask);

struct Process {
  int pid = 0;
  std::string command;
  unsigned long size_kib = 0;
  unsigned long cpu_ms = 0;
  int priority = 0;
  std::string state;
};
std::vector<int> process_ids();
bool process_info(int pid, Process &out);
// Percentage of CPU time spent busy since the previous call (a short sample
// on the first call).
unsigned cpu_usage();

struct ThermalZone {
  int number = 0;  // N of thermal_zoneN
  std::string type;
  long millicelsius = 0;
};
std::vector<ThermalZone> thermal_zones();

std::vector<std::string> dns_servers();
// Replaces the resolver's server list whole (atomic rewrite).
bool set_dns_servers(const std::vector<std::string> &servers);
std::vector<std::string> ntp_servers();
bool set_ntp_servers(const std::vector<std::string> &servers);

struct Neighbour {
  std::string addr, mac, ifname;
  bool active = false;
};
std::vector<Neighbour> neighbours();

struct Route {
  std::string ifname, dest, mask, gateway;
  int metric = 0;
  bool up = false;
};
std::vector<Route> routes();

// Seconds since boot.
uint64_t uptime();
// A value of /proc/meminfo in KiB ("MemTotal", "MemAvailable").
uint64_t meminfo(const char *key);
// KEY of os-release (PRETTY_NAME, VERSION_ID); empty when absent.
std::string os_release(const char *key);
// Identity from DMI (x86) or the device tree (boards), else the setting.
std::string identity(const char *key);

}  // namespace linuxdev
