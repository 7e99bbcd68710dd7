/*
 * Gives network interfaces and their IPv4 and IPv6 addresses small instance numbers that outlive a
 * restart, by keeping them in a text file. Nothing is cached: an entry point loads the whole map
 * under the lock, works on that copy and writes it back if it changed. Address slots are matched
 * against the system's current addresses when they are listed or added, so even a read may rewrite
 * the file. Binding and dropping a slot work on the stored map alone.
 */
#include "linux_map.h"

#include <algorithm>
#include <initializer_list>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "linux_sys.h"
#include "simgw_state.h"

namespace linuxdev {
namespace {

// The whole map, read and written under one lock. Lines:
//   if N NAME          interface number
//   a4 IFN N ADDR/LEN  address instance (ADDR "p" while AddObject's instance
//                      waits for its address, "-" when its address went away:
//                      the next new address of that interface takes it); a6 likewise
//   n4 IFN NEXT        last address number given on that interface; n6 likewise
struct Map {
  // Entries are never removed, so an interface that disappears and returns gets its old number.
  std::map<std::string, int> ifs;
  std::map<std::pair<int, int>, std::map<int, AddrSlot>> addrs;  // (family 4/6, ifn) -> slots
  // Holds the last number given, not the next one. It is kept apart from the slots so that the
  // number of a dropped slot is not given out again.
  std::map<std::pair<int, int>, int> next_addr;
};

// Not recursive: a function that holds it must not call another one that locks it.
std::mutex g_mu;

std::string map_path() { return simgw::state_path("instances.map"); }

Map load() {
  Map m;
  std::string text;
  simgw::read_file(map_path(), text);
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream w(line);
    std::string kind;
    w >> kind;
    if (kind == "if") {
      int n = 0;
      std::string name;
      if (w >> n >> name && n > 0) m.ifs[name] = n;
    } else if (kind == "a4" || kind == "a6") {
      int ifn = 0, n = 0;
      std::string a;
      // Numbers start at 1, because 0 is what add_address_slot returns on failure.
      if (!(w >> ifn >> n >> a) || n <= 0) continue;
      AddrSlot s;
      s.number = n;
      const size_t slash = a.find('/');
      s.pending = a == "p";
      // Both "p" and "-" have no slash and leave the address empty; only the pending flag tells
      // them apart.
      if (slash != std::string::npos) {
        s.addr = a.substr(0, slash);
        s.prefix = std::atoi(a.c_str() + slash + 1);
      }
      m.addrs[{kind[1] - '0', ifn}][n] = s;
    } else if (kind == "n4" || kind == "n6") {
      int ifn = 0, n = 0;
      if (w >> ifn >> n) m.next_addr[{kind[1] - '0', ifn}] = n;
    }
  }
  return m;
}

bool save(const Map &m) {
  std::string out;
  // Appended piece by piece: g++ 12 at -O3 reports a false -Wrestrict for
  // "literal" + std::string here.
  const auto line = [&out](const char *head, std::initializer_list<std::string> fields) {
    out += head;
    bool first = true;
    for (const std::string &f : fields) {
      if (!first) out += ' ';
      out += f;
      first = false;
    }
    out += '\n';
  };
  for (const auto &[name, n] : m.ifs) line("if ", {std::to_string(n), name});
  // The head "a" runs straight into the family: family 4, interface 2, slot 3 without an address
  // gives "a4 2 3 -".
  for (const auto &[key, slots] : m.addrs)
    for (const auto &[n, s] : slots)
      line("a", {std::to_string(key.first), std::to_string(key.second), std::to_string(n),
                  !s.addr.empty() ? s.addr + '/' + std::to_string(s.prefix) : std::string(s.pending ? "p" : "-")});
  for (const auto &[key, n] : m.next_addr)
    line("n", {std::to_string(key.first), std::to_string(key.second), std::to_string(n)});
  std::string old;
  simgw::read_file(map_path(), old);
  // An unchanged map counts as saved without touching the file.
  return old == out || simgw::write_file_atomic(map_path(), out);
}

// A new name gets the highest number plus one and gaps stay unfilled: with 1 and 4 in use it gets
// 5.
int number_of(Map &m, const std::string &name, bool &changed) {
  auto it = m.ifs.find(name);
  if (it != m.ifs.end()) return it->second;
  int top = 0;
  for (const auto &e : m.ifs) top = std::max(top, e.second);
  m.ifs[name] = top + 1;
  changed = true;
  return top + 1;
}

int new_addr_number(Map &m, int fam, int ifn) {
  int &next = m.next_addr[{fam, ifn}];
  // Lifts the counter over slots it does not cover: counter 2 with slots 1 and 5 becomes 5, and 6
  // is returned.
  for (const auto &e : m.addrs[{fam, ifn}]) next = std::max(next, e.first);
  return ++next;
}

// Brings the slots of one interface in line with the system.
std::map<int, AddrSlot> &sync_slots(Map &m, int ifn, bool v6, bool &changed) {
  const int fam = v6 ? 6 : 4;
  auto &slots = m.addrs[{fam, ifn}];
  std::string name;
  for (const auto &e : m.ifs)
    if (e.second == ifn) name = e.first;
  std::vector<Address> now;
  for (const Address &a : addresses())
    if (a.ifname == name && a.v6 == v6) now.push_back(a);
  // An address that went away leaves its instance empty; a new address of
  // the interface takes the first empty one (a renewed lease keeps its
  // instance), else a new number.
  for (auto &entry : slots) {
    // Departed addresses are cleared before new ones are placed, so an address replaced between
    // two calls passes its slot on to its successor within one pass.
    AddrSlot &slot = entry.second;
    if (slot.addr.empty()) continue;
    auto found = std::find_if(now.begin(), now.end(), [&](const Address &a) { return a.addr == slot.addr; });
    if (found == now.end()) {
      slot.addr.clear();
      slot.prefix = 0;
      changed = true;
    } else if (found->prefix != slot.prefix) {
      slot.prefix = found->prefix;
      changed = true;
    }
  }
  for (const Address &a : now) {
    const bool known = std::any_of(slots.begin(), slots.end(), [&](const auto &e) { return e.second.addr == a.addr; });
    if (known) continue;
    // The map is ordered by number, so the lowest empty slot wins. Pending slots are passed over:
    // they stay reserved until bind_address_slot fills them.
    auto empty = std::find_if(slots.begin(), slots.end(),
                              [](const auto &e) { return e.second.addr.empty() && !e.second.pending; });
    AddrSlot s;
    s.number = empty != slots.end() ? empty->first : new_addr_number(m, fam, ifn);
    s.addr = a.addr;
    s.prefix = a.prefix;
    slots[s.number] = s;
    changed = true;
  }
  return slots;
}

}  // namespace

int interface_number(const std::string &name) {
  std::lock_guard<std::mutex> lock(g_mu);
  Map m = load();
  bool changed = false;
  const int n = number_of(m, name, changed);
  // A number that could not be stored is not handed out, since a later call could give it to
  // another name.
  if (changed && !save(m)) return 0;
  return n;
}

std::string interface_name(int n) {
  std::lock_guard<std::mutex> lock(g_mu);
  for (const auto &e : load().ifs)
    if (e.second == n) return e.first;
  return {};
}

// The result follows the order of links(), not of the numbers, and leaves out stored interfaces
// that the system no longer has.
std::vector<int> interface_numbers(bool ethernet_only) {
  std::lock_guard<std::mutex> lock(g_mu);
  Map m = load();
  bool changed = false;
  std::vector<int> out;
  for (const Link &l : links())
    if (!ethernet_only || l.ethernet) out.push_back(number_of(m, l.name, changed));
  if (changed) save(m);
  return out;
}

// Empty and pending slots are returned too, so callers must expect an empty addr.
std::vector<AddrSlot> address_slots(int ifn, bool v6) {
  std::lock_guard<std::mutex> lock(g_mu);
  Map m = load();
  bool changed = false;
  std::vector<AddrSlot> out;
  for (const auto &e : sync_slots(m, ifn, v6, changed)) out.push_back(e.second);
  if (changed) save(m);
  return out;
}

// Takes no lock itself, because address_slots does; out is left untouched when the number is not
// found.
bool address_slot(int ifn, bool v6, int number, AddrSlot &out) {
  for (const AddrSlot &s : address_slots(ifn, v6)) {
    if (s.number == number) {
      out = s;
      return true;
    }
  }
  return false;
}

int add_address_slot(int ifn, bool v6) {
  std::lock_guard<std::mutex> lock(g_mu);
  Map m = load();
  bool changed = false;
  // Syncing first gives addresses already on the interface their slots. The added slot then takes
  // a fresh number even if an empty one exists.
  auto &slots = sync_slots(m, ifn, v6, changed);
  AddrSlot s;
  s.number = new_addr_number(m, v6 ? 6 : 4, ifn);
  s.pending = true;
  slots[s.number] = s;
  return save(m) ? s.number : 0;
}

bool bind_address_slot(int ifn, bool v6, int number, const std::string &addr, int prefix) {
  std::lock_guard<std::mutex> lock(g_mu);
  Map m = load();
  auto &slots = m.addrs[{v6 ? 6 : 4, ifn}];
  auto it = slots.find(number);
  if (it == slots.end()) return false;
  it->second.addr = addr;
  it->second.prefix = prefix;
  // An empty addr puts the slot back to pending. A bound slot is no longer protected: a sync that
  // does not find its address on the interface empties it for reuse.
  it->second.pending = addr.empty();
  return save(m);
}

bool drop_address_slot(int ifn, bool v6, int number) {
  std::lock_guard<std::mutex> lock(g_mu);
  Map m = load();
  auto &slots = m.addrs[{v6 ? 6 : 4, ifn}];
  // The counter stays as it is, so the number is retired. If the address is still on the
  // interface, the next sync gives it a slot again.
  if (slots.erase(number) == 0) return false;
  return save(m);
}

}  // namespace linuxdev
