// SetParameterValues: every parameter is checked against the tree first; only
// when all pass are the values written through the device library, in
// request order. Device answers may queue a reboot or a diagnostics run, or a
// new bootstrap.
#pragma once

#include <mxml.h>
#include "transport/acs_session.h"

// 0 when a SetParameterValuesResponse or a fault response is in xmlroot, -1
// when the request is dropped without one (unreadable list, no memory).
// Runs under tree_lock (held by the dispatcher).
int process_set_param_val(cwmp::AcsSession &session, mxml_node_t *method);

// Most entries one request may declare; a larger count is treated like a
// request that cannot be held in memory.
inline constexpr int kMaxSetParamEntries = 4096;
