// AddObject and DeleteObject on multi-instance objects: the device library
// creates or removes the instance first, then the tree follows.
#pragma once

#include <mxml.h>
#include "transport/acs_session.h"

// 0 when the response or a fault response is in xmlroot, -1 otherwise. Both
// run under tree_lock (held by the dispatcher).
int process_addobj(cwmp::AcsSession &session, mxml_node_t *method);
int process_delobj(cwmp::AcsSession &session, mxml_node_t *method);

inline constexpr int kObjectPathSize = 257;  // 256 characters
inline constexpr int kParamKeySize = 37;     // 36 characters

// ObjectName and ParameterKey of the request: 0 when both were found.
int get_argument_val(mxml_node_t *method, char (&path)[kObjectPathSize], char (&key)[kParamKeySize]);

// Hands the ParameterKey to the device. 0 done; 1 when it has built a fault
// response for `method` itself; -1 when even that failed.
int set_param_key_device(cwmp::AcsSession &session, int reboot_already_queued, const char *key, const char *method);
