// Sends one UDP connection request the way an ACS does (TR-111): an HTTP GET
// in a datagram whose query carries ts, id, un, cn and an HMAC-SHA1 signature
// keyed with the connection-request password.
//
//   udp_conn_req [-t ts] [-i id] [-c cnonce] [-l] [-n count] HOST PORT USER PASSWORD
//
// -t and -i default to the current time and a random ID; -l writes the
// signature in lower-case digits; -n sends the same datagram count times
// (an ACS repeats it, since UDP may lose it). HOST is a name, an IPv4
// address or an IPv6 address (bare or in brackets, as UDPConnectionRequestAddress
// writes it); the datagram goes to the first address of HOST it can be sent
// to. Prints the request sent.
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "connreq/udp.h"
#include "transport/tcp_connect.h"

namespace {

int usage() {
  fprintf(stderr, "usage: udp_conn_req [-t ts] [-i id] [-c cnonce] [-l] [-n count] HOST PORT USER PASSWORD\n");
  return 2;
}

}  // namespace

int main(int argc, char *argv[]) {
  std::string ts = std::to_string(static_cast<long long>(time(nullptr)));
  std::string id;
  std::string cn;
  bool lower = false;
  int count = 1;
  int opt;
  while ((opt = getopt(argc, argv, "t:i:c:ln:")) != -1) {
    switch (opt) {
      case 't': ts = optarg; break;
      case 'i': id = optarg; break;
      case 'c': cn = optarg; break;
      case 'l': lower = true; break;
      case 'n': count = atoi(optarg); break;
      default: return usage();
    }
  }
  if (argc - optind != 4 || count < 1 || count > 100) return usage();
  std::string host = argv[optind];
  const char *port = argv[optind + 1];
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  char *port_end = nullptr;
  const long port_number = strtol(port, &port_end, 10);
  if (*port == '\0' || *port_end != '\0' || port_number < 1 || port_number > 65535) return usage();
  const std::string user = argv[optind + 2];
  const std::string password = argv[optind + 3];
  unsigned char rnd[8];
  if (RAND_bytes(rnd, sizeof rnd) != 1) return 1;
  if (id.empty()) id = std::to_string((static_cast<unsigned>(rnd[0]) << 24 | static_cast<unsigned>(rnd[1]) << 16 |
                                       static_cast<unsigned>(rnd[2]) << 8 | rnd[3]));
  if (cn.empty()) {
    char hex[9];
    snprintf(hex, sizeof hex, "%02x%02x%02x%02x", rnd[4], rnd[5], rnd[6], rnd[7]);
    cn = hex;
  }
  std::string sig = udp_request_signature(ts, id, user, cn, password);
  if (lower)
    for (char &c : sig) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  const std::string authority = tcpconn::url_host(host) + ":" + port;
  const std::string text = "GET http://" + authority + "?ts=" + ts + "&id=" + id + "&un=" + user + "&cn=" + cn +
                           "&sig=" + sig + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";

  const std::vector<tcpconn::Address> addrs = tcpconn::resolve(host, static_cast<int>(port_number));
  if (addrs.empty()) {
    fprintf(stderr, "udp_conn_req: cannot resolve %s:%s\n", host.c_str(), port);
    return 1;
  }
  bool sent = false;
  for (const tcpconn::Address &a : addrs) {
    const int fd = socket(a.addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int i = 0;
    while (fd >= 0 && i < count &&
           sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr *>(&a.addr), a.len) ==
               static_cast<ssize_t>(text.size()))
      ++i;
    if (fd < 0 || i < count)
      fprintf(stderr, "udp_conn_req: send to %s: %s\n", tcpconn::numeric(a).c_str(), strerror(errno));
    if (fd >= 0) close(fd);
    if (i == count) {
      sent = true;
      break;
    }
  }
  if (!sent) return 1;
  fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}
