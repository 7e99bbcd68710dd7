// GetParameterValues: every requested name is resolved in the parameter tree
// and its value read from the device library at that moment.
#pragma once

#include <string>

#include <mxml.h>
#include "transport/acs_session.h"

struct TR_object;
struct TR_param;

// 0 when a GetParameterValuesResponse or a fault response is in xmlroot, -1
// when neither could be built. Runs under tree_lock (held by the dispatcher).
int process_get_param_val(cwmp::AcsSession &session, mxml_node_t *method);

// These append entries to `list`, the text of the answer being built, and
// add the number appended to `count`.
// One requested name: 0, 9002 or 9005.
int gen_param_node(std::string &list, int &count, const char *name);
// The same for one name of a list: `lookup` finds names below the object of
// the previous one without a walk from the root.
class ParamLookup;
int gen_param_node(std::string &list, int &count, const char *name, ParamLookup &lookup);
// Parameters of an object chain and its subtrees, templates skipped: 0 or 9002.
int get_partialpath_value(std::string &list, int &count, TR_object *obj, const char *prefix);
// One ParameterValueStruct with the value read from the device: 0 or 9002
// (nothing is appended then).
int gen_param_struct(std::string &list, TR_param *node, const char *full_name);
