// GetParameterNames: answered from the parameter tree alone.
#pragma once

#include <string>

#include <mxml.h>
#include "transport/acs_session.h"

struct TR_object;

// 0 when a GetParameterNamesResponse or a fault response is in xmlroot, -1
// otherwise. Runs under tree_lock (held by the dispatcher).
int process_getparamname(cwmp::AcsSession &session, mxml_node_t *method);

// Appends the entries of an object chain with all parameters and subtrees,
// templates skipped, to `list` (answer text): 0 or 9002.
int get_param_obj_path(TR_object *obj, const char *prefix, std::string &list);
