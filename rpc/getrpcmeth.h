// GetRPCMethods: the list of methods this agent answers.
#pragma once

#include <mxml.h>

#include <vector>

#include "transport/cwmp_version.h"
#include "transport/acs_session.h"

// The methods of a CWMP 1.0 session, as every ACS of that version sees them.
inline constexpr int kRpcMethodCount = 13;
extern const char *const rpc_method_names[kRpcMethodCount];

// The methods an ACS speaking `v` may call: the 1.0 list, then what later
// versions added (GetQueuedTransfers, answered in 1.0 too, is listed from
// 1.1 on so that a 1.0 ACS sees the list it always saw).
std::vector<const char *> rpc_methods_for(cwmp::Version v);

// The request's arguments are not read. 0 when the answer was built, -1 otherwise.
int process_getrpc(cwmp::AcsSession &session, mxml_node_t *method);
// Builds GetRPCMethodsResponse with the MethodList of the session's version into xmlroot.
int gen_getrpc_method(cwmp::AcsSession &session);
