// Instance numbers of system objects, stable across calls and restarts: an
// interface keeps its number for as long as its name exists (and gets it back
// when the name returns), an address keeps its number on its interface. The
// numbers live in the library's state directory ("instances.map").
#pragma once

#include <string>
#include <vector>

namespace linuxdev {

// The number of interface `name`, given one when it has none.
int interface_number(const std::string &name);
// The interface name of number `n`; empty when unknown.
std::string interface_name(int n);
// Numbers of the interfaces the system has now, in the system's order;
// `ethernet_only` keeps Ethernet links only.
std::vector<int> interface_numbers(bool ethernet_only);

// An address instance on interface number `ifn` (family v4 or v6): the
// address it stands for ("a.b.c.d/len"), empty for an instance made by
// AddObject and not yet given an address.
struct AddrSlot {
  int number = 0;
  std::string addr;  // without the prefix; empty: no address now
  int prefix = 0;
  bool pending = false;  // made by AddObject, waiting for its address
};
// The instances of interface `ifn` as the system has them now, pending ones
// (AddObject without an address yet) included.
std::vector<AddrSlot> address_slots(int ifn, bool v6);
bool address_slot(int ifn, bool v6, int number, AddrSlot &out);
// A new pending instance; 0 when the state cannot be kept.
int add_address_slot(int ifn, bool v6);
// Makes instance `number` stand for `addr/prefix` (empty addr: pending).
bool bind_address_slot(int ifn, bool v6, int number, const std::string &addr, int prefix);
bool drop_address_slot(int ifn, bool v6, int number);

}  // namespace linuxdev
