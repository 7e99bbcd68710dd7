// The watcher: one thread that sleeps on the kernel's routing-netlink
// events (links, IPv4 and IPv6 addresses; no polling) and tells the agent,
// through its local command queue, what changed: new address instances
// ("6"), changed values ("2") of interface status, addresses and the
// ConnectionRequestURL that follows the ACS-facing address.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "linux_map.h"
#include "linux_params.h"
#include "linux_sys.h"
#include "simgw_base.h"
#include "simgw_mgmt.h"
#include "simgw_state.h"

namespace linuxdev {
namespace {

// What the agent was last told, by parameter path.
struct Snapshot {
  std::map<std::string, std::string> values;  // path -> value
  std::map<std::string, int> tables;          // instance path "T.N." -> N, with T its table
};

void take(Snapshot &s) {
  s = Snapshot{};
  for (int ifn : interface_numbers(false)) {
    const std::string base = "Device.IP.Interface." + std::to_string(ifn) + ".";
    Link l;
    const std::string name = interface_name(ifn);
    s.values[base + "Status"] = !link_by_name(name, l) ? "NotPresent" : !l.up ? "Down"
                                : (l.running || l.loopback)               ? "Up"
                                                                          : "LowerLayerDown";
    for (bool v6 : {false, true}) {
      const std::string table = base + (v6 ? "IPv6Address." : "IPv4Address.");
      for (const AddrSlot &a : address_slots(ifn, v6)) {
        s.tables[table + std::to_string(a.number) + "."] = a.number;
        s.values[table + std::to_string(a.number) + ".IPAddress"] = a.addr;
      }
    }
  }
  const bool tr181 = simgw::store_int(0x30000a, 4) == 1;
  s.values[std::string(tr181 ? "Device" : "InternetGatewayDevice") + ".ManagementServer.ConnectionRequestURL"] =
      connection_request_url();
}

// The table path of an instance path "T.N.": "T.".
std::string table_of(const std::string &instance) {
  const size_t end = instance.rfind('.', instance.size() - 2);
  return instance.substr(0, end + 1);
}

void report(const Snapshot &before, const Snapshot &now) {
  for (const auto &[path, n] : now.tables)
    if (!before.tables.count(path)) simgw::send_cli("6 " + table_of(path) + " " + std::to_string(n));
  // One name a message: a name whose notification is off never cancels another's.
  for (const auto &[path, value] : now.values) {
    const auto it = before.values.find(path);
    if (it == before.values.end() || it->second != value) simgw::send_cli("2 " + path);
  }
}

int open_events() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return -1;
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE;
  if (::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads every message waiting; true when one of them is a change we watch.
bool drain(int fd) {
  bool changed = false;
  alignas(nlmsghdr) char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) return changed || errno == ENOBUFS;  // an overrun lost events: look again
    if (n == 0) return changed;
    size_t len = static_cast<size_t>(n);
    for (auto *h = reinterpret_cast<nlmsghdr *>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      switch (h->nlmsg_type) {
        case RTM_NEWLINK:
        case RTM_DELLINK:
        case RTM_NEWADDR:
        case RTM_DELADDR:
        case RTM_NEWROUTE:
        case RTM_DELROUTE:
          changed = true;
          break;
        default:
          break;
      }
    }
  }
}

void watch(int fd) {
  Snapshot known;
  take(known);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (!drain(fd)) continue;
    Snapshot now;
    take(now);
    report(known, now);
    known = std::move(now);
  }
  ::close(fd);
}

std::atomic<bool> g_started{false};

}  // namespace

void start_watcher() {
  if (g_started.exchange(true)) return;
  if (setting("CPE_LINUX_WATCH", "1") == "0") return;
  const int fd = open_events();
  if (fd < 0) {
    simgw::log_event("watcher: no netlink socket, value changes of the system are not reported");
    return;
  }
  std::thread(watch, fd).detach();
}

}  // namespace linuxdev

void simgw::on_device_start() { linuxdev::start_watcher(); }
