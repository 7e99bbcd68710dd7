// The real agent and the sessions it starts on its own: an ACS that re-applies
// the periodic interval in every session, and a flapping parameter with
// active notification held to the notification throttle.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "agent_process.h"
#include "it_session_support.h"

using namespace std::chrono_literals;
using sessiontest::AcsSim;
using sessiontest::Rec;
using testsupport::AgentSandbox;
using testsupport::Process;

namespace {

struct Value {
  std::string name, type, value;
};

std::string spv(const std::vector<Value> &values, const std::string &key) {
  std::string body = "<cwmp:SetParameterValues><ParameterList SOAP-ENC:arrayType=\"cwmp:ParameterValueStruct[" +
                     std::to_string(values.size()) + "]\">";
  for (const Value &v : values)
    body += "<ParameterValueStruct><Name>" + v.name + "</Name><Value xsi:type=\"" + v.type + "\">" + v.value +
            "</Value></ParameterValueStruct>";
  return body + "</ParameterList><ParameterKey>" + key + "</ParameterKey></cwmp:SetParameterValues>";
}

std::string schema() { return std::string(CPE_SOURCE_DIR) + "/tests/schema/cwmp-1-0.xsd"; }

class ScheduleTest : public ::testing::Test {
 protected:
  void serve(const char *tr098, const char *tr181, bool tr181_served) {
    sandbox = std::make_unique<AgentSandbox>();
    AgentSandbox &box = *sandbox;
    box.install_model(tr098, tr181);
    box.store_set("0x30000a", tr181_served ? "1" : "0");
    box.store_set("0x300006", "cpe");
    box.store_set("0x300007", "secret");
    root = tr181_served ? "Device." : "InternetGatewayDevice.";
  }
  std::unique_ptr<Process> start_agent(const std::string &url) {
    AgentSandbox &box = *sandbox;
    box.store_set("0x300005", url);
    return std::make_unique<Process>(
        CPE_AGENT_PATH, std::vector<std::string>{"-F", box.conf_dir(), "-P", box.log_dir(), "-M", "1", "-S", "100000"},
        box.env(), box.root());
  }
  std::string log() const {
    return testsupport::read_file(sandbox->log_dir() + "cpe.log.bak") +
           testsupport::read_file(sandbox->log_dir() + "cpe.log");
  }
  static std::vector<Rec> informs(const std::vector<Rec> &all) {
    std::vector<Rec> out;
    for (const Rec &r : all)
      if (r.kind() == "Inform") out.push_back(r);
    return out;
  }
  std::unique_ptr<AgentSandbox> sandbox;  // one per case
  std::string root;
};

// Re-applying the interval inside the periodic session, on a point of the
// grid, used to re-arm the timer there and fire at once: each session set it
// again, a storm of sessions. Now one session per interval, whether the value
// stays or changes.
TEST_F(ScheduleTest, AcsSettingTheIntervalEverySessionSeesOneSessionPerInterval) {
  struct Case {
    const char *what;
    const char *tr098, *tr181;
    bool tr181_served;
    std::vector<int> intervals;  // set in turn, one per session
  } cases[] = {
      {"compact TR-098, the same value each time", "examples/param.xml", "examples/param_tr181.xml", false, {2}},
      {"full TR-181, the value changing each time", "examples/full/param.xml", "examples/full/param_tr181.xml", true,
       {4, 2}},
  };
  constexpr size_t kPeriodic = 4;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    serve(c.tr098, c.tr181, c.tr181_served);
    AgentSandbox &box = *sandbox;
    box.store_set("0x300020", "1", "short");
    box.store_set("0x300021", "2", "int");
    std::string script = R"({"sessions": [)";
    for (size_t i = 0; i < 3 * kPeriodic; ++i) {
      const int iv = c.intervals[i % c.intervals.size()];
      script += std::string(i ? "," : "") + R"([{"type": "inform_response"},)" +
                sessiontest::rpc(spv({{root + "ManagementServer.PeriodicInformInterval", "xsd:unsignedInt",
                                       std::to_string(iv)}},
                                     "iv" + std::to_string(i))) +
                "]";
    }
    script += "]}";
    AcsSim acs({"--strict", "--schema", schema()}, script);
    ASSERT_GT(acs.port(), 0);
    auto agent = start_agent(acs.url());
    const auto periodic = [](const std::vector<Rec> &r) {
      std::vector<Rec> out;
      for (const Rec &x : informs(r)) {
        const std::vector<std::string> ev = x.events();
        if (std::find(ev.begin(), ev.end(), "2 PERIODIC") != ev.end()) out.push_back(x);
      }
      return out;
    };
    ASSERT_TRUE(acs.wait_for([&](const std::vector<Rec> &r) { return periodic(r).size() >= kPeriodic; }, 60s))
        << acs.dump() << log().substr(0, 4000);
    agent->stop(SIGTERM, 10s);
    const std::vector<Rec> all = acs.records();
    const std::vector<Rec> p = periodic(all);
    // Every session but the boot one is a periodic one, and they come no
    // sooner than one second less than the shortest interval apart (grid
    // points are whole seconds).
    EXPECT_LE(informs(all).size(), p.size() + 1) << acs.dump();
    for (size_t i = 1; i < p.size(); ++i) EXPECT_GT(p[i].time() - p[i - 1].time(), 1.0) << acs.dump();
    for (const Rec &x : all) {
      EXPECT_TRUE(x.has("\"violations\": []")) << x.line;
      if (x.kind() == "SetParameterValuesResponse") {
        EXPECT_TRUE(x.has("<Status>0</Status>")) << x.line;
      }
    }
    EXPECT_EQ(log().find("timer re-armed") != std::string::npos, c.intervals.size() > 1)
        << "only a new value re-arms the schedule";
  }
}

// A parameter with active notification that changes every few milliseconds,
// with DefaultActiveNotificationThrottle set to 5 s by the ACS: at most three
// sessions in 10 s (the clock five times faster), each naming the parameter
// once, and its last value reaches the ACS. The throttle survives a restart.
TEST_F(ScheduleTest, FlappingParameterIsHeldToTheNotificationThrottle) {
  serve("examples/param.xml", "examples/param_tr181.xml", true);
  AgentSandbox &box = *sandbox;
  box.store_set("0x300020", "0", "short");
  constexpr double kScale = 5;
  box.env()["CPE_TIME_SCALE"] = "5";
  const std::string code = root + "DeviceInfo.ProvisioningCode";
  const std::string script =
      R"({"sessions": [[{"type": "inform_response"},)" +
      sessiontest::rpc(spv({{root + "ManagementServer.DefaultActiveNotificationThrottle", "xsd:unsignedInt", "5"},
                            {code, "xsd:string", "flap-0000"}},
                           "throttle")) +
      "," + sessiontest::rpc(sessiontest::set_active_notification(code)) + "]]}";
  AcsSim acs({"--strict", "--schema", schema()}, script);
  ASSERT_GT(acs.port(), 0);
  auto agent = start_agent(acs.url());
  ASSERT_TRUE(acs.wait_for(
      [](const std::vector<Rec> &r) { return sessiontest::count_kind(r, "SetParameterAttributesResponse") == 1; },
      30s))
      << acs.dump() << log().substr(0, 4000);
  ASSERT_TRUE(agent->wait_until([&] { return log().find("Handler thread will closed\n") != std::string::npos; }, 10s));

  // Each change rewrites the gateway's value file whole (a rename, so the
  // agent never reads half a file) and tells the agent, as a counter would.
  const std::string values = box.state_dir() + "values.db";
  std::string text = testsupport::read_file(values);
  const size_t at = text.find("flap-0000");
  ASSERT_NE(at, std::string::npos) << text;
  const double flap_start = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const auto flap_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(10000 / kScale));
  int changes = 0;
  char last[16] = "flap-0000";
  while (std::chrono::steady_clock::now() < flap_end && changes < 9999) {
    ++changes;
    std::snprintf(last, sizeof last, "flap-%04d", changes);
    text.replace(at, 9, last);
    ASSERT_TRUE(testsupport::write_file(values + ".new", text));
    std::filesystem::rename(values + ".new", values);
    ASSERT_TRUE(box.send_command("2 " + code));
    std::this_thread::sleep_for(2ms);  // pacing of the flapping device, not an ordering
  }
  const double flap_stop = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_GT(changes, 100);

  const auto last_value_seen = [&](const std::vector<Rec> &r) {
    for (const Rec &x : informs(r))
      if (x.str(code) == last) return true;
    return false;
  };
  ASSERT_TRUE(acs.wait_for(last_value_seen, 30s)) << "last value " << last << "\n" << acs.dump().substr(0, 8000);

  int in_window = 0;
  for (const Rec &x : informs(acs.records())) {
    if (x.time() < flap_start) continue;
    EXPECT_EQ(x.events(), std::vector<std::string>{"4 VALUE CHANGE"}) << x.line;
    EXPECT_TRUE(x.has("\"violations\": []")) << x.line;
    EXPECT_EQ(sessiontest::body_of(x).find("<Name>" + code + "</Name>"),
              sessiontest::body_of(x).rfind("<Name>" + code + "</Name>"))
        << "listed once: " << x.line;
    in_window += x.time() <= flap_stop;
  }
  EXPECT_GE(in_window, 1);
  EXPECT_LE(in_window, 3) << acs.dump().substr(0, 8000);
  EXPECT_NE(log().find("held"), std::string::npos);

  // Kept by the device across a restart of the agent.
  agent->stop(SIGTERM, 10s);
  uint32_t kept = 0;
  EXPECT_EQ(sessiontest::gateway_call(box, "dev2_Device_ManagementServer_DefaultActiveNotificationThrottle", 0, &kept),
            0);
  EXPECT_EQ(kept, 5u);
}

}  // namespace
