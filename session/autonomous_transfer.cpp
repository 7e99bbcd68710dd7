#include "session/autonomous_transfer.h"

#include <semaphore.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/global_res.h"
#include "core/logger.h"
#include "core/number.h"
#include "core/text.h"
#include "session/cpe_req_list.h"
#include "session/event.h"
#include "session/inform.h"
#include "tasks/dl_conf.h"
#include "transport/soapgen.h"
#include "valmer/valmer.h"

namespace {
constexpr LogSite kLogSite{"autonomous_transfer", 3};

// The saved reports, oldest first: one line each, fields separated by tabs
// (no field can hold a tab: they come from blank-separated command tokens).
constexpr unsigned kAutonomousItem = 0x30010A;
constexpr int kMaxItemBytes = 16384;

std::mutex g_lock;  // the saved list: command thread and session handler

std::vector<AutonomousTransfer> load() {
  std::string buf(kMaxItemBytes, '\0');
  const int h = open_valmer(0, 0);
  const int n = read_valmer(h, kAutonomousItem, buf.data(), kMaxItemBytes, 0);
  close_valmer(h);
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  std::vector<AutonomousTransfer> list;
  if (!decode_autonomous_transfers(buf, &list)) {
    LOG(1, "The saved AutonomousTransferComplete reports are damaged; they are discarded\n");
    list.clear();
  }
  return list;
}

bool save(const std::vector<AutonomousTransfer> &list) {
  const std::string text = encode_autonomous_transfers(list);
  const int h = open_valmer(0, 0);
  const bool ok = write_valmer(h, kAutonomousItem, text.data(), static_cast<int>(text.size()), 0) == 0;
  close_valmer(h);
  return ok;
}

std::vector<std::string> split(const std::string &s, char sep) {
  std::vector<std::string> out(1);
  for (char c : s) {
    if (c == sep) out.emplace_back();
    else out.back() += c;
  }
  return out;
}

bool to_u32(const std::string &s, uint32_t *out) {
  uint64_t v = 0;
  if (!number::parse_unsigned(s, UINT32_MAX, v)) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

mxml_node_t *text_child(mxml_node_t *parent, const char *name, const std::string &text) {
  mxml_node_t *e = mxmlNewElement(parent, name);
  return e && mxmlNewOpaque(e, text.c_str()) ? e : nullptr;
}

bool time_child(mxml_node_t *parent, const char *name, uint32_t seconds) {
  char text[kTimeBufSize];
  return format_time(static_cast<long>(seconds), text, sizeof text) == 0 && text_child(parent, name, text);
}

// Removes the first saved report and its request.
void pop_first() {
  {
    std::lock_guard<std::mutex> hold(g_lock);
    std::vector<AutonomousTransfer> list = load();
    if (!list.empty()) list.erase(list.begin());
    if (!save(list)) LOG(1, "Saving the AutonomousTransferComplete reports failed\n");
  }
  if (req *node = search_req_node(REQ_AUTONOMOUS_TRANSFER_COMPLETE)) del_req(node);
}

// The served model's policy parameter `name`, or `fallback` when it has none.
std::string policy(const char *name, const char *fallback) {
  std::string value;
  return read_management_param(std::string("AutonomousTransferCompletePolicy.") + name, value) ? value : fallback;
}

bool filter_allows(const std::string &filter, const char *what) {
  return filter.empty() || text::iequals(filter, "Both") || text::iequals(filter, what);
}
}  // namespace

std::string autonomous_file_type(long n) {
  static constexpr const char *kTypes[] = {"1 Firmware Upgrade Image", "2 Web Content",
                                           "3 Vendor Configuration File", "4 Vendor Log File"};
  return n >= 1 && n <= 4 ? kTypes[n - 1] : "";
}

std::string encode_autonomous_transfers(const std::vector<AutonomousTransfer> &list) {
  std::string out;
  for (const AutonomousTransfer &t : list) {
    out += t.is_download ? '1' : '0';
    for (const std::string *f : {&t.file_type, &t.target_file_name, &t.transfer_url}) {
      out += '\t';
      out += *f;
    }
    for (long long v : {static_cast<long long>(t.file_size), static_cast<long long>(t.fault_code),
                        static_cast<long long>(t.start_time), static_cast<long long>(t.complete_time)}) {
      out += '\t';
      out += std::to_string(v);
    }
    out += '\n';
  }
  return out;
}

bool decode_autonomous_transfers(const std::string &text, std::vector<AutonomousTransfer> *list) {
  std::vector<AutonomousTransfer> out;
  if (!text.empty() && text.back() != '\n') return false;
  for (const std::string &line : split(text, '\n')) {
    if (line.empty()) continue;
    const std::vector<std::string> f = split(line, '\t');
    if (f.size() != 8 || (f[0] != "0" && f[0] != "1") || out.size() >= kMaxAutonomousTransfers) return false;
    AutonomousTransfer t;
    t.is_download = f[0] == "1";
    t.file_type = f[1];
    t.target_file_name = f[2];
    t.transfer_url = f[3];
    uint32_t code = 0;
    if (!to_u32(f[4], &t.file_size) || !to_u32(f[5], &code) || !to_u32(f[6], &t.start_time) ||
        !to_u32(f[7], &t.complete_time) || !transfer_fault_code(static_cast<int>(code)))
      return false;
    bool known_type = false;
    for (long n = 1; n <= 4; ++n) known_type = known_type || autonomous_file_type(n) == t.file_type;
    if (!known_type || t.target_file_name.size() > 256 || t.transfer_url.size() > 1024) return false;
    t.fault_code = static_cast<int>(code);
    out.push_back(std::move(t));
  }
  if (list) *list = std::move(out);
  return true;
}

bool autonomous_policy_allows(const AutonomousTransfer &t) {
  const std::string enable = policy("Enable", "1");
  if (enable != "1" && !text::iequals(enable, "true")) return false;
  if (!filter_allows(policy("TransferTypeFilter", ""), t.is_download ? "Download" : "Upload")) return false;
  if (!filter_allows(policy("ResultTypeFilter", ""), t.fault_code == 0 ? "Success" : "Failure")) return false;
  const std::string types = policy("FileTypeFilter", "");
  if (types.empty()) return true;
  for (const std::string &f : split(types, ','))
    if (text::trim(f) == t.file_type) return true;
  return false;
}

int queue_autonomous_transfer(const AutonomousTransfer &t) {
  // Checked as the store will read it back.
  std::vector<AutonomousTransfer> one;
  if (!decode_autonomous_transfers(encode_autonomous_transfers({t}), &one) || one.size() != 1) {
    LOG(1, "AutonomousTransferComplete report refused: bad arguments\n");
    return -1;
  }
  if (!autonomous_policy_allows(t)) {
    LOG(3, "Autonomous transfer of %s not reported: the policy filters it out\n", t.file_type.c_str());
    return 1;
  }
  {
    std::lock_guard<std::mutex> hold(g_lock);
    std::vector<AutonomousTransfer> list = load();
    if (list.size() >= kMaxAutonomousTransfers) {
      LOG(1, "AutonomousTransferComplete report refused: %zu reports wait already\n", list.size());
      return -1;
    }
    list.push_back(t);
    if (!save(list)) {
      LOG(1, "Saving the AutonomousTransferComplete reports failed\n");
      return -1;
    }
  }
  if (add_event(EVENT_AUTONOMOUS_TRANSFER_COMPLETE, "") != 0) return -1;
  post_inform();
  return 0;
}

void requeue_autonomous_transfer() {
  if (search_req_node(REQ_AUTONOMOUS_TRANSFER_COMPLETE)) return;
  std::vector<AutonomousTransfer> list;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    list = load();
  }
  if (list.empty()) return;
  auto *rec = new AutonomousTransfer(list.front());
  if (add_req(REQ_AUTONOMOUS_TRANSFER_COMPLETE, rec,
              [](void *p) { delete static_cast<AutonomousTransfer *>(p); }) != 0) {
    delete rec;
    return;
  }
  // Reported with the session's Inform until the ACS has answered it.
  if (!event_queued(EVENT_AUTONOMOUS_TRANSFER_COMPLETE)) add_event(EVENT_AUTONOMOUS_TRANSFER_COMPLETE, "");
}

int gen_autonomous_transfer_method(cwmp::AcsSession &session, const AutonomousTransfer *t) {
  mxml_node_t *doc = session.xmlroot;
  if (!t || !doc) return -1;
  copy_field(session.header_id_val, "autonomoustransfercomplete");
  session.have_soap_head = 1;
  mxml_node_t *env = gen_env(doc, session.version);
  mxml_node_t *method = nullptr;
  if (env && gen_soap_header(env, message_id(session))) method = gen_method_name("AutonomousTransferComplete", gen_soap_body(env));
  if (!method) return -1;
  char fault_string[260] = "";
  if (t->fault_code != 0 && get_fault_string(t->fault_code, fault_string, sizeof fault_string) != 0) return -1;
  mxml_node_t *fs = nullptr;
  const bool ok = text_child(method, "AnnounceURL", "") && text_child(method, "TransferURL", t->transfer_url) &&
                  text_child(method, "IsDownload", t->is_download ? "1" : "0") &&
                  text_child(method, "FileType", t->file_type) &&
                  text_child(method, "FileSize", std::to_string(t->file_size)) &&
                  text_child(method, "TargetFileName", t->target_file_name) &&
                  (fs = mxmlNewElement(method, "FaultStruct")) != nullptr &&
                  text_child(fs, "FaultCode", std::to_string(t->fault_code)) &&
                  text_child(fs, "FaultString", fault_string) && time_child(method, "StartTime", t->start_time) &&
                  time_child(method, "CompleteTime", t->complete_time);
  if (!ok) {
    LOG(1, "generate AutonomousTransferComplete argument failed\n");
    return -1;
  }
  return 0;
}

int process_autonomous_transfer_resp(cwmp::AcsSession &session, mxml_node_t *) {
  if (std::strcmp(session.header_id_val, "autonomoustransfercomplete") != 0 ||
      !search_req_node(REQ_AUTONOMOUS_TRANSFER_COMPLETE)) {
    LOG(1, "AutonomousTransferCompleteResponse to no request of ours\n");
    return -1;
  }
  session.have_soap_head = 0;
  session.header_id_val[0] = '\0';
  pop_first();
  LOG(4, "AutonomousTransferComplete acknowledged\n");
  // The next saved report goes out in this same session.
  requeue_autonomous_transfer();
  return 0;
}

int drop_autonomous_transfer(int fault_code) {
  if (!search_req_node(REQ_AUTONOMOUS_TRANSFER_COMPLETE)) {
    LOG(1, "Fault to an AutonomousTransferComplete that is not queued\n");
    return -1;
  }
  LOG(1, "The ACS answered AutonomousTransferComplete with fault %d; the report is dropped\n", fault_code);
  pop_first();
  return 0;
}

void drop_autonomous_transfers_for_version() {
  std::lock_guard<std::mutex> hold(g_lock);
  const std::vector<AutonomousTransfer> list = load();
  if (list.empty()) return;
  LOG(1, "CWMP 1.0 has no AutonomousTransferComplete: %zu report(s) dropped\n", list.size());
  save({});
  if (req *node = search_req_node(REQ_AUTONOMOUS_TRANSFER_COMPLETE)) del_req(node);
}
