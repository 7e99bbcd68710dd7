// The transfers the ACS asked for that have not finished yet, read from the
// saved transfer state (so the list survives a restart), and their
// cancellation. Holder of the ACS connection slot, like the rest of the
// transfer state; the Upload's running mark is an atomic (the worker sets it).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Transfer states as the ACS sees them.
inline constexpr int kTransferNotStarted = 1;
inline constexpr int kTransferInProgress = 2;

struct QueuedTransfer {
  std::string command_key;
  int state = kTransferNotStarted;
  bool is_download = true;
  std::string file_type;  // in its long form ("1 Firmware Upgrade Image")
  uint32_t file_size = 0;
  std::string target_file_name;
};

// The pending Download first, then the pending Upload.
std::vector<QueuedTransfer> queued_transfers();

// Marks the pending Upload as running (the task took it) or not.
void set_upload_running(bool running);

// CancelTransfer: every not-started transfer with `command_key` is removed
// with its task, so its TransferComplete is never sent. 0 when removed; 9021
// when none matches or one that matches has started or finished (then
// nothing is removed).
int cancel_transfer(const std::string &command_key);
