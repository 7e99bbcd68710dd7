// Download: serves the ACS's Download request, fetches the file with the
// agent's own HTTP/1.1 GET client and lets the device library classify it.
// Writing the file and rebooting are the "trf_download" task's work.
//
// The Download method runs on the session handler thread; fetch_image, which
// keeps no state of its own, also runs on the transfer worker and the
// download scheduler.
#pragma once

#include <mxml.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "tasks/cpe_task_list.h"
#include "tasks/transfer_records.h"
#include "transport/acs_session.h"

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
// A fetched and classified file. The record of the "trf_download" task of a
// Download fetched inside its session (download_at_once_flag 1: the task has
// this record), so the file passes from the handler to the task, and on to
// the transfer worker when the walk goes on there, with its task. The bytes
// and their count are what the Parts call imageptr and dl_len.
struct FetchedImage {
  std::string data;
  int type = 0;  // imagetype: 1 firmware, 2 web content, 3 configuration file
};
// Release function of a task record that is a FetchedImage.
void release_fetched_image(void *image);
// True for the "trf_download" task of a file fetched inside its session.
bool holds_fetched_image(const task_list &task);
// Fetches the file into `out` (emptied first; left empty on failure), with
// the two clock readings: 0 or a CWMP fault code.
int trf_download(const TR_download *dl, FetchedImage *out, uint32_t *start_time, uint32_t *complete_time);
// Fetch, size check and classification into `out`: 0 or a CWMP fault code.
int dev_download_file(const TR_download *dl, FetchedImage *out);
// The same fetch for a deferred Download (beside the sessions). With `bracket` the file server is
// talked to between its leave and back: 0, a CWMP fault code, or
// kTransferLeftPending. The two clock readings as trf_download's.
int fetch_image(const TR_download *dl, FetchedImage *out, const TransferBracket *bracket, uint32_t *start_time,
                uint32_t *complete_time);
// Kind given to the device library for a FileType: 0 firmware, 1 web content,
// 2 configuration file, -1 not a type this agent downloads.
int download_kind(const char *file_type);
