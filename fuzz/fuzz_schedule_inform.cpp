// ScheduleInform arguments out of a parsed envelope. Only the argument
// reader runs: an accepted request would start the timer thread.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/logger.h"
#include "rpc/scheduleinform.h"
#include "transport/soaparser.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  def_level = 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  cwmp::AcsSession session;
  if (get_head_method(session, text.data()) == 0 && session.received.method != nullptr) {
    sch_inform args{};
    if (get_schedule_args(session.received.method, &args) && strnlen(args.cmd_key, sizeof args.cmd_key) > 32) __builtin_trap();
  }
  return 0;
}
