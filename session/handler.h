// The session handler thread: sends the Inform, answers each ACS message,
// sends the CPE's own requests and ends the session.
#pragma once

#include <string>

#include "session/session_state.h"

// Whether the session that just ended goes through the retry policy.
bool session_needs_retry();

// Installs the session's own entries of the method table: the answers to the
// CPE's requests (InformResponse, TransferCompleteResponse, Fault).
void register_session_methods();
// Runs once per session, not at start-up: starts the thread that handles
// this session (after register_session_methods).
int init_handler();
// Wraps xmlroot into a POST in a free buffer and queues it; 0 or -1 (no
// buffer, or the request could not be built). The caller posts SEM_SEND.
int save_send_data();
// Queues the fixed empty POST; 0 or -1.
int save_empty_post();
// Sends the queued CPE requests not yet sent in this session; 0 or -1.
int handle_hold_req();
// Parses and answers one received body (filtered in place); 0 to keep
// going, -1 to end the session.
int handle_head_method(std::string &body);
// Ends the session: deferred tasks, transport shutdown. Called once per session.
void handle_termination();
// The thread body (exposed for tests).
void *handle_recv_data(void *);
