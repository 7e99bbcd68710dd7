// ScheduleDownload with the real agent: the fetch waits for its window and is
// reported with "M ScheduleDownload"; windows that pass while a session holds
// the connection end in 9020; windows the device cannot honour are refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agent_process.h"
#include "cwmp_schema.h"
#include "apache_file_server.h"
#include "it_session_support.h"
#include "platform/simgw/simgw_image.h"

using namespace std::chrono_literals;
using sessiontest::AcsSim;
using sessiontest::body_of;
using sessiontest::Rec;
using sessiontest::rpc;
using testsupport::AgentSandbox;
using testsupport::Process;
using testsupport::read_file;
using transfertest::ApacheFileServer;

namespace {

// Scripted ACS sessions send ScheduleDownload requests to a separately running agent, and the
// outcome is read from the simulator's records, the file server's list of fetches, the agent's log
// and the sandbox's state files. A test lists the simulator's answers for each session, one for
// each message the agent sends, and hands them to start(). That call brings up the simulator
// before the agent, because the agent's store must already hold the ACS URL. The test then blocks
// until a record of the awaited kind arrives and checks the snapshot taken at that moment.
const std::string kInformResponse = R"({"type":"inform_response"})";
const std::string kEmpty = R"({"type":"empty"})";
const std::string kGetAll = rpc("<cwmp:GetAllQueuedTransfers></cwmp:GetAllQueuedTransfers>");

// Offsets in seconds, counted from the request. They are strings so that a test can also send
// something that is not a number, such as "x".
struct Window {
  std::string start, end, mode = "1 At Any Time";
};

// The array size comes from the list itself, so an empty list goes out as TimeWindowStruct[0] with
// no elements. Arguments are pasted into the XML as they are, so they must not contain markup
// characters.
std::string schedule(const std::string &key, const std::string &url, const std::vector<Window> &windows) {
  std::string list = "<TimeWindowList SOAP-ENC:arrayType=\"cwmp:TimeWindowStruct[" + std::to_string(windows.size()) +
                     "]\">";
  for (const Window &w : windows)
    list += "<TimeWindowStruct><WindowStart>" + w.start + "</WindowStart><WindowEnd>" + w.end +
            "</WindowEnd><WindowMode>" + w.mode +
            "</WindowMode><UserMessage></UserMessage><MaxRetries>0</MaxRetries></TimeWindowStruct>";
  return rpc("<cwmp:ScheduleDownload><CommandKey>" + key +
             "</CommandKey><FileType>1 Firmware Upgrade Image</FileType><URL>" + url +
             "</URL><Username></Username><Password></Password><FileSize>0</FileSize>"
             "<TargetFileName>fw.bin</TargetFileName>" +
             list + "</TimeWindowList></cwmp:ScheduleDownload>");
}

class ScheduleDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    box_.install_model();
    box_.env()["SIMGW_FLASH_SIZE"] = "65536";
    box_.store_set("0x300020", "0", "short");  // no periodic inform
    ASSERT_GT(web_.port(), 0) << "Apache did not start: " << web_.error_log();
    web_.put("/files/fw.bin", simgw_image::build("SGFW", "v9.9", std::string(3000, 'F')));
  }
  // The agent is stopped first, so it sends nothing more while the records are checked. Either
  // pointer is still null when set-up failed before start() reached it. Records without a schema
  // version are skipped.
  void TearDown() override {
    if (agent_) agent_->stop(SIGKILL, 5s);
    if (acs_)
      for (const Rec &x : acs_->records())
        if (!x.str("schema_version").empty()) EXPECT_SCHEMA_VALID_AS(body_of(x), x.str("schema_version"));
  }
  // Changes to the sandbox's environment must come before this call, since the agent receives it
  // when it is launched.
  void start(const std::vector<std::vector<std::string>> &sessions) {
    acs_ = std::make_unique<AcsSim>(std::vector<std::string>{}, sessiontest::script(sessions));
    ASSERT_GT(acs_->port(), 0);
    box_.store_set("0x300005", acs_->url());
    agent_ = std::make_unique<Process>(
        CPE_AGENT_PATH,
        std::vector<std::string>{"-F", box_.conf_dir(), "-P", box_.log_dir(), "-M", "1", "-L", "4", "-S", "100000"},
        box_.env(), box_.root());
  }
  // Returns every record up to the moment the kind was first seen, not just the matching ones. A
  // timeout gives an empty vector, so callers check for that before using the result.
  std::vector<Rec> wait_kind(const std::string &kind, std::chrono::milliseconds limit = 40s) {
    std::vector<Rec> got;
    const bool ok = acs_->wait_for(
        [&](const std::vector<Rec> &r) {
          got = r;
          return sessiontest::count_kind(r, kind) >= 1;
        },
        limit);
    return ok ? got : std::vector<Rec>{};
  }
  // The pointer points into the vector passed in, so that vector must outlive it. Null means no
  // record of that kind.
  static const Rec *first(const std::vector<Rec> &r, const std::string &kind) {
    for (const Rec &x : r)
      if (x.kind() == kind) return &x;
    return nullptr;
  }
  std::string log() const { return read_file(box_.log_dir() + "cpe.log"); }

  // Members are destroyed in reverse order: the agent's handle goes first, then the two servers,
  // and the sandbox last.
  AgentSandbox box_;
  ApacheFileServer web_;
  std::unique_ptr<AcsSim> acs_;
  std::unique_ptr<Process> agent_;
};

TEST_F(ScheduleDownload, FetchedInItsWindowAndReportedAsScheduled) {
  // The answers pair up with the agent's messages: the Inform gets the InformResponse, the empty
  // POST gets the request, the ScheduleDownloadResponse gets the queue query, and the reply to
  // that gets the empty answer that ends the session.
  start({{kInformResponse, schedule("sd-1", web_.url("/files/fw.bin"), {{"2", "120"}}), kGetAll, kEmpty}});
  const std::vector<Rec> r = wait_kind("TransferComplete");
  ASSERT_FALSE(r.empty()) << acs_->dump() << log();
  const Rec *answer = first(r, "ScheduleDownloadResponse");
  ASSERT_NE(answer, nullptr);
  const Rec *listed = first(r, "GetAllQueuedTransfersResponse");
  ASSERT_NE(listed, nullptr);
  // The queue is listed straight after the request, before the window opens at 2 s, so the
  // transfer is still waiting.
  EXPECT_NE(body_of(*listed).find("<CommandKey>sd-1</CommandKey><State>1</State>"), std::string::npos)
      << body_of(*listed);
  // Written, rebooted, then reported by the next start.
  const Rec *tc = first(r, "TransferComplete");
  EXPECT_EQ(tc->str("command_key"), "sd-1");
  EXPECT_EQ(tc->num("fault_code"), 0);
  std::vector<std::string> events;
  // The connection number ties the TransferComplete to the Inform that opened its session; Informs
  // of other sessions do not count.
  for (const Rec &x : r)
    if (x.kind() == "Inform" && x.conn() == tc->conn()) events = x.events();
  for (const char *e : {"1 BOOT", "7 TRANSFER COMPLETE", "M ScheduleDownload"})
    EXPECT_NE(std::find(events.begin(), events.end(), e), events.end()) << e;
  EXPECT_EQ(std::find(events.begin(), events.end(), "M Download"), events.end());
  // Not before its window: the file server saw the fetch at least two
  // seconds after the request went out. The simulator stamps the agent's
  // message it answers with the ScheduleDownload before sending that (the
  // answer's own stamp can lag the request's arrival by a loaded second).
  const Rec *asked = nullptr;
  // Ends with the last record before the ScheduleDownloadResponse on the same connection, which is
  // the message the request answered. Comparing addresses works because answer points into r.
  for (const Rec &x : r) {
    if (&x == answer) break;
    if (x.conn() == answer->conn()) asked = &x;
  }
  ASSERT_NE(asked, nullptr);
  EXPECT_TRUE(asked->has("<cwmp:ScheduleDownload>")) << asked->line;
  const auto served = web_.served();
  // Exactly one fetch: the restart after the write must not download the image again.
  ASSERT_EQ(served.size(), 1u) << web_.error_log();
  EXPECT_EQ(served[0].path, "/files/fw.bin");
  EXPECT_GE(served[0].time - asked->time(), 2.0);
  EXPECT_LT(served[0].time, tc->time());
  EXPECT_NE(read_file(box_.state_dir() + "firmware.version").find("v9.9"), std::string::npos)
      << "the image the device now runs";
}

// The window runs from 1 s to 2 s after the request, while the answer to the
// ScheduleDownloadResponse is held back for 4 s. The window therefore opens and closes before the
// session can end.
TEST_F(ScheduleDownload, WindowsThatPassWhileTheConnectionIsBusyEndIn9020) {
  // The session holds the connection past the only window.
  start({{kInformResponse, schedule("sd-2", web_.url("/files/fw.bin"), {{"1", "2"}}),
          R"({"type":"delay","seconds":4,"then":{"type":"empty"}})"}});
  const std::vector<Rec> r = wait_kind("TransferComplete");
  ASSERT_FALSE(r.empty()) << acs_->dump() << log();
  const Rec *tc = first(r, "TransferComplete");
  EXPECT_EQ(tc->str("command_key"), "sd-2");
  EXPECT_EQ(tc->num("fault_code"), 9020);
  std::vector<std::string> events;
  for (const Rec &x : r)
    if (x.kind() == "Inform" && x.conn() == tc->conn()) events = x.events();
  EXPECT_NE(std::find(events.begin(), events.end(), "M ScheduleDownload"), events.end());
  EXPECT_EQ(log().find("its window is open, fetching"), std::string::npos) << "never fetched";
}

TEST_F(ScheduleDownload, WindowsItCannotHonourAreRefused) {
  // The limit is 100 s, so the 200 s window breaks it. The other numeric windows all end by 90 s,
  // which leaves their own defect as the reason for refusal.
  box_.env()["CPE_MAX_TIME_WINDOW"] = "100";
  const std::string url = web_.url("/files/fw.bin");
  const std::vector<std::vector<Window>> bad = {
      {},                                                     // none
      {{"10", "5"}},                                          // reversed
      {{"10", "10"}},                                         // empty
      {{"0", "200"}},                                         // longer than allowed
      {{"0", "50"}, {"40", "90"}},                            // overlapping
      {{"50", "90"}, {"0", "40"}},                            // out of order
      {{"0", "10"}, {"20", "30"}, {"40", "50"}},              // three
      {{"0", "50", "4 Confirmation Needed"}},                 // no user to confirm
      {{"0", "50", "9 Whenever"}},                            // no such mode
      {{"0", "x"}},                                           // not a number
  };
  // All ten requests travel in one session: each Fault the agent returns is answered with the next
  // bad request, and the last one with the queue query. Its response therefore arrives after every
  // Fault.
  std::vector<std::string> steps = {kInformResponse};
  for (const auto &w : bad) steps.push_back(schedule("bad", url, w));
  steps.push_back(kGetAll);
  steps.push_back(kEmpty);
  start({steps});
  const std::vector<Rec> r = wait_kind("GetAllQueuedTransfersResponse");
  ASSERT_FALSE(r.empty()) << acs_->dump() << log();
  std::vector<long> codes;
  for (const Rec &x : r)
    if (x.kind() == "Fault") codes.push_back(x.num("fault_code"));
  // Checks number and value together: an accepted list would leave fewer than ten codes, and a
  // different fault would change one of them.
  EXPECT_EQ(codes, std::vector<long>(bad.size(), 9003));
  EXPECT_NE(body_of(*first(r, "GetAllQueuedTransfersResponse")).find("AllQueuedTransferStruct[0]"), std::string::npos)
      << "nothing was queued";
}

}  // namespace
