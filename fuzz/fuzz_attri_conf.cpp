// attri.conf at start-up over arbitrary file contents, on the compact models
// and the simulated gateway: the check, the reader and the application to
// the trees (dropping records of missing parameters) must take anything, and
// leave a file that reads back as sound.
#include <cstddef>
#include <cstdint>

#include "fuzz_model.h"
#include "model/param_attri.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (!fuzzutil::open_device("fuzz_attri_conf") || init_object_tree() != 0) __builtin_trap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (!fuzzutil::write_input(agent_paths.attri_conf_path, data, size)) return 0;
  if (apply_stored_attributes() != 0) return 0;
  int count = 0;
  TR_param_attr *raw = nullptr;
  if (read_attr_conf(kAttrReadRecords, &count, &raw) != 0) __builtin_trap();
  AttrRecords records(raw);
  // Every record left names a parameter of the trees.
  for (int i = 0; i < count; ++i)
    if (param_in_attri_conf(records[i].name) < 0) __builtin_trap();
  return 0;
}
