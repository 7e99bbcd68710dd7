// The agent.conf reader over arbitrary file contents; a record it accepts
// is written back and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/agent_conf.h"
#include "core/global_res.h"
#include "core/logger.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  def_level = 0;
  const std::string &dir = fuzzutil::state_dir("fuzz_agent_conf");
  if (dir.empty()) return -1;
  copy_field(agent_paths.agent_conf_path, (dir + "agent.conf").c_str());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (!fuzzutil::write_input(agent_paths.agent_conf_path, data, size)) return 0;
  TR_agent_conf conf{};
  if (get_agent_conf(&conf) != 0) return 0;
  if (set_agent_conf(&conf) != 0) return 0;
  TR_agent_conf again{};
  if (get_agent_conf(&again) != 0 || std::memcmp(&conf, &again, sizeof conf) != 0) __builtin_trap();
  return 0;
}
