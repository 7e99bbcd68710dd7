// The Inform that opens every session, and the handling of InformResponse.
#pragma once

#include <cstdint>
#include <string>

#include <mxml.h>

#include "session/event.h"
#include "transport/acs_session.h"

inline constexpr int kInformFixedParams = 9;
inline constexpr int kWanNameSize = 104;
inline constexpr int kParamValueSize = 256;

struct TR_event_struct {
  char event_code[kEventCodeSize];
  char cmd_key[kCmdKeySize];
};

struct ParameterValueStruct {
  char name[256];               // at most 255 characters
  char value[kParamValueSize];  // text (64-bit numbers in decimal), or an int32 in the first bytes for i, u, b
  char type;
};

struct TR_inform_info {
  char Manufacturer[65];
  char OUI[7];
  char ProductClass[65];
  char SerialNumber[65];
  struct {
    TR_event_struct *_ptr;
    int _size;
  } event;
  int MaxEnvelopes;
  int RetryCount;
  struct {
    ParameterValueStruct *_ptr;
    int _size;
  } para_list;
  char wan_param_name[kWanNameSize];
};

// The fixed parameters reported by every Inform, before the WAN address
// parameter named by the device library: eight TR-098 paths, or with the
// TR-181 model served the parameters its standard marks forcedInform. With
// TR-098 served, InternetGatewayDevice.DeviceSummary follows the WAN address
// where the model has it.
extern const char *const kInformParamNames[kInformFixedParams - 1];
inline constexpr int kInformFixedParams181 = 8;
extern const char *const kInformParamNames181[kInformFixedParams181 - 1];

// Runs once per session, not at start-up: builds this session's Inform
// into xmlroot (created empty by the caller). 0 when there
// is an Inform to send; -1 when it could not be built (the session is then
// abandoned and retried: an ACS expects an Inform first, never a fault).
int init_inform(cwmp::AcsSession &session);
// 0 when the InformResponse was accepted, -1 otherwise.
int process_inform_resp(cwmp::AcsSession &session, mxml_node_t *method);
int get_para_val(int index, TR_inform_info *info);
// The value of the parameter at `path` (a full name) as it goes on the wire;
// false when the model has no such parameter or the device cannot read it.
// The caller holds tree_lock (the command thread does around each message).
bool read_param_text(const char *path, std::string &text);
// read_param_text of "ManagementServer." + `relative` under the served root.
bool read_management_param(const std::string &relative, std::string &text);
// Appends the arguments of the Inform (the content of its method element) to
// `method`; 0, or -1 for a value of a type outside the table.
int gen_inform_argument(TR_inform_info *info, std::string &method);
