// Set-up shared by the fuzz targets that need a parameter tree: a private
// state directory, the configuration store, the simulated gateway (built by
// run_fuzzers.sh) and the compact data models loaded from the source tree.
#pragma once

#include <dlfcn.h>
#include <semaphore.h>

#include <string>

#include "core/dev_lib.h"
#include "core/event_list.h"
#include "core/global_res.h"
#include "core/logger.h"
#include "fuzz_util.h"
#include "model/TRF_param.h"

namespace fuzzutil {

// Points every path and the gateway at the state directory of `name` and
// opens the simulated gateway; false when that fails.
inline bool open_device(const char *name) {
  def_level = 0;
  const std::string &d = state_dir(name);
  if (d.empty()) return false;
  setenv("VALMER_STORE", (d + "store.db").c_str(), 1);
  setenv("SIMGW_STATE_DIR", (d + "gw/").c_str(), 1);
  setenv("CPE_CONF_DIR", d.c_str(), 1);
  setenv("SIMGW_REBOOT", "record", 1);
  copy_field(agent_paths.attri_conf_path, (d + "attri.conf").c_str());
  copy_field(agent_paths.agent_conf_path, (d + "agent.conf").c_str());
  copy_field(agent_paths.param_conf_path, 100, CPE_SOURCE_DIR "/examples/param.xml");
  copy_field(agent_paths.param_conf_path + 100, 100, CPE_SOURCE_DIR "/examples/param_tr181.xml");
  handle = dlopen(FUZZ_LIBDEV_PATH, RTLD_NOW);
  if (handle == nullptr || init_dev_valmer() != 0) return false;
  sem_init(&SEM_INFORM, 0, 0);
  init_event_list();
  return true;
}

}  // namespace fuzzutil
