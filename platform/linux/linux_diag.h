// The diagnostics this library runs when the agent calls its diagnostic
// function: each runs the tests whose DiagnosticsState is "Requested", and
// stops early when the agent cancels (from another thread).
#pragma once

namespace linuxdev {

// HTTP download and upload tests (linux_diag_params.cpp); the cancel makes a
// running one return soon without results.
void run_transfer_diagnostics();
void cancel_transfer_diagnostics();

}  // namespace linuxdev
