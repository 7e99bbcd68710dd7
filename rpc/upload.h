// Upload: answers the ACS's Upload request at once with Status 1 and queues
// the "trf_upload" task, which sends the configuration or log file produced by
// the device library with the agent's own HTTP/1.1 POST client.
//
// The Upload method runs on the session handler thread; trf_upload also on
// the transfer worker (it touches no global).
#pragma once

#include <mxml.h>

#include <cstdint>

#include "tasks/transfer_records.h"
#include "transport/acs_session.h"

inline constexpr int kUploadFileSize = 10240;  // the device's file text, NUL included

// Upload element -> 0 when an UploadResponse or fault was written (and the
// task queued), -1 otherwise.
int process_ul(cwmp::AcsSession &session, mxml_node_t *method);
// True for the two file types an upload sends.
bool upload_file_type_known(const char *file_type);
// Fills `ul`; 0, or 9003 when an argument is longer than its field.
int get_ul_param(mxml_node_t *method, TR_upload *ul);
// Sends the file: 0 or a CWMP fault code, and the two clock readings.
// With `bracket` (a deferred Upload) the file server is talked to between its
// leave and back, and kTransferLeftPending is returned when back failed.
int trf_upload(const TR_upload *ul, uint32_t *start_time, uint32_t *complete_time,
               const TransferBracket *bracket = nullptr);
int dev_upload(const char *file_type, const char *url, const char *username, const char *password,
               const TransferBracket *bracket = nullptr);
// Lets the device library's function `name` fill `buf` (kUploadFileSize bytes,
// zeroed first). 0, or -1 when the function is missing, else its failure code.
int dev_upload_func(char *buf, const char *name);
