// The CPE's own requests to the ACS (TransferComplete) waiting for a session
// that may carry them. No lock of its own: the list belongs to the holder of
// the ACS connection slot (a session, start-up, the transfer worker; see
// session/transfer_worker.h).
#pragma once

#include <mxml.h>

#include "transport/acs_session.h"

inline constexpr int kReqNameSize = 256;
inline constexpr const char *REQ_TRANSFER_COMPLETE = "TransferComplete";

// Releases a request's argument record; null means free().
using req_param_release = void (*)(void *);

struct req {
  int retry_times;                // 0 when queued; counted up by ACS fault 8005
  char req_name[kReqNameSize];
  void *req_param_struct;         // owned by the request, released with it
  req *next;
  req *prev;
  req_param_release release;
  // 1 once written into an outgoing message of the running session: the
  // request stays queued until the ACS answers it, and is not written twice.
  int sent_in_session;
};

extern req cpe_req_list_head;  // sentinel of the circular list

// Empties the list (releasing leftover records); always 0.
int init_request();
// Queues `name` owning `param`. 0 taken; 1 a request of that name is already
// queued and `param` was NOT taken (the caller still owns and releases it);
// -1 out of memory, `param` not taken either.
int add_req(const char *name, void *param, req_param_release release = nullptr);
int count_req_list(const req *head);
// Requests not yet written into a message of this session.
int count_unsent_req();
// The first request not yet sent in this session, or null.
req *first_unsent_req();
// Forgets the "sent in this session" marks (start of a session).
void clear_req_sent_marks();
req *search_req_node(const char *name);
// Unlinks the request and releases it with its record; always 0.
int del_req(req *node);
// Writes the request's message into the session's xmlroot (TransferComplete and
// AutonomousTransferComplete; other requests write nothing); 0 or -1.
int insert_request(cwmp::AcsSession &session, req *node);
