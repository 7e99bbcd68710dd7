// Outgoing TCP connections by host name or address literal, either family:
// every address of a name is tried in the order the resolver gives (which
// puts IPv6 first where the system prefers it), each with its own time-out.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <string>
#include <vector>

namespace tcpconn {

struct Address {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// The addresses of `host` (a name, a dotted IPv4 or an IPv6 literal without
// brackets) for TCP to `port`, in the resolver's order; empty when none.
std::vector<Address> resolve(const std::string &host, int port);

// Numeric text of an address ("192.0.2.1", "2001:db8::1").
std::string numeric(const Address &a);

// Connects the socket `fd` (of the address's family) to `a` within
// `timeout_s`, leaving it blocking: 0, else the errno of the failure
// (ETIMEDOUT when it took too long).
int connect_socket(int fd, const Address &a, int timeout_s);

// Connects to the first of `addrs` that accepts within `timeout_s` each.
// Returns the connected, blocking, close-on-exec descriptor, or -1;
// `used` (may be null) gets the index of the address connected to.
int connect_first(const std::vector<Address> &addrs, int timeout_s, size_t *used);

// connect_first() over `addrs` with each address's port set to `port` (they
// may have been resolved for another); `ip_out` (ip_size bytes, may be null)
// gets the numeric address connected to.
int connect_addresses(std::vector<Address> addrs, int port, int timeout_s, char *ip_out, size_t ip_size);

// resolve() then connect_addresses().
int connect_host(const std::string &host, int port, int timeout_s, char *ip_out, size_t ip_size);

// `host` as written in a URL or a Host field: an IPv6 literal in brackets.
std::string url_host(const std::string &host);

// True for an IPv6 literal (what a URL carries in brackets).
bool is_ipv6_literal(const std::string &host);

}  // namespace tcpconn
