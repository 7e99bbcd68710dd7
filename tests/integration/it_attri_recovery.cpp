// The agent always starts, whatever state its files and the device are in:
// damaged or stale attri.conf, a device listing more instances than the model
// allows, a factory reset after attributes were set on an added instance, and
// a power cut between the device's deletion of an instance and the rewrite of
// attri.conf (the simulated gateway kills the agent at that point).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "agent_process.h"
#include "it_session_support.h"

using namespace std::chrono_literals;
using sessiontest::AcsSim;
using sessiontest::body_of;
using sessiontest::Rec;
using sessiontest::rpc;
using testsupport::AgentSandbox;
using testsupport::file_exists;
using testsupport::Process;
using testsupport::read_file;

namespace {

constexpr size_t kRec = 332;

std::string record(const std::string &name, int32_t noti) {
  std::string r(kRec, '\0');
  name.copy(r.data(), name.size());
  std::memcpy(r.data() + 260, &noti, 4);
  return r;
}
std::string with_count(int32_t n, const std::string &records) {
  std::string f(4, '\0');
  std::memcpy(f.data(), &n, 4);
  return f + records;
}
int32_t count_in(const std::string &file) {
  int32_t n = -99;
  if (file.size() >= 4) std::memcpy(&n, file.data(), 4);
  return n;
}

const char kDhcp[] = "InternetGatewayDevice.LANDevice.1.LANHostConfigManagement.DHCPServerEnable";

class AgentRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    box_.install_model();
    box_.store_set("0x300020", "0", "short");  // no periodic inform
  }
  void TearDown() override {
    if (agent_) agent_->stop(SIGKILL, 5s);
  }
  // Both generations: a verbose start may rotate the log.
  std::string log() const { return read_file(box_.log_dir() + "cpe.log.bak") + read_file(box_.log_dir() + "cpe.log"); }
  void start() {
    if (agent_) agent_->stop(SIGKILL, 5s);
    // Each run is judged by its own lines.
    std::remove((box_.log_dir() + "cpe.log").c_str());
    std::remove((box_.log_dir() + "cpe.log.bak").c_str());
    agent_ = std::make_unique<Process>(
        CPE_AGENT_PATH,
        std::vector<std::string>{"-F", box_.conf_dir(), "-P", box_.log_dir(), "-M", "1", "-L", "4"}, box_.env(),
        box_.root());
  }
  // Starts the agent and waits until start-up is over (or the process ended).
  bool starts() {
    start();
    return agent_->wait_until(
        [&] { return log().find("Initialize global variables success") != std::string::npos || !agent_->running(); },
        20s) &&
           agent_->running();
  }
  // Calls a table function of the simulated gateway before the agent runs.
  void device_table(const char *fn, int mode, int32_t instance) {
    int32_t n = instance;
    EXPECT_EQ(sessiontest::gateway_call(box_, fn, mode, &n), 0) << fn;
  }
  // One ACS session with the given requests, then the boot sessions that follow.
  void acs(const std::vector<std::string> &requests) {
    std::string session = R"([{"type":"inform_response"})";
    for (const std::string &r : requests) session += "," + rpc(r);
    session += R"(,{"type":"empty"}])";
    acs_ = std::make_unique<AcsSim>(std::vector<std::string>{}, "{\"sessions\":[" + session + "]}");
    ASSERT_GT(acs_->port(), 0);
    box_.store_set("0x300005", acs_->url());
  }
  // Index of the first record at or after `from` whose kind is `kind`, or -1.
  int wait_kind(const std::string &kind, size_t from = 0) {
    int found = -1;
    acs_->wait_for(
        [&](const std::vector<Rec> &r) {
          for (size_t i = from; i < r.size(); ++i)
            if (r[i].kind() == kind) {
              found = static_cast<int>(i);
              return true;
            }
          return false;
        },
        40s);
    return found;
  }

  AgentSandbox box_;
  std::unique_ptr<AcsSim> acs_;
  std::unique_ptr<Process> agent_;
};

TEST_F(AgentRecovery, StartsWhateverAttriConfHolds) {
  std::string garbage;
  for (int i = 0; i < 1500; ++i) garbage += static_cast<char>((i * 131 + 7) % 256);
  const struct {
    const char *what;
    std::string content;
    bool damaged;  // kept aside; otherwise the stale record is dropped
  } cases[] = {
      {"empty", "", true},
      {"short", std::string(2, '\1'), true},
      {"count -1", with_count(-1, record(kDhcp, 2)), true},
      {"count above the records", with_count(3, record(kDhcp, 2)), true},
      {"garbage", garbage, true},
      {"record of a missing path", with_count(2, record("InternetGatewayDevice.LANDevice.7.X", 2) + record(kDhcp, 2)),
       false},
  };
  const std::string attri = box_.conf_dir() + "attri.conf";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::remove((attri + ".damaged").c_str());
    ASSERT_TRUE(testsupport::write_file(attri, c.content));
    ASSERT_TRUE(starts()) << log().substr(0, 8000) << agent_->out();
    if (c.damaged) {
      EXPECT_EQ(read_file(attri + ".damaged"), c.content);
      EXPECT_EQ(read_file(attri), with_count(0, ""));
      EXPECT_NE(log().find("attri.conf is damaged"), std::string::npos);
    } else {
      EXPECT_FALSE(file_exists(attri + ".damaged"));
      EXPECT_EQ(read_file(attri), with_count(1, record(kDhcp, 2)));
      EXPECT_NE(log().find("stored attributes of InternetGatewayDevice.LANDevice.7.X dropped"), std::string::npos);
    }
    agent_->stop(SIGKILL, 5s);
  }
}

TEST_F(AgentRecovery, SurplusInstancesOfTheDeviceLeaveTheTableFull) {
  // The device holds LANDevice 1, 2 and 3; the model allows one.
  device_table("add_landev", 0, 0);
  device_table("add_landev", 0, 0);
  std::string model = read_file(box_.conf_dir() + "param.xml");
  const std::string from = "<obj name=\"LANDevice\" rw=\"2\" max=\"4\"";
  const size_t at = model.find(from);
  ASSERT_NE(at, std::string::npos);
  model.replace(at, from.size(), "<obj name=\"LANDevice\" rw=\"2\" max=\"1\"");
  ASSERT_TRUE(testsupport::write_file(box_.conf_dir() + "param.xml", model));
  acs({"<cwmp:GetParameterNames><ParameterPath>InternetGatewayDevice.LANDevice.</ParameterPath>"
       "<NextLevel>1</NextLevel></cwmp:GetParameterNames>",
       "<cwmp:AddObject><ObjectName>InternetGatewayDevice.LANDevice.</ObjectName><ParameterKey>k</ParameterKey>"
       "</cwmp:AddObject>"});
  start();
  const int names = wait_kind("GetParameterNamesResponse");
  ASSERT_GE(names, 0) << log().substr(0, 8000);
  const std::string body = body_of(acs_->records()[static_cast<size_t>(names)]);
  EXPECT_NE(body.find("<Name>InternetGatewayDevice.LANDevice.1.</Name>"), std::string::npos) << body;
  EXPECT_EQ(body.find("<Name>InternetGatewayDevice.LANDevice.2.</Name>"), std::string::npos) << body;
  EXPECT_NE(log().find("lists more instances than its max 1"), std::string::npos);
  // The table counts as full.
  const int fault = wait_kind("Fault", static_cast<size_t>(names));
  ASSERT_GE(fault, 0);
  EXPECT_NE(body_of(acs_->records()[static_cast<size_t>(fault)]).find("<FaultCode>9004</FaultCode>"),
            std::string::npos);
}

const std::string kAddLan =
    "<cwmp:AddObject><ObjectName>InternetGatewayDevice.LANDevice.</ObjectName><ParameterKey>a</ParameterKey>"
    "</cwmp:AddObject>";
const char kLan2Dhcp[] = "InternetGatewayDevice.LANDevice.2.LANHostConfigManagement.DHCPServerEnable";

TEST_F(AgentRecovery, FactoryResetForgetsAttributesOfAnAddedInstance) {
  acs({kAddLan, sessiontest::set_active_notification(kLan2Dhcp), "<cwmp:FactoryReset/>"});
  start();  // the simulated gateway restarts the agent in place after the reset
  const int reset = wait_kind("FactoryResetResponse");
  ASSERT_GE(reset, 0) << log().substr(0, 8000);
  EXPECT_NE(body_of(acs_->records()[2]).find("<InstanceNumber>2</InstanceNumber>"), std::string::npos);
  // The restarted agent reports the bootstrap: it started.
  int boot = -1;
  acs_->wait_for(
      [&](const std::vector<Rec> &r) {
        for (size_t i = static_cast<size_t>(reset) + 1; i < r.size(); ++i)
          if (r[i].kind() == "Inform" && r[i].has("0 BOOTSTRAP")) boot = static_cast<int>(i);
        return boot >= 0;
      },
      40s);
  ASSERT_GE(boot, 0) << acs_->dump() << log().substr(0, 8000);
  EXPECT_EQ(read_file(box_.conf_dir() + "attri.conf"), with_count(0, ""));
  EXPECT_FALSE(file_exists(box_.conf_dir() + "attri.conf.damaged"));
  EXPECT_EQ(read_file(box_.state_dir() + "factory_resets"), "1\n");
}

TEST_F(AgentRecovery, PowerCutBetweenTheDeviceDeletionAndTheFileRewrite) {
  box_.env()["SIMGW_KILL_AFTER_DELETE"] = "1";
  acs({kAddLan, sessiontest::set_active_notification(kLan2Dhcp),
       "<cwmp:DeleteObject><ObjectName>InternetGatewayDevice.LANDevice.2.</ObjectName><ParameterKey>d</ParameterKey>"
       "</cwmp:DeleteObject>"});
  start();
  ASSERT_GE(wait_kind("SetParameterAttributesResponse"), 0) << log().substr(0, 8000);
  // The gateway kills the agent once the instance is gone from its flash.
  const testsupport::RunResult cut = agent_->wait(30s);
  EXPECT_EQ(cut.term_signal, SIGKILL);
  const std::string attri = box_.conf_dir() + "attri.conf";
  ASSERT_EQ(count_in(read_file(attri)), 1);  // the record of the deleted instance is still there

  box_.env().erase("SIMGW_KILL_AFTER_DELETE");
  ASSERT_TRUE(starts()) << log().substr(0, 8000) << agent_->out();
  EXPECT_NE(log().find(std::string("stored attributes of ") + kLan2Dhcp + " dropped"), std::string::npos);
  EXPECT_EQ(read_file(attri), with_count(0, ""));
  EXPECT_FALSE(file_exists(attri + ".damaged"));
}

}  // namespace
