// Pieces shared by the Download and Upload methods.
#pragma once

#include <mxml.h>

#include <cstddef>
#include <cstdint>

#include "transport/acs_session.h"

// A text argument of a transfer request and the record field it fills.
struct TransferTextArg {
  const char *name;
  char *field;
  size_t size;
};
// A number argument (FileSize, DelaySeconds) and where its 32 bits go.
struct TransferIntArg {
  const char *name;
  uint32_t *value;
};
// Reads the children of a Download or Upload element by local name; other
// children and children without text are skipped. 0, or 9003 when a text is
// longer than its field (it is never cut into a different value).
int read_transfer_args(mxml_node_t *method, const TransferTextArg *texts, size_t n_texts, const TransferIntArg *ints,
                       size_t n_ints);

// Local name of an element: the part after its namespace prefix.
const char *transfer_local_name(mxml_node_t *node);
// A signed decimal integer as the request gives it (leading blanks and a sign
// allowed, stops at the first non-digit, 0 without a number), as 32 bits.
uint32_t transfer_parse_int(const char *text);
// DownloadResponse or UploadResponse: Status, StartTime, CompleteTime. A time
// of 0 is the unknown time "0001-01-01T00:00:00Z". True when built.
bool gen_transfer_resp(cwmp::AcsSession &session, const char *name, int status, uint32_t start_time, uint32_t complete_time);
