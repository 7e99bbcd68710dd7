// The state of one ACS session, in one record owned by the session handler.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "session/cpe_req_list.h"

// Parse result before the first response of a connection arrived.
inline constexpr int kNoParseResult = 10;

// Everything a session remembers from its Inform to its end. Reset at the
// start of each session by assigning a fresh record, read when it ends.
// Owner: the handler thread (and the Inform and Fault handlers it calls).
// No lock: one handler thread runs at a time, SEM_CONNECTED orders one
// session after the other, and nothing else reads it while a session runs.
struct SessionState {
  int req_num = 0;               // CPE requests still to send in this session
  req *cpereqnode = nullptr;     // the request being written into a message
  int inform_flag = 0;           // 1 once the InformResponse was accepted
  int ACS_MAX_ENVELOPES = 1;     // the ACS's MaxEnvelopes from its InformResponse
  unsigned short hold_req_val = 0;  // HoldRequests of the last ACS message
  int last_parse_result = kNoParseResult;
  bool session_failed = false;            // ended on an error, not by its normal close
  int inform_resends = 0;                 // Informs sent again after fault 8005
  // The Inform reports "14 HEARTBEAT" alone: no other event, no changed
  // parameter and no request of the CPE goes in this session.
  bool heartbeat = false;

  // What the handler remembers of its own last request, for a re-send after
  // a challenge or on the next connection of the session.
  std::shared_ptr<const std::string> last_request;  // head and body as sent
  size_t last_head_size = 0;     // where its body starts
  bool last_had_auth = false;    // the last request carried credentials
  bool last_was_empty = false;   // the last request was an empty POST
  bool sent_empty_post = false;
  bool auth_resent = false;      // the last request answered a 401 on the same connection
  int auth_rejections = 0;       // 401s in a row answering credentials
  int redirects = 0;
  int auth_reconnects = 0;
};

extern SessionState cur_session;
