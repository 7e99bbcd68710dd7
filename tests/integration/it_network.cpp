// The real agent on the network side: moving a device to another ACS by
// writing ManagementServer.URL (by the ACS, on both models, or by a gateway
// process through the store and the local command).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "agent_process.h"
#include "cwmp_schema.h"
#include "it_session_support.h"

using namespace std::chrono_literals;
using sessiontest::AcsSim;
using sessiontest::Rec;
using sessiontest::rpc;
using testsupport::AgentSandbox;
using testsupport::Process;
using testsupport::read_file;

namespace {

std::string set_url(const std::string &name, const std::string &url, const char *key) {
  return "<cwmp:SetParameterValues><ParameterList SOAP-ENC:arrayType=\"cwmp:ParameterValueStruct[1]\">"
         "<ParameterValueStruct><Name>" +
         name + "</Name><Value xsi:type=\"xsd:string\">" + url +
         "</Value></ParameterValueStruct></ParameterList><ParameterKey>" + key +
         "</ParameterKey></cwmp:SetParameterValues>";
}

bool has_event(const Rec &r, const std::string &code) {
  const std::vector<std::string> e = r.events();
  return std::find(e.begin(), e.end(), code) != e.end();
}

bool bootstrapped(const std::vector<Rec> &r) {
  for (const Rec &x : r)
    if (x.kind() == "Inform" && has_event(x, "0 BOOTSTRAP")) return true;
  return false;
}

void expect_schema_valid(const AcsSim &acs) {
  for (const Rec &r : acs.records()) {
    const std::string body = sessiontest::body_of(r);
    if (!body.empty()) EXPECT_SCHEMA_VALID(body);
  }
}

// The first ACS writes its own URL (nothing changes: the next session, asked
// for by ScheduleInform, has no "0 BOOTSTRAP"), then the second ACS's URL:
// the second ACS gets an Inform with "0 BOOTSTRAP" within seconds, not at
// the next periodic inform (an hour away).
TEST(AcsMove, NewManagementServerUrlBootstrapsTheNewAcsAtOnce) {
  struct Case {
    const char *tr098, *tr181, *served, *root;
  };
  const Case cases[] = {
      {"examples/param.xml", "examples/param_tr181.xml", "0", "InternetGatewayDevice."},
      {"examples/param.xml", "examples/param_tr181.xml", "1", "Device."},
      {"examples/full/param.xml", "examples/full/param_tr181.xml", "0", "InternetGatewayDevice."},
      {"examples/full/param.xml", "examples/full/param_tr181.xml", "1", "Device."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.tr098) + " tr181=" + c.served);
    AcsSim second({});
    ASSERT_GT(second.port(), 0);
    const std::string name = std::string(c.root) + "ManagementServer.URL";
    const std::string again =
        rpc("<cwmp:ScheduleInform><DelaySeconds>1</DelaySeconds><CommandKey>again</CommandKey></cwmp:ScheduleInform>");
    AgentSandbox box;
    box.install_model(c.tr098, c.tr181);
    box.store_set("0x30000a", c.served);
    box.store_set("0x300020", "1", "short");
    box.store_set("0x300021", "3600", "int");
    box.store_set("0x300011", std::to_string(testsupport::free_tcp_port()));
    // "{self}/acs" is the first simulator's own URL, as the agent was given it.
    const std::string script = "{\"sessions\":[[{\"type\":\"inform_response\"}," +
                               rpc(set_url(name, "{self}/acs", "same")) + "," + again +
                               ",{\"type\":\"empty\"}],[{\"type\":\"inform_response\"}," +
                               rpc(set_url(name, second.url(), "moved")) + ",{\"type\":\"empty\"}]]}";
    AcsSim first({}, script);
    ASSERT_GT(first.port(), 0);
    box.store_set("0x300005", first.url());
    Process agent(CPE_AGENT_PATH, {"-F", box.conf_dir(), "-M", "1", "-S", "100000"}, box.env(), box.root());
    const std::string log_path = box.conf_dir() + "cpe.log";

    const auto moved = [](const std::vector<Rec> &r) {
      for (const Rec &x : r)
        if (x.kind() == "SetParameterValuesResponse" && x.has("moved")) return true;
      return sessiontest::count_kind(r, "Inform") >= 2 && sessiontest::count_kind(r, "empty") >= 2;
    };
    ASSERT_TRUE(first.wait_for(moved, 30s)) << first.dump() << read_file(log_path);
    ASSERT_TRUE(second.wait_for(bootstrapped, 10s))
        << second.dump() << first.dump() << read_file(log_path);

    std::vector<Rec> informs;
    for (const Rec &x : first.records())
      if (x.kind() == "Inform") informs.push_back(x);
    ASSERT_GE(informs.size(), 2u) << first.dump();
    EXPECT_TRUE(has_event(informs[1], "M ScheduleInform")) << informs[1].line;
    EXPECT_FALSE(has_event(informs[1], "0 BOOTSTRAP")) << "an unchanged URL changes nothing\n" << informs[1].line;
    const Rec boot = second.records().at(0);
    EXPECT_EQ(boot.kind(), "Inform");
    EXPECT_FALSE(has_event(boot, "2 PERIODIC")) << boot.line;
    EXPECT_EQ(read_file(box.conf_dir() + "agent.conf").substr(0, second.url().size() + 1), second.url() + "\n");
    expect_schema_valid(first);
    expect_schema_valid(second);
    agent.stop(SIGTERM, 10s);
  }
}

// A gateway process writes the new URL to the configuration store and sends
// command "1": the next session, at once, goes to the new ACS with "0 BOOTSTRAP".
TEST(AcsMove, UrlOfTheStoreTakenOnTheLocalCommand) {
  AcsSim first({});
  AcsSim second({});
  ASSERT_GT(first.port(), 0);
  ASSERT_GT(second.port(), 0);
  AgentSandbox box;
  box.install_model();
  box.store_set("0x30000a", "1");
  box.store_set("0x300020", "1", "short");
  box.store_set("0x300021", "3600", "int");
  box.store_set("0x300011", std::to_string(testsupport::free_tcp_port()));
  box.store_set("0x300005", first.url());
  Process agent(CPE_AGENT_PATH, {"-F", box.conf_dir(), "-M", "1", "-S", "100000"}, box.env(), box.root());
  const std::string log_path = box.conf_dir() + "cpe.log";
  ASSERT_TRUE(first.wait_for([](const std::vector<Rec> &r) { return sessiontest::count_kind(r, "empty") > 0; }, 30s))
      << first.dump() << read_file(log_path);
  box.store_set("0x300005", second.url());
  ASSERT_TRUE(box.send_command("1"));
  ASSERT_TRUE(second.wait_for(bootstrapped, 10s))
      << second.dump() << read_file(log_path);
  EXPECT_EQ(sessiontest::count_kind(first.records(), "Inform"), 1u) << first.dump();
  expect_schema_valid(first);
  expect_schema_valid(second);
  agent.stop(SIGTERM, 10s);
}

}  // namespace
