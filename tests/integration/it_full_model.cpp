// The agent with the full standard models and TR-181 selected, discovered the
// way an ACS discovers a device: GetParameterNames of the root with NextLevel
// false, then GetParameterValues of every parameter it named, in batches.
// Every message must be sent whole (however large) and valid by the schema.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <regex>
#include <set>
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

std::vector<std::string> names_in(const std::string &body) {
  std::vector<std::string> out;
  const std::regex re("<Name>([^<]*)</Name>");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), re); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1].str());
  return out;
}

// One session with the full models and TR-181 served: the ACS asks
// GetParameterNames of the whole tree, then GetParameterValues of every name
// it got, `batch` names per request. The requests the ACS got, and the log.
std::vector<Rec> discover(size_t batch, std::string &log) {
  AgentSandbox box;
  box.install_model("examples/full/param.xml", "examples/full/param_tr181.xml");
  box.store_set("0x30000a", "1");
  box.store_set("0x300020", "0", "short");
  box.store_set("0x300021", "3600", "int");
  const std::string gpn = sessiontest::rpc(
      "<cwmp:GetParameterNames><ParameterPath>Device.</ParameterPath><NextLevel>false</NextLevel>"
      "</cwmp:GetParameterNames>");
  AcsSim acs({}, R"({"sessions":[[{"type":"inform_response"},)" + gpn + R"(,{"type":"discover","batch":)" +
                     std::to_string(batch) + R"(},{"type":"empty"}]]})");
  EXPECT_GT(acs.port(), 0);
  box.store_set("0x300005", acs.url());
  Process agent(CPE_AGENT_PATH, {"-F", box.conf_dir(), "-P", box.log_dir(), "-M", "1", "-S", "10000000"}, box.env(),
                box.root());
  const std::string log_path = box.log_dir() + "cpe.log";
  const bool over =
      agent.wait_until([&] { return read_file(log_path).find("Handler thread will closed\n") != std::string::npos; }, 240s);
  log = read_file(log_path);
  EXPECT_TRUE(over) << acs.dump() << log.substr(0, 20000);
  EXPECT_TRUE(agent.running());
  agent.stop(15, 5s);
  return acs.records();
}

// The whole model in one GetParameterValues: the request (over 400 KB for the
// full TR-181 model) is within the bound derived from the loaded models, so it
// is answered like any other, not refused as too large.
TEST(FullModel, OneRequestNamingEveryParameterIsAnswered) {
  std::string log;
  const std::vector<Rec> r = discover(1000000, log);
  ASSERT_GE(r.size(), 4u);
  ASSERT_EQ(r[2].kind(), "GetParameterNamesResponse");
  size_t leaves = 0, request_bytes = 0;
  for (const std::string &n : names_in(body_of(r[2])))
    if (!n.empty() && n.back() != '.') {
      ++leaves;
      request_bytes += n.size() + std::string("<string></string>").size();
    }
  EXPECT_GT(request_bytes, 400000u) << "the request is larger than the old fixed bound";
  const std::string answer = body_of(r[3]);
  EXPECT_SCHEMA_VALID(answer);
  if (r[3].kind() == "Fault") {
    // A write-only parameter among the names: refused as a whole, after the
    // request was read and parsed.
    EXPECT_NE(answer.find("<FaultCode>9002</FaultCode>"), std::string::npos) << answer.substr(0, 2000);
  } else {
    ASSERT_EQ(r[3].kind(), "GetParameterValuesResponse") << r[3].line.substr(0, 2000);
    EXPECT_EQ(names_in(answer).size(), leaves);
  }
  EXPECT_EQ(log.find("HTTP framing error"), std::string::npos);
}

TEST(FullModel, DiscoveredWholeAsAnAcsDoes) {
  std::string log;
  const std::vector<Rec> r = discover(250, log);
  ASSERT_GE(r.size(), 4u);
  EXPECT_EQ(r[0].kind(), "Inform");
  EXPECT_SCHEMA_VALID(body_of(r[0]));
  EXPECT_EQ(r[1].kind(), "empty");
  ASSERT_EQ(r[2].kind(), "GetParameterNamesResponse") << r[2].line.substr(0, 2000);
  const std::string names_body = body_of(r[2]);
  EXPECT_SCHEMA_VALID(names_body);
  std::vector<std::string> leaves;  // in the order the ACS asks for them
  size_t objects = 0;
  for (const std::string &n : names_in(names_body)) {
    if (!n.empty() && n.back() == '.')
      ++objects;
    else
      leaves.push_back(n);
  }
  EXPECT_GT(names_body.size(), 250000u) << "larger than a transport buffer";
  EXPECT_GT(leaves.size(), 1000u);
  EXPECT_GT(objects, 100u);

  // Each batch answered with exactly the values asked for, each answer valid.
  // A batch that reaches a write-only parameter is refused with 9002 until
  // such parameters read back as empty; then every batch answers.
  constexpr size_t kBatch = 250;
  size_t batches = 0;
  size_t answered = 0;
  for (size_t i = 3; i < r.size(); ++i) {
    if (r[i].kind() == "empty") continue;
    const size_t k = batches++;
    SCOPED_TRACE(k);
    const std::string body = body_of(r[i]);
    EXPECT_SCHEMA_VALID(body);
    if (r[i].kind() == "Fault") {
      EXPECT_NE(body.find("<FaultCode>9002</FaultCode>"), std::string::npos) << body.substr(0, 2000);
      continue;
    }
    ASSERT_EQ(r[i].kind(), "GetParameterValuesResponse") << r[i].line.substr(0, 3000);
    const std::vector<std::string> asked(leaves.begin() + static_cast<long>(std::min(leaves.size(), k * kBatch)),
                                         leaves.begin() + static_cast<long>(std::min(leaves.size(), (k + 1) * kBatch)));
    EXPECT_EQ(names_in(body), asked);
    ++answered;
  }
  EXPECT_EQ(batches, (leaves.size() + kBatch - 1) / kBatch);
  EXPECT_GE(answered * 2, batches) << "at least half the batches hold no write-only parameter";
}

}  // namespace
