// The data-model loader over arbitrary TR-098 files, with the simulated
// gateway listing the instances of every table it knows (seeds: the bundled
// models); the TR-181 pass loads a minimal fixed file.
#include <cstddef>
#include <cstdint>

#include "fuzz_model.h"

namespace {
std::string model_path;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (!fuzzutil::open_device("fuzz_model_loader")) __builtin_trap();
  const std::string &d = fuzzutil::state_dir("fuzz_model_loader");
  model_path = d + "param.xml";
  const std::string tr181 = d + "param_tr181.xml";
  static const char kDevice[] =
      "<!--Param.xml fuzz-->\n<TR069><Lib><wandev name=\"wandev\"/></Lib>"
      "<obj name=\"Device\" rw=\"0\"><param name=\"RootDataModelVersion\" type=\"s\" rw=\"0\" "
      "dev_func=\"dev2_Device_RootDataModelVersion\"/></obj></TR069>\n";
  if (!fuzzutil::write_input(tr181, reinterpret_cast<const uint8_t *>(kDevice), sizeof kDevice - 1))
    __builtin_trap();
  copy_field(agent_paths.param_conf_path, 100, model_path.c_str());
  copy_field(agent_paths.param_conf_path + 100, 100, tr181.c_str());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (!fuzzutil::write_input(model_path, data, size)) return 0;
  if (init_object_tree() == 0) {
    // A loaded tree answers its own root.
    if (param_search("InternetGatewayDevice.") != &root && root.name[0] == 'I') __builtin_trap();
  }
  reset_object_trees();
  return 0;
}
