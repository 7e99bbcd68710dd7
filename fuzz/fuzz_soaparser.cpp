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

#include "fuzz_model.h"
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
  if (!fuzzutil::open_device("fuzz_soaparser")) __builtin_trap();
  if (init_object_tree() != 0) __builtin_trap();
  register_session_methods();
  // Left out: an accepted ScheduleInform starts a waiter thread that would
  // outlive the input and pile up over a run.
  set_method_handler("ScheduleInform", nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  cwmp::AcsSession session;
  init_task_list();
  if (get_head_method(session, text.data()) == 0) {
    gen_xml_header(session);
    process_soap_head(session);
    if (process_method(session) == 0 && session.xmlroot != nullptr) {
      std::vector<char> out(size * 2 + 65536);
      if (soap_serialize(session.xmlroot, out.data(), static_cast<int>(out.size())) == -1) __builtin_trap();
    }
  }
  return 0;
}
