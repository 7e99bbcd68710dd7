// The parameter-tree RPCs in one real session with the scripted ACS simulator
// on the compact profile: every answer is checked against the CWMP schema and
// the side effects on the simulated gateway, attri.conf and the tree (seen
// through later requests) are checked after the session.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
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

namespace {


// Wraps a single name for the shared gpv() helper, which takes a list. A path ending in a dot,
// such as InternetGatewayDevice.Time., is a partial path and asks for the parameters below it.
std::string names(const char *name) { return sessiontest::gpv({name}); }
// The array size is taken from n and not counted from structs, so the caller must pass the number
// of pvs() pieces it joined: two pieces need n = 2 to give ParameterValueStruct[2]. The text is
// inserted without XML escaping.
std::string spv(const std::string &structs, int n, const char *key) {
  return "<cwmp:SetParameterValues><ParameterList SOAP-ENC:arrayType=\"cwmp:ParameterValueStruct[" +
         std::to_string(n) + "]\">" + structs + "</ParameterList><ParameterKey>" + key +
         "</ParameterKey></cwmp:SetParameterValues>";
}
// One element for spv(). The type is what the ACS claims for the value and is sent as given,
// whatever the model says; type and value go in unescaped, so they must already be valid XML text.
std::string pvs(const char *name, const char *type, const char *value) {
  return std::string("<ParameterValueStruct><Name>") + name + "</Name><Value xsi:type=\"" + type + "\">" + value +
         "</Value></ParameterValueStruct>";
}
// Sends one struct. NotificationChange 1 asks the agent to apply the notification, while
// AccessListChange 0 leaves the access list alone. The level is plain text so that an out-of-range
// one such as "3" can be sent too.
std::string spa(const char *name, const char *noti) {
  return std::string("<cwmp:SetParameterAttributes><ParameterList SOAP-ENC:arrayType=\"cwmp:SetParameterAttributesStruct[1]\">"
                     "<SetParameterAttributesStruct><Name>") +
         name + "</Name><NotificationChange>1</NotificationChange><Notification>" + noti +
         "</Notification><AccessListChange>0</AccessListChange><AccessList/></SetParameterAttributesStruct>"
         "</ParameterList></cwmp:SetParameterAttributes>";
}

// The steps are scripted before the agent starts, so a request cannot be built from an earlier
// answer; the step at index i is checked against record i + 2.
struct Step {
  std::string request;
  std::string kind;                    // kind of the agent's answer
  // Each text is searched for on its own, so their order is not checked. With an empty list just
  // the kind and the schema are checked.
  std::vector<std::string> contains;   // texts the answer must hold
};

// Members are destroyed in reverse order of declaration: the agent process first, then the
// simulator it talks to, then the sandbox both depend on. Keep that order when adding members.
class RpcTreeAgent : public ::testing::Test {
 protected:
  // This has to be complete before run() starts the agent, because the environment is handed over
  // when the process is created.
  void SetUp() override {
    box_.install_model();
    box_.env()["SIMGW_REBOOT"] = "record";
    box_.store_set("0x300020", "0", "short");  // no periodic inform
  }
  // The pointer is still null when a test fails before run() has started the agent.
  void TearDown() override {
    if (agent_) agent_->stop(SIGKILL, 5s);
  }
  // Returns void because the fatal ASSERT_ macros can only be used in such a function.
  void run(const std::vector<Step> &steps) {
    // Each script entry answers one POST: the Inform gets the InformResponse, the empty POST gets
    // the first request, the answer to request i gets request i + 1, and the last answer gets the
    // empty reply. So n steps make n + 2 entries and n + 2 records.
    std::string session = R"([{"type":"inform_response"})";
    for (const Step &s : steps) session += "," + rpc(s.request);
    session += R"(,{"type":"empty"}])";
    acs_ = std::make_unique<AcsSim>(std::vector<std::string>{}, "{\"sessions\":[" + session + "]}");
    ASSERT_GT(acs_->port(), 0);
    // The port is known once the simulator runs, so the URL is stored after starting it and before
    // starting the agent.
    box_.store_set("0x300005", acs_->url());
    agent_ = std::make_unique<Process>(CPE_AGENT_PATH,
                                       std::vector<std::string>{"-F", box_.conf_dir(), "-P", box_.log_dir(), "-M",
                                                                "1", "-L", "4"},
                                       box_.env(), box_.root());
    // The Inform, the empty POST that asks for requests, one answer per step;
    // the ACS's 204 to the last answer ends the session.
    ASSERT_TRUE(acs_->wait_for([&](const std::vector<Rec> &r) { return r.size() >= steps.size() + 2; }, 40s))
        << acs_->dump() << testsupport::read_file(box_.log_dir() + "cpe.log");
    // The wait above guarantees at least steps.size() + 2 records, so the indexes below exist: 20
    // steps give records 0 to 21.
    const std::vector<Rec> r = acs_->records();
    ASSERT_EQ(r[0].kind(), "Inform");
    ASSERT_EQ(r[1].kind(), "empty");
    for (size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE(steps[i].request);
      const Rec &a = r[i + 2];
      const std::string body = body_of(a);
      EXPECT_EQ(a.kind(), steps[i].kind) << body;
      for (const std::string &t : steps[i].contains) EXPECT_NE(body.find(t), std::string::npos) << t << "\n" << body;
      EXPECT_SCHEMA_VALID(body);
    }
    // Waiting for the agent's own log line gives a surplus message time to arrive before the
    // records are counted again.
    ASSERT_TRUE(agent_->wait_until(
        [&] { return testsupport::read_file(box_.log_dir() + "cpe.log").find("Handler thread will closed\n") !=
                     std::string::npos; },
        std::chrono::seconds(10)));
    EXPECT_EQ(acs_->records().size(), steps.size() + 2) << "nothing is sent after the ACS's last 204";
  }
  std::string gw(const char *name) { return testsupport::read_file(box_.state_dir() + name); }

  AgentSandbox box_;
  std::unique_ptr<AcsSim> acs_;
  std::unique_ptr<Process> agent_;
};

// The order of the steps matters: the MTU is written and then read back, and WANDevice.2 is added,
// given an attribute, deleted and then asked for in vain.
TEST_F(RpcTreeAgent, ValuesNamesAttributesAndObjectsInOneSession) {
  const char *mtu = "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANIPConnection.1.MaxMTUSize";
  // The accepted writes carry key-1, key-2 and key-3, the refused ones k0 and x, so the final read
  // must give key-3. In the refused pair the valid NTP value comes before the read-only
  // SpecVersion, which shows that one bad entry stops the whole request.
  run({
      {names("InternetGatewayDevice.DeviceInfo.SpecVersion"), "GetParameterValuesResponse",
       {"<Name>InternetGatewayDevice.DeviceInfo.SpecVersion</Name><Value xsi:type=\"xsd:string\">1.0</Value>",
        "cwmp:ParameterValueStruct[1]"}},
      {names("InternetGatewayDevice.Time."), "GetParameterValuesResponse",
       {"<Name>InternetGatewayDevice.Time.NTPServer1</Name>"}},
      {names("InternetGatewayDevice.WANDevice."), "GetParameterValuesResponse",
       {"<Name>InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANIPConnection.1.Name</Name>"}},
      {names("InternetGatewayDevice.Nope"), "Fault", {"<FaultCode>9005</FaultCode>"}},
      {names("InternetGatewayDevice.ManagementServer.Password"), "GetParameterValuesResponse",
       {"<Name>InternetGatewayDevice.ManagementServer.Password</Name><Value xsi:type=\"xsd:string\"></Value>"}},
      {spv(pvs("InternetGatewayDevice.Time.NTPServer1", "xsd:string", "ntp.example") +
               pvs("InternetGatewayDevice.DeviceInfo.SpecVersion", "xsd:string", "9"),
           2, "k0"),
       "Fault",
       {"<FaultCode>9003</FaultCode>", "<ParameterName>InternetGatewayDevice.DeviceInfo.SpecVersion</ParameterName>"
                                       "<FaultCode>9008</FaultCode>"}},
      {spv(pvs("InternetGatewayDevice.ManagementServer.UpgradesManaged", "xsd:boolean", "TRUE"), 1, "k0"), "Fault",
       {"<FaultCode>9007</FaultCode>"}},
      {spv(pvs(mtu, "xsd:unsignedInt", "1400") + pvs("InternetGatewayDevice.Time.NTPServer1", "xsd:string", "ntp.x"),
           2, "key-1"),
       "SetParameterValuesResponse", {"<Status>1</Status>"}},
      {names(mtu), "GetParameterValuesResponse", {"<Value xsi:type=\"xsd:unsignedInt\">1400</Value>"}},
      {"<cwmp:GetParameterNames><ParameterPath>InternetGatewayDevice.WANDevice.</ParameterPath><NextLevel>1"
       "</NextLevel></cwmp:GetParameterNames>",
       "GetParameterNamesResponse",
       {"<Name>InternetGatewayDevice.WANDevice.1.</Name><Writable>1</Writable>", "cwmp:ParameterInfoStruct[1]"}},
      {spa("InternetGatewayDevice.DeviceInfo.Customerid", "2"), "SetParameterAttributesResponse", {}},
      {spa("InternetGatewayDevice.ManagementServer.URL", "1"), "Fault", {"<FaultCode>9009</FaultCode>"}},
      {spa("InternetGatewayDevice.DeviceInfo.Customerid", "3"), "Fault", {"<FaultCode>9003</FaultCode>"}},
      {"<cwmp:GetParameterAttributes><ParameterNames><string>InternetGatewayDevice.DeviceInfo.Customerid</string>"
       "</ParameterNames></cwmp:GetParameterAttributes>",
       "GetParameterAttributesResponse", {"<Notification>2</Notification>"}},
      {"<cwmp:AddObject><ObjectName>InternetGatewayDevice.WANDevice.</ObjectName><ParameterKey>key-2</ParameterKey>"
       "</cwmp:AddObject>",
       "AddObjectResponse", {"<InstanceNumber>2</InstanceNumber><Status>0</Status>"}},
      {"<cwmp:AddObject><ObjectName>InternetGatewayDevice.WANDevice.1.</ObjectName><ParameterKey>x</ParameterKey>"
       "</cwmp:AddObject>",
       "Fault", {"<FaultCode>9005</FaultCode>"}},
      {spa("InternetGatewayDevice.WANDevice.2.WANConnectionNumberOfEntries", "1"), "SetParameterAttributesResponse", {}},
      {"<cwmp:DeleteObject><ObjectName>InternetGatewayDevice.WANDevice.2.</ObjectName><ParameterKey>key-3"
       "</ParameterKey></cwmp:DeleteObject>",
       "DeleteObjectResponse", {"<Status>0</Status>"}},
      {names("InternetGatewayDevice.WANDevice.2."), "Fault", {"<FaultCode>9005</FaultCode>"}},
      {names("InternetGatewayDevice.ManagementServer.ParameterKey"), "GetParameterValuesResponse", {">key-3</Value>"}},
  });
  // The reboot the MTU change asked for ran once the session was over.
  ASSERT_TRUE(agent_->wait_until([&] { return gw("reboots") == "1\n"; }, 20s)) << gw("device.log");
  // attri.conf: the Customerid record; the deleted instance's record is gone.
  const std::string attri = testsupport::read_file(box_.conf_dir() + "attri.conf");
  // The file starts with a 4-byte count followed by records of 332 bytes, so one record needs at
  // least 336 bytes.
  ASSERT_GE(attri.size(), 4u + 332u);
  int32_t count = 0;
  // Copied out because the string's bytes need not be aligned for an int32_t; the count is read in
  // the host's byte order.
  std::memcpy(&count, attri.data(), 4);
  EXPECT_EQ(count, 1);
  // The name stands at the start of the record and ends at its first NUL, where the string
  // constructor stops.
  EXPECT_EQ(std::string(attri.c_str() + 4), "InternetGatewayDevice.DeviceInfo.Customerid");
  // The values stay with the gateway; the refused requests left none behind.
  EXPECT_EQ(gw("values.db").find("ntp.example"), std::string::npos);
}

}  // namespace
