// AutonomousTransferComplete: the report of a file the device fetched or
// sent on its own, announced by a local command. Each report is saved in the
// store until the ACS has answered it, goes out with "10 AUTONOMOUS TRANSFER
// COMPLETE" in the next session, and is dropped (logged once) when the ACS
// refuses it with any fault but 8005 or speaks a version without the method.
//
// Used by the command thread (queue_autonomous_transfer) and the session
// handler thread; the saved list is guarded by a lock of its own.
#pragma once

#include <mxml.h>

#include <cstdint>
#include <string>
#include <vector>
#include "transport/acs_session.h"

inline constexpr const char *REQ_AUTONOMOUS_TRANSFER_COMPLETE = "AutonomousTransferComplete";
// At most this many reports wait at once; a further one is refused.
inline constexpr size_t kMaxAutonomousTransfers = 8;

struct AutonomousTransfer {
  bool is_download = true;
  std::string file_type;  // the long form, "1 Firmware Upgrade Image"
  uint32_t file_size = 0;
  std::string target_file_name;
  std::string transfer_url;
  int fault_code = 0;
  uint32_t start_time = 0;
  uint32_t complete_time = 0;
};

// The long name of file type `n` (1 to 4), or "" for another number.
std::string autonomous_file_type(long n);

// Pure: the saved list as text and back; false for a damaged text.
std::string encode_autonomous_transfers(const std::vector<AutonomousTransfer> &list);
bool decode_autonomous_transfers(const std::string &text, std::vector<AutonomousTransfer> *list);

// True when the served model's AutonomousTransferCompletePolicy lets `t` be
// reported (a model without the policy reports everything). The caller holds
// tree_lock.
bool autonomous_policy_allows(const AutonomousTransfer &t);

// From the command thread (with tree_lock held): saves the report and starts
// a session for it.
// 0 queued, 1 filtered out by the policy, -1 refused (list full, bad
// arguments, store failure).
int queue_autonomous_transfer(const AutonomousTransfer &t);

// Session handler: puts the first saved report into the request list (at
// the start of every session, and at start-up with its event).
void requeue_autonomous_transfer();
// Writes the request's message into `doc`; 0 or -1.
int gen_autonomous_transfer_method(cwmp::AcsSession &session, const AutonomousTransfer *t);
// AutonomousTransferCompleteResponse: the first saved report is done.
int process_autonomous_transfer_resp(cwmp::AcsSession &session, mxml_node_t *method);
// A fault answering it (any but 8005): dropped, with one log line.
int drop_autonomous_transfer(int fault_code);
// The session's version has no AutonomousTransferComplete (1.0): every
// saved report is dropped, with one log line.
void drop_autonomous_transfers_for_version();
