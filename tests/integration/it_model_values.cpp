// Values and models as an ACS sees them, through the real agent, the ACS
// simulator and the simulated gateway: values come back exactly as they were
// set, device values never make a message ill-formed, and the served model is
// the one announced in the Inform and at the empty path.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent_process.h"
#include "cwmp_schema.h"
#include "it_session_support.h"

using namespace std::chrono_literals;
using sessiontest::AcsSim;
using sessiontest::body_of;
using sessiontest::gpv;
using sessiontest::Rec;
using sessiontest::rpc;
using sessiontest::value_of;
using sessiontest::xml_unescape;
using testsupport::AgentSandbox;
using testsupport::Process;

namespace {

std::string gpn(const std::string &path, const char *next_level) {
  return "<cwmp:GetParameterNames><ParameterPath>" + path + "</ParameterPath><NextLevel>" + next_level +
         "</NextLevel></cwmp:GetParameterNames>";
}

// XML text of a value, as an ACS escapes it.
std::string xml_escape(const std::string &s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// Names of the ParameterList of one message, in order.
std::vector<std::string> names_in(const std::string &xml) {
  std::vector<std::string> out;
  for (size_t pos = xml.find("<Name>"); pos != std::string::npos; pos = xml.find("<Name>", pos + 6))
    out.push_back(xml.substr(pos + 6, xml.find("</Name>", pos) - pos - 6));
  return out;
}

class ModelValues : public ::testing::Test {
 protected:
  void SetUp() override {
    box_.env()["SIMGW_REBOOT"] = "record";
    box_.store_set("0x300020", "0", "short");  // no periodic inform
  }
  void TearDown() override {
    if (agent_) agent_->stop(SIGKILL, 5s);
  }
  // Writes a text value on the simulated gateway before the agent starts.
  void device_write(const char *dev_func, const std::string &value) {
    char buf[256] = {};
    ASSERT_LT(value.size(), sizeof buf);
    value.copy(buf, value.size());
    EXPECT_EQ(sessiontest::gateway_call(box_, dev_func, 1, buf), 0) << dev_func;
  }
  // One session: the Inform, then each request in order. Returns the Inform
  // followed by the agent's answer to each request, each schema-checked.
  std::vector<std::string> run(const std::vector<std::string> &requests) {
    std::string session = R"([{"type":"inform_response"})";
    for (const std::string &r : requests) session += "," + rpc(r);
    session += R"(,{"type":"empty"}])";
    acs_ = std::make_unique<AcsSim>(std::vector<std::string>{}, "{\"sessions\":[" + session + "]}");
    EXPECT_GT(acs_->port(), 0);
    box_.store_set("0x300005", acs_->url());
    agent_ = std::make_unique<Process>(
        CPE_AGENT_PATH,
        std::vector<std::string>{"-F", box_.conf_dir(), "-P", box_.log_dir(), "-M", "1", "-L", "4"}, box_.env(),
        box_.root());
    const bool done =
        acs_->wait_for([&](const std::vector<Rec> &r) { return r.size() >= requests.size() + 2; }, 60s);
    EXPECT_TRUE(done) << acs_->dump() << testsupport::read_file(box_.log_dir() + "cpe.log").substr(0, 20000);
    std::vector<std::string> out;
    if (!done) return out;
    const std::vector<Rec> r = acs_->records();
    EXPECT_EQ(r[0].kind(), "Inform");
    for (size_t i = 0; i < requests.size() + 1; ++i) {
      const size_t at = i == 0 ? 0 : i + 1;  // the empty POST follows the Inform
      out.push_back(body_of(r[at]));
      EXPECT_SCHEMA_VALID(out.back());
      // The simulator writes control characters as \u escapes: none may come.
      EXPECT_EQ(r[at].line.find("\\u00"), std::string::npos) << r[at].line;
    }
    return out;
  }

  AgentSandbox box_;
  std::unique_ptr<AcsSim> acs_;
  std::unique_ptr<Process> agent_;
};

TEST_F(ModelValues, ValuesComeBackExactlyAsTheyWereSet) {
  box_.install_model();
  const std::vector<std::string> values = {
      "trailing-space ",
      "  leading blanks",
      " ",
      "\ttab\tinside\t",
      "line one\nline two\n",
      "<&>\"'",
      " <tag attr=\"v\">&amp;</tag> ",
      "gr\xC3\xBC\xC3\x9F \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 ",
  };
  const std::vector<std::string> targets = {
      "InternetGatewayDevice.Time.NTPServer1",
      "InternetGatewayDevice.Time.LocalTimeZone",
      "InternetGatewayDevice.DeviceInfo.ProvisioningCode",
      "InternetGatewayDevice.ManagementServer.STUNServerAddress",
      "InternetGatewayDevice.LANDevice.1.WLANConfiguration.1.SSID",
      "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANIPConnection.1.Name",
      "InternetGatewayDevice.Layer3Forwarding.DefaultConnectionService",
      "InternetGatewayDevice.DeviceInfo.Customerid",
  };
  ASSERT_EQ(values.size(), targets.size());
  std::string spv = "<cwmp:SetParameterValues><ParameterList SOAP-ENC:arrayType=\"cwmp:ParameterValueStruct[" +
                    std::to_string(values.size()) + "]\">";
  for (size_t i = 0; i < values.size(); ++i)
    spv += "\n  <ParameterValueStruct>\n    <Name>" + targets[i] + "</Name>\n    <Value xsi:type=\"xsd:string\">" +
           xml_escape(values[i]) + "</Value>\n  </ParameterValueStruct>";
  spv += "\n</ParameterList><ParameterKey>rt</ParameterKey></cwmp:SetParameterValues>";
  const std::vector<std::string> a = run({spv, gpv(targets)});
  ASSERT_EQ(a.size(), 3u);
  EXPECT_NE(a[1].find("<Status>0</Status>"), std::string::npos) << a[1];
  for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(value_of(a[2], targets[i]), values[i]) << targets[i];
}

TEST_F(ModelValues, ControlBytesFromTheDeviceNeverMakeAMessageIllFormed) {
  box_.install_model();
  // ProvisioningCode goes out in every Inform; NTPServer1 only when asked.
  device_write("igd_InternetGatewayDevice_DeviceInfo_ProvisioningCode", "a\x01" "b\x1b[0m\x7f");
  device_write("igd_InternetGatewayDevice_Time_NTPServer1", "ntp\x02\xff\xC3(.example\t");
  const std::vector<std::string> a = run({gpv({"InternetGatewayDevice.DeviceInfo.ProvisioningCode",
                                               "InternetGatewayDevice.Time.NTPServer1"})});
  ASSERT_EQ(a.size(), 2u);
  // Each forbidden byte, and each byte of a malformed sequence, is U+FFFD;
  // DEL and tab are allowed and pass.
  const std::string r = "\xEF\xBF\xBD";
  EXPECT_EQ(value_of(a[0], "InternetGatewayDevice.DeviceInfo.ProvisioningCode"), "a" + r + "b" + r + "[0m\x7f");
  EXPECT_EQ(value_of(a[1], "InternetGatewayDevice.DeviceInfo.ProvisioningCode"), "a" + r + "b" + r + "[0m\x7f");
  EXPECT_EQ(value_of(a[1], "InternetGatewayDevice.Time.NTPServer1"), "ntp" + r + r + r + "(.example\t");
}

// The gateway's files and store, rewritten by other processes between two
// sessions, are read anew by the next session: its Inform and its answers
// carry the new values, however soon after the last read the change came.
TEST_F(ModelValues, GatewayFilesRewrittenBetweenSessionsAreReadAnew) {
  box_.install_model();
  const char *code = "InternetGatewayDevice.DeviceInfo.ProvisioningCode";
  device_write("igd_InternetGatewayDevice_DeviceInfo_ProvisioningCode", "code-A");
  testsupport::write_file(box_.state_dir() + "identity.conf", "Manufacturer=Maker-A\n");
  testsupport::write_file(box_.state_dir() + "firmware.version", "v1.1");
  box_.store_set("0x300006", "user-A");
  const std::string ask = gpv({"InternetGatewayDevice.DeviceInfo.Manufacturer",
                               "InternetGatewayDevice.DeviceInfo.SoftwareVersion", code,
                               "InternetGatewayDevice.ManagementServer.Username"});
  const std::string session = "[{\"type\":\"inform_response\"}," + rpc(ask) + R"(,{"type":"empty"}])";
  acs_ = std::make_unique<AcsSim>(
      std::vector<std::string>{},
      "{\"sessions\":[[{\"type\":\"inform_response\"}," + rpc(sessiontest::set_active_notification(code)) + "," +
          rpc(ask) + R"(,{"type":"empty"}],)" + session + "]}");
  ASSERT_GT(acs_->port(), 0);
  box_.store_set("0x300005", acs_->url());
  agent_ = std::make_unique<Process>(
      CPE_AGENT_PATH, std::vector<std::string>{"-F", box_.conf_dir(), "-P", box_.log_dir(), "-M", "1", "-L", "4"},
      box_.env(), box_.root());
  auto session_done = [&](long n, size_t count) {
    return acs_->wait_for(
        [&](const std::vector<Rec> &r) {
          size_t k = 0;
          for (const Rec &x : r) k += x.num("session") == n ? 1 : 0;
          return k >= count;
        },
        60s);
  };
  ASSERT_TRUE(session_done(0, 4)) << acs_->dump();
  const std::vector<Rec> r0 = acs_->records();
  ASSERT_EQ(r0[3].kind(), "GetParameterValuesResponse");
  for (const char *v : {"Maker-A", "v1.1", "code-A", "user-A"})
    EXPECT_NE(body_of(r0[3]).find(">" + std::string(v) + "<"), std::string::npos) << v;
  ASSERT_TRUE(agent_->wait_until(
      [&] { return testsupport::read_file(box_.log_dir() + "cpe.log").find("Handler thread will closed\n") !=
                   std::string::npos; },
      10s));
  // In place and of the same size where the file allows it, so only a look
  // at the contents can tell.
  const std::string values = box_.state_dir() + "values.db";
  std::string text = testsupport::read_file(values);
  ASSERT_NE(text.find("code-A"), std::string::npos);
  testsupport::write_file(values, text.replace(text.find("code-A"), 6, "code-B"));
  testsupport::write_file(box_.state_dir() + "identity.conf", "Manufacturer=Maker-B\n");
  testsupport::write_file(box_.state_dir() + "firmware.version", "v1.2");
  box_.store_set("0x300006", "user-B");
  ASSERT_TRUE(box_.send_command(std::string("2 ") + code));
  ASSERT_TRUE(session_done(1, 3)) << acs_->dump();
  std::vector<Rec> r1;
  for (const Rec &x : acs_->records())
    if (x.num("session") == 1) r1.push_back(x);
  ASSERT_EQ(r1[0].kind(), "Inform");
  EXPECT_EQ(value_of(body_of(r1[0]), code), "code-B");
  EXPECT_EQ(value_of(body_of(r1[0]), "InternetGatewayDevice.DeviceInfo.SoftwareVersion"), "v1.2");
  EXPECT_NE(body_of(r1[0]).find("<Manufacturer>Maker-B</Manufacturer>"), std::string::npos) << body_of(r1[0]);
  ASSERT_EQ(r1[2].kind(), "GetParameterValuesResponse");
  for (const char *v : {"Maker-B", "v1.2", "code-B", "user-B"})
    EXPECT_NE(body_of(r1[2]).find(">" + std::string(v) + "<"), std::string::npos) << v;
}

struct ServedModel {
  const char *what;
  const char *tr098;
  const char *tr181;
  const char *served;
  std::vector<std::string> inform_names;  // the WAN address parameter last
};

TEST_F(ModelValues, TheServedModelIsTheOneAnnouncedEverywhere) {
  const std::vector<std::string> forced181 = {
      "Device.RootDataModelVersion",
      "Device.DeviceInfo.HardwareVersion",
      "Device.DeviceInfo.SoftwareVersion",
      "Device.DeviceInfo.ProvisioningCode",
      "Device.ManagementServer.ConnectionRequestURL",
      "Device.ManagementServer.ParameterKey",
      "Device.ManagementServer.AliasBasedAddressing",
      "Device.IP.Interface.1.IPv4Address.1.IPAddress",
  };
  const std::vector<std::string> fixed098 = {
      "InternetGatewayDevice.DeviceInfo.SpecVersion",
      "InternetGatewayDevice.DeviceInfo.HardwareVersion",
      "InternetGatewayDevice.DeviceInfo.SoftwareVersion",
      "InternetGatewayDevice.DeviceInfo.Description",
      "InternetGatewayDevice.DeviceInfo.Customerid",
      "InternetGatewayDevice.DeviceInfo.ProvisioningCode",
      "InternetGatewayDevice.ManagementServer.ConnectionRequestURL",
      "InternetGatewayDevice.ManagementServer.ParameterKey",
      "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANIPConnection.1.ExternalIPAddress",
  };
  const ServedModel cases[] = {
      {"compact TR-181", "examples/param.xml", "examples/param_tr181.xml", "1", forced181},
      {"full TR-181", "examples/full/param.xml", "examples/full/param_tr181.xml", "1", forced181},
      {"compact TR-098", "examples/param.xml", "examples/param_tr181.xml", "0", fixed098},
  };
  for (const ServedModel &c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    agent_.reset();
    acs_.reset();
    box_.install_model(c.tr098, c.tr181);
    box_.store_set("0x30000a", c.served);
    const bool is181 = std::string(c.served) == "1";
    const std::string root = is181 ? "Device." : "InternetGatewayDevice.";
    const std::vector<std::string> a = run({gpn("", "true"), gpv({root + "ManagementServer."})});
    ASSERT_EQ(a.size(), 3u);
    const size_t list = a[0].find("<ParameterList");
    ASSERT_NE(list, std::string::npos) << a[0];
    EXPECT_EQ(names_in(a[0].substr(list)), c.inform_names) << a[0];
    // The other model is named nowhere in the Inform.
    EXPECT_EQ(a[0].find(is181 ? "<Name>InternetGatewayDevice." : "<Name>Device."), std::string::npos) << a[0];
    EXPECT_NE(a[0].find("<Value xsi:type=\"xsd:string\">http://127.0.0.1:"), std::string::npos) << a[0];
    if (is181) {
      EXPECT_EQ(value_of(a[0], "Device.RootDataModelVersion"), "2.17");
      EXPECT_EQ(value_of(a[0], "Device.IP.Interface.1.IPv4Address.1.IPAddress"), "127.0.0.1");
    }
    EXPECT_NE(a[1].find("<ParameterInfoStruct><Name>" + root + "</Name>"), std::string::npos) << a[1];
    EXPECT_NE(a[1].find("cwmp:ParameterInfoStruct[1]"), std::string::npos) << a[1];
    EXPECT_NE(a[2].find("<Name>" + root + "ManagementServer.ParameterKey</Name>"), std::string::npos) << a[2];
  }
}

}  // namespace
