// The Download's argument record, shared by the Download method, which fills
// it, and the pending-transfer state, which saves it whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// The same bytes are saved whole as the pending Download, so the layout is
// fixed (host byte order, little-endian on the target).
struct TR_download {
  char command_key[33];
  char file_type[65];
  char url[257];
  char username[257];
  char password[257];
  // 3 bytes of alignment
  uint32_t file_size;
  char target_file_name[257];
  // 3 bytes of alignment
  uint32_t delay_seconds;
  char success_url[257];
  char failure_url[257];
  // 2 bytes of alignment
};
static_assert(sizeof(TR_download) == 1656, "saved Download record layout");
static_assert(offsetof(TR_download, file_size) == 872, "saved Download record layout");
static_assert(offsetof(TR_download, target_file_name) == 876, "saved Download record layout");
static_assert(offsetof(TR_download, delay_seconds) == 1136, "saved Download record layout");
static_assert(offsetof(TR_download, failure_url) == 1397, "saved Download record layout");

// The Upload's arguments; owned by the "trf_upload" task once queued, and
// saved as the pending Upload until its TransferComplete is on record.
struct TR_upload {
  char command_key[33];
  char file_type[65];
  char url[257];
  char username[257];
  char password[257];
  int32_t delay_seconds;  // stored, not used
};

// True when every text field of the record is terminated within its width
// (a record read back from the store is trusted only then).
inline bool transfer_record_terminated(const TR_download &dl) {
  auto ok = [](const char *field, size_t n) { return std::memchr(field, '\0', n) != nullptr; };
  return ok(dl.command_key, sizeof dl.command_key) && ok(dl.file_type, sizeof dl.file_type) &&
         ok(dl.url, sizeof dl.url) && ok(dl.username, sizeof dl.username) && ok(dl.password, sizeof dl.password) &&
         ok(dl.target_file_name, sizeof dl.target_file_name) && ok(dl.success_url, sizeof dl.success_url) &&
         ok(dl.failure_url, sizeof dl.failure_url);
}
inline bool transfer_record_terminated(const TR_upload &ul) {
  auto ok = [](const char *field, size_t n) { return std::memchr(field, '\0', n) != nullptr; };
  return ok(ul.command_key, sizeof ul.command_key) && ok(ul.file_type, sizeof ul.file_type) &&
         ok(ul.url, sizeof ul.url) && ok(ul.username, sizeof ul.username) && ok(ul.password, sizeof ul.password);
}

// The network part of a deferred transfer runs without the ACS connection
// slot: its worker gives the slot up for it (`leave`) and takes it back
// afterwards (`back`; false when the agent stops first, and the transfer is
// then left pending for the next start). The device's own calls (flash size,
// the file to send, classifying the fetched file) run while the slot is held.
struct TransferBracket {
  void (*leave)();
  bool (*back)();
};
// What a transfer returns when `back` failed: nothing is reported.
inline constexpr int kTransferLeftPending = -20;
