// The fr.conf reader over arbitrary file contents.
#include <cstddef>
#include <cstdint>

#include "core/fr_conf.h"
#include "core/global_res.h"
#include "core/logger.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  def_level = 0;
  const std::string &dir = fuzzutil::state_dir("fuzz_fr_conf");
  if (dir.empty()) return -1;
  copy_field(agent_paths.fr_conf_path, (dir + "fr.conf").c_str());
  setenv("VALMER_STORE", (dir + "store.db").c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (!fuzzutil::write_input(agent_paths.fr_conf_path, data, size)) return 0;
  const int flag = read_fr_conf(agent_paths.fr_conf_path);
  // The reader gives the first byte less '0', -2 for an empty file, -1 on failure.
  if (size == 0 && flag != -2) __builtin_trap();
  if (size > 0 && flag != static_cast<signed char>(data[0] - '0')) __builtin_trap();
  return 0;
}
