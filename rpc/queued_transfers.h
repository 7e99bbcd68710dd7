// GetQueuedTransfers, GetAllQueuedTransfers and CancelTransfer: the ACS's view
// of the transfers it asked for and has not yet heard the end of. Session
// handler thread only.
#pragma once

#include <mxml.h>
#include "transport/acs_session.h"

// Each builds its answer (or its fault) under xmlroot: 0, or -1 when even
// that failed.
int process_get_queued_transfers(cwmp::AcsSession &session, mxml_node_t *method);
int process_get_all_queued_transfers(cwmp::AcsSession &session, mxml_node_t *method);
int process_cancel_transfer(cwmp::AcsSession &session, mxml_node_t *method);
