// GetRPCMethods: the list of methods this agent answers.
#pragma once

#include <mxml.h>

inline constexpr int kRpcMethodCount = 13;
extern const char *const rpc_method_names[kRpcMethodCount];

// The request's arguments are not read. 0 when the answer was built, -1 otherwise.
int process_getrpc(mxml_node_t *method);
// Builds GetRPCMethodsResponse with the MethodList into xmlroot.
int gen_getrpc_method();
