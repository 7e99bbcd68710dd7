// Version negotiation with the real agent: the Inform offers the highest
// version, the ACS's InformResponse decides the session's, every later
// message of the session speaks it, GetRPCMethods lists what it allows, and
// an ACS that knows only 1.0 still manages the device.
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
using testsupport::AgentSandbox;
using testsupport::Process;
using testsupport::read_file;

namespace {

// Runs the agent process against a simulated ACS and reads the spoken version out of the messages
// the simulator records. The ACS starts first, because its URL has to be in the agent's store
// before the agent is launched. The tests then wait on the growing list of records and compare
// namespace, schema and log text with what the ACS was told to answer. The sandbox lives for a
// whole test, while the table-driven test replaces the ACS and the agent for each row.
const char *const kNs0 = "urn:dslforum-org:cwmp-1-0";
const char *const kNs1 = "urn:dslforum-org:cwmp-1-1";
const char *const kNs2 = "urn:dslforum-org:cwmp-1-2";

// A single session of three steps, joined as JSON text: answer the Inform, send GetRPCMethods,
// close with an empty response.
std::string script() {
  return R"({"sessions":[[{"type":"inform_response"},)" +
         sessiontest::rpc("<cwmp:GetRPCMethods></cwmp:GetRPCMethods>") + R"(,{"type":"empty"}]]})";
}

// Keeps the names in document order, since the result is compared with ordered lists. The pattern
// takes bare string elements holding letters only; anything else is left out and shows up as a
// missing name.
std::vector<std::string> method_list(const std::string &body) {
  std::vector<std::string> out;
  const std::regex re("<string>([A-Za-z]+)</string>");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), re); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1].str());
  return out;
}

class CwmpVersions : public ::testing::Test {
 protected:
  void SetUp() override {
    box_.install_model();
    box_.store_set("0x300020", "0", "short");  // no periodic inform
  }
  // An ASSERT that fails midway leaves the agent running, so it is killed here. The pointer is
  // null when the launch was never reached or the test already reset it.
  void TearDown() override {
    if (agent_) agent_->stop(SIGKILL, 5s);
  }
  void start(const std::vector<std::string> &acs_args, const std::string &offered) {
    acs_ = std::make_unique<AcsSim>(acs_args, script());
    ASSERT_GT(acs_->port(), 0);
    box_.store_set("0x300005", acs_->url());
    // An empty offer leaves the variable alone, so the agent falls back to its own default, which
    // the tests expect to be 1.4.
    if (!offered.empty()) box_.env()["CPE_CWMP_VERSION"] = offered;
    agent_ = std::make_unique<Process>(
        CPE_AGENT_PATH,
        std::vector<std::string>{"-F", box_.conf_dir(), "-P", box_.log_dir(), "-M", "1", "-L", "4", "-S", "100000"},
        box_.env(), box_.root());
  }
  // The records up to the answer to GetRPCMethods (empty when it never came).
  std::vector<Rec> until_methods() {
    std::vector<Rec> got;
    acs_->wait_for(
        [&](const std::vector<Rec> &r) {
          // Copied before the search, so a time-out still leaves the last snapshot in hand.
          // Callers therefore check the kind of the last record as well as that the list is not
          // empty.
          got = r;
          for (const Rec &x : r)
            if (x.kind() == "GetRPCMethodsResponse") return true;
          return false;
        },
        20s);
    return got;
  }
  std::string log() const { return read_file(box_.log_dir() + "cpe.log"); }

  AgentSandbox box_;
  std::unique_ptr<AcsSim> acs_;
  std::unique_ptr<Process> agent_;
};

TEST_F(CwmpVersions, EachVersionTheAcsAnswersWithIsSpokenForTheSession) {
  const std::vector<std::string> v10 = {"GetRPCMethods", "SetParameterValues", "GetParameterValues",
                                        "GetParameterNames", "GetParameterAttributes", "SetParameterAttributes",
                                        "AddObject", "DeleteObject", "Reboot", "Download", "Upload",
                                        "FactoryReset", "ScheduleInform"};
  // Later versions list what they added after the 1.0 methods.
  std::vector<std::string> v11 = v10;
  v11.insert(v11.end(), {"GetQueuedTransfers", "GetAllQueuedTransfers"});
  std::vector<std::string> v12 = v11;
  v12.insert(v12.end(), {"ScheduleDownload", "CancelTransfer"});
  struct Case {
    const char *name;
    std::vector<std::string> acs_args;
    const char *offered;       // CPE_CWMP_VERSION ("" unset)
    const char *inform_ns;
    const char *supported;     // SupportedCWMPVersions of the Inform ("" none)
    const char *inform_schema;
    const char *session;       // the version of the rest of the session
    const char *session_ns;
    // Points at one of the three lists above, which must outlive the table; sessions of 1.2, 1.3
    // and 1.4 share the longest one.
    const std::vector<std::string> *methods;
  };
  const char *all = "1.0,1.1,1.2,1.3,1.4";
  // The Inform is judged by the version offered, the rest by the version agreed. In the first row
  // the Inform must be valid as 1.4 and list all five versions, but the answer names no version
  // beyond its cwmp-1-2 namespace, so the session is 1.2 with 17 methods.
  const Case cases[] = {
      {"an ACS answering as asked, without headers", {}, "", kNs2, all, "1.4", "1.2", kNs2, &v12},
      {"UseCWMPVersion 1.4", {"--use-cwmp-version", "1.4"}, "", kNs2, all, "1.4", "1.4", kNs2, &v12},
      {"UseCWMPVersion 1.3", {"--use-cwmp-version", "1.3"}, "", kNs2, all, "1.4", "1.3", kNs2, &v12},
      {"an ACS answering in cwmp-1-1", {"--cwmp-version-ns", "1.1"}, "", kNs2, all, "1.4", "1.1", kNs1, &v11},
      {"an ACS answering in cwmp-1-0", {"--cwmp-version-ns", "1.0"}, "", kNs2, all, "1.4", "1.0", kNs0, &v10},
      {"offer capped at 1.0", {}, "1.0", kNs0, "", "1.0", "1.0", kNs0, &v10},
      {"offer capped at 1.1", {}, "1.1", kNs1, "", "1.1", "1.1", kNs1, &v11},
      {"offer capped at 1.2, UseCWMPVersion 1.4 ignored", {"--use-cwmp-version", "1.4"}, "1.2", kNs2, "", "1.2",
       "1.2", kNs2, &v12},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // start() sets this variable but never clears it, so without the erase a capped offer would
    // carry over into a later row that wants the default.
    box_.env().erase("CPE_CWMP_VERSION");
    start(c.acs_args, c.offered);
    const std::vector<Rec> r = until_methods();
    ASSERT_FALSE(r.empty()) << log();
    ASSERT_EQ(r.back().kind(), "GetRPCMethodsResponse") << acs_->dump();
    const Rec &inform = r.front();
    ASSERT_EQ(inform.kind(), "Inform");
    EXPECT_EQ(inform.str("namespace"), c.inform_ns);
    EXPECT_EQ(inform.str("supported_versions"), c.supported);
    EXPECT_SCHEMA_VALID_AS(body_of(inform), c.inform_schema);
    const Rec &answer = r.back();
    EXPECT_EQ(answer.str("namespace"), c.session_ns);
    const std::string body = body_of(answer);
    EXPECT_SCHEMA_VALID_AS(body, c.session);
    EXPECT_EQ(method_list(body), *c.methods);
    // The declared array size must agree with the list as well: a 1.0 session has to say
    // xsd:string[13].
    EXPECT_NE(body.find("arrayType=\"xsd:string[" + std::to_string(c.methods->size()) + "]\""), std::string::npos);
    // Versions 1.2, 1.3 and 1.4 share one namespace, so the log line is what tells these sessions
    // apart.
    EXPECT_NE(log().find(std::string("CWMP version of this session: ") + c.session), std::string::npos);
    // The agent goes before its ACS, so it cannot start another session against a simulator that
    // is being torn down.
    agent_->stop(SIGKILL, 5s);
    agent_.reset();
    acs_.reset();
  }
}

// CancelTransfer is in the 1.2 list but not in the 1.1 list, so a session the ACS answered in
// cwmp-1-1 must refuse it with 9000, method not supported. The ACS is built here because start()
// always uses the GetRPCMethods script.
TEST_F(CwmpVersions, AMethodOfALaterVersionIsUnknownToAnEarlierSession) {
  acs_ = std::make_unique<AcsSim>(
      std::vector<std::string>{"--cwmp-version-ns", "1.1"},
      R"({"sessions":[[{"type":"inform_response"},)" +
          sessiontest::rpc("<cwmp:CancelTransfer><CommandKey>k</CommandKey></cwmp:CancelTransfer>") +
          R"(,{"type":"empty"}]]})");
  box_.store_set("0x300005", acs_->url());
  agent_ = std::make_unique<Process>(
      CPE_AGENT_PATH,
      std::vector<std::string>{"-F", box_.conf_dir(), "-P", box_.log_dir(), "-M", "1", "-L", "4", "-S", "100000"},
      box_.env(), box_.root());
  Rec fault;
  ASSERT_TRUE(acs_->wait_for(
      [&](const std::vector<Rec> &r) {
        for (const Rec &x : r)
          if (x.kind() == "Fault") {
            fault = x;
            return true;
          }
        return false;
      },
      20s))
      << acs_->dump();
  EXPECT_EQ(fault.num("fault_code"), 9000);
  EXPECT_NE(body_of(fault).find(std::string("xmlns:cwmp=\"") + kNs1 + "\""), std::string::npos)
      << "the fault speaks the session's version";
  EXPECT_SCHEMA_VALID_AS(body_of(fault), "1.1");
}

TEST_F(CwmpVersions, AnAcsThatKnowsOnly1_0IsReachedWithDefaultSettings) {
  start({"--known-versions", "1.0"}, "");
  const std::vector<Rec> r = until_methods();
  ASSERT_FALSE(r.empty()) << log();
  ASSERT_EQ(r.back().kind(), "GetRPCMethodsResponse") << acs_->dump() << log();
  // At least three records: the refused Inform, the repeated one and the method list.
  ASSERT_GE(r.size(), 3u);
  EXPECT_EQ(r[0].kind(), "Inform");
  EXPECT_EQ(r[0].str("namespace"), kNs2);
  // The refusal is answered at once, in the same session, with a 1.0 Inform
  // exactly as a 1.0 agent sends it.
  EXPECT_EQ(r[1].kind(), "Inform");
  EXPECT_EQ(r[1].conn(), r[0].conn());
  EXPECT_EQ(r[1].str("namespace"), kNs0);
  EXPECT_EQ(r[1].str("supported_versions"), "");
  EXPECT_SCHEMA_VALID_AS(body_of(r[1]), "1.0");
  const std::string body = body_of(r.back());
  EXPECT_SCHEMA_VALID_AS(body, "1.0");
  // The same 13 methods that the table above lists for 1.0.
  EXPECT_EQ(method_list(body).size(), 13u);
  EXPECT_NE(log().find("The ACS refused an Inform of CWMP 1.4; offering CWMP 1.0 from now on"), std::string::npos);
}

}  // namespace
