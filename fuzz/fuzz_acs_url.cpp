// The ACS URL parser over arbitrary URLs. Names are never looked up: the
// resolver is replaced here by one that knows dotted IPv4 addresses only, so
// no input leaves the machine.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/agent_conf.h"
#include "core/global_res.h"
#include "core/logger.h"
#include "transport/comm.h"

extern "C" int getaddrinfo(const char *node, const char *, const addrinfo *, addrinfo **res) {
  in_addr a{};
  if (node == nullptr || res == nullptr || inet_pton(AF_INET, node, &a) != 1) return EAI_NONAME;
  auto *ai = static_cast<addrinfo *>(std::calloc(1, sizeof(addrinfo) + sizeof(sockaddr_in)));
  if (ai == nullptr) return EAI_MEMORY;
  auto *sa = reinterpret_cast<sockaddr_in *>(ai + 1);
  sa->sin_family = AF_INET;
  sa->sin_addr = a;
  ai->ai_family = AF_INET;
  ai->ai_socktype = SOCK_STREAM;
  ai->ai_addrlen = sizeof(sockaddr_in);
  ai->ai_addr = reinterpret_cast<sockaddr *>(sa);
  *res = ai;
  return 0;
}
extern "C" void freeaddrinfo(addrinfo *res) { std::free(res); }

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  def_level = 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  TR_agent_conf conf{};
  std::memcpy(conf.acs_url, data, size < sizeof conf.acs_url ? size : sizeof conf.acs_url);
  char host[kAcsHostSize], ip[kAcsIpSize], port[kHttpPortSize], path[kAcsPathSize];
  int scheme = 0, no_port = 0;
  if (dev_get_acs_ip_path(&conf, host, ip, port, path, &scheme, &no_port) == 0) {
    // An accepted URL gives a port in range and a path that starts the request line.
    const long p = std::strtol(port, nullptr, 10);
    if (p < 1 || p > 65535 || path[0] != '/') __builtin_trap();
  }
  return 0;
}
