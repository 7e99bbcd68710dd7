// The agent calls diagnostic() once the session that requested a test is
// over, on a thread of its own; it returns when every requested test has its
// result. diagnostic_cancel() (another thread, at the agent's stop) makes a
// running test end early without results.
#include "linux_diag.h"
#include "simgw_state.h"

DEV_API int diagnostic(void) {
  linuxdev::run_ip_diagnostics();
  linuxdev::run_transfer_diagnostics();
  return 0;
}

DEV_API int diagnostic_cancel(void) {
  linuxdev::cancel_ip_diagnostics();
  linuxdev::cancel_transfer_diagnostics();
  return 0;
}
