#include "session/handler.h"

#include <semaphore.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/global_res.h"
#include "core/logger.h"
#include "core/thread_util.h"
#include "rpc/method_table.h"
#include "session/cpe_req_list.h"
#include "session/inform.h"
#include "session/soap_fault.h"
#include "session/transfercomplete.h"
#include "tasks/cpe_task_list.h"
#include "transport/comm.h"
#include "transport/httparser.h"
#include "transport/httpgen.h"
#include "transport/soaparser.h"
#include "transport/soapgen.h"

namespace {
constexpr LogSite kLogSite{"handler", 3};
constexpr int kNoParseResult = 10;

void sem_wait_retry(sem_t *s) {
  while (sem_wait(s) != 0 && errno == EINTR) {
  }
}

void release(qbuf *&buf) {
  if (!buf) return;
  empty_qbuf_list.append(&empty_qbuf_list, buf);
  buf = nullptr;
}

qbuf *take_empty_buffer() {
  for (int i = 0; i < 3; ++i) {
    if (qbuf *b = empty_qbuf_list.get(&empty_qbuf_list)) return b;
    LOG(1, "empty buffer is NULL\n");
    sleep(1);
  }
  return nullptr;
}

void drop_xmlroot() {
  if (xmlroot) mxmlDelete(xmlroot);
  xmlroot = nullptr;
}

void log_req_count() {
  LOG(4, "Hold request number = %d, hold_req_val = %d, inform_flag = %d\n", req_num, hold_req_val, inform_flag);
}

bool may_send_requests() { return req_num > 0 && hold_req_val == 0 && inform_flag == 1; }

void reset_session_globals() {
  ACS_MAX_ENVELOPES = 1;
  clear_session_cookies();
  cpereqnode = nullptr;
  sbuf = nullptr;
  nonce_count = 0;
  hold_req_val = 0;
  inform_flag = 0;
  cpe_env_num = 0;
  rbuf = nullptr;
  req_num = 0;
  init_task_list();
  clear_req_sent_marks();
  last_parse_result = kNoParseResult;
}

// Joins the next part of a response behind the part kept in rbuf; false when
// the whole would not fit the buffer (the response is then malformed).
bool join_part(qbuf *part) {
  const size_t have = strnlen(rbuf->data, QBUF_DATA_SIZE);
  const size_t add = strnlen(part->data, QBUF_DATA_SIZE);
  if (have + add > static_cast<size_t>(QBUF_DATA_SIZE - 1)) return false;
  std::memcpy(rbuf->data + have, part->data, add);
  rbuf->data[have + add] = '\0';
  return true;
}

// The session from the Inform to its last message. Returns when the session
// is to end; the caller then runs handle_termination once.
void run_session() {
  reset_session_globals();
  LOG(4, "Send Inform \n");
  if (!gen_xml_header() || init_inform() != 0 || save_send_data() != 0) {
    LOG(1, "Trigger Inform Failed\n");
    drop_xmlroot();
    return;
  }
  sem_post(&SEM_SEND);

  for (;;) {
    LOG(4, "WAITTING SEM_RECV ........\n");
    sem_wait_retry(&SEM_RECV);
    LOG(4, "GET SEM_RECV Successful\n");
    qbuf *buf = recv_qbuf_list.get(&recv_qbuf_list);
    if (!buf) {
      LOG(4, "Recv buffer is NULL\n");
      release(rbuf);
      return;
    }
    if (buf->data[0] == '\0') {
      // The connection dropped: retried even after the InformResponse.
      LOG(4, "Need to retry\n");
      release(buf);
      release(rbuf);
      session_connection_dropped = true;
      return;
    }
    LOG(4, "Recv Data : %s\n", buf->data);
    if (last_parse_result == DATA_NOT_FULL && rbuf) {
      const bool joined = join_part(buf);
      release(buf);
      if (!joined) {
        LOG(1, "HTTP PARSER ERROR\n");
        release(rbuf);
        return;
      }
    } else {
      release(rbuf);
      rbuf = buf;
    }
    LOG(4, "Start Parse http header\n");
    const int result = parse_http_header(rbuf->data);
    last_parse_result = result;
    switch (result) {
      case STATUS_OK:
        if (handle_head_method() != 0) return;
        break;
      case STATUS_NEED_AUTH:
        LOG(4, "NEED AUTH\n");
        release(rbuf);
        return;
      case STATUS_NO_CONTENT:
        LOG(4, "HTTP data is NULL\n");
        release(rbuf);
        req_num = count_unsent_req();
        log_req_count();
        if (may_send_requests()) {
          if (handle_hold_req() != 0) return;
          break;
        }
        if (save_empty_post() == 0) sem_post(&SEM_SEND);
        return;
      case DATA_NOT_FULL:
        LOG(4, "Data is not full\n");
        break;
      case STATUS_NEED_REDIRECTD:
        // The redirect queued its own session to the new address.
        session_redirected = true;
        release(rbuf);
        return;
      case CONTENT_NOT_SUPPORT:
      case 5:
      case UNKNOW_STATUS_CODE:
      case FORMAT_ERROR:
        release(rbuf);
        return;
      default:
        if (result == PARSER_ERROR) LOG(1, "HTTP PARSER ERROR\n");
        release(rbuf);
        return;
    }
  }
}
}  // namespace

int req_num = 0;
req *cpereqnode = nullptr;
qbuf *rbuf = nullptr;
qbuf *sbuf = nullptr;
pthread_t p_handler;
int last_parse_result = kNoParseResult;
bool session_redirected = false;
bool session_connection_dropped = false;
bool inform_retries_exhausted = false;

int save_send_data() {
  sbuf = take_empty_buffer();
  if (!sbuf) {
    drop_xmlroot();
    LOG(1, "Can't get empty buffer\n");
    return -1;
  }
  LOG(4, "Get empty buf successful\n");
  if (save_to_sendbuf(xmlroot, sbuf->data, QBUF_DATA_SIZE) < 0) {
    LOG(1, "savd send data error\n");
    drop_xmlroot();
    release(sbuf);
    return -1;
  }
  // save_to_sendbuf deleted the tree it serialised.
  xmlroot = nullptr;
  cpe_env_num = 0;
  send_qbuf_list.append(&send_qbuf_list, sbuf);
  sbuf = nullptr;
  LOG(4, "Insert send_qbuf successful \n");
  return 0;
}

int save_empty_post() {
  sbuf = take_empty_buffer();
  if (!sbuf) {
    LOG(1, "Can't get empty buffer\n");
    return -1;
  }
  std::string req = std::string("POST ") + acs_path + " HTTP/1.1\r\n";
  req += std::string("Host:") + acs_ip + "\r\n";
  req += "User-Agent:TR069_AGENT/1.0\r\n";
  req += "Content-Length:0\r\n";
  req += "Connection:keep-alive\r\n";
  req += "Content-Type: text/plain; charset=utf-8\r\n";
  req += "\r\n";
  copy_field(sbuf->data, QBUF_DATA_SIZE, req.c_str());
  cpe_env_num = 0;
  send_qbuf_list.append(&send_qbuf_list, sbuf);
  sbuf = nullptr;
  return 0;
}

int handle_hold_req() {
  for (;;) {
    if (cpe_env_num == 0) {
      if (!gen_xml_header()) {
        LOG(1, "Generate xml root failed\n");
        return -1;
      }
      LOG(4, "Generate xml header successs \n");
    }
    while (req_num > 0 && cpe_env_num < static_cast<unsigned>(ACS_MAX_ENVELOPES)) {
      cpereqnode = first_unsent_req();
      if (!cpereqnode) {
        req_num = 0;
        break;
      }
      if (insert_request(cpereqnode, xmlroot) != 0) {
        LOG(1, "Insert request to xml failed\n");
        drop_xmlroot();
        return -1;
      }
      LOG(4, "Insert request to xml successful\n");
      ++cpe_env_num;
      // Stays queued until the ACS answers it; not written again this session.
      cpereqnode->sent_in_session = 1;
      cpereqnode = nullptr;
      --req_num;
    }
    if (save_send_data() != 0) return -1;
    sem_post(&SEM_SEND);
    LOG(4, "Post SEM_SEND to send thread\n");
    if (req_num <= 0) return 0;
  }
}

int handle_head_method() {
  if (get_head_method(rbuf->data) == -1) {
    LOG(1, "get_head_method: can't get memory avliable\n");
    release(rbuf);
    delete_xmltop();
    return -1;
  }
  release(rbuf);
  LOG(4, "Release buf successful\n");
  if (!gen_xml_header()) {
    delete_xmltop();
    return -1;
  }
  cpe_env_num = 0;
  // Only the first envelope of a message is read (pair 1 stays empty), so
  // one pass always ends the walk.
  LOG(4, "Procrss soap head\n");
  process_soap_head(p[0].head);
  LOG(4, "Process method\n");
  if (process_method(p[0].method) == -1) {
    LOG(1, "Process method error\n");
    LOG(4, "Now delete the xmltop\n");
    delete_xmltop();
    drop_xmlroot();
    return -1;
  }
  LOG(4, "Process data package end, NOW start check cpe request list\n");
  req_num = count_unsent_req();
  log_req_count();
  int rc;
  if (may_send_requests()) {
    LOG(4, "handle_hold_req begins\n");
    rc = handle_hold_req();
  } else {
    rc = save_send_data();
    if (rc == 0) sem_post(&SEM_SEND);
  }
  LOG(4, "Now delete the xmltop\n");
  delete_xmltop();
  hold_req_val = 0;
  return rc;
}

void handle_termination() {
  // Deferred tasks may reboot the device: let the closing request reach the
  // ACS first, so the session ends cleanly on its side too.
  if (!comm_wait_send_drained(5000)) LOG(1, "Requests still queued when the tasks run\n");
  LOG(4, "Start exec task\n");
  exec_task();
  LOG(4, "Exec task successful\n");
  release(rbuf);
  release(sbuf);
  drop_xmlroot();
  delete_xmltop();
  empty_qbuf_list.display(&empty_qbuf_list);
  send_qbuf_list.display(&send_qbuf_list);
  recv_qbuf_list.display(&recv_qbuf_list);
  LOG(4, "Post signal SIG_ABORT to p_send p_recv\n");
  comm_signal_send_thread();
  comm_signal_recv_thread();
  // A signal that came between a thread's flag check and its wait would be
  // lost; the shutdown wakes a waiting receive at once whatever happened, so
  // no pause is needed for the threads to see the signals.
  comm_stop_io();
  sem_post(&SEM_SEND);
  sem_post(&SEM_HANDLER_ABORT);
  LOG(4, "Handler thread will closed\n");
}

// Every session that ends before its Inform was acknowledged failed, whatever
// the reason (no answer, 401, 5xx, garbage, a malformed or mismatched
// InformResponse, a Fault answering the Inform): it goes through the retry
// policy, so the events it carried are delivered later. A dropped connection
// is retried even after the InformResponse. Not retried: a redirect (it
// queued its own session) and an Inform whose 8005 re-sends are used up
// (that already spent the session's tries).
bool session_needs_retry() {
  if (session_redirected || inform_retries_exhausted) return false;
  return inform_flag == 0 || session_connection_dropped;
}

void *handle_recv_data(void *) {
  session_redirected = false;
  session_connection_dropped = false;
  inform_retries_exhausted = false;
  run_session();
  if (session_needs_retry()) {
    LOG(2, "Session failed, retry scheduled\n");
    post_retry();
  }
  handle_termination();
  return nullptr;
}

void register_session_methods() {
  set_method_handler("InformResponse", process_inform_resp);
  set_method_handler("TransferCompleteResponse", process_tran_comp_resp);
  set_method_handler("Fault", process_soap_fault);
}

int init_handler() {
  register_session_methods();
  DetachedThreadAttr attr;
  if (!attr.init_ok()) {
    LOG(1, "pthread_attr_init failed .\n");
    return -1;
  }
  if (!attr.detach_ok()) {
    LOG(1, "pthread_attr_setdetachstate Failed.\n");
    return -1;
  }
  const int rc = pthread_create(&p_handler, attr.get(), handle_recv_data, nullptr);
  if (rc != 0) {
    if (rc == EAGAIN)
      LOG(1, "pthread_create(p_handler) failed, show cause: ? too much thread numbers.\n");
    else if (rc == EINVAL)
      LOG(1, "pthread_create(p_handler) failed, show cause: ? thread id illegality.\n");
    else
      LOG(1, "pthread_create(p_handler) failed, show cause: ? unknown.\n");
    return -1;
  }
  LOG(4, "Init handler successful\n");
  return 0;
}
