// Pending-transfer state across restarts ("dl.conf" in messages), kept in the
// configuration store, never in a file:
//   0x300100  kind as text: "0" pending Download, "1" pending TransferComplete,
//             "-1" or empty nothing pending
//   0x300101  kind 0: the whole TR_download (1656 bytes); kind 1: the first 32
//             bytes of the command key
//   0x300102  kind 1: start time      0x300103  complete time
//   0x300104  fault code              0x300105  first 256 bytes of the fault string
// and, beside them, items of this agent's own:
//   0x300106  the pending TransferComplete of an Upload: a TR_tran_comp record
//             (308 bytes), empty when none
//   0x300107  fetches started for the pending Download (int32)
//   0x300108  the pending Upload: its TR_upload texts one after the other,
//             each at its full width, then DelaySeconds as 4 bytes
//             little-endian (873 bytes); empty when none
//   0x300109  the version text of the firmware image being written (the
//             device library's image_version), empty when none
//
// Read and written by the holder of the ACS connection slot only (start-up,
// a session, the transfer worker, the download scheduler; see
// session/transfer_worker.h), so a check and the write that follows it are
// never split by another thread; the store serialises its own writers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tasks/transfer_records.h"
#include "tasks/cpe_task_list.h"

inline constexpr unsigned kDlKindItem = 0x300100;
inline constexpr unsigned kDlRecordItem = 0x300101;
inline constexpr unsigned kDlStartItem = 0x300102;
inline constexpr unsigned kDlCompleteItem = 0x300103;
inline constexpr unsigned kDlFaultCodeItem = 0x300104;
inline constexpr unsigned kDlFaultStringItem = 0x300105;
inline constexpr unsigned kUploadTcItem = 0x300106;
inline constexpr unsigned kDlAttemptsItem = 0x300107;
inline constexpr unsigned kPendingUploadItem = 0x300108;
inline constexpr unsigned kFlashVersionItem = 0x300109;

inline constexpr int DL_KIND_NONE = -1;
inline constexpr int DL_KIND_DOWNLOAD = 0;
inline constexpr int DL_KIND_TRANSFER_COMPLETE = 1;
// A state whose items do not form a whole record.
inline constexpr int DL_KIND_DAMAGED = -2;

static_assert(sizeof(TR_tran_comp) == 308, "saved TransferComplete record layout");

// True for the codes a TransferComplete may carry (0 and the transfer faults).
bool transfer_fault_code(int code);

// The raw items of the state, as the store holds them.
struct dl_conf_items {
  std::string kind, record, start, complete, fault_code, fault_string;
};

// Pure reading of the items: the kind, with `dl` (kind 0) or `tc` (kind 1)
// filled and checked; DL_KIND_DAMAGED when they do not form a whole record.
int parse_dl_conf(const dl_conf_items &items, TR_download *dl, TR_tran_comp *tc);
// Pure reading of a saved Upload TransferComplete: true when `bytes` is a whole
// record (its fault string is then the fault table's text for its code).
bool parse_tran_comp(const std::string &bytes, TR_tran_comp *tc);

// Saves the state: kind 0 with a TR_download, kind 1 with a TR_tran_comp.
// 0, or -1 for another kind or a store failure. Kind 1 is written so that a
// crash between the items leaves the previous state or the new one.
int write_dl_conf(const char *path, int kind, const void *record);
// Reads the state into `record` (TR_download for kind 0, TR_tran_comp for 1)
// without consuming it; 0, or -1 when nothing usable is saved.
int read_dl_conf(const char *path, void *record);
// The saved kind: DL_KIND_NONE, 0, 1 (a damaged state counts as none and is cleared).
int flag_dl_conf(const char *path);
// Consumes the state.
int clear_dl_conf(const char *path);
// True while a deferred Download or its TransferComplete occupies the state.
bool transfer_slot_busy();

// Fetches started for the pending Download.
int dl_conf_attempts();
void set_dl_conf_attempts(int n);

// The version of the firmware image being written: saved before the write,
// cleared once its outcome is on record (empty text when none).
int write_flash_version(const char *version);
std::string read_flash_version();
void clear_flash_version();

// The pending TransferComplete of an Upload.
int write_upload_tc(const TR_tran_comp *tc);
int read_upload_tc(TR_tran_comp *tc);  // 0, or -1 when none is saved
void clear_upload_tc();

// The pending Upload, saved when the ACS's Upload is accepted and cleared
// once its TransferComplete is on record, so a restart in between resumes it.
inline constexpr size_t kPendingUploadBytes = 873;
std::string encode_pending_upload(const TR_upload &ul);
// Pure: true when `bytes` is a whole record with every text terminated.
bool decode_pending_upload(const std::string &bytes, TR_upload *ul);
int write_pending_upload(const TR_upload &ul);
int read_pending_upload(TR_upload *ul);  // 0, or -1 when none (a damaged one is discarded)
void clear_pending_upload();
