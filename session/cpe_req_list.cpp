#include "session/cpe_req_list.h"

#include "session/autonomous_transfer.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/global_res.h"
#include "core/logger.h"
#include "session/transfercomplete.h"

namespace {
constexpr LogSite kLogSite{"cpe_req_list", 3};

bool list_empty() { return cpe_req_list_head.next == &cpe_req_list_head; }

// A record without its own release function must come from malloc or calloc, because it goes to
// free.
void release_record(req *node) {
  if (!node->req_param_struct) return;
  if (node->release)
    node->release(node->req_param_struct);
  else
    std::free(node->req_param_struct);
  node->req_param_struct = nullptr;
}
}  // namespace

// The sentinel links to itself when the list is empty, so no link is ever null and adding or
// removing needs no special case for the ends.
req cpe_req_list_head = {0, "", nullptr, &cpe_req_list_head, &cpe_req_list_head, nullptr, 0};

// Each del_req moves head.next on to the following request, which is what ends the loop.
int init_request() {
  while (!list_empty()) del_req(cpe_req_list_head.next);
  cpe_req_list_head.next = &cpe_req_list_head;
  cpe_req_list_head.prev = &cpe_req_list_head;
  return 0;
}

int add_req(const char *name, void *param, req_param_release release) {
  if (!name) return -1;
  for (req *n = cpe_req_list_head.next; n != &cpe_req_list_head; n = n->next) {
    if (std::strcmp(n->req_name, name) == 0) {
      LOG(4, "%s is already in request list\n", name);
      return 1;
    }
  }
  auto *node = new (std::nothrow) req{};
  if (!node) {
    LOG(1, "Can't allocate enough memory for cpe_req_list\n");
    return -1;
  }
  copy_field(node->req_name, name);
  node->req_param_struct = param;
  node->release = release;
  // The old tail is read from head.prev before that link is overwritten. With A queued, adding B
  // gives head, A, B and back to head.
  node->prev = cpe_req_list_head.prev;
  node->next = &cpe_req_list_head;
  cpe_req_list_head.prev->next = node;
  cpe_req_list_head.prev = node;
  LOG(4, "Add %s to request list success\n", name);
  return 0;
}

// Expects the sentinel; started from a queued request it would count the sentinel as an entry.
int count_req_list(const req *head) {
  if (!head) return 0;
  int n = 0;
  for (const req *r = head->next; r != head; r = r->next) ++n;
  return n;
}

int count_unsent_req() {
  int n = 0;
  for (const req *r = cpe_req_list_head.next; r != &cpe_req_list_head; r = r->next)
    if (!r->sent_in_session) ++n;
  return n;
}

req *first_unsent_req() {
  for (req *r = cpe_req_list_head.next; r != &cpe_req_list_head; r = r->next)
    if (!r->sent_in_session) return r;
  return nullptr;
}

void clear_req_sent_marks() {
  for (req *r = cpe_req_list_head.next; r != &cpe_req_list_head; r = r->next) r->sent_in_session = 0;
}

req *search_req_node(const char *name) {
  if (list_empty()) {
    LOG(4, "requset list have no request node\n");
    return nullptr;
  }
  if (!name) return nullptr;
  for (req *r = cpe_req_list_head.next; r != &cpe_req_list_head; r = r->next) {
    if (std::strcmp(r->req_name, name) == 0) {
      LOG(4, "Get %s node in request list sucessfullly\n", name);
      return r;
    }
  }
  return nullptr;
}

// The node is gone afterwards, so a caller walking the list must fetch next beforehand. Null and
// the sentinel are ignored.
int del_req(req *node) {
  if (!node || node == &cpe_req_list_head) return 0;
  node->prev->next = node->next;
  node->next->prev = node->prev;
  release_record(node);
  delete node;
  return 0;
}

int insert_request(cwmp::AcsSession &session, req *node) {
  if (!node) return -1;
  if (std::strcmp(node->req_name, REQ_AUTONOMOUS_TRANSFER_COMPLETE) == 0) {
    if (gen_autonomous_transfer_method(session, static_cast<const AutonomousTransfer *>(node->req_param_struct)) == 0)
      return 0;
    LOG(1, "Insert AutonomousTransferComplete method failure\n");
    return -1;
  }
  if (std::strcmp(node->req_name, REQ_TRANSFER_COMPLETE) != 0) return 0;
  if (gen_tran_comp_method(session, static_cast<const TR_tran_comp *>(node->req_param_struct)) != 0) {
    LOG(1, "Insert TransferComplete method failure");
    return -1;
  }
  return 0;
}
