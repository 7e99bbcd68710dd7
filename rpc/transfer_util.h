// Pieces shared by the Download and Upload methods.
#pragma once

#include <mxml.h>

#include <cstdint>

// Local name of an element: the part after its namespace prefix.
const char *transfer_local_name(mxml_node_t *node);
// A signed decimal integer as the request gives it (leading blanks and a sign
// allowed, stops at the first non-digit, 0 without a number), as 32 bits.
uint32_t transfer_parse_int(const char *text);
// DownloadResponse or UploadResponse: Status, StartTime, CompleteTime. A time
// of 0 is the unknown time "0001-01-01T00:00:00Z". True when built.
bool gen_transfer_resp(const char *name, int status, uint32_t start_time, uint32_t complete_time);
