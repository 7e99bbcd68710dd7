// Sessions the device starts on its own account: AutonomousTransferComplete
// after a local command (answered, refused by an ACS that does not know it,
// filtered by the policy) and heartbeat sessions that carry "14 HEARTBEAT"
// alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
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

// Has the agent open sessions by itself, through the local command tool or a heartbeat policy, and
// checks what the ACS recorded. Each test scripts the ACS as one list of steps per session, starts
// the agent and waits on the records, which carry a connection number that tells the sessions
// apart. The boot session comes first, on connection 0, and also delivers any settings the test
// needs, so the first two tests let it end before running a command. Simulator and sandbox outlive
// an agent restart, which lets a test see what the agent remembers.
const std::string kInformResponse = R"({"type":"inform_response"})";
const std::string kEmpty = R"({"type":"empty"})";

// Builds a SetParameterValues request from pairs of a name and "type:value". The split is at the
// first colon, so "dateTime:2026-12-23T04:26:40Z" gives the type dateTime and keeps the colons of
// the time. Text goes in unescaped and must already be valid as XML content.
std::string spv(const std::vector<std::pair<std::string, std::string>> &values) {
  std::string body = "<cwmp:SetParameterValues><ParameterList SOAP-ENC:arrayType=\"cwmp:ParameterValueStruct[" +
                     std::to_string(values.size()) + "]\">";
  for (const auto &[name, typed] : values) {
    const size_t colon = typed.find(':');
    body += "<ParameterValueStruct><Name>" + name + "</Name><Value xsi:type=\"xsd:" + typed.substr(0, colon) +
            "\">" + typed.substr(colon + 1) + "</Value></ParameterValueStruct>";
  }
  return rpc(body + "</ParameterList><ParameterKey>k</ParameterKey></cwmp:SetParameterValues>");
}

std::string field(const std::string &body, const std::string &name) {
  std::smatch m;
  return std::regex_search(body, m, std::regex("<" + name + ">([^<]*)</" + name + ">")) ? m[1].str() : "<none>";
}

class DeviceInitiated : public ::testing::Test {
 protected:
  void SetUp() override {
    box_.install_model();
    box_.store_set("0x300020", "0", "short");  // no periodic inform
  }
  void TearDown() override {
    if (agent_) agent_->stop(SIGKILL, 5s);
  }
  // Call it before start(), so that the setting is in the store when the agent is launched; the
  // tests that use Device. paths need it.
  void use_tr181() { box_.store_set("0x30000a", "1"); }
  void start(const std::vector<std::vector<std::string>> &sessions) {
    acs_ = std::make_unique<AcsSim>(std::vector<std::string>{}, sessiontest::script(sessions));
    ASSERT_GT(acs_->port(), 0);
    box_.store_set("0x300005", acs_->url());
    start_agent();
  }
  // Kept apart from start() so that a test can launch the agent again with the same store and the
  // same ACS, whose records and connection numbers then simply continue.
  void start_agent() {
    agent_ = std::make_unique<Process>(
        CPE_AGENT_PATH,
        std::vector<std::string>{"-F", box_.conf_dir(), "-P", box_.log_dir(), "-M", "1", "-L", "4", "-S", "100000"},
        box_.env(), box_.root());
  }
  // The records once `pred` holds of them (empty on time-out).
  template <class Pred>
  std::vector<Rec> wait_until(Pred pred, std::chrono::milliseconds limit = 30s) {
    std::vector<Rec> got;
    const bool ok = acs_->wait_for(
        [&](const std::vector<Rec> &r) {
          got = r;
          return pred(r);
        },
        limit);
    // The last snapshot is thrown away on a time-out, so callers need only check for an empty
    // result.
    return ok ? got : std::vector<Rec>{};
  }
  static size_t count(const std::vector<Rec> &r, const std::string &kind) { return sessiontest::count_kind(r, kind); }
  // Records of the session on connection `conn` so far.
  static std::vector<Rec> session_of(const std::vector<Rec> &r, long conn) {
    std::vector<Rec> out;
    for (const Rec &x : r)
      if (x.conn() == conn) out.push_back(x);
    return out;
  }
  // True once the ACS closed the session on `conn` with its empty response.
  static bool ended(const std::vector<Rec> &r, long conn) {
    for (const Rec &x : session_of(r, conn))
      if (x.str("answered_with") == "empty") return true;
    return false;
  }
  void cmd(const std::vector<std::string> &args) {
    // Runs with the same environment as the agent. A non-zero exit status fails the test and shows
    // the tool's error output.
    const auto r = testsupport::run_process(CPE_CMD_PATH, args, box_.env(), 10s);
    ASSERT_EQ(r.exit_status, 0) << r.err;
  }
  std::string log() const { return read_file(box_.log_dir() + "cpe.log"); }
  // Each message is checked against the version recorded with it, and records that carry none are
  // skipped.
  static void expect_valid(const std::vector<Rec> &r) {
    for (const Rec &x : r)
      if (!x.str("schema_version").empty()) EXPECT_SCHEMA_VALID_AS(body_of(x), x.str("schema_version"));
  }

  AgentSandbox box_;
  std::unique_ptr<AcsSim> acs_;
  std::unique_ptr<Process> agent_;
};

TEST_F(DeviceInitiated, AnAutonomousTransferRefusedWithFault8000IsDroppedOnce) {
  start({{kInformResponse, kEmpty},
         {kInformResponse, R"({"type":"fault","code":8000,"string":"Method not supported"})", kEmpty}});
  // The boot session must be over first; otherwise the transfer could be reported within it, and
  // connection 1 would not carry that event alone.
  ASSERT_FALSE(wait_until([](const std::vector<Rec> &r) { return ended(r, 0); }).empty()) << acs_->dump();
  // The checks below show how the arguments land in the report: download flag 1, file type 1, size
  // 3000, fault 0, start and completion time, URL, target name. The start time 1798000000 is given
  // in seconds since 1970 and must come out as 2026-12-23T04:26:40Z.
  cmd({"A", "1", "1", "3000", "0", "1798000000", "1798000060", "http://files.example/fw.bin", "fw.bin"});
  std::vector<Rec> r = wait_until([](const std::vector<Rec> &all) { return ended(all, 1); });
  ASSERT_FALSE(r.empty()) << acs_->dump() << log();
  const std::vector<Rec> s = session_of(r, 1);
  ASSERT_EQ(s[0].kind(), "Inform");
  EXPECT_EQ(s[0].events(), std::vector<std::string>{"10 AUTONOMOUS TRANSFER COMPLETE"});
  const auto atc = std::find_if(s.begin(), s.end(), [](const Rec &x) { return x.kind() == "AutonomousTransferComplete"; });
  ASSERT_NE(atc, s.end()) << acs_->dump();
  const std::string body = body_of(*atc);
  EXPECT_EQ(field(body, "TransferURL"), "http://files.example/fw.bin");
  EXPECT_EQ(field(body, "IsDownload"), "1");
  EXPECT_EQ(field(body, "FileType"), "1 Firmware Upgrade Image");
  EXPECT_EQ(field(body, "FileSize"), "3000");
  EXPECT_EQ(field(body, "TargetFileName"), "fw.bin");
  EXPECT_EQ(field(body, "FaultCode"), "0");
  EXPECT_EQ(field(body, "StartTime"), "2026-12-23T04:26:40Z");
  expect_valid(r);
  // The session goes on after the fault, to the ACS's closing empty response.
  EXPECT_EQ(s.back().str("answered_with"), "empty");
  const std::string text = log();
  const std::string dropped = "The ACS answered AutonomousTransferComplete with fault 8000; the report is dropped";
  ASSERT_NE(text.find(dropped), std::string::npos);
  // First and last occurrence at the same position means there is exactly one.
  EXPECT_EQ(text.find(dropped), text.rfind(dropped)) << "logged once";

  // Never again: not after a restart either.
  agent_->stop(SIGKILL, 5s);
  start_agent();
  // The ACS kept running, so the restarted agent appears as connection 2. This session is beyond
  // the two scripted ones and is still expected to end with an empty response.
  r = wait_until([](const std::vector<Rec> &all) { return ended(all, 2); });
  ASSERT_FALSE(r.empty()) << acs_->dump();
  const std::vector<Rec> boot = session_of(r, 2);
  EXPECT_EQ(boot[0].events(), std::vector<std::string>{"1 BOOT"});
  // Counted over all three sessions: the one report is the refused one from before the restart.
  EXPECT_EQ(count(r, "AutonomousTransferComplete"), 1u);
}

TEST_F(DeviceInitiated, AnsweredReportsGoOutInOrderAndThePolicyFiltersThem) {
  use_tr181();
  const std::string policy = "Device.ManagementServer.AutonomousTransferCompletePolicy.";
  // The policy is set by the ACS within the boot session, so the commands below must wait until
  // that session has ended.
  start({{kInformResponse, spv({{policy + "ResultTypeFilter", "string:Failure"}}), kEmpty}});
  ASSERT_FALSE(wait_until([](const std::vector<Rec> &r) { return ended(r, 0); }).empty()) << acs_->dump();
  // A success is filtered out; two failures are reported, oldest first.
  cmd({"A", "1", "1", "3000", "0", "1798000000", "1798000060", "http://files.example/ok.bin"});
  cmd({"A", "0", "4", "512", "9011", "1798000100", "1798000160", "http://files.example/log1"});
  cmd({"A", "1", "3", "77", "9010", "1798000200", "1798000260", "http://files.example/cfg", "cfg.xml"});
  const std::vector<Rec> r =
      wait_until([](const std::vector<Rec> &all) { return count(all, "AutonomousTransferComplete") >= 2; });
  ASSERT_FALSE(r.empty()) << acs_->dump() << log();
  std::vector<std::string> urls;
  for (const Rec &x : r)
    if (x.kind() == "AutonomousTransferComplete") urls.push_back(field(body_of(x), "TransferURL"));
  EXPECT_EQ(urls, (std::vector<std::string>{"http://files.example/log1", "http://files.example/cfg"}));
  for (const Rec &x : r) {
    if (x.kind() != "AutonomousTransferComplete") continue;
    const std::string b = body_of(x);
    if (field(b, "TransferURL") == "http://files.example/log1") {
      EXPECT_EQ(field(b, "IsDownload"), "0");
      EXPECT_EQ(field(b, "FileType"), "4 Vendor Log File");
      EXPECT_EQ(field(b, "FaultCode"), "9011");
      EXPECT_EQ(field(b, "FaultString"), "Upload failure");
    } else {
      EXPECT_EQ(field(b, "TargetFileName"), "cfg.xml");
      EXPECT_EQ(field(b, "FileType"), "3 Vendor Configuration File");
    }
  }
  expect_valid(r);
  EXPECT_NE(log().find("not reported: the policy filters it out"), std::string::npos);
  // Each answered once: nothing is left to send.
  ASSERT_FALSE(wait_until([](const std::vector<Rec> &all) {
                 return count(all, "AutonomousTransferCompleteResponse") == 0 &&
                        ended(all, all.back().conn());
               }).empty());
  EXPECT_EQ(count(acs_->records(), "AutonomousTransferComplete"), 2u);
}

TEST_F(DeviceInitiated, HeartbeatSessionsCarryOnlyTheirEventOnTheirInterval) {
  use_tr181();
  box_.env()["CPE_TIME_SCALE"] = "30";  // a 30-second interval passes in about one second
  const std::string hb = "Device.ManagementServer.HeartbeatPolicy.";
  char when[32];
  const std::time_t now = std::time(nullptr);
  // InitiationTime is set to the present moment. The trailing Z marks UTC, hence gmtime and not
  // local time.
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
  const std::string code = "Device.Time.NTPServer1";
  // Besides the heartbeat policy, the boot session turns on active notification for the NTP server
  // parameter, so that a later change of it makes the agent start a session.
  start({{kInformResponse, rpc(sessiontest::set_active_notification(code)),
          spv({{hb + "Enable", "boolean:1"}, {hb + "ReportingInterval", "unsignedInt:30"},
               {hb + "InitiationTime", std::string("dateTime:") + when}}),
          kEmpty}});
  // Counts only Informs whose event list is exactly this one event. A heartbeat mixed with another
  // event is not counted here, but the loop at the end finds it.
  auto heartbeats = [](const std::vector<Rec> &all) {
    size_t n = 0;
    for (const Rec &x : all)
      n += x.kind() == "Inform" && x.events() == std::vector<std::string>{"14 HEARTBEAT"};
    return n;
  };
  // Two heartbeats show that the interval repeats and does not fire just once.
  std::vector<Rec> r = wait_until([&](const std::vector<Rec> &all) { return heartbeats(all) >= 2; });
  ASSERT_FALSE(r.empty()) << acs_->dump() << log();
  // A value change meanwhile gets a session of its own, never the heartbeat's.
  cmd({"2", code});
  auto value_change = [](const std::vector<Rec> &all) {
    for (const Rec &x : all) {
      const std::vector<std::string> ev = x.events();
      if (x.kind() == "Inform" && std::find(ev.begin(), ev.end(), "4 VALUE CHANGE") != ev.end()) return true;
    }
    return false;
  };
  // Asks for a third heartbeat as well as the value change, so that the records checked below hold
  // both kinds of session.
  r = wait_until([&](const std::vector<Rec> &all) { return heartbeats(all) >= 3 && value_change(all); });
  ASSERT_FALSE(r.empty()) << acs_->dump() << log();
  for (const Rec &x : r) {
    if (x.kind() != "Inform") continue;
    const std::vector<std::string> ev = x.events();
    // Searches the whole list instead of comparing it, so an Inform that carries the heartbeat
    // along with something else is caught by the size check.
    if (std::find(ev.begin(), ev.end(), "14 HEARTBEAT") != ev.end()) {
      EXPECT_EQ(ev.size(), 1u) << x.line;
      EXPECT_EQ(body_of(x).find(code), std::string::npos) << "no changed parameter";
    }
  }
  expect_valid(r);
}

}  // namespace
