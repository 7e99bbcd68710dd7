#include "session/handler.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "core/global_res.h"
#include "core/retry.h"
#include "core/logger.h"
#include "rpc/method_table.h"
#include "rpc/schedule_download.h"
#include "session/autonomous_transfer.h"
#include "session/cpe_req_list.h"
#include "session/download_scheduler.h"
#include "session/inform.h"
#include "transport/acs_session.h"
#include "session/soap_fault.h"
#include "session/transfer_tasks.h"
#include "session/transfer_worker.h"
#include "session/transfercomplete.h"
#include "tasks/cpe_task_list.h"
#include "transport/comm.h"
#include "transport/http_frame.h"
#include "transport/httparser.h"
#include "transport/httpgen.h"
#include "transport/soaparser.h"
#include "transport/soapgen.h"

namespace {
constexpr LogSite kLogSite{"handler", 3};
// Redirects followed in one session (the CWMP limit), and connections opened
// again in one session for authentication.
constexpr int kMaxRedirects = 5;
constexpr int kMaxAuthReconnects = 2;

void log_req_count(const SessionState &state) {
  LOG(4, "Hold request number = %d, hold_req_val = %d, inform_flag = %d\n", state.req_num, state.hold_req_val,
      state.inform_flag);
}

bool may_send_requests(const SessionState &state) {
  return state.req_num > 0 && state.hold_req_val == 0 && state.inform_flag == 1;
}

// The received response at level 4, as it came: status line, fields, body.
void log_response(const HttpResponse &r) {
  if (!log_enabled(4, kLogSite.module)) return;
  std::string text = r.version + " " + std::to_string(r.status) + " " + r.reason + "\r\n";
  for (const HttpResponse::Field &f : r.fields) text += f.first + ": " + f.second + "\r\n";
  text += "\r\n";
  text += r.body;
  LOG_TEXT(4, "Recv Data : ", text.c_str(), text.size());
}

// A Digest nonce belongs to the connection it came on: a new connection
// starts without credentials and answers the challenge it gets.
void forget_digest(TR_http_client &client) {
  if (client.auth_status == 2) {
    client.auth_status = 0;
    client.digest_auth = TR_digest_auth{};
  }
  client.nonce_count = 0;
}

// The per-session parts of the modules below the session (the task list,
// sent marks); the session object itself starts fresh, without cookies or
// a Digest nonce.
void start_session_state() {
  init_task_list();
  // The session's task list starts empty; an accepted Upload that has not
  // run yet runs at the end of this one.
  resume_pending_upload();
  requeue_autonomous_transfer();
  clear_req_sent_marks();
}

// Builds the POST carrying `body` and writes it to the connection; 0, or -1
// when it could not be built. A failed write ends the connection, which the
// next read reports. The head and the body go out as one message from where
// they are, and the body is kept for a re-send: a whole-tree answer is
// hundreds of KB and is not copied.
int send_request(cwmp::AcsSession &session, std::string body) {
  const bool had_auth = session.acs_http.auth_status != 0;
  std::string head;
  if (build_acs_head(session, body, head) != 0) {
    LOG(1, "savd send data error\n");
    return -1;
  }
  SessionState &state = session.state;
  state.last_was_empty = body.empty();
  auto kept = std::make_shared<const std::string>(std::move(body));
  // The line as sent: the head, then the body.
  LOG_TEXT(4, head.c_str(), kept->c_str(), kept->size());
  state.last_had_auth = had_auth;
  if (state.last_was_empty) state.sent_empty_post = true;
  state.last_request = kept;
  state.auth_resent = false;
  session.cpe_env_num = 0;
  comm_send(session.connection, head, *kept);
  return 0;
}

// The body of the last request again, for a re-send with a fresh head.
std::string last_body(const SessionState &state) {
  if (!state.last_request) return {};
  return *state.last_request;
}

// Builds the Inform and sends it (also on a new connection of the session).
int send_inform(cwmp::AcsSession &session) {
  if (!gen_xml_header(session) || init_inform(session) != 0 || save_send_data(session) != 0) {
    LOG(1, "Trigger Inform Failed\n");
    session.drop_message();
    return -1;
  }
  return 0;
}

// Continues the session on a new connection (to `url` when a redirect gave
// one) and sends its first message again there: the Inform before the
// InformResponse, else the last request. False ends the session.
bool reconnect_and_resend(cwmp::AcsSession &session, const char *url) {
  forget_digest(session.acs_http);
  session.state.last_parse_result = kNoParseResult;
  LogBatch::write_now();  // the connect may take a while
  if (comm_reconnect(session.connection, url) != 0) {
    LOG(1, "Can't open the next connection of the session\n");
    return false;
  }
  if (session.state.inform_flag == 0) return send_inform(session) == 0;
  if (send_request(session, last_body(session.state)) != 0) return false;
  return true;
}

// The session from the Inform to its last message. Returns when the session
// is to end; the caller then runs handle_termination once.
void run_session(cwmp::AcsSession &session) {
  SessionState &state = session.state;
  {
    // Each message is handled with its log lines gathered (see LogBatch);
    // they are written before the thread waits for the next one.
    LogBatch lines;
    start_session_state();
    LOG(4, "Send Inform \n");
    if (send_inform(session) != 0) {
      state.session_failed = true;
      return;
    }
  }

  for (;;) {
    std::unique_ptr<HttpResponse> response;
    const int got = comm_read_response(session.connection, response);
    LogBatch lines;
    if (got == 0) {
      if (state.auth_resent && state.auth_reconnects < kMaxAuthReconnects) {
        // The server closed the connection its challenge came on: its nonce
        // went with it, so the next connection starts without credentials.
        ++state.auth_reconnects;
        LOG(4, "The ACS closed the connection after its challenge: reconnecting\n");
        if (reconnect_and_resend(session, nullptr)) continue;
        state.session_failed = true;
        return;
      }
      if (state.last_was_empty && state.inform_flag == 1) {
        LOG(4, "The ACS closed the connection after the empty POST: session over\n");
        return;
      }
      LOG(4, "Need to retry\n");
      state.session_failed = true;
      return;
    }
    log_response(*response);
    LOG(4, "Start Parse http header\n");
    const int result = classify_response(*response, session.acs_http, session.connection.acs_path);
    state.last_parse_result = result;
    if (result != STATUS_NEED_AUTH) state.auth_rejections = 0;
    switch (result) {
      case STATUS_OK:
        if (handle_head_method(session, response->body) != 0) return;
        break;
      case STATUS_NEED_AUTH: {
        LOG(4, "NEED AUTH\n");
        const bool closes = !response->keep_alive;
        if (state.last_had_auth && ++state.auth_rejections >= 2) {
          LOG(1, "The ACS refused the credentials twice in a row: session ended\n");
          state.session_failed = true;
          return;
        }
        if (closes) {
          if (state.auth_reconnects++ < kMaxAuthReconnects && reconnect_and_resend(session, nullptr)) break;
          state.session_failed = true;
          return;
        }
        // Answered at once on the same connection, whose nonce it is.
        if (send_request(session, last_body(state)) != 0) {
          state.session_failed = true;
          return;
        }
        state.auth_resent = true;
        break;
      }
      case STATUS_NO_CONTENT:
        LOG(4, "HTTP data is NULL\n");
        if (state.inform_flag == 0) {
          LOG(1, "The ACS answered the Inform without an InformResponse\n");
          state.session_failed = true;
          return;
        }
        state.req_num = count_unsent_req();
        log_req_count(state);
        if (may_send_requests(state)) {
          if (handle_hold_req(session) != 0) return;
          break;
        }
        if (state.sent_empty_post) {
          // Both sides have no more requests: nothing more goes on this connection.
          LOG(4, "Session over: the ACS has no more requests\n");
          return;
        }
        if (save_empty_post(session) != 0) return;
        break;
      case STATUS_NEED_REDIRECTD: {
        const std::string to = session.acs_http.location;
        if (state.inform_flag == 1) {
          LOG(1, "Redirect after the InformResponse refused\n");
        } else if (!acs_url_usable(to.c_str())) {
          LOG(1, "Redirect to an unusable URL refused: %s\n", to.c_str());
        } else if (++state.redirects > kMaxRedirects) {
          LOG(1, "More than %d redirects in one session: session ended\n", kMaxRedirects);
        } else {
          // For this session only: the configured URL stays as it is.
          LOG(4, "Redirected for this session to %s\n", to.c_str());
          if (reconnect_and_resend(session, to.c_str())) break;
        }
        state.session_failed = true;
        return;
      }
      case CONTENT_NOT_SUPPORT:
      case 5:
      case UNKNOW_STATUS_CODE:
      case FORMAT_ERROR:
        return;
      default:
        if (result == PARSER_ERROR) LOG(1, "HTTP PARSER ERROR\n");
        return;
    }
  }
}
}  // namespace

int save_send_data(cwmp::AcsSession &session) {
  std::string body;
  const int rc = http_body_from_tree(session.xmlroot, body, session.version, message_id(session));
  // http_body_from_tree deleted the tree.
  session.xmlroot = nullptr;
  if (rc != 0) {
    LOG(1, "savd send data error\n");
    return -1;
  }
  return send_request(session, std::move(body));
}

int save_empty_post(cwmp::AcsSession &session) { return send_request(session, std::string()); }

int handle_hold_req(cwmp::AcsSession &session) {
  SessionState &state = session.state;
  for (;;) {
    if (session.cpe_env_num == 0) {
      if (!gen_xml_header(session)) {
        LOG(1, "Generate xml root failed\n");
        return -1;
      }
      LOG(4, "Generate xml header successs \n");
    }
    while (!state.heartbeat && state.req_num > 0 &&
           session.cpe_env_num < static_cast<unsigned>(state.ACS_MAX_ENVELOPES)) {
      req *node = first_unsent_req();
      if (!node) {
        state.req_num = 0;
        break;
      }
      if (insert_request(session, node) != 0) {
        LOG(1, "Insert request to xml failed\n");
        session.drop_message();
        return -1;
      }
      LOG(4, "Insert request to xml successful\n");
      ++session.cpe_env_num;
      // Stays queued until the ACS answers it; not written again this session.
      node->sent_in_session = 1;
      --state.req_num;
    }
    if (save_send_data(session) != 0) return -1;
    if (state.req_num <= 0) return 0;
  }
}

int handle_head_method(cwmp::AcsSession &session, std::string &body) {
  SessionState &state = session.state;
  if (get_head_method(session, body) == -1) {
    LOG(1, "get_head_method: can't get memory avliable\n");
    session.drop_received();
    return -1;
  }
  if (!gen_xml_header(session)) {
    session.drop_received();
    return -1;
  }
  session.cpe_env_num = 0;
  // Only the first envelope of a message is read (session.received), so
  // one pass always ends the walk.
  LOG(4, "Procrss soap head\n");
  state.hold_req_val = process_soap_head(session).hold_requests;
  LOG(4, "Process method\n");
  if (process_method(session) == -1) {
    LOG(1, "Process method error\n");
    LOG(4, "Now delete the xmltop\n");
    session.drop_received();
    session.drop_message();
    return -1;
  }
  LOG(4, "Process data package end, NOW start check cpe request list\n");
  state.req_num = count_unsent_req();
  log_req_count(state);
  int rc;
  if (may_send_requests(state)) {
    LOG(4, "handle_hold_req begins\n");
    rc = handle_hold_req(session);
  } else {
    rc = save_send_data(session);
  }
  LOG(4, "Now delete the xmltop\n");
  session.drop_received();
  state.hold_req_val = 0;
  return rc;
}

void handle_termination(cwmp::AcsSession &session) {
  // Deferred tasks may reboot the device: every request was written before
  // they run (writes are synchronous), so the session ends cleanly on the
  // ACS's side too.
  LOG(4, "Start exec task\n");
  // A deferred transfer goes to its worker with the tasks after it; the
  // worker starts once this session frees the connection slot.
  if (exec_task() == kTaskHandedOff) transfer_worker::keep_rest_of_walk();
  transfer_worker::start();
  LOG(4, "Exec task successful\n");
  session.drop_message();
  session.drop_received();
  end_comm(session.connection);
  LOG(4, "Handler thread will closed\n");
}

// Every session that ends before its Inform was acknowledged failed, whatever
// the reason (no answer, 401, 5xx, garbage, a malformed or mismatched
// InformResponse, a Fault answering the Inform): it goes through the retry
// policy, so the events it carried are delivered later. A session that fails
// after the InformResponse (dropped connection, refused redirect) is retried
// too, and so is an Inform whose 8005 re-sends are used up.
bool session_needs_retry(const SessionState &state) { return state.inform_flag == 0 || state.session_failed; }

void handle_recv_data(cwmp::AcsSession &session) {
  run_session(session);
  if (session_needs_retry(session.state)) {
    LOG(2, "Session failed, retry scheduled\n");
    post_retry();
  }
  handle_termination(session);
}

void register_session_methods() {
  set_method_handler("InformResponse", process_inform_resp);
  set_method_handler("TransferCompleteResponse", process_tran_comp_resp);
  set_method_handler("AutonomousTransferCompleteResponse", process_autonomous_transfer_resp);
  set_schedule_started_hook(start_download_scheduler);
  set_method_handler("Fault", process_soap_fault);
}

int init_handler(cwmp::AcsSession &session) {
  register_session_methods();
  LOG(4, "Init handler successful\n");
  handle_recv_data(session);
  return 0;
}
