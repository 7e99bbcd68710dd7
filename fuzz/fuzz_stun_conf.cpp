// The stun.conf reader over arbitrary file contents: an accepted file never
// held a NUL byte, and what it gave is written back and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "connreq/stun_conf.h"
#include "core/global_res.h"
#include "core/logger.h"
#include "fuzz_util.h"

namespace {

// Strings are compared up to their NUL and the other fields by value, so leftover bytes behind a
// terminator, or padding, cannot make two equal configurations differ as memcmp would.
bool same(const TR_stun_conf &a, const TR_stun_conf &b) {
  return std::strcmp(a.udp_conn_req_addr, b.udp_conn_req_addr) == 0 && a.reserved_2 == b.reserved_2 &&
         a.stun_enable == b.stun_enable && std::strcmp(a.server_addr, b.server_addr) == 0 &&
         a.server_port == b.server_port && std::strcmp(a.username, b.username) == 0 &&
         std::strcmp(a.password, b.password) == 0 && a.min_keepalive_period == b.min_keepalive_period &&
         a.keepalive_period == b.keepalive_period && a.nat_detected == b.nat_detected &&
         a.retransmissions == b.retransmissions && a.response_wait == b.response_wait &&
         a.first_pause == b.first_pause && a.local_port == b.local_port;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  def_level = 0;
  const std::string &dir = fuzzutil::state_dir("fuzz_stun_conf");
  if (dir.empty()) return -1;
  // Set before the first input, since the reader and writer calls below take no path of their own.
  copy_field(agent_paths.stun_conf_path, (dir + "stun.conf").c_str());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (!fuzzutil::write_input(agent_paths.stun_conf_path, data, size)) return 0;
  // The first read starts from the defaults and the second from zeros, so a non-zero default that
  // is neither written out nor set again by the reader shows up as a difference.
  TR_stun_conf conf = stun_conf_defaults();
  if (get_stun_conf(&conf) != 0) return 0;
  if (std::memchr(data, '\0', size) != nullptr) __builtin_trap();
  // What the reader accepted must be writable, so a failure traps here, while a rejected input
  // just ends the run.
  if (set_stun_conf(&conf) != 0) __builtin_trap();
  TR_stun_conf again{};
  if (get_stun_conf(&again) != 0 || !same(conf, again)) __builtin_trap();
  return 0;
}
