// Sends one UDP connection request the way an ACS does (TR-111): an HTTP GET
// in a datagram whose query carries ts, id, un, cn and an HMAC-SHA1 signature
// keyed with the connection-request password.
//
//   udp_conn_req [-t ts] [-i id] [-c cnonce] [-l] [-n count] HOST PORT USER PASSWORD
//
// -t and -i default to the current time and a random ID; -l writes the
// signature in lower-case digits; -n sends the same datagram count times
// (an ACS repeats it, since UDP may lose it). Prints the request sent.
#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "connreq/udp.h"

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
  const char *host = argv[optind];
  const char *port = argv[optind + 1];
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
  const std::string authority = std::string(host) + ":" + port;
  const std::string text = "GET http://" + authority + "?ts=" + ts + "&id=" + id + "&un=" + user + "&cn=" + cn +
                           "&sig=" + sig + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";

  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo *res = nullptr;
  if (getaddrinfo(host, port, &hints, &res) != 0 || res == nullptr) {
    fprintf(stderr, "udp_conn_req: cannot resolve %s:%s\n", host, port);
    return 1;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int rc = fd < 0 ? 1 : 0;
  for (int i = 0; i < count && rc == 0; ++i)
    if (sendto(fd, text.data(), text.size(), 0, res->ai_addr, res->ai_addrlen) != static_cast<ssize_t>(text.size()))
      rc = 1;
  freeaddrinfo(res);
  if (fd >= 0) close(fd);
  if (rc != 0) {
    perror("udp_conn_req: send");
    return 1;
  }
  fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}
