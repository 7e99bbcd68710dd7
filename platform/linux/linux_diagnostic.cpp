// The agent calls diagnostic() once the session that requested a test is
// over; it returns when every requested test has its result.
#include "linux_diag.h"
#include "simgw_state.h"

DEV_API int diagnostic(void) {
  linuxdev::run_transfer_diagnostics();
  return 0;
}
