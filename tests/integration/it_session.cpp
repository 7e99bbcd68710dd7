// The real agent against the scripted ACS simulator: the boot session with
// Digest authentication and cookies, periodic sessions, redirects, ACS faults,
// split responses, dropped connections with the retry back-off, and value
// changes reported through the command tool.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <ctime>
#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "agent_process.h"
#include "it_session_support.h"

using namespace std::chrono_literals;
using sessiontest::AcsSim;
using sessiontest::Rec;
using testsupport::AgentSandbox;
using testsupport::Process;
using testsupport::read_file;

namespace {

constexpr const char *kStatusParam =
    "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANIPConnection.1.ConnectionStatus";

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    box.install_model();
    box.store_set("0x300006", "cpe");
    box.store_set("0x300007", "secret");
    box.store_set("0x300020", "0", "short");  // periodic off unless a test wants it
    box.store_set("0x300021", "3600", "int");
  }
  std::unique_ptr<Process> start_agent(const std::string &url) {
    box.store_set("0x300005", url);
    return std::make_unique<Process>(CPE_AGENT_PATH, std::vector<std::string>{"-F", box.conf_dir(), "-P", box.log_dir(), "-M", "1", "-S", "100000"},
                                     box.env(), box.root());
  }
  std::string log() const { return read_file(box.log_dir() + "cpe.log"); }
  void cmd(const std::string &text) {
    const auto r = testsupport::run_process(CPE_CMD_PATH, {text}, box.env(), 10s);
    ASSERT_EQ(r.exit_status, 0) << r.err;
  }
  bool log_has(Process &agent, const std::string &text, std::chrono::milliseconds limit = 10s) {
    return agent.wait_until([&] { return log().find(text) != std::string::npos; }, limit);
  }
  // Every "retry_interval = N" written by the retry scheduler, in order.
  std::vector<int> retry_intervals() const {
    std::vector<int> out;
    const std::string text = log();
    const std::regex re("post_retry\\): retry_interval = ([0-9]+)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
      out.push_back(std::stoi((*it)[1].str()));
    return out;
  }
  static std::vector<Rec> of_conn(const std::vector<Rec> &all, long conn) {
    std::vector<Rec> out;
    for (const Rec &r : all)
      if (r.conn() == conn) out.push_back(r);
    return out;
  }
  static std::vector<std::string> kinds(const std::vector<Rec> &recs) {
    std::vector<std::string> out;
    for (const Rec &r : recs) out.push_back(r.kind());
    return out;
  }
  AgentSandbox box;
};

std::string value_of(const std::string &body, const std::string &name) {
  std::smatch m;
  const std::regex re("<Name>" + std::regex_replace(name, std::regex("\\."), "\\.") +
                      "</Name><Value xsi:type=\\\\\"([a-zA-Z:]+)\\\\\"");
  return std::regex_search(body, m, re) ? m[1].str() : std::string();
}

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizerThreads = true;  // a sanitizer adds threads under the program's name
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
constexpr bool kSanitizerThreads = true;
#else
constexpr bool kSanitizerThreads = false;
#endif
#else
constexpr bool kSanitizerThreads = false;
#endif

// After its boot session the idle agent runs its long-lived threads only,
// one of each: no thread is left of the session, and none runs that the
// contributor notes do not list.
TEST_F(SessionTest, IdleAgentRunsOnlyItsLongLivedThreads) {
  AcsSim acs({});
  ASSERT_GT(acs.port(), 0);
  auto agent = start_agent(acs.url());
  ASSERT_TRUE(log_has(*agent, "Handler thread will closed\n", 30s)) << acs.dump() << log();
  std::multiset<std::string> names;
  for (const auto &task : std::filesystem::directory_iterator("/proc/" + std::to_string(agent->pid()) + "/task")) {
    std::string name = read_file(task.path().string() + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.insert(name);
  }
  const std::multiset<std::string> expected{"cpe_agent", "p_loop", "p_CLI"};
  if (kSanitizerThreads)
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), std::set<std::string>(expected.begin(), expected.end()));
  else
    EXPECT_EQ(names, expected);
}

TEST_F(SessionTest, BootWithDigestAuthCookiesThenPeriodic) {
  AcsSim acs({"--auth", "digest", "--user", "cpe", "--password", "secret", "--cookies", "set-cookie"});
  ASSERT_GT(acs.port(), 0);
  box.store_set("0x300020", "1", "short");
  box.store_set("0x300021", "15", "int");
  auto agent = start_agent(acs.url());

  // 401 first, answered at once on the same connection.
  ASSERT_TRUE(acs.wait_for([](const std::vector<Rec> &r) {
    for (const Rec &x : r)
      if (x.kind() == "Inform" && x.has("\"auth_ok\": true")) return true;
    return false;
  }, 30s)) << acs.dump() << log();
  ASSERT_TRUE(acs.wait_for([](const std::vector<Rec> &r) { return r.size() >= 3; }, 10s)) << acs.dump();
  const std::vector<Rec> all = acs.records();

  const Rec &first = all[0];
  EXPECT_EQ(first.kind(), "Inform");
  const std::vector<std::string> boot_events = first.events();
  // The timer starts before the boot events are queued, so a "2 PERIODIC" due
  // at once may stand first; the boot events keep their own order.
  std::vector<std::string> boot_only;
  for (const std::string &e : boot_events)
    if (e != "2 PERIODIC") boot_only.push_back(e);
  EXPECT_EQ(boot_only, (std::vector<std::string>{"0 BOOTSTRAP", "1 BOOT"})) << first.line;
  EXPECT_EQ(first.num("retry_count"), 0);
  EXPECT_FALSE(first.has("\"Authorization\""));
  EXPECT_TRUE(first.has("\"Manufacturer\": \"Varkel Networks\"")) << first.line;
  EXPECT_TRUE(first.has("\"OUI\": \"0A1B2C\""));
  EXPECT_TRUE(first.has("\"SerialNumber\": \"SG0000000001\""));
  EXPECT_TRUE(first.has("cwmp:ParameterValueStruct[10]")) << "the forced parameters, no changed ones";
  for (const char *name : {"InternetGatewayDevice.DeviceInfo.SpecVersion", "InternetGatewayDevice.DeviceInfo.HardwareVersion",
                           "InternetGatewayDevice.DeviceInfo.SoftwareVersion", "InternetGatewayDevice.DeviceInfo.Description",
                           "InternetGatewayDevice.DeviceInfo.Customerid", "InternetGatewayDevice.DeviceInfo.ProvisioningCode",
                           "InternetGatewayDevice.ManagementServer.ConnectionRequestURL",
                           "InternetGatewayDevice.ManagementServer.ParameterKey",
                           "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANIPConnection.1.ExternalIPAddress",
                           "InternetGatewayDevice.DeviceSummary"})
    EXPECT_EQ(value_of(first.line, name), "xsd:string") << name;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(first.line, m, std::regex("<CurrentTime>([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2})Z</CurrentTime>")))
      << first.line;
  std::tm tm{};
  ASSERT_NE(strptime(m[1].str().c_str(), "%Y-%m-%dT%T", &tm), nullptr);
  EXPECT_LT(std::abs(static_cast<double>(timegm(&tm)) - first.time()), 5.0) << "CurrentTime is UTC now";

  // The challenge is answered on the connection its nonce belongs to: no
  // retry, RetryCount 0.
  const Rec &second = all[1];
  EXPECT_EQ(second.kind(), "Inform");
  EXPECT_EQ(second.conn(), first.conn());
  EXPECT_TRUE(second.has("\"Authorization\": \"Digest ")) << second.line;
  EXPECT_EQ(second.num("retry_count"), 0);
  EXPECT_TRUE(retry_intervals().empty());

  // InformResponse, then the empty POST (cookie returned); the ACS's 204 to
  // it ends the session: nothing more is sent.
  const std::vector<Rec> boot = of_conn(all, second.conn());
  ASSERT_EQ(kinds(boot), (std::vector<std::string>{"Inform", "Inform", "empty"})) << acs.dump();
  EXPECT_TRUE(boot[2].has("\"cookie_returned\": true")) << boot[2].line;
  EXPECT_TRUE(boot[2].has("\"Authorization\": \"Digest ")) << "every request of the session authenticates";
  EXPECT_TRUE(boot[2].has("\"Content-Length\": \"0\""));
  EXPECT_FALSE(boot[2].has("\"Content-Type\"")) << "an empty POST has no Content-Type";
  EXPECT_FALSE(boot[2].has("\"SOAPAction\"")) << "an empty POST has no SOAPAction";

  // A later session of its own for the periodic inform, with RetryCount back at 0.
  ASSERT_TRUE(acs.wait_for([](const std::vector<Rec> &r) {
    for (const Rec &x : r)
      if (x.kind() == "Inform" && x.events() == std::vector<std::string>{"2 PERIODIC"} &&
          x.has("\"auth_ok\": true"))
        return true;
    return false;
  }, 40s)) << acs.dump();
  bool periodic_authenticated = false;
  for (const Rec &x : acs.records())
    if (x.kind() == "Inform" && x.events() == std::vector<std::string>{"2 PERIODIC"}) {
      EXPECT_EQ(x.num("retry_count"), 0);
      EXPECT_FALSE(x.has("\"auth_detail\": \"unknown nonce\"")) << "no nonce of an earlier connection";
      periodic_authenticated = periodic_authenticated || x.has("\"auth_ok\": true");
    }
  EXPECT_TRUE(periodic_authenticated);
  EXPECT_TRUE(agent->running());
}

TEST_F(SessionTest, RedirectThenInformFaultRetriedInSessionAndSplitResponse) {
  // The new ACS answers the first Inform with fault 8005, then sends the
  // InformResponse in two pieces.
  AcsSim moved({}, R"({"sessions": [[{"type": "fault", "code": 8005},
      {"type": "split", "pieces": 2, "pause_ms": 300, "then": {"type": "inform_response"}}]]})");
  ASSERT_GT(moved.port(), 0);
  AcsSim acs({}, R"({"sessions": [[{"type": "redirect", "status": 302, "location": ")" + moved.url("/newacs") +
                     R"("}]]})");
  ASSERT_GT(acs.port(), 0);
  auto agent = start_agent(acs.url());

  ASSERT_TRUE(moved.wait_for([](const std::vector<Rec> &r) { return r.size() >= 3; }, 30s))
      << acs.dump() << moved.dump() << log();
  const std::vector<Rec> old_acs = acs.records();
  ASSERT_EQ(old_acs.size(), 1u) << acs.dump();
  EXPECT_EQ(old_acs[0].kind(), "Inform");

  const std::vector<Rec> r = moved.records();
  EXPECT_EQ(r[0].str("path"), "/newacs");
  ASSERT_TRUE(log_has(*agent, "Handler thread will closed\n", 10s));
  EXPECT_EQ(kinds(moved.records()), (std::vector<std::string>{"Inform", "Inform", "empty"})) << moved.dump();
  for (const Rec &x : r) EXPECT_EQ(x.conn(), r[0].conn()) << "one connection on the new ACS";
  // The same session goes on there: the same events, no event of its own.
  EXPECT_EQ(r[0].events(), old_acs[0].events());
  const std::vector<std::string> ev = r[0].events();
  EXPECT_NE(std::find(ev.begin(), ev.end(), "1 BOOT"), ev.end()) << "unacknowledged events go again";
  EXPECT_EQ(std::find(ev.begin(), ev.end(), "6 CONNECTION REQUEST"), ev.end()) << r[0].line;
  EXPECT_EQ(r[0].num("retry_count"), 0);
  EXPECT_EQ(r[1].num("retry_count"), 1) << "the 8005 re-send counts";
  EXPECT_EQ(r[1].events(), ev);
  // For this session only: agent.conf and the store keep the configured URL.
  EXPECT_EQ(read_file(box.conf_dir() + "agent.conf").find(moved.url("/newacs")), std::string::npos);
  EXPECT_NE(read_file(box.conf_dir() + "agent.conf").find(acs.url()), std::string::npos);
  EXPECT_TRUE(agent->running());
}

// Every <Name> of an Inform body, in order.
std::vector<std::string> inform_names(const Rec &r) {
  std::vector<std::string> out;
  const std::string body = sessiontest::body_of(r);
  const std::regex re("<Name>([^<]*)</Name>");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), re); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1].str());
  return out;
}

// An ACS that drops every connection for more than an hour of the agent's
// waits (twelve attempts; the clock 2000 times faster) is reached by the
// agent's own retries once it is back: no give-up after a few tries (the
// local retry limit of command "4" does not bound it), the waits in the
// windows of the standard's table, growth stopping at the tenth retry, and
// after a flood of value changes during the outage every name listed once.
TEST_F(SessionTest, AcsOutageOfAnHourEndsWithTheAgentsOwnRetry) {
  constexpr int kFailures = 12;
  constexpr double kScale = 2000;
  std::string script = R"({"sessions": [)";
  for (int i = 0; i < kFailures; ++i) script += std::string(i ? "," : "") + R"([{"type": "close"}])";
  script += "]}";
  AcsSim acs({"--strict", "--schema", std::string(CPE_SOURCE_DIR) + "/tests/schema/cwmp-1-0.xsd"}, script);
  ASSERT_GT(acs.port(), 0);
  box.env()["CPE_TIME_SCALE"] = "2000";
  auto agent = start_agent(acs.url());
  ASSERT_TRUE(log_has(*agent, "listen ok.\n")) << log();
  cmd("4 2");  // the old give-up point: now it bounds only in-session re-sends

  // A flood of changes of three names with active notification while the
  // ACS is away (two of them are in every Inform anyway).
  const std::string changed = std::string("2 ") + kStatusParam +
                              " InternetGatewayDevice.DeviceInfo.ProvisioningCode"
                              " InternetGatewayDevice.DeviceInfo.SoftwareVersion";
  int floods = 0;
  const auto until = std::chrono::steady_clock::now() + 90s;
  while (acs.records().size() < static_cast<size_t>(kFailures) - 1 && std::chrono::steady_clock::now() < until) {
    cmd(changed);
    ++floods;
  }
  ASSERT_TRUE(acs.wait_for([](const std::vector<Rec> &r) { return count_kind(r, "empty") >= 1; }, 60s))
      << acs.dump() << log().substr(0, 4000);
  const std::vector<Rec> r = acs.records();
  ASSERT_GE(r.size(), static_cast<size_t>(kFailures) + 2) << acs.dump();
  EXPECT_GT(floods, 10);

  // One Inform per attempt, each on its own connection, RetryCount counting.
  for (int i = 0; i <= kFailures; ++i) {
    const Rec &x = r[static_cast<size_t>(i)];
    ASSERT_EQ(x.kind(), "Inform") << x.line;
    EXPECT_EQ(x.num("retry_count"), i);
    EXPECT_EQ(x.conn(), i);
    EXPECT_TRUE(x.has("\"violations\": []")) << x.line;
    const std::vector<std::string> names = inform_names(x);
    std::set<std::string> once(names.begin(), names.end());
    EXPECT_EQ(once.size(), names.size()) << "a name listed twice in attempt " << i << ": " << x.line;
  }
  // The successful Inform: the boot events waited for it, the flood is one
  // "4 VALUE CHANGE" and one entry for the changed name.
  const Rec &ok = r[kFailures];
  const std::vector<std::string> ev = ok.events();
  EXPECT_EQ(ev, (std::vector<std::string>{"0 BOOTSTRAP", "1 BOOT", "4 VALUE CHANGE"})) << ok.line;
  const std::vector<std::string> names = inform_names(ok);
  EXPECT_EQ(std::count(names.begin(), names.end(), kStatusParam), 1) << ok.line;
  EXPECT_EQ(std::count(names.begin(), names.end(), "InternetGatewayDevice.DeviceInfo.ProvisioningCode"), 1);
  EXPECT_EQ(kinds(of_conn(r, ok.conn())), (std::vector<std::string>{"Inform", "empty"}));
  for (const Rec &x : of_conn(r, ok.conn())) EXPECT_TRUE(x.has("\"violations\": []")) << x.line;

  // The waits the agent chose, in the windows of the table (whole seconds).
  const int table[][2] = {{5, 10},     {10, 20},    {20, 40},    {40, 80},     {80, 160},   {160, 320},
                          {320, 640},  {640, 1280}, {1280, 2560}, {2560, 5120}, {2560, 5120}, {2560, 5120}};
  const std::vector<int> waits = retry_intervals();
  ASSERT_EQ(waits.size(), static_cast<size_t>(kFailures)) << log().substr(0, 4000);
  for (int k = 0; k < kFailures; ++k) {
    EXPECT_GE(waits[static_cast<size_t>(k)], table[k][0]) << "wait after failure " << k + 1;
    EXPECT_LE(waits[static_cast<size_t>(k)], table[k][1]) << "wait after failure " << k + 1;
    // What the ACS saw: never sooner than the window's low end (scaled).
    const double gap = (r[static_cast<size_t>(k) + 1].time() - r[static_cast<size_t>(k)].time()) * kScale;
    EXPECT_GE(gap, table[k][0] - 1.0) << "attempt " << k + 1 << " came too soon";
  }
  // More than an hour of waiting went by before the ACS was reached.
  double waited = 0;
  for (int w : waits) waited += w;
  EXPECT_GT(waited, 3600);
  EXPECT_TRUE(agent->running());
}

}  // namespace
