// The session handler: on the session trigger's thread, sends the Inform,
// reads and answers each ACS message, sends the CPE's own requests and ends
// the session; no message passes to another thread.
#pragma once

#include <string>

#include "transport/acs_session.h"

// Whether the session that just ended goes through the retry policy.
bool session_needs_retry(const SessionState &state);

// Installs the session's own entries of the method table: the answers to the
// CPE's requests (InformResponse, TransferCompleteResponse, Fault).
void register_session_methods();
// Runs once per session, not at start-up: runs this session on the calling
// thread (after start_comm opened its connection) and returns at its end.
int init_handler(cwmp::AcsSession &session);
// Wraps the session's xmlroot into a POST and sends it; 0 or -1 (the
// request could not be built).
int save_send_data(cwmp::AcsSession &session);
// Sends the fixed empty POST; 0 or -1.
int save_empty_post(cwmp::AcsSession &session);
// Sends the queued CPE requests not yet sent in this session; 0 or -1.
int handle_hold_req(cwmp::AcsSession &session);
// Parses and answers one received body (filtered in place); 0 to keep
// going, -1 to end the session.
int handle_head_method(cwmp::AcsSession &session, std::string &body);
// Ends the session: deferred tasks, then the connection closed and its slot
// freed. Called once per session.
void handle_termination(cwmp::AcsSession &session);
// The whole session, from the Inform to handle_termination.
void handle_recv_data(cwmp::AcsSession &session);
