// The agent calls diagnostic() once the session that requested a test is
// over; it returns when every requested test has its result.
// diagnostic_cancel() comes from another thread when the agent stops.
#include "linux_diag.h"
#include "simgw_state.h"

DEV_API int diagnostic(void) {
  linuxdev::run_transfer_diagnostics();
  return 0;
}

DEV_API int diagnostic_cancel(void) {
  linuxdev::cancel_transfer_diagnostics();
  return 0;
}
