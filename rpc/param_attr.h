// SetParameterAttributes and GetParameterAttributes: the notification and the
// access list of parameters, kept in the tree and, when they differ from the
// defaults, in attri.conf.
#pragma once

#include <string>
#include <string_view>

#include <mxml.h>
#include "transport/acs_session.h"

struct TR_object;
struct TR_set_para_attr_struct;

// 0 when the response or a fault response is in xmlroot, -1 otherwise. Both
// run under tree_lock (held by the dispatcher).
int process_set_para_attr(cwmp::AcsSession &session, mxml_node_t *method);
int process_get_para_attr(cwmp::AcsSession &session, mxml_node_t *method);

// 0 when no parameter at or after `obj` (and below, templates skipped) has
// noti_rw 0; -3 after building fault 9009; -1 when building that fault failed.
int parse_partialpath_notirw(cwmp::AcsSession &session, TR_object *obj, const char *prefix);
// Appends entries for every parameter at or after `obj` and below to `list`
// (the text of the answer being built); returns the new count or -1.
int get_partialpath_attri(std::string &list, TR_object *obj, const char *prefix, int count);
// Appends one ParameterAttributeStruct to `list`; 0.
int gen_get_para_attr_struct(std::string &list, std::string_view name, int notification, const char *access_list);
