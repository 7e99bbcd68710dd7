// Start-up of the real agent process: option and directory failures, the
// files it writes, a clean stop on a termination signal, and nothing on
// standard output or in the log that would mislead an operator.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>

#include "agent_process.h"
#include "cpe_build_config.h"
#include "cwmp_schema.h"
#include "it_session_support.h"

using namespace std::chrono_literals;
using testsupport::AgentSandbox;
using testsupport::file_exists;
using testsupport::Process;
using testsupport::read_file;
using testsupport::RunResult;
using testsupport::write_file;

namespace {

// Each test gets its own sandbox with the data model already installed. Start-ups that should end
// by themselves go through run(), which waits for the exit and returns the output; the start that
// should stay up uses Process directly and is stopped by a signal.
class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    box.install_model();
  }
  RunResult run(const std::vector<std::string> &args) {
    return testsupport::run_process(CPE_AGENT_PATH, args, box.env(), 20s);
  }
  // Looks in the configuration directory, where the log goes when no -P is given. A test that
  // passes -P has to read box.log_dir() instead.
  std::string log() const { return read_file(box.conf_dir() + "cpe.log"); }
  AgentSandbox box;
};

TEST_F(StartupTest, RefusedOptionsAndDirectories) {
  const std::string missing = box.root() + "missing/";
  std::string long_dir(1, '/');
  long_dir.append(90, 'd').push_back('/');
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

// Help and version answer at once with status 0, whatever else is given, and
// touch nothing: no log, no start-up.
TEST_F(StartupTest, HelpAndVersionAnswerWithoutStarting) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  const std::string usage = "Usage: cpe_agent -F CONF_DIR/ [-P LOG_DIR/] [-L LEVEL] [-M MODE] [-S SIZE_KIB]";
  const std::string version = std::string("cpe_agent ") + CPE_VERSION;
  const Case cases[] = {
      {{"-h"}, usage},
      {{"--help"}, usage},
      {{"-F", box.conf_dir(), "-M", "1", "--help"}, usage},
      {{"-V"}, version},
      {{"--version"}, version},
      {{"-L", "4", "-V", "-F", box.conf_dir()}, version},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args.back());
    RunResult r = run(c.args);
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), c.first_line) << r.out;
    EXPECT_EQ(r.out.find("log file has not been open"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(file_exists(box.conf_dir() + "cpe.log"));
    EXPECT_FALSE(file_exists(box.conf_dir() + "agent.conf"));
  }
  // The help names the option letters the service unit and the README use.
  const std::string help = run({"--help"}).out;
  for (const char *opt : {"-F CONF_DIR/", "-P LOG_DIR/", "-L LEVEL", "-M MODE", "-S SIZE_KIB", "-V, --version"})
    EXPECT_NE(help.find(opt), std::string::npos) << opt;
}

// A broken installed file ends the start with the start-up failure and its
// status, never with a signal: what a service manager restarts with a bound.
TEST(StartupBrokenFiles, EndTheStartWithStatus255) {
  namespace fs = std::filesystem;
  struct Case {
    const char *name;
    std::function<void(AgentSandbox &)> damage;
    std::string message;
  };
  const Case cases[] = {
      {"TR-098 model missing", [](AgentSandbox &b) { fs::remove(b.conf_dir() + "param.xml"); },
       "param.xml file failed"},
      {"TR-181 model a directory",
       [](AgentSandbox &b) {
         fs::remove(b.conf_dir() + "param_tr181.xml");
         fs::create_directory(b.conf_dir() + "param_tr181.xml");
       },
       "load tr181 param.xml file failed"},
      {"TR-098 model cut short",
       [](AgentSandbox &b) {
         const std::string model = b.conf_dir() + "param.xml";
         write_file(model, read_file(model).substr(0, 3000));
       },
       "load tr098 param.xml file failed"},
      {"TR-098 model empty", [](AgentSandbox &b) { write_file(b.conf_dir() + "param.xml", ""); },
       "load tr098 param.xml file failed"},
      {"store a directory", [](AgentSandbox &b) { fs::create_directory(b.store_path()); },
       "Initialize valmer failed"},
      {"device library not a library",
       [](AgentSandbox &b) {
         write_file(b.root() + "junk.so", "junk\n");
         b.env()["CPE_LIBDEV_PATH"] = b.root() + "junk.so";
       },
       "junk.so"},
      {"diagnostics folder a file",
       [](AgentSandbox &b) {
         fs::remove_all(b.diag_dir());
         write_file(b.root() + "diag", "x");
       },
       "Initialize dldiag_info failed"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    AgentSandbox box;
    box.install_model();
    c.damage(box);
    RunResult r = testsupport::run_process(CPE_AGENT_PATH, {"-F", box.conf_dir(), "-M", "0"}, box.env(), 20s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_EQ(r.exit_status, 255);
    const std::string all = r.out + r.err;
    EXPECT_NE(all.find(c.message), std::string::npos) << all;
    EXPECT_NE(all.find("Initialize global variables failed"), std::string::npos) << all;
  }
}

TEST_F(StartupTest, MissingDeviceLibraryFailsAfterTheLogExists) {
  // Must be set before run(), which hands box.env() to the new process.
  box.env()["CPE_LIBDEV_PATH"] = box.root() + "no/libdev.so";
  RunResult r = run({"-F", box.conf_dir(), "-M", "1"});
  EXPECT_EQ(r.exit_status, 255);
  ASSERT_TRUE(file_exists(box.conf_dir() + "cpe.log"));
  EXPECT_NE(log().find("no/libdev.so"), std::string::npos) << log();
  EXPECT_NE(log().find("Initialize global variables failed"), std::string::npos);
}

TEST_F(StartupTest, StartsWritesItsFilesAndStopsCleanlyOnSigterm) {
  // Nothing has to answer at this address: the test waits only for initialization, then looks for
  // the URL in agent.conf.
  box.store_set("0x300005", "http://127.0.0.1:9/acs");
  box.store_set("0x300011", std::to_string(testsupport::free_tcp_port()));
  Process agent(CPE_AGENT_PATH, {"-F", box.conf_dir(), "-P", box.log_dir(), "-M", "1"}, box.env(),
                box.root());
  // The log may have been rotated once by then: both files together.
  const auto whole_log = [&] { return read_file(box.log_dir() + "cpe.log.bak") + read_file(box.log_dir() + "cpe.log"); };
  ASSERT_TRUE(agent.wait_until(
      [&] { return whole_log().find("Initialize global variables success") != std::string::npos; }, 15s))
      << whole_log() << agent.out();
  // With -P the log belongs in log_dir, and none may appear beside the configuration.
  EXPECT_FALSE(file_exists(box.conf_dir() + "cpe.log"));
  std::string conf = read_file(box.conf_dir() + "agent.conf");
  EXPECT_EQ(conf.substr(0, conf.find('\n')), "http://127.0.0.1:9/acs");
  // The newlines on both sides make this match a whole line, not part of a longer one.
  EXPECT_NE(conf.find("\n0000-00-00T00:00:00\n"), std::string::npos);
  EXPECT_NE(read_file(box.diag_dir() + "udpechodiag.info").find("\n1500\n"), std::string::npos);
  EXPECT_TRUE(file_exists(box.diag_dir() + "http_dldiag.info"));
  EXPECT_TRUE(file_exists(box.diag_dir() + "http_uldiag.info"));

  RunResult r = agent.stop(SIGTERM, 10s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 0);
  // Read after stop() has returned, so lines written during shutdown are included. SIGTERM is
  // signal 15.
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
  // Each pair of model files runs twice, with the stored selector at 0 and then at 1.
  const Case cases[] = {
      {"examples/param.xml", "examples/param_tr181.xml", "0"},
      {"examples/param.xml", "examples/param_tr181.xml", "1"},
      {"examples/full/param.xml", "examples/full/param_tr181.xml", "0"},
      {"examples/full/param.xml", "examples/full/param_tr181.xml", "1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.tr098) + " tr181=" + c.served);
    // Declared before the agent and so destroyed after it: the directories outlive the process
    // using them. A new sandbox per case also keeps an earlier success line out of the log being
    // polled.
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
    // Not an ASSERT, so after a failed start the agent is still stopped and the remaining models
    // are tried.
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
