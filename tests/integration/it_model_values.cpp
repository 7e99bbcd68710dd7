// Values and models as an ACS sees them, through the real agent, the ACS
// simulator and the simulated gateway: values come back exactly as they were
// set, device values never make a message ill-formed, and the served model is
// the one announced in the Inform and at the empty path.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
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

// The path goes in unescaped and next_level is the literal text "true" or "false". An empty path
// is a valid request that asks for the root itself.
std::string gpn(const std::string &path, const char *next_level) {
  return "<cwmp:GetParameterNames><ParameterPath>" + path + "</ParameterPath><NextLevel>" + next_level +
         "</NextLevel></cwmp:GetParameterNames>";
}

// XML text of a value, as an ACS escapes it.
std::string xml_escape(const std::string &s) {
  // One pass over the input, so the ampersand of an entity just written is not escaped again: "<&"
  // gives "&lt;&amp;". Text that already looks like an entity is escaped too, "&amp;" becoming
  // "&amp;amp;".
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      // Bytes of multi-byte UTF-8 characters, tabs and line ends pass through unchanged.
      default: out += c;
    }
  }
  return out;
}

// The xsi:type of the Value that follows <Name>name</Name>; "<none>" when absent.
std::string type_of(const std::string &xml, const std::string &name) {
  const size_t at = xml.find("<Name>" + name + "</Name>");
  if (at == std::string::npos) return "<none>";
  const size_t type = xml.find("xsi:type=\"", xml.find("<Value", at));
  if (type == std::string::npos) return "<none>";
  return xml.substr(type + 10, xml.find('"', type + 10) - type - 10);
}

size_t count_of(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A SetParameterValues of (name, xsd type, value) entries.
std::string spv(const std::vector<std::array<std::string, 3>> &entries, const std::string &key = "k") {
  std::string body = "<cwmp:SetParameterValues><ParameterList SOAP-ENC:arrayType=\"cwmp:ParameterValueStruct[" +
                     std::to_string(entries.size()) + "]\">";
  for (const auto &[name, type, value] : entries)
    body += "<ParameterValueStruct><Name>" + name + "</Name><Value xsi:type=\"" + type + "\">" + value +
            "</Value></ParameterValueStruct>";
  return body + "</ParameterList><ParameterKey>" + key + "</ParameterKey></cwmp:SetParameterValues>";
}

// The per-parameter faults of a SetParameterValues fault, as "name:code".
std::vector<std::string> spv_faults(const std::string &xml) {
  std::vector<std::string> out;
  for (size_t at = xml.find("<SetParameterValuesFault>"); at != std::string::npos;
       at = xml.find("<SetParameterValuesFault>", at + 1)) {
    const size_t name = xml.find("<ParameterName>", at) + 15;
    const size_t code = xml.find("<FaultCode>", at) + 11;
    out.push_back(xml.substr(name, xml.find('<', name) - name) + ":" + xml.substr(code, xml.find('<', code) - code));
  }
  return out;
}

// Names of the ParameterList of one message, in order.
std::vector<std::string> names_in(const std::string &xml) {
  std::vector<std::string> out;
  // 6 is the length of "<Name>". Names are returned as they stand in the message, with no entity
  // decoded.
  for (size_t pos = xml.find("<Name>"); pos != std::string::npos; pos = xml.find("<Name>", pos + 6))
    out.push_back(xml.substr(pos + 6, xml.find("</Name>", pos) - pos - 6));
  return out;
}

// Parameters a Broadband Forum definition marks forcedInform, by full path
// (objects there are named by their full paths).
std::vector<std::string> forced_inform_of(const std::string &definition) {
  const std::string text = testsupport::read_file(std::string(CPE_STANDARDS_DIR) + "/" + definition);
  std::vector<std::string> out;
  std::string object;
  const std::string obj_tag = "<object name=\"", par_tag = "<parameter name=\"";
  for (size_t at = text.find('<'); at != std::string::npos; at = text.find('<', at + 1)) {
    const bool is_object = text.compare(at, obj_tag.size(), obj_tag) == 0;
    if (!is_object && text.compare(at, par_tag.size(), par_tag) != 0) continue;
    const size_t from = at + (is_object ? obj_tag : par_tag).size();
    const std::string name = text.substr(from, text.find('"', from) - from);
    if (is_object) {
      object = name;
    } else if (text.substr(at, text.find('>', at) - at).find("forcedInform=\"true\"") != std::string::npos) {
      out.push_back(object + name);
    }
  }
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
  // Another case in the same test: the agent of the last one stopped, the
  // models installed and the served one chosen.
  void next_case(const char *tr098, const char *tr181, const char *served) {
    TearDown();
    agent_.reset();
    acs_.reset();
    box_.install_model(tr098, tr181);
    box_.store_set("0x30000a", served);
  }
  // One session: the Inform, then each request in order. Returns the Inform
  // followed by the agent's answer to each request, each schema-checked.
  std::vector<std::string> run(const std::vector<std::string> &requests) {
    std::vector<std::vector<std::string>> all = run_sessions({requests});
    return all.empty() ? std::vector<std::string>{} : all.front();
  }
  // Several sessions, each as run() has one. `between(k)` runs once session k
  // is over and must start session k + 1 (a value change, a command).
  std::vector<std::vector<std::string>> run_sessions(const std::vector<std::vector<std::string>> &sessions,
                                                     const std::function<void(size_t)> &between = {}) {
    std::string script;
    for (const std::vector<std::string> &requests : sessions) {
      script += script.empty() ? "" : ",";
      script += R"([{"type":"inform_response"})";
      for (const std::string &r : requests) script.append(",").append(rpc(r));
      script += R"(,{"type":"empty"}])";
    }
    acs_ = std::make_unique<AcsSim>(std::vector<std::string>{}, "{\"sessions\":[" + script + "]}");
    EXPECT_GT(acs_->port(), 0);
    box_.store_set("0x300005", acs_->url());
    agent_ = std::make_unique<Process>(
        CPE_AGENT_PATH,
        std::vector<std::string>{"-F", box_.conf_dir(), "-P", box_.log_dir(), "-M", "1", "-L", "4"}, box_.env(),
        box_.root());
    std::vector<std::vector<std::string>> out;
    for (size_t k = 0; k < sessions.size(); ++k) {
      const auto of_session = [k](const std::vector<Rec> &all) {
        std::vector<Rec> mine;
        for (const Rec &x : all)
          if (x.num("session") == static_cast<long>(k)) mine.push_back(x);
        return mine;
      };
      const size_t expected = sessions[k].size() + 2;
      const bool done =
          acs_->wait_for([&](const std::vector<Rec> &r) { return of_session(r).size() >= expected; }, 60s);
      EXPECT_TRUE(done) << "session " << k << "\n"
                        << acs_->dump() << testsupport::read_file(box_.log_dir() + "cpe.log").substr(0, 20000);
      if (!done) return out;
      const std::vector<Rec> r = of_session(acs_->records());
      EXPECT_EQ(r[0].kind(), "Inform");
      out.emplace_back();
      for (size_t i = 0; i < sessions[k].size() + 1; ++i) {
        const size_t at = i == 0 ? 0 : i + 1;  // the empty POST follows the Inform
        out.back().push_back(body_of(r[at]));
        EXPECT_SCHEMA_VALID(out.back().back());
        // The simulator writes control characters as \u escapes: none may come.
        EXPECT_EQ(r[at].line.find("\\u00"), std::string::npos) << r[at].line;
      }
      if (k + 1 == sessions.size()) break;
      const bool closed = agent_->wait_until(
          [&] { return count_of(testsupport::read_file(box_.log_dir() + "cpe.log"), "Handler thread will closed\n") > k; },
          10s);
      EXPECT_TRUE(closed) << "session " << k << " did not end";
      if (!closed) return out;
      if (between) between(k);
    }
    return out;
  }

  // Members are destroyed in reverse order: the agent goes first, then the simulator it talks to,
  // then the sandbox holding the files of both. Keep the agent last.
  AgentSandbox box_;
  std::unique_ptr<AcsSim> acs_;
  std::unique_ptr<Process> agent_;
};

TEST_F(ModelValues, ValuesComeBackExactlyAsTheyWereSet) {
  box_.install_model();
  // Each value is one that trimming, whitespace folding or a wrong number of escapes would alter.
  // The seventh already contains "&amp;", which must come back as those five characters, and the
  // last mixes UTF-8 characters of two, three and four bytes.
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
  // Paired with the values by index, so every value goes through a different parameter.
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
  // The line breaks and indentation lie between elements and must not leak into the values, while
  // white space inside a Value element belongs to it and must survive.
  for (size_t i = 0; i < values.size(); ++i)
    spv += "\n  <ParameterValueStruct>\n    <Name>" + targets[i] + "</Name>\n    <Value xsi:type=\"xsd:string\">" +
           xml_escape(values[i]) + "</Value>\n  </ParameterValueStruct>";
  spv += "\n</ParameterList><ParameterKey>rt</ParameterKey></cwmp:SetParameterValues>";
  const std::vector<std::string> a = run({spv, gpv(targets)});
  // a[0] is the Inform, a[1] the answer to the set and a[2] the answer to the get.
  ASSERT_EQ(a.size(), 3u);
  // In CWMP, status 0 says that the changes have been validated and applied, so the get in the
  // same session must already return them.
  EXPECT_NE(a[1].find("<Status>0</Status>"), std::string::npos) << a[1];
  for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(value_of(a[2], targets[i]), values[i]) << targets[i];
}

// The first literal is split after \x01 because a hex escape takes every hex digit that follows,
// and the b would become part of it.
TEST_F(ModelValues, ControlBytesFromTheDeviceNeverMakeAMessageIllFormed) {
  box_.install_model();
  // ProvisioningCode goes out in every Inform; NTPServer1 only when asked.
  device_write("igd_InternetGatewayDevice_DeviceInfo_ProvisioningCode", "a\x01" "b\x1b[0m\x7f");
  // \xC3 opens a two-byte UTF-8 sequence, but "(" cannot continue it. Only \xC3 is malformed, and
  // the parenthesis must be kept.
  device_write("igd_InternetGatewayDevice_Time_NTPServer1", "ntp\x02\xff\xC3(.example\t");
  const std::vector<std::string> a = run({gpv({"InternetGatewayDevice.DeviceInfo.ProvisioningCode",
                                               "InternetGatewayDevice.Time.NTPServer1"})});
  ASSERT_EQ(a.size(), 2u);
  // Each forbidden byte, and each byte of a malformed sequence, is U+FFFD;
  // DEL and tab are allowed and pass.
  const std::string r = "\xEF\xBF\xBD";
  // \x01 and \x1b give one replacement each. The "[0m" after the escape byte is ordinary text and
  // stays.
  EXPECT_EQ(value_of(a[0], "InternetGatewayDevice.DeviceInfo.ProvisioningCode"), "a" + r + "b" + r + "[0m\x7f");
  EXPECT_EQ(value_of(a[1], "InternetGatewayDevice.DeviceInfo.ProvisioningCode"), "a" + r + "b" + r + "[0m\x7f");
  // Three replacements in a row, for \x02, \xff and the lone \xC3: neighbouring bad bytes are not
  // merged into one.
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
  // Both sessions are scripted up front, since one simulator and one agent must live through the
  // rewrite. The first also turns on active notification for the provisioning code, which the
  // command sent later relies on.
  acs_ = std::make_unique<AcsSim>(
      std::vector<std::string>{},
      "{\"sessions\":[[{\"type\":\"inform_response\"}," + rpc(sessiontest::set_active_notification(code)) + "," +
          rpc(ask) + R"(,{"type":"empty"}],)" + session + "]}");
  ASSERT_GT(acs_->port(), 0);
  box_.store_set("0x300005", acs_->url());
  agent_ = std::make_unique<Process>(
      CPE_AGENT_PATH, std::vector<std::string>{"-F", box_.conf_dir(), "-P", box_.log_dir(), "-M", "1", "-L", "4"},
      box_.env(), box_.root());
  // Counts the records of session n alone, so records of another session cannot satisfy the wait.
  auto session_done = [&](long n, size_t count) {
    return acs_->wait_for(
        [&](const std::vector<Rec> &r) {
          size_t k = 0;
          for (const Rec &x : r) k += x.num("session") == n ? 1 : 0;
          return k >= count;
        },
        60s);
  };
  // Four records: the Inform, the empty POST, the answer to the attribute change and the values,
  // which are therefore at index 3.
  ASSERT_TRUE(session_done(0, 4)) << acs_->dump();
  const std::vector<Rec> r0 = acs_->records();
  ASSERT_EQ(r0[3].kind(), "GetParameterValuesResponse");
  for (const char *v : {"Maker-A", "v1.1", "code-A", "user-A"})
    EXPECT_NE(body_of(r0[3]).find(">" + std::string(v) + "<"), std::string::npos) << v;
  // The values are sent before the session is over. Waiting for this log line keeps the rewrite
  // below from falling into the first session.
  ASSERT_TRUE(agent_->wait_until(
      [&] { return testsupport::read_file(box_.log_dir() + "cpe.log").find("Handler thread will closed\n") !=
                   std::string::npos; },
      10s));
  // In place and of the same size where the file allows it, so only a look
  // at the contents can tell.
  const std::string values = box_.state_dir() + "values.db";
  std::string text = testsupport::read_file(values);
  // Without a match, replace() below would be given npos and throw, instead of failing with a
  // clear message.
  ASSERT_NE(text.find("code-A"), std::string::npos);
  testsupport::write_file(values, text.replace(text.find("code-A"), 6, "code-B"));
  testsupport::write_file(box_.state_dir() + "identity.conf", "Manufacturer=Maker-B\n");
  testsupport::write_file(box_.state_dir() + "firmware.version", "v1.2");
  box_.store_set("0x300006", "user-B");
  // The command names the changed parameter and brings on the second session, as periodic informs
  // are off.
  ASSERT_TRUE(box_.send_command(std::string("2 ") + code));
  // This session has no attribute change, so three records complete it and the values are at index
  // 2.
  ASSERT_TRUE(session_done(1, 3)) << acs_->dump();
  std::vector<Rec> r1;
  for (const Rec &x : acs_->records())
    if (x.num("session") == 1) r1.push_back(x);
  ASSERT_EQ(r1[0].kind(), "Inform");
  EXPECT_EQ(value_of(body_of(r1[0]), code), "code-B");
  EXPECT_EQ(value_of(body_of(r1[0]), "InternetGatewayDevice.DeviceInfo.SoftwareVersion"), "v1.2");
  // The manufacturer is an element of its own in the Inform, not a Name and Value pair, so
  // value_of() cannot find it.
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
  std::vector<std::string> inform_names;  // in order
  const char *left_out = nullptr;         // a parameter removed from the installed TR-098 file
};

TEST_F(ModelValues, TheServedModelIsTheOneAnnouncedEverywhere) {
  // TR-181: what its standard forces into every Inform, then the address the
  // device library names for the ACS-facing interface.
  std::vector<std::string> forced181 = forced_inform_of("tr-181-2-17-0-cwmp-full.xml");
  ASSERT_GE(forced181.size(), 5u) << "no forcedInform parameters read from " << CPE_STANDARDS_DIR;
  forced181.push_back("Device.IP.Interface.1.IPv4Address.1.IPAddress");
  // TR-098: the agent's fixed list of eight, in its order, the WAN address and
  // DeviceSummary.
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
      "InternetGatewayDevice.DeviceSummary",
  };
  const ServedModel cases[] = {
      {"compact TR-181", "examples/param.xml", "examples/param_tr181.xml", "1", forced181},
      {"full TR-181", "examples/full/param.xml", "examples/full/param_tr181.xml", "1", forced181},
      {"compact TR-098", "examples/param.xml", "examples/param_tr181.xml", "0", fixed098},
      {"full TR-098", "examples/full/param.xml", "examples/full/param_tr181.xml", "0", fixed098},
      // DeviceSummary is sent where the model has it; a model without it informs without it.
      {"TR-098 without DeviceSummary", "examples/param.xml", "examples/param_tr181.xml", "0",
       std::vector<std::string>(fixed098.begin(), fixed098.end() - 1), "DeviceSummary"},
  };
  for (const ServedModel &c : cases) {
    SCOPED_TRACE(c.what);
    next_case(c.tr098, c.tr181, c.served);
    if (c.left_out) {
      std::string text = testsupport::read_file(box_.conf_dir() + "param.xml");
      const size_t at = text.find(std::string("<param name=\"") + c.left_out + "\"");
      ASSERT_NE(at, std::string::npos);
      text.erase(at, text.find("/>", at) + 2 - at);
      ASSERT_TRUE(testsupport::write_file(box_.conf_dir() + "param.xml", text));
    }
    const bool is181 = std::string(c.served) == "1";
    const std::string root = is181 ? "Device." : "InternetGatewayDevice.";
    const std::vector<std::string> a = run({gpn("", "true"), gpv(c.inform_names)});
    ASSERT_EQ(a.size(), 3u);
    const size_t list = a[0].find("<ParameterList");
    ASSERT_NE(list, std::string::npos) << a[0];
    std::vector<std::string> informed = names_in(a[0].substr(list));
    if (is181) {
      // The standard gives no order: the same names, the address last.
      ASSERT_FALSE(informed.empty());
      EXPECT_EQ(informed.back(), c.inform_names.back());
      std::vector<std::string> want = c.inform_names;
      std::sort(informed.begin(), informed.end());
      std::sort(want.begin(), want.end());
      EXPECT_EQ(informed, want) << a[0];
    } else {
      EXPECT_EQ(informed, c.inform_names) << a[0];
    }
    // Each value informed is what the device answers for that name.
    for (const std::string &name : c.inform_names) EXPECT_EQ(value_of(a[0], name), value_of(a[2], name)) << name;
    // The other model is named nowhere in the Inform.
    EXPECT_EQ(a[0].find(is181 ? "<Name>InternetGatewayDevice." : "<Name>Device."), std::string::npos) << a[0];
    EXPECT_NE(a[0].find("<Value xsi:type=\"xsd:string\">http://127.0.0.1:"), std::string::npos) << a[0];
    if (!is181 && !c.left_out) {
      EXPECT_EQ(value_of(a[0], "InternetGatewayDevice.DeviceSummary"), "InternetGatewayDevice:1.1[](Baseline:1)");
    }
    if (is181) {
      EXPECT_EQ(value_of(a[0], "Device.RootDataModelVersion"), "2.17");
      EXPECT_EQ(value_of(a[0], "Device.IP.Interface.1.IPv4Address.1.IPAddress"), "127.0.0.1");
    }
    EXPECT_NE(a[1].find("<ParameterInfoStruct><Name>" + root + "</Name>"), std::string::npos) << a[1];
    EXPECT_NE(a[1].find("cwmp:ParameterInfoStruct[1]"), std::string::npos) << a[1];
    EXPECT_NE(a[2].find("<Name>" + root + "ManagementServer.ParameterKey</Name>"), std::string::npos) << a[2];
  }
}

// 64-bit values end to end, on each model that has them: counters past 2^32
// read whole and typed unsignedLong in GetParameterValues and in the Inform,
// 64-bit writes taken whole, values outside the type refused with 9007, and a
// 32-bit typed write into a 64-bit parameter taken as its own type.
struct WideCase {
  const char *what;
  const char *tr098;
  const char *tr181;
  const char *served;
  std::vector<std::string> counters;  // unsignedLong counters of the device
  const char *writable;               // a writable 64-bit parameter, or null
  const char *type;                   // its xsd type
  const char *value;                  // a value beyond 32 bits it takes
  std::vector<std::string> refused;   // values outside its type
  const char *narrow_type;            // the 32-bit type an older ACS sends
  const char *narrow_value;
};

TEST_F(ModelValues, SixtyFourBitValuesTravelWhole) {
  const char *ip_stats = "Device.IP.Interface.1.Stats.";
  const WideCase cases[] = {
      {"full TR-181", "examples/full/param.xml", "examples/full/param_tr181.xml", "1",
       {std::string(ip_stats) + "BytesSent", std::string(ip_stats) + "PacketsReceived"},
       "Device.IP.Diagnostics.UploadDiagnostics.TestFileLength", "xsd:unsignedLong", "5000000000",
       {"18446744073709551616", "-1", "5e9", ""}, "xsd:unsignedInt", "4294967295"},
      // TR-098 types its counters unsignedInt; it has long parameters.
      {"full TR-098", "examples/full/param.xml", "examples/full/param_tr181.xml", "0", {},
       "InternetGatewayDevice.XMPP.Connection.1.KeepAliveInterval",
       "xsd:long", "-5000000000", {"9223372036854775808", "-9223372036854775809", "1.5"}, "xsd:int", "-7"},
      {"compact TR-181", "examples/param.xml", "examples/param_tr181.xml", "1",
       {std::string(ip_stats) + "BytesSent", "Device.WiFi.SSID.1.Stats.BytesReceived"}, nullptr, nullptr, nullptr,
       {}, nullptr, nullptr},
  };
  for (const WideCase &c : cases) {
    SCOPED_TRACE(c.what);
    next_case(c.tr098, c.tr181, c.served);
    std::vector<std::string> first;
    if (!c.counters.empty()) {
      first.push_back(sessiontest::set_active_notification(c.counters[0]));
      first.push_back(gpv(c.counters));
    }
    if (c.writable) {
      first.push_back(spv({{c.writable, c.type, c.value}}));
      first.push_back(gpv({c.writable}));
      for (const std::string &bad : c.refused) first.push_back(spv({{c.writable, c.type, bad}}));
      first.push_back(spv({{c.writable, c.narrow_type, c.narrow_value}}));
      first.push_back(gpv({c.writable}));
    }
    std::vector<std::vector<std::string>> sessions = {first};
    if (!c.counters.empty()) sessions.push_back({});  // the counter's value change
    const auto a = run_sessions(sessions, [&](size_t) { ASSERT_TRUE(box_.send_command("2 " + c.counters[0])); });
    ASSERT_EQ(a.size(), sessions.size());
    size_t at = 1;
    if (!c.counters.empty()) {
      EXPECT_NE(a[0][at++].find("SetParameterAttributesResponse"), std::string::npos);
      const std::string &values = a[0][at++];
      for (const std::string &counter : c.counters) {
        EXPECT_EQ(type_of(values, counter), "xsd:unsignedLong") << values;
        EXPECT_GT(std::stoull(value_of(values, counter)), 1ull << 32) << values;
      }
      const std::string &inform = a[1][0];
      EXPECT_NE(inform.find("<EventCode>4 VALUE CHANGE</EventCode>"), std::string::npos) << inform;
      EXPECT_EQ(type_of(inform, c.counters[0]), "xsd:unsignedLong") << inform;
      EXPECT_GT(std::stoull(value_of(inform, c.counters[0])), 1ull << 32) << inform;
    }
    if (!c.writable) continue;
    EXPECT_NE(a[0][at++].find("<Status>0</Status>"), std::string::npos) << a[0][at - 1];
    EXPECT_EQ(type_of(a[0][at], c.writable), c.type) << a[0][at];
    EXPECT_EQ(value_of(a[0][at++], c.writable), c.value);
    for (const std::string &bad : c.refused) {
      SCOPED_TRACE(bad);
      EXPECT_NE(a[0][at].find("<FaultCode>9003</FaultCode>"), std::string::npos) << a[0][at];
      EXPECT_EQ(spv_faults(a[0][at++]), std::vector<std::string>{std::string(c.writable) + ":9007"});
    }
    EXPECT_NE(a[0][at++].find("<Status>0</Status>"), std::string::npos) << a[0][at - 1];
    EXPECT_EQ(type_of(a[0][at], c.writable), c.type) << a[0][at];
    EXPECT_EQ(value_of(a[0][at++], c.writable), c.narrow_value);
  }
}

// hexBinary and decimal values typed as the standard types them, and their
// syntax checked before anything is written: on the full TR-181 model's
// parameters, and on models of both trees whose device types a text
// parameter so (the standard TR-098 model has no writable one).
struct TextTypeCase {
  const char *what;
  const char *served;
  std::string retype;  // "name:letter" of a parameter retyped in the installed file, or empty
  const char *param;
  const char *type;
  std::vector<std::string> taken;
  std::vector<std::string> refused;
};

TEST_F(ModelValues, HexBinaryAndDecimalAreTypedAndChecked) {
  const std::vector<std::string> hex_taken = {"0aF3c9", "", "00"};
  const std::vector<std::string> hex_refused = {"abc", "0g", "0x00", " 00"};
  const std::vector<std::string> dec_taken = {"-12.50", "7", "+.5", "3."};
  const std::vector<std::string> dec_refused = {"1e3", ".", "1.2.3", "12,5", "-"};
  const TextTypeCase cases[] = {
      {"full TR-181 hexBinary", "1", "", "Device.UserInterface.TextColor", "xsd:hexBinary", hex_taken, hex_refused},
      {"TR-098 decimal", "0", "NTPServer1:D", "InternetGatewayDevice.Time.NTPServer1", "xsd:decimal", dec_taken,
       dec_refused},
      {"TR-181 decimal", "1", "NTPServer1:D", "Device.Time.NTPServer1", "xsd:decimal", dec_taken, dec_refused},
      {"TR-098 hexBinary", "0", "LocalTimeZone:H", "InternetGatewayDevice.Time.LocalTimeZone", "xsd:hexBinary",
       hex_taken, hex_refused},
  };
  for (const TextTypeCase &c : cases) {
    SCOPED_TRACE(c.what);
    const bool full = c.retype.empty();
    next_case(full ? "examples/full/param.xml" : "examples/param.xml",
              full ? "examples/full/param_tr181.xml" : "examples/param_tr181.xml", c.served);
    if (!full) {
      const std::string name = c.retype.substr(0, c.retype.find(':'));
      const std::string file = box_.conf_dir() + (std::string(c.served) == "1" ? "param_tr181.xml" : "param.xml");
      std::string text = testsupport::read_file(file);
      const std::string from = "<param name=\"" + name + "\" type=\"s\"";
      ASSERT_NE(text.find(from), std::string::npos) << from;
      text.replace(text.find(from), from.size(), "<param name=\"" + name + "\" type=\"" + c.retype.back() + "\"");
      ASSERT_TRUE(testsupport::write_file(file, text));
    }
    std::vector<std::string> requests;
    for (const std::string &v : c.taken) {
      requests.push_back(spv({{c.param, c.type, v}}));
      requests.push_back(gpv({c.param}));
    }
    for (const std::string &v : c.refused) requests.push_back(spv({{c.param, c.type, v}}));
    // A refused value leaves the last one taken.
    requests.push_back(gpv({c.param}));
    // Sent as a string, the value is of the wrong type.
    requests.push_back(spv({{c.param, "xsd:string", c.taken[0]}}));
    const std::vector<std::string> a = run(requests);
    ASSERT_EQ(a.size(), requests.size() + 1);
    size_t at = 1;
    for (const std::string &v : c.taken) {
      SCOPED_TRACE(v);
      EXPECT_NE(a[at++].find("<Status>0</Status>"), std::string::npos) << a[at - 1];
      EXPECT_EQ(type_of(a[at], c.param), c.type) << a[at];
      EXPECT_EQ(value_of(a[at++], c.param), v);
    }
    for (const std::string &v : c.refused) {
      SCOPED_TRACE(v);
      EXPECT_EQ(spv_faults(a[at++]), std::vector<std::string>{std::string(c.param) + ":9007"});
    }
    EXPECT_EQ(value_of(a[at++], c.param), c.taken.back());
    EXPECT_EQ(spv_faults(a[at++]), std::vector<std::string>{std::string(c.param) + ":9006"});
  }
}

// Read-only decimal parameters go out typed, in a partial-path read.
TEST_F(ModelValues, DecimalParametersGoOutTyped) {
  box_.install_model("examples/full/param.xml", "examples/full/param_tr181.xml");
  box_.store_set("0x30000a", "1");
  const std::string metrics = "Device.IP.Diagnostics.IPLayerCapacityMetrics.";
  const std::vector<std::string> a = run({gpv({metrics})});
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(type_of(a[1], metrics + "MaxIPLayerCapacity"), "xsd:decimal") << a[1];
  EXPECT_EQ(value_of(a[1], metrics + "MaxIPLayerCapacity"), "0");
  EXPECT_EQ(type_of(a[1], metrics + "LossRatioAtMax"), "xsd:decimal") << a[1];
}

// Two edge cases refused as the CWMP standard has them, on both models: a
// SetParameterValues naming a parameter twice (nothing is written), and a
// ScheduleInform for 0 seconds (the standard's range starts at 1).
TEST_F(ModelValues, AParameterNamedTwiceAndAZeroDelayAreRefused) {
  const struct {
    const char *what;
    const char *tr098;
    const char *tr181;
    const char *served;
    const char *first;
    const char *second;
  } cases[] = {
      {"full TR-181", "examples/full/param.xml", "examples/full/param_tr181.xml", "1", "Device.Time.NTPServer1",
       "Device.Time.NTPServer2"},
      {"full TR-098", "examples/full/param.xml", "examples/full/param_tr181.xml", "0",
       "InternetGatewayDevice.Time.NTPServer1", "InternetGatewayDevice.Time.NTPServer2"},
      {"compact TR-098", "examples/param.xml", "examples/param_tr181.xml", "0",
       "InternetGatewayDevice.Time.NTPServer1", "InternetGatewayDevice.Time.LocalTimeZone"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    next_case(c.tr098, c.tr181, c.served);
    const std::string s = "xsd:string";
    const std::vector<std::string> a = run({
        spv({{c.first, s, "before"}, {c.second, s, "before"}}),
        spv({{c.first, s, "one"}, {c.second, s, "two"}, {c.first, s, "three"}}, "twice"),
        gpv({c.first, c.second}),
        "<cwmp:ScheduleInform><DelaySeconds>0</DelaySeconds><CommandKey>now</CommandKey></cwmp:ScheduleInform>",
    });
    ASSERT_EQ(a.size(), 5u);
    EXPECT_NE(a[1].find("<Status>0</Status>"), std::string::npos) << a[1];
    EXPECT_NE(a[2].find("<FaultCode>9003</FaultCode>"), std::string::npos) << a[2];
    EXPECT_EQ(spv_faults(a[2]), std::vector<std::string>{std::string(c.first) + ":9003"}) << a[2];
    EXPECT_EQ(value_of(a[3], c.first), "before");
    EXPECT_EQ(value_of(a[3], c.second), "before");
    EXPECT_NE(a[4].find("<FaultCode>9003</FaultCode>"), std::string::npos) << a[4];
    EXPECT_EQ(a[4].find("ScheduleInformResponse"), std::string::npos) << a[4];
  }
}

// A diagnostic asked for in one session runs after it and brings the next
// session with "8 DIAGNOSTICS COMPLETE" (the simulated gateway completes at
// once); only a request or a cancellation is written to the state, and a
// test parameter changed afterwards makes the results void.
struct DiagnosticCase {
  const char *what;
  const char *served;
  const char *object;  // with its trailing dot
};

TEST_F(ModelValues, ARequestedDiagnosticIsReportedInTheNextSession) {
  const DiagnosticCase cases[] = {
      {"full TR-181 IPPing", "1", "Device.IP.Diagnostics.IPPing."},
      {"full TR-098 TraceRoute", "0", "InternetGatewayDevice.TraceRouteDiagnostics."},
  };
  for (const DiagnosticCase &c : cases) {
    SCOPED_TRACE(c.what);
    next_case("examples/full/param.xml", "examples/full/param_tr181.xml", c.served);
    const std::string state = std::string(c.object) + "DiagnosticsState";
    const std::string host = std::string(c.object) + "Host";
    const auto a = run_sessions({{spv({{state, "xsd:string", "Complete"}}),
                                  spv({{host, "xsd:string", "192.0.2.1"}, {state, "xsd:string", "Requested"}}),
                                  gpv({state, host})},
                                 {gpv({state}), spv({{host, "xsd:string", "192.0.2.2"}}), gpv({state})}});
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(spv_faults(a[0][1]), std::vector<std::string>{state + ":9007"});
    EXPECT_NE(a[0][2].find("<Status>0</Status>"), std::string::npos) << a[0][2];
    EXPECT_EQ(value_of(a[0][3], state), "Requested");
    EXPECT_EQ(value_of(a[0][3], host), "192.0.2.1");
    EXPECT_EQ(a[0][0].find("8 DIAGNOSTICS COMPLETE"), std::string::npos);
    EXPECT_NE(a[1][0].find("<EventCode>8 DIAGNOSTICS COMPLETE</EventCode>"), std::string::npos) << a[1][0];
    EXPECT_EQ(value_of(a[1][1], state), "Complete");
    EXPECT_EQ(value_of(a[1][3], state), "None");
  }
}

}  // namespace
