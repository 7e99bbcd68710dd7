// The SOAP parser and the dispatcher over the whole method table, on the
// compact data model served by the simulated gateway, with the answer
// serialised as it would be sent.
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/dev_lib.h"
#include "core/global_res.h"
#include "core/logger.h"
#include "model/TRF_param.h"
#include "rpc/method_table.h"
#include "session/event.h"
#include "session/handler.h"
#include "tasks/cpe_task_list.h"
#include "transport/soaparser.h"
#include "transport/soapgen.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  def_level = 0;
  // Device state on tmpfs where there is one: every accepted write is flushed.
  char shm_dir[] = "/dev/shm/fuzz_soaparser.XXXXXX";
  char tmp_dir[] = "/tmp/fuzz_soaparser.XXXXXX";
  const char *made = mkdtemp(shm_dir);
  if (made == nullptr) made = mkdtemp(tmp_dir);
  if (made == nullptr) return -1;
  const std::string d = std::string(made) + "/";
  setenv("VALMER_STORE", (d + "store.db").c_str(), 1);
  setenv("SIMGW_STATE_DIR", (d + "gw/").c_str(), 1);
  setenv("CPE_CONF_DIR", d.c_str(), 1);
  setenv("SIMGW_REBOOT", "record", 1);
  copy_field(attri_conf_path, (d + "attri.conf").c_str());
  copy_field(agent_conf_path, (d + "agent.conf").c_str());
  copy_field(param_conf_path, 100, CPE_SOURCE_DIR "/examples/param.xml");
  copy_field(param_conf_path + 100, 100, CPE_SOURCE_DIR "/examples/param_tr181.xml");
  handle = dlopen(FUZZ_LIBDEV_PATH, RTLD_NOW);
  if (handle == nullptr || init_dev_valmer() != 0) __builtin_trap();
  sem_init(&SEM_INFORM, 0, 0);
  init_event_list();
  pthread_mutex_init(&tree_lock, nullptr);
  if (init_object_tree() != 0) __builtin_trap();
  register_session_methods();
  // Left out: an accepted ScheduleInform starts a waiter thread that would
  // outlive the input and pile up over a run.
  set_method_handler("ScheduleInform", nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  cpe_env_num = 0;
  init_task_list();
  if (get_head_method(text.data()) == 0) {
    gen_xml_header();
    process_soap_head(p[0].head);
    if (process_method(p[0].method) == 0 && xmlroot != nullptr) {
      std::vector<char> out(size * 2 + 65536);
      if (soap_serialize(xmlroot, out.data(), static_cast<int>(out.size())) == -1) __builtin_trap();
    }
    if (xmlroot != nullptr) mxmlDelete(xmlroot);
    xmlroot = nullptr;
  }
  delete_xmltop();
  return 0;
}
