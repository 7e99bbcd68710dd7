// Local command messages over the compact models and the simulated gateway,
// as the command thread applies them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "cli/CLI.h"
#include "core/changed_params.h"
#include "fuzz_model.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (!fuzzutil::open_device("fuzz_cli") || init_object_tree() != 0) __builtin_trap();
  init_changed_param_name_list();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The command thread reads at most 256 bytes, NUL-terminated.
  std::string text(reinterpret_cast<const char *>(data), size < 256 ? size : 256);
  process_mq(text.c_str());
  // The logger settings a command may change stay quiet for the next input.
  def_level = 0;
  return 0;
}
