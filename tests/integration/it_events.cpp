// The real agent: boot events, the periodic timer and local commands sent to
// its message queue the way the gateway's own processes send them.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <string>

#include "agent_process.h"

using namespace std::chrono_literals;
using testsupport::AgentSandbox;
using testsupport::Process;
using testsupport::read_file;

namespace {

class EventsAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    box.install_model();
    box.env()["CPE_TIME_SCALE"] = "20";  // agent waits (back-off, periods) 20 times shorter
    box.store_set("0x300005", "http://127.0.0.1:9/acs");
    box.store_set("0x300020", "1", "short");  // periodic inform on
    box.store_set("0x300021", "1", "int");    // every second
  }
  // The log rotates within seconds at one periodic session per second: read both generations.
  std::string log() const { return read_file(box.log_dir() + "cpe.log.bak") + read_file(box.log_dir() + "cpe.log"); }
  void send(const std::string &text) { ASSERT_TRUE(box.send_command(text)) << text; }
  bool log_has(Process &agent, const std::string &text, std::chrono::milliseconds limit = 10s) {
    return agent.wait_until([&] { return log().find(text) != std::string::npos; }, limit);
  }
  AgentSandbox box;
};

TEST_F(EventsAgentTest, BootPeriodicAndLocalCommands) {
  Process agent(CPE_AGENT_PATH, {"-F", box.conf_dir(), "-P", box.log_dir(), "-M", "1", "-S", "8192"},
                box.env(), box.root());

  // First start of the device: bootstrap before boot, and a session is due.
  // The log is read only once the last line looked at has been written.
  ASSERT_TRUE(log_has(agent, "check event_list and determine to send inform\n")) << log() << agent.out();
  const std::string boot = log();
  const size_t bootstrap_at = boot.find("event_code = 0 BOOTSTRAP is in event list\n");
  ASSERT_NE(bootstrap_at, std::string::npos) << boot;
  EXPECT_LT(bootstrap_at, boot.find("event_code = 1 BOOT is in event list\n"));

  // The one-second timer fires whatever else is queued (a retry may stand
  // before the periodic event in the list).
  EXPECT_TRUE(log_has(agent, "Add periodic node in event_list success\n")) << "one-second periodic inform";
  ASSERT_TRUE(log_has(agent, "listen ok.\n"));

  // Nothing listens at the ACS address, so the boot session fails and is
  // retried; a limit of 0 stops the retries.
  send("4 0");
  send("99");
  EXPECT_TRUE(log_has(agent, "Receive wrong MQ string.\n"));
  send("8 0");
  EXPECT_TRUE(log_has(agent, "Time out, but priodic is disable.\n")) << "periodic switched off by command";
  send("1");
  EXPECT_TRUE(log_has(agent, "call ACL_changed() success.\n")) << "not held up by a retry wait";

  const auto r = agent.stop(SIGTERM, 10s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 0);
  // Nothing but what the command line and start-up name goes to standard output.
  EXPECT_EQ(r.out.find("str:"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("init_iv"), std::string::npos) << r.out;
}

}  // namespace
