// CPE requests in real sessions: the session engine runs in this process
// (start-up, trigger thread and all) so that TransferComplete requests can be
// queued the way a finished transfer queues them, against the ACS simulator.
#include <gtest/gtest.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agent_process.h"
#include "app/init.h"
#include "core/agent_clock.h"
#include "core/global_res.h"
#include "core/logger.h"
#include "it_session_support.h"
#include "session/cpe_req_list.h"
#include "session/event.h"
#include "tasks/cpe_task_list.h"

using namespace std::chrono_literals;
using sessiontest::AcsSim;
using sessiontest::Rec;

namespace {

void *trigger_loop(void *) {
  while (!agent_clock::stop_requested()) event_session();
  return nullptr;
}

TR_tran_comp *transfer_result(const char *key, int code, const char *text, uint32_t start, uint32_t end) {
  auto *tc = static_cast<TR_tran_comp *>(std::calloc(1, sizeof(TR_tran_comp)));
  copy_field(tc->command_key, key);
  tc->fault_struct.fault_code = code;
  copy_field(tc->fault_struct.fault_string, text);
  tc->start_time = start;
  tc->complete_time = end;
  return tc;
}

std::vector<std::string> kinds_of_conn(const std::vector<Rec> &all, long conn) {
  std::vector<std::string> out;
  for (const Rec &r : all)
    if (r.conn() == conn) out.push_back(r.kind());
  return out;
}

const Rec *nth_of_kind(const std::vector<Rec> &all, const std::string &kind, int n) {
  for (const Rec &r : all)
    if (r.kind() == kind && n-- == 0) return &r;
  return nullptr;
}

// Waits until no session holds the ACS connection (the handler has ended).
void expect_session_over() { ASSERT_TRUE(wait_session_over(20000)) << "the session never released the connection"; }

TEST(SessionRequests, HeldTransferCompleteThenImmediateOneAndFault8005Resend) {
  // Session 0: HoldRequests on the InformResponse; session 1: fault 8005 on the
  // TransferComplete, then the plain course.
  AcsSim acs({}, R"({"sessions": [[{"type": "inform_response", "hold_requests": 1}, {"type": "empty"}],
                                  [{"type": "inform_response"}, {"type": "fault", "code": 8005}]]})");
  ASSERT_GT(acs.port(), 0);
  testsupport::AgentSandbox box;
  box.install_model();
  box.store_set("0x300005", acs.url());
  box.store_set("0x300020", "0", "short");
  std::vector<std::unique_ptr<testsupport::ScopedEnv>> env;
  for (const auto &[k, v] : box.env()) env.push_back(std::make_unique<testsupport::ScopedEnv>(k.c_str(), v));
  copy_field(agent_paths.conf_dir, box.conf_dir().c_str());
  copy_field(agent_paths.log_dir, box.log_dir().c_str());
  def_level = 4;
  log_out_mode = 1;
  log_size = 100000;
  ASSERT_EQ(init_cpe(), 0) << testsupport::read_file(box.log_dir() + "cpe.log");

  // A failed Download finished before the session; a second result of the
  // same kind is not taken and stays the caller's.
  ASSERT_EQ(add_req(REQ_TRANSFER_COMPLETE, transfer_result("dl-1", 9010, "Download failure", 1000, 1060)), 0);
  TR_tran_comp *spare = transfer_result("dl-2", 0, "", 1, 2);
  EXPECT_EQ(add_req(REQ_TRANSFER_COMPLETE, spare), 1);
  std::free(spare);
  ASSERT_EQ(add_event(EVENT_TRANSFER_COMPLETE, ""), 0);
  ASSERT_EQ(queue_boot_events(), 0);
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, nullptr, trigger_loop, nullptr), 0);
  // Stops the trigger and the timer whatever way the test leaves.
  struct Teardown {
    pthread_t trigger;
    ~Teardown() {
      stop_session_trigger();
      pthread_join(trigger, nullptr);
      wait_session_over(20000);
      agent_clock::clear_stop();
    }
  } teardown{t};

  ASSERT_TRUE(acs.wait_for([](const std::vector<Rec> &r) { return r.size() >= 4; }, 20s)) << acs.dump();
  std::vector<Rec> r = acs.records();
  EXPECT_EQ(kinds_of_conn(r, 0), (std::vector<std::string>{"Inform", "empty", "TransferComplete", "empty"}))
      << acs.dump();
  const Rec *tc = nth_of_kind(r, "TransferComplete", 0);
  ASSERT_NE(tc, nullptr);
  EXPECT_EQ(tc->str("cwmp_id"), "transfercomplete");
  EXPECT_TRUE(tc->has("<CommandKey>dl-1</CommandKey><FaultStruct><FaultCode>9010</FaultCode>"
                      "<FaultString>Download failure</FaultString></FaultStruct>"
                      "<StartTime>1970-01-01T00:16:40Z</StartTime><CompleteTime>1970-01-01T00:17:40Z</CompleteTime>"))
      << tc->line;
  const std::vector<std::string> ev = r[0].events();
  EXPECT_NE(std::find(ev.begin(), ev.end(), "7 TRANSFER COMPLETE"), ev.end());
  expect_session_over();
  EXPECT_EQ(count_req_list(&cpe_req_list_head), 0) << "removed by its TransferCompleteResponse";

  // A successful Upload: nothing holds it, so it follows the InformResponse;
  // fault 8005 sends it again in the same session.
  ASSERT_EQ(add_req(REQ_TRANSFER_COMPLETE, transfer_result("up-1", 0, "", 2000, 2005)), 0);
  add_event(EVENT_TRANSFER_COMPLETE, "");
  post_inform();
  ASSERT_TRUE(acs.wait_for([](const std::vector<Rec> &x) { return x.size() >= 8; }, 20s)) << acs.dump();
  r = acs.records();
  EXPECT_EQ(kinds_of_conn(r, 1), (std::vector<std::string>{"Inform", "TransferComplete", "TransferComplete", "empty"}))
      << acs.dump();
  const Rec *up = nth_of_kind(r, "TransferComplete", 1);
  ASSERT_NE(up, nullptr);
  EXPECT_TRUE(up->has("<CommandKey>up-1</CommandKey><FaultStruct><FaultCode>0</FaultCode><FaultString></FaultString>"
                      "</FaultStruct><StartTime>1970-01-01T00:33:20Z</StartTime>"))
      << up->line;
  expect_session_over();
  EXPECT_EQ(count_req_list(&cpe_req_list_head), 0);
}

}  // namespace
