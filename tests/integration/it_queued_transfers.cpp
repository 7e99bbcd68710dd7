// GetQueuedTransfers, GetAllQueuedTransfers and CancelTransfer with the real
// agent: what is listed, what a cancel removes (its TransferComplete never
// comes), what it refuses, and a pending Upload that outlives a kill -9.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "agent_process.h"
#include "cwmp_schema.h"
#include "it_session_support.h"

using namespace std::chrono_literals;
using sessiontest::AcsSim;
using sessiontest::body_of;
using sessiontest::Rec;
using sessiontest::rpc;
using testsupport::AgentSandbox;
using testsupport::Process;
using testsupport::read_file;

namespace {

// Nothing listens on the discard port of loopback: a transfer to it fails at once.
const char kDeadUrl[] = "http://127.0.0.1:9/";

// The arguments go into the XML unescaped, so a key or target must hold no markup characters.
// FileType is sent as the bare "1", while the agent is expected to list it as "1 Firmware Upgrade
// Image".
std::string download(const std::string &key, size_t size, const std::string &target) {
  return rpc("<cwmp:Download><CommandKey>" + key + "</CommandKey><FileType>1</FileType><URL>" + kDeadUrl +
             "fw.bin</URL><Username></Username><Password></Password><FileSize>" + std::to_string(size) +
             "</FileSize><TargetFileName>" + target +
             "</TargetFileName><DelaySeconds>0</DelaySeconds><SuccessURL></SuccessURL>"
             "<FailureURL></FailureURL></cwmp:Download>");
}
// An Upload carries neither a size nor a target name, which is why the expected listing of one has
// file size "0" and an empty target.
std::string upload(const std::string &key) {
  return rpc("<cwmp:Upload><CommandKey>" + key + "</CommandKey><FileType>2 Vendor Log File</FileType><URL>" +
             kDeadUrl + "log</URL><Username></Username><Password></Password>"
             "<DelaySeconds>0</DelaySeconds></cwmp:Upload>");
}
std::string cancel(const std::string &key) {
  return rpc("<cwmp:CancelTransfer><CommandKey>" + key + "</CommandKey></cwmp:CancelTransfer>");
}
const std::string kGetAll = rpc("<cwmp:GetAllQueuedTransfers></cwmp:GetAllQueuedTransfers>");
const std::string kGet = rpc("<cwmp:GetQueuedTransfers></cwmp:GetQueuedTransfers>");
const std::string kInformResponse = R"({"type":"inform_response"})";
const std::string kEmpty = R"({"type":"empty"})";

// One listed transfer, as the answer gives it.
struct Listed {
  std::string key, state, is_download, file_type, file_size, target;
  bool operator==(const Listed &o) const {
    return key == o.key && state == o.state && is_download == o.is_download && file_type == o.file_type &&
           file_size == o.file_size && target == o.target;
  }
};
// gtest finds this operator through the type of its argument and prints readable entries when two
// lists differ.
std::ostream &operator<<(std::ostream &os, const Listed &l) {
  return os << "{" << l.key << " " << l.state << " " << l.is_download << " '" << l.file_type << "' " << l.file_size
            << " '" << l.target << "'}";
}

std::string field(const std::string &s, const std::string &name) {
  std::smatch m;
  return std::regex_search(s, m, std::regex("<" + name + ">([^<]*)</" + name + ">")) ? m[1].str() : "<none>";
}
std::vector<Listed> listed(const std::string &body) {
  std::vector<Listed> out;
  // One pattern serves both answers, with or without "All". The lazy ".*?" ends each item at its
  // own closing tag; a greedy one would swallow two items as one. The regex is a named object
  // because the iterators keep pointing to it.
  const std::regex item("<(All)?QueuedTransferStruct>(.*?)</(All)?QueuedTransferStruct>");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), item); it != std::sregex_iterator(); ++it) {
    // Group 1 is the optional "All", so the text inside the struct is group 2.
    const std::string s = (*it)[2].str();
    out.push_back({field(s, "CommandKey"), field(s, "State"), field(s, "IsDownload"), field(s, "FileType"),
                   field(s, "FileSize"), field(s, "TargetFileName")});
  }
  return out;
}

// Each test calls start_acs() before start_agent(), since the agent finds the ACS through the URL
// stored in the sandbox. The sandbox outlives every agent process of a test, so a restarted agent
// meets the configuration and queue its predecessor left.
class QueuedTransfers : public ::testing::Test {
 protected:
  void SetUp() override {
    box_.install_model();
    box_.store_set("0x300020", "0", "short");  // no periodic inform
  }
  void TearDown() override {
    // agent_ is null if the test ended before it started an agent.
    if (agent_) agent_->stop(SIGKILL, 5s);
  }
  void start_acs(const std::vector<std::vector<std::string>> &sessions) {
    acs_ = std::make_unique<AcsSim>(std::vector<std::string>{}, sessiontest::script(sessions));
    ASSERT_GT(acs_->port(), 0);
    box_.store_set("0x300005", acs_->url());
  }
  void start_agent() {
    // The new Process is constructed before the old object is released, so the tests stop a
    // running agent first; otherwise two agents would share the same directories.
    agent_ = std::make_unique<Process>(
        CPE_AGENT_PATH,
        std::vector<std::string>{"-F", box_.conf_dir(), "-P", box_.log_dir(), "-M", "1", "-L", "4", "-S", "100000"},
        box_.env(), box_.root());
  }
  // The records once `n` of kind `kind` have come (empty on time-out).
  std::vector<Rec> wait_kind(const std::string &kind, size_t n = 1, std::chrono::milliseconds limit = 30s) {
    // Every poll overwrites this snapshot, so the result holds the records of all kinds up to the
    // moment the n-th one was seen. Tests can then look at earlier requests without asking the
    // simulator again.
    std::vector<Rec> got;
    const bool ok = acs_->wait_for(
        [&](const std::vector<Rec> &r) {
          got = r;
          return sessiontest::count_kind(r, kind) >= n;
        },
        limit);
    return ok ? got : std::vector<Rec>{};
  }
  // Keeps the order of arrival, so index 0 is the earliest record of that kind.
  static std::vector<Rec> of_kind(const std::vector<Rec> &r, const std::string &kind) {
    std::vector<Rec> out;
    for (const Rec &x : r)
      if (x.kind() == kind) out.push_back(x);
    return out;
  }
  std::string log() const { return read_file(box_.log_dir() + "cpe.log"); }

  AgentSandbox box_;
  std::unique_ptr<AcsSim> acs_;
  std::unique_ptr<Process> agent_;
};

TEST_F(QueuedTransfers, ListedUntilCancelledAndACancelledDownloadIsNeverReported) {
  // The first session lists the queue on both sides of the cancel. Both transfers have a delay of
  // 0 and yet are still queued here, because they do not run before the session ends.
  start_acs({
      {kInformResponse, download("dl-1", 1000, "fw.bin"), upload("ul-1"), kGetAll, kGet, cancel("dl-1"), kGetAll,
       cancel("no-such-key"), kEmpty},
      // The Upload's TransferComplete session: held back while the ACS
      // tries to cancel the finished Upload.
      {R"({"type":"inform_response","hold_requests":1})",
       R"({"type":"rpc","hold_requests":1,"body":"<cwmp:CancelTransfer><CommandKey>ul-1</CommandKey></cwmp:CancelTransfer>"})",
       kEmpty, R"({"type":"transfer_complete_response"})", kEmpty},
  });
  start_agent();
  // The second session's cancel is answered before its TransferComplete comes, so this one
  // snapshot covers the checks on both sessions.
  const std::vector<Rec> r = wait_kind("TransferComplete");
  ASSERT_FALSE(r.empty()) << acs_->dump() << log();

  const Listed dl{"dl-1", "1", "1", "1 Firmware Upgrade Image", "1000", "fw.bin"};
  const Listed ul{"ul-1", "1", "0", "2 Vendor Log File", "0", ""};
  const std::vector<Rec> all = of_kind(r, "GetAllQueuedTransfersResponse");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(listed(body_of(all[0])), (std::vector<Listed>{dl, ul}));
  // listed() sees only the items, so the count announced in the array type needs its own check.
  EXPECT_NE(body_of(all[0]).find("arrayType=\"cwmp:AllQueuedTransferStruct[2]\""), std::string::npos);
  EXPECT_EQ(listed(body_of(all[1])), (std::vector<Listed>{ul})) << "the cancelled Download is gone";
  const std::vector<Rec> some = of_kind(r, "GetQueuedTransfersResponse");
  ASSERT_EQ(some.size(), 1u);
  // GetQueuedTransfers was sent before the cancel, so it still shows both transfers.
  const std::vector<Listed> short_list = listed(body_of(some[0]));
  ASSERT_EQ(short_list.size(), 2u);
  EXPECT_EQ(short_list[0].key, "dl-1");
  EXPECT_EQ(short_list[0].state, "1");
  EXPECT_EQ(short_list[0].file_type, "<none>") << "only the key and the state";
  EXPECT_EQ(short_list[1].key, "ul-1");
  // Three cancels were sent, but only the one for "dl-1" succeeds; the other two are the Faults
  // below.
  EXPECT_EQ(of_kind(r, "CancelTransferResponse").size(), 1u);

  // Unknown key in the first session, the finished Upload in the second.
  const std::vector<Rec> faults = of_kind(r, "Fault");
  ASSERT_EQ(faults.size(), 2u) << acs_->dump();
  for (const Rec &f : faults) EXPECT_EQ(f.num("fault_code"), 9021);
  // A higher connection number shows that the second Fault belongs to a later session than the
  // first.
  EXPECT_GT(faults[1].conn(), faults[0].conn());

  const std::vector<Rec> tc = of_kind(r, "TransferComplete");
  // A cancelled Download that still ran would add a second TransferComplete or show its own key
  // here.
  ASSERT_EQ(tc.size(), 1u);
  EXPECT_EQ(tc[0].str("command_key"), "ul-1");
  EXPECT_NE(tc[0].num("fault_code"), 0) << "the dead upload URL";

  // Records without a schema version are left out; the others are checked against the version they
  // name.
  for (const Rec &x : r)
    if (!x.str("schema_version").empty()) EXPECT_SCHEMA_VALID_AS(body_of(x), x.str("schema_version"));

  // After a restart nothing of the cancelled Download comes back.
  agent_->stop(SIGKILL, 5s);
  // Counted after the kill, so the record at this index is the first one from the restarted agent.
  const size_t before = acs_->records().size();
  start_agent();
  ASSERT_TRUE(acs_->wait_for([&](const std::vector<Rec> &all_now) { return all_now.size() > before; }, 20s));
  const Rec boot = acs_->records()[before];
  ASSERT_EQ(boot.kind(), "Inform");
  for (const std::string &e : boot.events()) {
    // A substring search, so the event is caught whatever number stands before it.
    EXPECT_EQ(e.find("TRANSFER COMPLETE"), std::string::npos) << e;
    EXPECT_EQ(e.find("M Download"), std::string::npos) << e;
  }
}

TEST_F(QueuedTransfers, AScheduledDownloadAndAnUploadOutliveAKillAndAreListedAfterIt) {
  // A download whose only window opens in an hour stays queued meanwhile.
  const std::string scheduled = rpc(
      "<cwmp:ScheduleDownload><CommandKey>sd-2</CommandKey><FileType>3 Vendor Configuration File</FileType><URL>" +
      std::string(kDeadUrl) +
      "cfg</URL><Username></Username><Password></Password><FileSize>64</FileSize>"
      "<TargetFileName>cfg.xml</TargetFileName><TimeWindowList SOAP-ENC:arrayType=\"cwmp:TimeWindowStruct[1]\">"
      "<TimeWindowStruct><WindowStart>3600</WindowStart><WindowEnd>7200</WindowEnd><WindowMode>1 At Any Time"
      "</WindowMode><UserMessage></UserMessage><MaxRetries>0</MaxRetries></TimeWindowStruct></TimeWindowList>"
      "</cwmp:ScheduleDownload>");
  // The 60-second delay holds the first session open, longer than the 30 seconds wait_kind()
  // allows, so the kill falls while the Upload is still queued. The second session serves the
  // restarted agent.
  start_acs({
      {kInformResponse, scheduled, upload("ul-2"), kGetAll,
       R"({"type":"delay","seconds":60,"then":{"type":"empty"}})"},
      {kInformResponse, kGetAll, kEmpty},
  });
  start_agent();
  std::vector<Rec> r = wait_kind("GetAllQueuedTransfersResponse");
  ASSERT_FALSE(r.empty()) << acs_->dump() << log();
  const Listed sd{"sd-2", "1", "1", "3 Vendor Configuration File", "64", "cfg.xml"};
  const Listed ul{"ul-2", "1", "0", "2 Vendor Log File", "0", ""};
  EXPECT_EQ(listed(body_of(of_kind(r, "GetAllQueuedTransfersResponse")[0])), (std::vector<Listed>{sd, ul}));

  // Killed before the session ended, so before the Upload ran.
  agent_->stop(SIGKILL, 5s);
  start_agent();
  // The count includes the answer from before the kill, so the second one, index 1 below, comes
  // from the restarted agent.
  r = wait_kind("GetAllQueuedTransfersResponse", 2);
  ASSERT_FALSE(r.empty()) << acs_->dump() << log();
  EXPECT_EQ(listed(body_of(of_kind(r, "GetAllQueuedTransfersResponse")[1])), (std::vector<Listed>{sd, ul}));
  // And it runs at the end of that session, reported as usual.
  r = wait_kind("TransferComplete");
  ASSERT_FALSE(r.empty()) << acs_->dump() << log();
  const Rec tc = of_kind(r, "TransferComplete")[0];
  EXPECT_EQ(tc.str("command_key"), "ul-2");
  const std::vector<Rec> informs = of_kind(r, "Inform");
  // The snapshot ends as the TransferComplete arrives, so its last Inform is the one that opened
  // that session.
  const std::vector<std::string> events = informs.back().events();
  EXPECT_NE(std::find(events.begin(), events.end(), "M Upload"), events.end());
}

}  // namespace
