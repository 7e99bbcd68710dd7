// The diagnostics this library runs when the agent calls its diagnostic
// function: each runs the tests whose DiagnosticsState is "Requested".
#pragma once

namespace linuxdev {

// HTTP download and upload tests (linux_diag_params.cpp).
void run_transfer_diagnostics();

}  // namespace linuxdev
