// The TransferComplete message and the handling of its response.
#pragma once

#include <mxml.h>

#include "tasks/cpe_task_list.h"
#include "transport/acs_session.h"

// Appends a TransferComplete envelope for `tc` to `doc`; 0 or -1.
int gen_tran_comp_method(cwmp::AcsSession &session, const TR_tran_comp *tc);
// TransferCompleteResponse: 0 when it answered the queued TransferComplete
// (which is then removed), -1 otherwise.
int process_tran_comp_resp(cwmp::AcsSession &session, mxml_node_t *method);
