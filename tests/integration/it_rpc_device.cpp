// GetRPCMethods, Reboot, FactoryReset and ScheduleInform in real sessions with
// the scripted ACS simulator; the simulated gateway restarts the agent in place
// when it reboots.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "agent_process.h"
#include "cwmp_schema.h"
#include "it_session_support.h"

using namespace std::chrono_literals;
using testsupport::AgentSandbox;
using testsupport::Process;
using testsupport::read_file;
using sessiontest::rpc;

namespace {

// Symbol that the factory reset test looks up with dlsym() to read and write the value directly in
// the device library.
const char kProvCode[] = "igd_InternetGatewayDevice_DeviceInfo_ProvisioningCode";

const std::string kInformResponse = R"({"type":"inform_response"})";
const std::string kEmpty = R"({"type":"empty"})";

// One request the simulator received, as its JSON line.
struct Record {
  // The line is searched as text and not parsed, so the search strings must match the simulator's
  // spacing, with one space after each colon.
  std::string line;
  // The closing quote is part of the search, so "Reboot" does not match a "RebootResponse" record.
  bool is(const std::string &kind) const { return line.find("\"kind\": \"" + kind + "\"") != std::string::npos; }
  // Searches the whole line, body included. Quotes inside the body are escaped, so a search for "M
  // Reboot" with its quotes finds the event as a JSON string and not the EventCode element.
  bool has(const std::string &text) const { return line.find(text) != std::string::npos; }
  // The SOAP body text with the JSON escapes of quotes undone.
  std::string body() const {
    const std::string tag = "\"body\": \"";
    const size_t at = line.find(tag);
    if (at == std::string::npos) return {};
    std::string out;
    for (size_t i = at + tag.size(); i < line.size(); ++i) {
      // A backslash and the character after it are consumed together, so an escaped quote does not
      // end the text. "\n" becomes a line break; any other escape keeps just the character after
      // the backslash, which turns \" into a plain quote.
      if (line[i] == '\\' && i + 1 < line.size()) {
        const char n = line[++i];
        out += n == 'n' ? '\n' : n;
      } else if (line[i] == '"') {
        // The first unescaped quote closes the JSON string; the fields after it are not part of
        // the body.
        break;
      } else {
        out += line[i];
      }
    }
    return out;
  }
};

// Runs the simulator as a child process. The script goes in through a file, the port comes back on
// its standard output and the requests through the record file.
class AcsSim {
 public:
  AcsSim(const std::string &dir, const std::string &sessions) {
    script_ = dir + "acs_script.json";
    record_ = dir + "acs_record.jsonl";
    // Written before the process starts, as the simulator gets the path on its command line.
    // `sessions` is a comma-separated run of JSON arrays without the outer brackets.
    testsupport::write_file(script_, "{\"sessions\":[" + sessions + "]}");
    proc_ = std::make_unique<Process>(
        "/usr/bin/env",
        std::vector<std::string>{"python3", std::string(CPE_SOURCE_DIR) + "/tools/acs_sim.py", "--port", "0",
                                 "--script", script_, "--record", record_},
        std::map<std::string, std::string>{}, dir);
    std::smatch m;
    const std::regex re("ACS simulator listening on 127\\.0\\.0\\.1:([0-9]+)");
    proc_->wait_until(
        [&] {
          const std::string out = proc_->out();
          if (!std::regex_search(out, m, re)) return false;
          // Converted inside the callback because the match points into `out`, which is gone once
          // the callback returns. If the line does not appear in 10 seconds, port_ stays 0, and
          // start() checks for that.
          port_ = std::stoi(m[1]);
          return true;
        },
        10s);
  }
  ~AcsSim() {
    if (proc_) proc_->stop(SIGTERM, 5s);
  }
  int port() const { return port_; }
  // Reads the file anew on each call. Tests keep record indices from one call to the next, which
  // relies on the simulator only appending to it.
  std::vector<Record> records() const {
    std::vector<Record> out;
    for (const std::string &l : testsupport::complete_lines(read_file(record_)))
      if (!l.empty()) out.push_back({l});
    return out;
  }

 private:
  std::unique_ptr<Process> proc_;
  std::string script_, record_;
  int port_ = 0;
};

// start() brings up both processes, then a test follows the course of events by record index: it
// finds a response first and searches for the next Inform behind it. The agent's log and the
// gateway's state files show the effects that the ACS cannot see.
class RpcDeviceAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    box_.install_model();
    box_.store_set("0x300020", "0", "short");  // no periodic inform: sessions only when asked
  }
  // The order is fixed: the port is known only once the simulator runs, and the agent needs the
  // URL in its store when it starts.
  void start(const std::vector<std::string> &sessions) {
    std::string joined;
    for (const std::string &s : sessions) joined += (joined.empty() ? "" : ",") + s;
    acs_ = std::make_unique<AcsSim>(box_.root(), joined);
    ASSERT_GT(acs_->port(), 0) << "ACS simulator did not start";
    box_.store_set("0x300005", "http://127.0.0.1:" + std::to_string(acs_->port()) + "/acs");
    agent_ = std::make_unique<Process>(CPE_AGENT_PATH,
                                       std::vector<std::string>{"-F", box_.conf_dir(), "-P", box_.log_dir(),
                                                                "-M", "1", "-L", "4", "-S", "100000"},
                                       box_.env(), box_.root());
  }
  // True once the agent has reached the ACS, false when it reports that it
  // has no session engine to do so.
  bool sessions_work() {
    // Stays true on a time-out as well. An agent that neither reaches the ACS nor logs the message
    // therefore fails in the test's own checks instead of being skipped.
    bool engine = true;
    agent_->wait_until(
        [&] {
          if (!acs_->records().empty()) return true;
          engine = log().find("no session engine is available") == std::string::npos;
          return !engine;
        },
        20s);
    return engine;
  }
  void TearDown() override {
    // The agent goes first, so it does not run on against an ACS that has already stopped.
    if (agent_) agent_->stop(SIGKILL, 5s);
    agent_.reset();
    acs_.reset();
  }
  // Joins the steps into one JSON array: steps a and b give "[a,b]".
  static std::string session(const std::vector<std::string> &steps) {
    std::string out;
    for (const std::string &s : steps) out += (out.empty() ? "" : ",") + s;
    return "[" + out + "]";
  }
  // Index of the first record at or after `from` that satisfies `pred`, or -1.
  template <class Pred>
  int wait_record(Pred pred, size_t from = 0, std::chrono::milliseconds limit = 20s) {
    // Stays -1 when the time runs out. Callers must check for that before at(), where -1 would
    // turn into a huge index and throw.
    int found = -1;
    agent_->wait_until(
        [&] {
          const std::vector<Record> r = acs_->records();
          for (size_t i = from; i < r.size(); ++i)
            if (pred(r[i])) {
              found = static_cast<int>(i);
              return true;
            }
          return false;
        },
        limit);
    return found;
  }
  Record at(int i) { return acs_->records().at(static_cast<size_t>(i)); }
  std::string log() { return read_file(box_.log_dir() + "cpe.log"); }
  std::string gw(const char *name) { return read_file(box_.state_dir() + name); }
  // The command port of each start of the agent, in order.
  std::vector<int> command_ports() {
    std::vector<int> out;
    const std::string text = log();
    // The search text is 13 characters long, so at + 13 is the first digit, and atoi() stops at
    // the first character that is not one.
    for (size_t at = text.find("Command port "); at != std::string::npos; at = text.find("Command port ", at + 1))
      out.push_back(std::atoi(text.c_str() + at + 13));
    return out;
  }
  // Further events do not matter, so this also matches a boot Inform that carries "M Reboot" or "0
  // BOOTSTRAP".
  static bool boot_inform(const Record &r) { return r.is("Inform") && r.has("\"1 BOOT\""); }

  AgentSandbox box_;
  std::unique_ptr<AcsSim> acs_;
  std::unique_ptr<Process> agent_;
};

TEST_F(RpcDeviceAgent, GetRPCMethodsListsTheMethodsInOrder) {
  // The list of a 1.0 session; later versions add to it.
  box_.env()["CPE_CWMP_VERSION"] = "1.0";
  start({session({kInformResponse, rpc("<cwmp:GetRPCMethods></cwmp:GetRPCMethods>"), kEmpty})});
  if (!sessions_work()) GTEST_SKIP() << "the agent has no session engine yet";
  const int i = wait_record([](const Record &r) { return r.is("GetRPCMethodsResponse"); });
  ASSERT_GE(i, 0) << log();
  // The expected items are built as one string and compared together with the array header. A
  // missing, extra or reordered method fails, and so does a count other than the 13 names here.
  std::string list;
  for (const char *m : {"GetRPCMethods", "SetParameterValues", "GetParameterValues", "GetParameterNames",
                        "GetParameterAttributes", "SetParameterAttributes", "AddObject", "DeleteObject", "Reboot",
                        "Download", "Upload", "FactoryReset", "ScheduleInform"})
    list += std::string("<string>") + m + "</string>";
  const std::string body = at(i).body();
  EXPECT_SCHEMA_VALID(body);
  EXPECT_NE(body.find("<MethodList xsi:type=\"SOAP-ENC:Array\" SOAP-ENC:arrayType=\"xsd:string[13]\">" + list +
                      "</MethodList>"),
            std::string::npos)
      << body;
}

TEST_F(RpcDeviceAgent, RebootWithCommandKeyRestartsAndReportsMReboot) {
  start({session({kInformResponse, rpc("<cwmp:Reboot><CommandKey>k1</CommandKey></cwmp:Reboot>"), kEmpty})});
  if (!sessions_work()) GTEST_SKIP() << "the agent has no session engine yet";
  // Taken before the reboot, to be compared with the pid after it.
  const pid_t pid = agent_->pid();
  const int resp = wait_record([](const Record &r) { return r.is("RebootResponse"); });
  ASSERT_GE(resp, 0) << log();
  EXPECT_SCHEMA_VALID(at(resp).body());
  // Starting behind the response keeps the boot Inform of the first start from matching.
  const int boot = wait_record(boot_inform, static_cast<size_t>(resp) + 1);
  ASSERT_GE(boot, 0) << log();
  // The ACS's 204 to the RebootResponse ended the session (the empty POST came
  // before the Reboot): nothing more was sent before the device went down.
  EXPECT_EQ(boot, resp + 1);
  const Record inform = at(boot);
  EXPECT_TRUE(inform.has("\"M Reboot\"")) << inform.line;
  EXPECT_NE(inform.body().find("<EventCode>M Reboot</EventCode><CommandKey>k1</CommandKey>"), std::string::npos)
      << inform.body();
  // The first session's Inform was answered, so the bootstrap is already acknowledged and must not
  // come again after a plain reboot.
  EXPECT_FALSE(inform.has("\"0 BOOTSTRAP\""));
  EXPECT_EQ(gw("reboots"), "1\n");
  EXPECT_TRUE(agent_->running());
  EXPECT_EQ(agent_->pid(), pid);  // restarted in place

  // The restarted image binds the command port again and serves the queue:
  // the old image's socket did not survive the exec to hold the port.
  std::vector<int> ports;
  // Each poll assigns `ports` anew. Index 0 is then the port of the first start and index 1 that
  // of the restarted image.
  ASSERT_TRUE(agent_->wait_until([&] { return (ports = command_ports()).size() >= 2; }, 10s)) << log();
  const std::vector<int> listening = testsupport::listening_ports(pid);
  EXPECT_EQ(std::count(listening.begin(), listening.end(), ports[1]), 1);
  // The restarted image may get the same port again. It is then rightly in use, and the check
  // above already demands exactly one listener on it.
  if (ports[0] != ports[1]) {
    EXPECT_EQ(std::count(listening.begin(), listening.end(), ports[0]), 0);
  }
  // A listening socket alone does not prove that commands are handled; the log line shows that
  // this one was carried out.
  ASSERT_TRUE(box_.send_command("1"));
  EXPECT_TRUE(agent_->wait_until([&] { return log().find("call ACL_changed() success.\n") != std::string::npos; }, 10s))
      << log();
}

TEST_F(RpcDeviceAgent, RebootWithoutCommandKeyFaultsAndWithAnEmptyOneReboots) {
  // A missing CommandKey and an empty one are different cases: the first is refused with fault
  // 9002, the second is a valid key. The refusal does not end the session, so both fit into one.
  start({session({kInformResponse, rpc("<cwmp:Reboot></cwmp:Reboot>"),
                  rpc("<cwmp:Reboot><CommandKey></CommandKey></cwmp:Reboot>"), kEmpty})});
  if (!sessions_work()) GTEST_SKIP() << "the agent has no session engine yet";
  const int fault = wait_record([](const Record &r) { return r.is("Fault"); });
  ASSERT_GE(fault, 0) << log();
  EXPECT_TRUE(at(fault).has("\"fault_code\": 9002")) << at(fault).line;
  EXPECT_SCHEMA_VALID(at(fault).body());
  const int resp = wait_record([](const Record &r) { return r.is("RebootResponse"); }, static_cast<size_t>(fault));
  ASSERT_GE(resp, 0) << log();
  EXPECT_SCHEMA_VALID(at(resp).body());
  const int boot = wait_record(boot_inform, static_cast<size_t>(resp) + 1);
  ASSERT_GE(boot, 0) << log();
  const std::string body = at(boot).body();
  // Both spellings of an empty element mean the same in XML, so either is accepted.
  EXPECT_TRUE(body.find("<EventCode>M Reboot</EventCode><CommandKey></CommandKey>") != std::string::npos ||
              body.find("<EventCode>M Reboot</EventCode><CommandKey />") != std::string::npos)
      << body;
  EXPECT_EQ(gw("reboots"), "1\n");  // one reboot for the one accepted request
}

TEST_F(RpcDeviceAgent, FactoryResetBootstrapsWithDefaultValues) {
  // A value changed on the gateway before the agent starts.
  std::string initial;
  {
    // Points the device library at this sandbox's gateway state. The inner block ends the setting
    // before the agent is started with its own environment.
    testsupport::ScopedEnv state("SIMGW_STATE_DIR", box_.state_dir());
    void *lib = dlopen(LIBDEV_PATH, RTLD_NOW);
    ASSERT_NE(lib, nullptr);
    auto fn = reinterpret_cast<int (*)(int, void *, int *)>(dlsym(lib, kProvCode));
    ASSERT_NE(fn, nullptr);
    char buf[256] = {};
    int loc[8] = {};
    // A first argument of 0 reads the value into the buffer; 1, as used below, writes it.
    ASSERT_EQ(fn(0, buf, loc), 0);
    initial = buf;
    // A writable array, because the function takes a non-const pointer.
    char value[] = "changed-by-test";
    ASSERT_EQ(fn(1, value, loc), 0);
    dlclose(lib);
  }
  start({session({kInformResponse, rpc("<cwmp:FactoryReset/>"), kEmpty})});
  if (!sessions_work()) GTEST_SKIP() << "the agent has no session engine yet";
  const int resp = wait_record([](const Record &r) { return r.is("FactoryResetResponse"); });
  ASSERT_GE(resp, 0) << log();
  EXPECT_SCHEMA_VALID(at(resp).body());
  const int boot = wait_record(boot_inform, static_cast<size_t>(resp) + 1);
  ASSERT_GE(boot, 0) << log();
  // An ACS had already answered this agent, so the bootstrap event appears again only because of
  // the reset.
  EXPECT_TRUE(at(boot).has("\"0 BOOTSTRAP\"")) << at(boot).line;
  EXPECT_EQ(gw("factory_resets"), "1\n");
  // Cleared once the ACS acknowledged the bootstrap (the plain course answers
  // the boot Inform with an InformResponse), not before.
  const std::string cleared("0\0\0\0", 4);
  // The result of the wait is not used: on a time-out the comparison below fails and prints what
  // the file holds.
  testsupport::wait_until([&] { return read_file(box_.conf_dir() + "fr.conf") == cleared; }, std::chrono::seconds(10));
  EXPECT_EQ(read_file(box_.conf_dir() + "fr.conf"), cleared);

  testsupport::ScopedEnv state("SIMGW_STATE_DIR", box_.state_dir());
  void *lib = dlopen(LIBDEV_PATH, RTLD_NOW);
  ASSERT_NE(lib, nullptr);
  auto fn = reinterpret_cast<int (*)(int, void *, int *)>(dlsym(lib, kProvCode));
  char buf[256] = {};
  int loc[8] = {};
  ASSERT_EQ(fn(0, buf, loc), 0);
  // The value read before the change is back, so the reset undid "changed-by-test" on the gateway
  // itself and not just in the agent's own files.
  EXPECT_EQ(std::string(buf), initial);
  dlclose(lib);
}

TEST_F(RpcDeviceAgent, ScheduleInformStartsASessionAfterTheDelay) {
  // "1a" starts with a digit but is no number, so it must be refused as a whole with 9003 and not
  // be read as 1. The valid request follows in the same session.
  start({session({kInformResponse,
                  rpc("<cwmp:ScheduleInform><DelaySeconds>1a</DelaySeconds><CommandKey>bad</CommandKey>"
                      "</cwmp:ScheduleInform>"),
                  rpc("<cwmp:ScheduleInform><DelaySeconds>2</DelaySeconds><CommandKey>sk</CommandKey>"
                      "</cwmp:ScheduleInform>"),
                  kEmpty})});
  if (!sessions_work()) GTEST_SKIP() << "the agent has no session engine yet";
  const int fault = wait_record([](const Record &r) { return r.is("Fault"); });
  ASSERT_GE(fault, 0) << log();
  EXPECT_TRUE(at(fault).has("\"fault_code\": 9003")) << at(fault).line;
  EXPECT_SCHEMA_VALID(at(fault).body());
  const int resp = wait_record([](const Record &r) { return r.is("ScheduleInformResponse"); });
  ASSERT_GE(resp, 0) << log();
  EXPECT_SCHEMA_VALID(at(resp).body());
  // Periodic informs are off, so the next Inform after the response should be the scheduled one.
  // The checks below confirm it by its event and key, and rule out a restart.
  const int next = wait_record([](const Record &r) { return r.is("Inform"); }, static_cast<size_t>(resp) + 1);
  ASSERT_GE(next, 0) << log();
  const Record inform = at(next);
  EXPECT_NE(inform.body().find("<EventCode>M ScheduleInform</EventCode><CommandKey>sk</CommandKey>"),
            std::string::npos)
      << inform.body();
  EXPECT_FALSE(inform.has("\"1 BOOT\""));
  // Two seconds after the answer, not before.
  const std::regex t("\"time\": ([0-9.]+)");
  std::smatch a, b;
  // Copies with names of their own, because the match results point into the strings they were
  // made from.
  const std::string la = at(resp).line, lb = inform.line;
  ASSERT_TRUE(std::regex_search(la, a, t) && std::regex_search(lb, b, t));
  // Both times are the simulator's, so small delays on the way can shorten the gap a little. A
  // response at 10.05 and an Inform at 12.00 give 1.95 and pass; a session started after one
  // second would fail.
  EXPECT_GE(std::stod(b[1]) - std::stod(a[1]), 1.9);
}

}  // namespace
