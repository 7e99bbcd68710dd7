// Download: serves the ACS's Download request, fetches the file with the
// agent's own HTTP/1.1 GET client and lets the device library classify it.
// Writing the file and rebooting are the "trf_download" task's work.
//
// The Download method and the globals below belong to the session handler
// thread; fetch_image, which touches none of them, also runs on the transfer
// worker and the download scheduler.
#pragma once

#include <mxml.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "tasks/transfer_records.h"
#include "transport/acs_session.h"

// Download state of the running session: written and read on the session
// handler thread only (the Download handler, then the task of a file fetched
// in the session, run at the session's end), so no lock.
// 1 when the last Download was fetched inside the session, 0 when deferred.
extern int download_at_once_flag;
// The fetched file (null when none), its length and the device library's
// classification (1 firmware, 2 web content, 3 configuration file).
extern char *imageptr;
extern int dl_len;
extern int imagetype;

// Releases the fetched file and clears dl_len and imagetype.
void release_image();

// A Download is fetched inside the session only for a stated size below 100
// bytes and a delay below 10 seconds; a size of 0 means "unknown" and defers.
bool download_in_session(const TR_download &dl);

// Download element -> 0 when a DownloadResponse or fault was written, -1 otherwise.
int process_dl(cwmp::AcsSession &session, mxml_node_t *method);
// Fills `dl` from the Download element. 0, or the CWMP fault code 9003 when an
// argument is longer than its field (it is never cut into another value).
int get_dl_param(mxml_node_t *method, TR_download *dl);
// DownloadResponse with Status and the two times (0 = unknown time). 0 or -1.
int gen_dl_resp(cwmp::AcsSession &session, int status, uint32_t start_time, uint32_t complete_time);
// Fetches the file: 0 or a CWMP fault code, and the two clock readings.
int trf_download(const TR_download *dl, uint32_t *start_time, uint32_t *complete_time);
// Fetch, size check and classification: 0 or a CWMP fault code.
int dev_download_file(const TR_download *dl);
// A fetched and classified file, owned by whoever fetched it.
struct FetchedImage {
  std::string data;
  int type = 0;  // the device library's classification, as imagetype
};
// Moves the file fetched in the session out of the globals above (which are
// released), for a task that writes it after the session.
FetchedImage take_session_image();
// The same fetch into `out`, touching none of the globals above (a deferred
// Download runs beside the session's own). With `bracket` the file server is
// talked to between its leave and back: 0, a CWMP fault code, or
// kTransferLeftPending. The two clock readings as trf_download's.
int fetch_image(const TR_download *dl, FetchedImage *out, const TransferBracket *bracket, uint32_t *start_time,
                uint32_t *complete_time);
// Kind given to the device library for a FileType: 0 firmware, 1 web content,
// 2 configuration file, -1 not a type this agent downloads.
int download_kind(const char *file_type);
