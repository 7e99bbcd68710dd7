// GetRPCMethods, Reboot, FactoryReset and ScheduleInform fed as received
// envelopes through the parser and the dispatcher, with their side effects:
// agent.conf, the task list, the event list and SEM_INFORM.
#include <gtest/gtest.h>
#include <semaphore.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "soap_dispatch.h"
#include "core/agent_clock.h"
#include "core/global_res.h"
#include "core/logger.h"
#include "rpc/getrpcmeth.h"
#include "rpc/scheduleinform.h"
#include "session/event.h"
#include "tasks/cpe_task_list.h"
#include "test_support.h"
#include "transport/soapgen.h"
#include "transport/soaparser.h"
#include "test_session.h"

using testsupport::TempDir;

namespace {

// Thirteen lines, one value each, and the position alone tells a value's meaning, so the empty
// seventh line has to stay. The Reboot tests watch the last three: "3" at index 10 must survive,
// "old" at index 11 is the key to be replaced, and "0" at index 12 turns to "1" when a reboot is
// accepted.
const char kAgentConf[] = "http://acs/\nu\np\n1\n3600\n0000-00-00T00:00:00\n\n7547\ncru\ncrp\n3\nold\n0\n";

// The body goes in as raw XML, so a test can send malformed or missing arguments. The cwmp prefix
// used by the bodies is bound here, and the ID 77 is the one the GetRPCMethods test looks for in
// the answer.
std::string envelope(const std::string &body) {
  return "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\"><SOAP-ENV:Header><cwmp:ID "
         "SOAP-ENV:mustUnderstand=\"1\">77</cwmp:ID></SOAP-ENV:Header><SOAP-ENV:Body>" +
         body + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// Holds copies of a node's texts, so a test can still compare them after the node has left the
// event list.
struct ScheduledEvent {
  std::string code;
  std::string key;
};
// Takes in every event on the list, whatever its code, in list order. An empty result therefore
// means that nothing at all was queued, not only that no ScheduleInform event was.
std::vector<ScheduledEvent> events() {
  std::vector<ScheduledEvent> out;
  for_each_event([&](event_list_node &n) { out.push_back({n.event_code, n.cmd_key}); });
  return out;
}

// The handlers work on process-wide state: the conf path, the two lists, the semaphore and the
// session. SetUp gives each test a known start for all of them, and the tests then look there for
// what a request left behind.
class RpcDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    def_level = 0;
    copy_field(agent_paths.agent_conf_path, dir_.file("agent.conf").c_str());
    ASSERT_TRUE(testsupport::write_file(agent_paths.agent_conf_path, kAgentConf));
    ASSERT_EQ(init_task_list(), 0);
    ASSERT_EQ(init_event_list(), 0);
    // Starting from zero lets posts() count just the wake-ups made during this test.
    ASSERT_EQ(sem_init(&SEM_INFORM, 0, 0), 0);
    testsupport::test_session().cpe_env_num = 0;
  }
  void TearDown() override {
    testsupport::test_session().drop_received();
    if (testsupport::test_session().xmlroot) mxmlDelete(testsupport::test_session().xmlroot);
    // The session is reached again by the next test, so the pointer is cleared; otherwise its
    // TearDown would delete the same tree a second time.
    testsupport::test_session().xmlroot = nullptr;
    init_task_list();
    del_event(EVENT_M_SCHEDULE_INFORM);
  }
  // What the session handler does with one received body.
  int handle(const std::string &body) { return testsupport::dispatch_envelope(envelope(body)); }
  std::string answer() { return testsupport::serialized_answer(20000); }
  // The Body of the answer, from its first child on.
  std::string answer_body() { return testsupport::body_content(answer()); }
  static std::string fault(int code) {
    return "<FaultCode>" + std::to_string(code) + "</FaultCode>";
  }
  std::vector<std::string> agent_lines() {
    return testsupport::split_lines(testsupport::read_file(agent_paths.agent_conf_path));
  }
  // Counts by taking the posts off the semaphore, so each call reports what came since the one
  // before. A test that calls it once at the end gets the total.
  int posts() {
    int n = 0;
    while (sem_trywait(&SEM_INFORM) == 0) ++n;
    return n;
  }
  TempDir dir_;
};

TEST_F(RpcDevice, GetRPCMethodsListsTheThirteenMethodsInOrder) {
  // Arguments are not read.
  ASSERT_EQ(handle("<cwmp:GetRPCMethods><Junk>1</Junk></cwmp:GetRPCMethods>"), 0);
  EXPECT_EQ(testsupport::test_session().cpe_env_num, 1u);
  // The 13 in arrayType has to agree with the number of names in the loop below. The whole body is
  // compared as one string, so a method added, dropped or moved fails the test.
  std::string expected =
      "<cwmp:GetRPCMethodsResponse><MethodList xsi:type=\"SOAP-ENC:Array\" "
      "SOAP-ENC:arrayType=\"xsd:string[13]\">";
  for (const char *m : {"GetRPCMethods", "SetParameterValues", "GetParameterValues", "GetParameterNames",
                        "GetParameterAttributes", "SetParameterAttributes", "AddObject", "DeleteObject", "Reboot",
                        "Download", "Upload", "FactoryReset", "ScheduleInform"})
    expected += std::string("<string>") + m + "</string>";
  expected += "</MethodList></cwmp:GetRPCMethodsResponse>";
  EXPECT_EQ(answer_body(), expected);
  EXPECT_NE(answer().find("<cwmp:ID SOAP-ENV:mustUnderstand=\"1\">77</cwmp:ID>"), std::string::npos);
}

TEST_F(RpcDevice, RebootRecordsTheKeyAndQueuesOneTask) {
  struct Case {
    const char *what;
    // A std::string rather than a literal pointer, because the long-key case builds its body at
    // run time: 40 characters go in and 32 are expected in the file.
    std::string body;
    bool accepted;
    const char *key;  // line 12 of agent.conf afterwards
  } cases[] = {
      {"key", "<cwmp:Reboot><CommandKey>k1</CommandKey></cwmp:Reboot>", true, "k1"},
      {"empty key", "<cwmp:Reboot><CommandKey></CommandKey></cwmp:Reboot>", true, ""},
      {"self-closed key", "<cwmp:Reboot><CommandKey/></cwmp:Reboot>", true, ""},
      {"prefixed key", "<cwmp:Reboot><cwmp:CommandKey>pk</cwmp:CommandKey></cwmp:Reboot>", true, "pk"},
      {"long key cut to 32", "<cwmp:Reboot><CommandKey>" + std::string(40, 'x') + "</CommandKey></cwmp:Reboot>",
       true, "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
      {"no argument", "<cwmp:Reboot></cwmp:Reboot>", false, "old"},
      {"other argument only", "<cwmp:Reboot><Key>k</Key></cwmp:Reboot>", false, "old"},
      {"similar name", "<cwmp:Reboot><CommandKeys>k</CommandKeys></cwmp:Reboot>", false, "old"},
      {"line break in key", "<cwmp:Reboot><CommandKey>a&#10;b</CommandKey></cwmp:Reboot>", false, "old"},
  };
  // An accepted case changes the file and queues a task, so both are set up afresh on each pass.
  // Without that, a refused case could find the previous key instead of "old", or a task it did
  // not queue.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(testsupport::write_file(agent_paths.agent_conf_path, kAgentConf));
    ASSERT_EQ(init_task_list(), 0);
    ASSERT_EQ(handle(c.body), 0);
    EXPECT_EQ(testsupport::test_session().cpe_env_num, 1u);
    const std::vector<std::string> lines = agent_lines();
    // Guards the one-value-per-line layout. A key holding the decoded line break of the last case
    // would make 14 lines if it were stored, and push the flag behind it out of place.
    ASSERT_EQ(lines.size(), 13u);
    EXPECT_EQ(lines[11], c.key);
    if (c.accepted) {
      EXPECT_EQ(answer_body(), "<cwmp:RebootResponse />");
      EXPECT_EQ(lines[12], "1");
      EXPECT_EQ(lines[0], "http://acs/");  // the rest of the file is kept
      EXPECT_EQ(lines[10], "3");
      EXPECT_EQ(count_task_list(&cpe_task_list_head), 1);
    } else {
      // A refusal is still an answer: handle returns 0 and one envelope is counted, but it carries
      // the 9002 code. The old key, the "0" flag and the empty task list show that the request was
      // refused before it had any effect.
      EXPECT_NE(answer_body().find(fault(9002)), std::string::npos) << answer_body();
      EXPECT_EQ(answer().find("RebootResponse"), std::string::npos);
      EXPECT_EQ(lines[12], "0");
      EXPECT_EQ(count_task_list(&cpe_task_list_head), 0);
    }
  }
}

TEST_F(RpcDevice, RebootTwiceQueuesOneTaskAndAnUnreadableConfFaults) {
  ASSERT_EQ(handle("<cwmp:Reboot><CommandKey>a</CommandKey></cwmp:Reboot>"), 0);
  ASSERT_EQ(handle("<cwmp:Reboot><CommandKey>b</CommandKey></cwmp:Reboot>"), 0);
  EXPECT_EQ(answer_body(), "<cwmp:RebootResponse />");
  EXPECT_EQ(count_task_list(&cpe_task_list_head), 1);
  EXPECT_EQ(agent_lines()[11], "b");  // the key of the last request is the one reported

  // The list is emptied so that the final count belongs to the third request alone. The "missing"
  // directory is never created, so the conf file under it cannot be opened, and a reboot whose key
  // cannot be recorded must not be queued.
  ASSERT_EQ(init_task_list(), 0);
  copy_field(agent_paths.agent_conf_path, dir_.file("missing/agent.conf").c_str());
  ASSERT_EQ(handle("<cwmp:Reboot><CommandKey>c</CommandKey></cwmp:Reboot>"), 0);
  EXPECT_NE(answer_body().find(fault(9002)), std::string::npos);
  EXPECT_EQ(count_task_list(&cpe_task_list_head), 0);
}

TEST_F(RpcDevice, FactoryResetQueuesTheTaskAndAnswers) {
  // A reboot is already waiting, which lets the test check the order: the reset is expected as the
  // first node after the head, in front of the task queued before it.
  ASSERT_EQ(add_task_list(TASK_DEV_REBOOT, nullptr), 0);
  ASSERT_EQ(handle("<cwmp:FactoryReset/>"), 0);
  EXPECT_EQ(answer_body(), "<cwmp:FactoryResetResponse />");
  EXPECT_EQ(testsupport::test_session().cpe_env_num, 1u);
  EXPECT_EQ(cpe_task_list_head.next->name, std::string("factory_reset"));
  EXPECT_EQ(count_task_list(&cpe_task_list_head), 2);
  ASSERT_EQ(handle("<cwmp:FactoryReset><Junk/></cwmp:FactoryReset>"), 0);
  // Still the reboot and one reset. The second request is answered like the first, its unknown
  // child is ignored, and it adds no second reset task.
  EXPECT_EQ(count_task_list(&cpe_task_list_head), 2);
}

// The numeric cases sit around the accepted range of 1 to 4294967295: "0" and "000" fall below it,
// and 4294967296 is 2^32, one past the top. The others break the digits-only form, or leave out or
// repeat one of the two required arguments.
TEST_F(RpcDevice, ScheduleInformRefusesBadArgumentsWithFault9003) {
  struct Case {
    const char *what;
    const char *args;
  } cases[] = {
      {"negative", "<DelaySeconds>-5</DelaySeconds><CommandKey>k</CommandKey>"},
      {"trailing letter", "<DelaySeconds>1a</DelaySeconds><CommandKey>k</CommandKey>"},
      {"leading space", "<DelaySeconds> 5</DelaySeconds><CommandKey>k</CommandKey>"},
      {"empty", "<DelaySeconds></DelaySeconds><CommandKey>k</CommandKey>"},
      {"zero", "<DelaySeconds>0</DelaySeconds><CommandKey>k</CommandKey>"},
      {"zeros", "<DelaySeconds>000</DelaySeconds><CommandKey>k</CommandKey>"},
      {"beyond unsignedInt", "<DelaySeconds>4294967296</DelaySeconds><CommandKey>k</CommandKey>"},
      {"huge", "<DelaySeconds>99999999999999999999999999999999999999</DelaySeconds><CommandKey>k</CommandKey>"},
      {"delay only", "<DelaySeconds>5</DelaySeconds>"},
      {"key only", "<CommandKey>k</CommandKey>"},
      {"no arguments", ""},
      {"repeated delay", "<DelaySeconds>1</DelaySeconds><DelaySeconds>1</DelaySeconds><CommandKey>k</CommandKey>"},
      {"repeated key", "<DelaySeconds>1</DelaySeconds><CommandKey>k</CommandKey><CommandKey>j</CommandKey>"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(handle(std::string("<cwmp:ScheduleInform>") + c.args + "</cwmp:ScheduleInform>"), 0);
    EXPECT_EQ(testsupport::test_session().cpe_env_num, 1u);
    const std::string body = answer_body();
    EXPECT_NE(body.find(fault(9003)), std::string::npos) << body;
    EXPECT_EQ(body.find("ScheduleInformResponse"), std::string::npos);
  }
  // None of them started a waiter.
  EXPECT_EQ(pending_schedule_informs(), 0u);
  // Checked once after the loop, so an event or a wake-up from any of the cases would show here.
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(posts(), 0);
}

TEST_F(RpcDevice, ScheduleInformTakesEveryUnsignedIntDelay) {
  // DelaySeconds is an unsignedInt: delays of 2^31 seconds and more are
  // accepted like any other, and none of them comes due now.
  for (const char *delay : {"2147483647", "2147483648", "3000000000", "4294967295"}) {
    SCOPED_TRACE(delay);
    ASSERT_EQ(handle(std::string("<cwmp:ScheduleInform><DelaySeconds>") + delay +
                     "</DelaySeconds><CommandKey>far</CommandKey></cwmp:ScheduleInform>"),
              0);
    EXPECT_EQ(answer_body(), "<cwmp:ScheduleInformResponse />");
    EXPECT_EQ(testsupport::test_session().cpe_env_num, 1u);
  }
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(posts(), 0);
}

// Waits up to `limit` for the event list to hold "M ScheduleInform".
bool wait_scheduled(std::chrono::milliseconds limit) {
  // Every poll takes a new snapshot of the list, because the timer thread adds the event on its
  // own time.
  return testsupport::wait_until(
      [] {
        for (const ScheduledEvent &e : events())
          if (e.code == "M ScheduleInform") return true;
        return false;
      },
      limit);
}

// The ScheduleInform waits run on agent time moved by hand: the timer thread
// (the only waiter on the clock here) is seen asleep after each change, so
// what it queued by then is all it will queue until time moves again.
class ScheduleTimer : public RpcDevice {
 protected:
  // The clock turns manual before a test sends its first request, so no wait in these tests is
  // ever measured in real time.
  void SetUp() override {
    RpcDevice::SetUp();
    agent_clock::set_manual(true);
  }
  // The timer is stopped before the base class clears the lists it feeds. The stop request is then
  // cleared and real time restored, since both settings would otherwise carry over into later
  // tests.
  void TearDown() override {
    stop_schedule_inform();
    agent_clock::clear_stop();
    agent_clock::set_manual(false);
    RpcDevice::TearDown();
  }
  // Waiting for the timer to sleep again is what makes a following "nothing was queued" check
  // meaningful. A failed ASSERT here leaves only this helper; the calling test goes on.
  static void advance_and_settle(double seconds) {
    agent_clock::advance(seconds);
    ASSERT_TRUE(agent_clock::await_asleep(1, 5000)) << "the timer never went back to sleep";
  }
  // Called after a request and before the first advance, so that time does not move while the
  // timer thread is still on its way to its wait.
  static void expect_timer_asleep() { ASSERT_TRUE(agent_clock::await_asleep(1, 5000)); }
};

TEST_F(ScheduleTimer, AnswersAtOnceAndQueuesTheEventAfterTheDelay) {
  ASSERT_EQ(handle("<cwmp:ScheduleInform><CommandKey>k</CommandKey><Other/><DelaySeconds>2</DelaySeconds>"
                   "</cwmp:ScheduleInform>"),
            0);
  EXPECT_EQ(answer_body(), "<cwmp:ScheduleInformResponse />");
  EXPECT_EQ(testsupport::test_session().cpe_env_num, 1u);
  expect_timer_asleep();
  advance_and_settle(1.9);
  EXPECT_TRUE(events().empty()) << "not before its delay";
  EXPECT_EQ(posts(), 0);
  // This completes the 2 seconds, 1.9 + 0.1. No request is left pending afterwards, so the test
  // waits for the event itself instead of for the timer to fall asleep again.
  agent_clock::advance(0.1);
  ASSERT_TRUE(wait_scheduled(std::chrono::seconds(5)));
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].key, "k");
  EXPECT_EQ(posts(), 1);
}

TEST_F(ScheduleTimer, EachWaiterKeepsItsOwnDelayAndKey) {
  ASSERT_EQ(handle("<cwmp:ScheduleInform><DelaySeconds>2</DelaySeconds><CommandKey>first</CommandKey>"
                   "</cwmp:ScheduleInform>"),
            0);
  ASSERT_EQ(handle("<cwmp:ScheduleInform><DelaySeconds>1</DelaySeconds><CommandKey>second</CommandKey>"
                   "</cwmp:ScheduleInform>"),
            0);
  expect_timer_asleep();
  // Both delays count from the same moment, so the waits end at 1 and 2 seconds. The later request
  // comes due first, and only its key may be on the list now.
  advance_and_settle(1);
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].key, "second");
  // The event is reported; the first waiter still has its own second to wait.
  ASSERT_EQ(del_event("M ScheduleInform"), 0);
  // Brings the clock to 1.9 seconds. With the earlier event deleted, an empty list proves that the
  // first request is not early, and wait_scheduled below cannot be satisfied by the old event.
  advance_and_settle(0.9);
  EXPECT_TRUE(events().empty());
  agent_clock::advance(0.1);
  ASSERT_TRUE(wait_scheduled(std::chrono::seconds(5)));
  EXPECT_EQ(events()[0].key, "first");
  EXPECT_EQ(posts(), 2);
}

// Pending requests share one timer; past the cap a request is answered with
// 9004 and nothing more is queued. Stopping the timer drops what waits.
TEST_F(RpcDevice, PendingScheduleInformsAreCappedWithFault9004) {
  // This test runs on the real clock, and a delay of a whole day keeps any request from coming due
  // while the cap is being filled.
  const std::string day = "<cwmp:ScheduleInform><DelaySeconds>86400</DelaySeconds><CommandKey>d</CommandKey>"
                          "</cwmp:ScheduleInform>";
  while (pending_schedule_informs() < kMaxPendingScheduleInforms) {
    // Read anew on each pass, so the loop reaches the cap from whatever number is already pending,
    // and every accepted request must add exactly one.
    const size_t before = pending_schedule_informs();
    ASSERT_EQ(handle(day), 0);
    ASSERT_EQ(answer_body(), "<cwmp:ScheduleInformResponse />");
    ASSERT_EQ(pending_schedule_informs(), before + 1);
  }
  ASSERT_EQ(handle(day), 0);
  EXPECT_NE(answer_body().find("<FaultCode>9004</FaultCode>"), std::string::npos) << answer_body();
  // The refused request neither raised the count nor pushed out one that was already waiting.
  EXPECT_EQ(pending_schedule_informs(), kMaxPendingScheduleInforms);
  stop_schedule_inform();
  agent_clock::clear_stop();
  EXPECT_EQ(pending_schedule_informs(), 0u);
  EXPECT_TRUE(events().empty());
}

}  // namespace
