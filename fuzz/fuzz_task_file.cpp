// The deferred-task file reader over arbitrary file contents: whatever it
// accepts is a list of known kinds that writes back and reads again the same.
#include <cstddef>
#include <cstdint>

#include "core/global_res.h"
#include "core/logger.h"
#include "fuzz_util.h"
#include "tasks/cpe_task_list.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  def_level = 0;
  const std::string &dir = fuzzutil::state_dir("fuzz_task_file");
  if (dir.empty()) return -1;
  copy_field(agent_paths.task_conf_path, (dir + "tasklist_conf.conf").c_str());
  return init_task_list();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (!fuzzutil::write_input(agent_paths.task_conf_path, data, size)) return 0;
  read_task_from_file();
  const int count = count_task_list(&cpe_task_list_head);
  if (count < 0 || count > 5) __builtin_trap();
  if (write_task_to_file() == 0) {
    read_task_from_file();
    if (count_task_list(&cpe_task_list_head) != count) __builtin_trap();
  }
  destroy_task_list();
  init_task_list();
  return 0;
}
