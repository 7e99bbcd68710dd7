// Start-up of the real agent process: option and directory failures, the
// files it writes, a clean stop on a termination signal, and nothing on
// standard output or in the log that would mislead an operator.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <regex>
#include <string>

#include "agent_process.h"
#include "cwmp_schema.h"
#include "it_session_support.h"

using namespace std::chrono_literals;
using testsupport::AgentSandbox;
using testsupport::file_exists;
using testsupport::Process;
using testsupport::read_file;
using testsupport::RunResult;

namespace {

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    box.install_model();
  }
  RunResult run(const std::vector<std::string> &args) {
    return testsupport::run_process(CPE_AGENT_PATH, args, box.env(), 20s);
  }
  std::string log() const { return read_file(box.conf_dir() + "cpe.log"); }
  AgentSandbox box;
};

TEST_F(StartupTest, RefusedOptionsAndDirectories) {
  const std::string missing = box.root() + "missing/";
  const std::string long_dir = "/" + std::string(90, 'd') + "/";
  struct Case {
    const char *name;
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {"no -F", {}, "the path of configure file directory should be /dir/."},
      {"-F without trailing slash",
       {"-F", box.conf_dir().substr(0, box.conf_dir().size() - 1)},
       "the path of configure file directory should be /dir/."},
      {"-P naming a missing directory",
       {"-F", box.conf_dir(), "-P", missing},
       "can not open directory: " + missing},
      {"-L without argument", {"-F", box.conf_dir(), "-L"}, "Option requires a argument"},
      {"over-long -F", {"-F", long_dir}, "is too long"},
      {"over-long -P", {"-F", box.conf_dir(), "-P", long_dir}, "is too long"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = run(c.args);
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_FALSE(file_exists(box.conf_dir() + "cpe.log"));
  }
}

TEST_F(StartupTest, MissingDeviceLibraryFailsAfterTheLogExists) {
  box.env()["CPE_LIBDEV_PATH"] = box.root() + "no/libdev.so";
  RunResult r = run({"-F", box.conf_dir(), "-M", "1"});
  EXPECT_EQ(r.exit_status, 255);
  ASSERT_TRUE(file_exists(box.conf_dir() + "cpe.log"));
  EXPECT_NE(log().find("no/libdev.so"), std::string::npos) << log();
  EXPECT_NE(log().find("Initialize global variables failed"), std::string::npos);
}

TEST_F(StartupTest, StartsWritesItsFilesAndStopsCleanlyOnSigterm) {
  box.store_set("0x300005", "http://127.0.0.1:9/acs");
  box.store_set("0x300011", std::to_string(testsupport::free_tcp_port()));
  Process agent(CPE_AGENT_PATH, {"-F", box.conf_dir(), "-P", box.log_dir(), "-M", "1"}, box.env(),
                box.root());
  // The log may have been rotated once by then: both files together.
  const auto whole_log = [&] { return read_file(box.log_dir() + "cpe.log.bak") + read_file(box.log_dir() + "cpe.log"); };
  ASSERT_TRUE(agent.wait_until(
      [&] { return whole_log().find("Initialize global variables success") != std::string::npos; }, 15s))
      << whole_log() << agent.out();
  EXPECT_FALSE(file_exists(box.conf_dir() + "cpe.log"));
  std::string conf = read_file(box.conf_dir() + "agent.conf");
  EXPECT_EQ(conf.substr(0, conf.find('\n')), "http://127.0.0.1:9/acs");
  EXPECT_NE(conf.find("\n0000-00-00T00:00:00\n"), std::string::npos);
  EXPECT_NE(read_file(box.diag_dir() + "udpechodiag.info").find("\n1500\n"), std::string::npos);
  EXPECT_TRUE(file_exists(box.diag_dir() + "http_dldiag.info"));
  EXPECT_TRUE(file_exists(box.diag_dir() + "http_uldiag.info"));

  RunResult r = agent.stop(SIGTERM, 10s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_NE(whole_log().find("Received signal 15"), std::string::npos);
}

}  // namespace

namespace {

// The agent loads every bundled data model, whichever of the two it serves.
TEST(StartupModels, StartsOnEachBundledModel) {
  struct Case {
    const char *tr098;
    const char *tr181;
    const char *served;
  };
  const Case cases[] = {
      {"examples/param.xml", "examples/param_tr181.xml", "0"},
      {"examples/param.xml", "examples/param_tr181.xml", "1"},
      {"examples/full/param.xml", "examples/full/param_tr181.xml", "0"},
      {"examples/full/param.xml", "examples/full/param_tr181.xml", "1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.tr098) + " tr181=" + c.served);
    AgentSandbox box;
    box.install_model(c.tr098, c.tr181);
    box.store_set("0x30000a", c.served);
    Process agent(CPE_AGENT_PATH, {"-F", box.conf_dir(), "-M", "1"}, box.env(), box.root());
    std::string log_path = box.conf_dir() + "cpe.log";
    bool up = agent.wait_until(
        [&] {
          return read_file(log_path).find("Initialize global variables success") !=
                 std::string::npos;
        },
        20s);
    EXPECT_TRUE(up) << read_file(log_path).substr(0, 4000) << agent.out();
    RunResult r = agent.stop(SIGTERM, 10s);
    EXPECT_EQ(r.exit_status, 0);
  }
}

}  // namespace

namespace {

// A plain-http set-up whose model names certificate files that do not exist
// (the bundled models do): a start and a whole session leave standard output
// empty and warn about no file the set-up does not use.
TEST(StartupOutput, NoStrayLineOnStandardOutputOrInTheLog) {
  sessiontest::AcsSim acs({});
  ASSERT_GT(acs.port(), 0);
  AgentSandbox box;
  box.install_model();
  box.store_set("0x300020", "0", "short");
  box.store_set("0x300005", acs.url());
  box.store_set("0x300011", std::to_string(testsupport::free_tcp_port()));
  Process agent(CPE_AGENT_PATH, {"-F", box.conf_dir(), "-M", "1", "-L", "4", "-S", "100000"}, box.env(), box.root());
  const std::string log_path = box.conf_dir() + "cpe.log";
  ASSERT_TRUE(acs.wait_for([](const std::vector<sessiontest::Rec> &r) { return sessiontest::count_kind(r, "empty") > 0; },
                           30s))
      << acs.dump() << read_file(log_path);
  const std::string log = read_file(log_path);
  EXPECT_NE(log.find("): cpe agent starting\n"), std::string::npos) << "the start-up line reaches the log";
  EXPECT_NE(log.find("): tr181 = 0\n"), std::string::npos) << log.substr(0, 2000);
  for (const char *stray : {"There is no \"http://\"", "There is no \"https://\"", "CA bundle", "TLS:"})
    EXPECT_EQ(log.find(stray), std::string::npos) << stray;
  RunResult r = agent.stop(SIGTERM, 10s);
  EXPECT_EQ(r.exit_status, 0);
  // Only the firewall command of the connection-request server, which is
  // printed by design.
  const std::regex named("\\*{5}|cmd = iptables -I INPUT 1 -j ACCEPT -i eth1 -p tcp --dport [0-9]+");
  for (const std::string &line : testsupport::split_lines(r.out))
    EXPECT_TRUE(line.empty() || std::regex_match(line, named)) << "stray line on standard output: " << line;
  for (const sessiontest::Rec &x : acs.records()) {
    const std::string body = sessiontest::body_of(x);
    if (!body.empty()) EXPECT_SCHEMA_VALID(body);
  }
}

}  // namespace
