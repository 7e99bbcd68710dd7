// Power cuts at random points: the real agent is killed with SIGKILL again
// and again while an ACS adds and deletes objects, sets attributes and
// reboots it, over at least 200 sessions. Every start must succeed, every
// message must stay valid, and the events the ACS must see (the bootstrap,
// every acknowledged Reboot's "M Reboot") are delivered in the end.
//
// CPE_POWER_CUT_SEED reproduces a run (the seed is printed on failure);
// CPE_POWER_CUT_SESSIONS changes the number of sessions (200).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "it_session_support.h"

using namespace std::chrono_literals;
using sessiontest::AcsSim;
using sessiontest::body_of;
using sessiontest::Rec;
using sessiontest::rpc;
using testsupport::AgentSandbox;
using testsupport::Process;
using testsupport::read_file;

namespace {


// Session i: add a LAN device, set attributes on instance 2, delete it again,
// and every third session a Reboot with its own command key.
std::string script(long sessions) {
  const std::string lan = "InternetGatewayDevice.LANDevice.";
  std::string out = "{\"sessions\":[";
  for (long i = 0; i < sessions; ++i) {
    const std::string n = std::to_string(i);
    std::string s = R"([{"type":"inform_response"})";
    s += "," + rpc("<cwmp:AddObject><ObjectName>" + lan + "</ObjectName><ParameterKey>a" + n +
                   "</ParameterKey></cwmp:AddObject>");
    s += "," + rpc(sessiontest::set_active_notification(lan + "2.LANHostConfigManagement.DHCPServerEnable"));
    s += "," + rpc("<cwmp:DeleteObject><ObjectName>" + lan + "2.</ObjectName><ParameterKey>d" + n +
                   "</ParameterKey></cwmp:DeleteObject>");
    if (i % 3 == 2) s += "," + rpc("<cwmp:Reboot><CommandKey>r" + n + "</CommandKey></cwmp:Reboot>");
    s += R"(,{"type":"empty"}])";
    out += (i ? "," : "") + s;
  }
  return out + "]}";
}

// The fields of a recorded request this test reads, parsed once.
struct Req {
  std::string kind;
  long session = -1;
  long conn = -1;
  bool valid = false;
  bool bootstrap = false;
  std::set<std::string> reboot_keys;  // CommandKeys of "M Reboot" events of an Inform
  bool answered = false;              // an Inform the simulator answered with an InformResponse
  bool acknowledged = false;          // an Inform the agent went on from
  std::string line;
};

// Parses the records not parsed yet (the record file only grows) and marks
// the acknowledged Informs: the agent sends more on a connection only after
// the InformResponse. An Inform answered just before a cut may or may not
// have reached the agent: the ACS has its events either way.
void parse_new(const std::vector<Rec> &recs, std::vector<Req> &out) {
  for (size_t i = out.size(); i < recs.size(); ++i) {
    const Rec &r = recs[i];
    Req q;
    q.kind = r.kind();
    q.session = r.num("session", -1);
    q.conn = r.conn();
    q.valid = r.has("\"violations\": []");
    q.line = r.line.substr(0, 600);
    q.answered = r.str("answered_with") == "inform_response";
    if (q.kind == "Inform") {
      const std::vector<std::string> ev = r.events();
      q.bootstrap = std::find(ev.begin(), ev.end(), "0 BOOTSTRAP") != ev.end();
      const std::string body = body_of(r);
      const std::string tag = "<EventCode>M Reboot</EventCode><CommandKey>";
      for (size_t at = body.find(tag); at != std::string::npos; at = body.find(tag, at + 1)) {
        const size_t from = at + tag.size();
        q.reboot_keys.insert(body.substr(from, body.find('<', from) - from));
      }
    }
    for (size_t j = out.size(); j-- > 0;) {
      if (out[j].conn != q.conn) continue;
      if (out[j].kind == "Inform") out[j].acknowledged = true;
      break;
    }
    out.push_back(std::move(q));
  }
}

long sessions_seen(const std::vector<Req> &reqs) {
  long top = -1;
  for (const Req &q : reqs) top = std::max(top, q.session);
  return top + 1;
}

// Keys of Reboots the agent answered and has not yet reported in an Inform
// the ACS answered (session i's Reboot carries the key "r<i>").
std::set<std::string> owed_reboots(const std::vector<Req> &reqs) {
  std::set<std::string> owed;
  for (const Req &q : reqs) {
    if (q.kind == "RebootResponse") owed.insert("r" + std::to_string(q.session));
    if (q.kind == "Inform" && q.answered)
      for (const std::string &k : q.reboot_keys) owed.erase(k);
  }
  return owed;
}

class PowerCut : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *given = std::getenv("CPE_POWER_CUT_SEED");
    seed_ = given ? static_cast<unsigned>(std::strtoul(given, nullptr, 10)) : std::random_device{}();
    const char *sessions = std::getenv("CPE_POWER_CUT_SESSIONS");
    sessions_ = sessions ? std::max(1L, std::strtol(sessions, nullptr, 10)) : 200;
    box_.install_model();
    box_.env()["CPE_TIME_SCALE"] = "20";         // retry back-off and periods 20 times shorter
    box_.env()["CPE_RESPONSE_DEADLINE_MS"] = "5000";
    box_.store_set("0x300020", "1", "short");     // periodic inform every (scaled) second
    box_.store_set("0x300021", "1", "int");
  }
  void start_agent() {
    agent_ = std::make_unique<Process>(
        CPE_AGENT_PATH, std::vector<std::string>{"-F", box_.conf_dir(), "-P", box_.log_dir(), "-M", "1", "-L", "1"},
        box_.env(), box_.root());
  }
  std::string log() const { return read_file(box_.log_dir() + "cpe.log.bak") + read_file(box_.log_dir() + "cpe.log"); }

  unsigned seed_ = 0;
  long sessions_ = 200;
  AgentSandbox box_;
  std::unique_ptr<Process> agent_;
};

TEST_F(PowerCut, AgentAlwaysStartsAndDeliversItsEvents) {
  SCOPED_TRACE("CPE_POWER_CUT_SEED=" + std::to_string(seed_));
  std::mt19937 rng(seed_);
  AcsSim acs({"--strict", "--schema", std::string(CPE_SOURCE_DIR) + "/tests/schema/cwmp-1-0.xsd"},
             script(sessions_ + 40));
  ASSERT_GT(acs.port(), 0);
  box_.store_set("0x300005", acs.url());

  std::vector<Req> reqs;
  auto update = [&] { parse_new(acs.records(), reqs); };
  // Cut the power a few requests after each start, a random moment later.
  int cuts = 0;
  start_agent();
  while (update(), sessions_seen(reqs) < sessions_) {
    const size_t target = reqs.size() + std::uniform_int_distribution<size_t>(1, 12)(rng);
    ASSERT_TRUE(acs.wait_for([&](const std::vector<Rec> &r) { return r.size() >= target; }, 30s))
        << "no progress after " << cuts << " cuts\n"
        << log().substr(0, 8000) << acs.dump();
    ASSERT_TRUE(agent_->running()) << "the agent ended by itself\n" << log().substr(0, 8000) << agent_->err();
    // Where in the work between two requests the cut falls.
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(rng)));
    agent_->stop(SIGKILL, 5s);
    ++cuts;
    start_agent();
  }

  // Power stays on: the agent delivers everything still owed, and a whole
  // session after the last start goes through.
  const size_t calm = reqs.size();
  const bool settled = acs.wait_for(
      [&](const std::vector<Rec> &r) {
        parse_new(r, reqs);
        if (!owed_reboots(reqs).empty()) return false;
        for (size_t i = calm; i < reqs.size(); ++i)
          if (reqs[i].kind == "Inform" && reqs[i].acknowledged) return true;
        return false;
      },
      60s);
  update();
  std::string missing;
  for (const std::string &k : owed_reboots(reqs)) missing += " " + k;
  const std::string text = log();
  EXPECT_TRUE(settled) << "M Reboot never delivered for:" << missing << "\n"
                       << text.substr(text.size() > 60000 ? text.size() - 60000 : 0)
                       << read_file(box_.conf_dir() + "agent.conf");
  EXPECT_TRUE(agent_->running());
  EXPECT_GE(cuts, sessions_ / 10);

  // The bootstrap is carried until acknowledged and never after; every
  // message was valid.
  bool bootstrapped = false;
  for (size_t i = 0; i < reqs.size(); ++i) {
    const Req &q = reqs[i];
    EXPECT_TRUE(q.valid) << q.line;
    if (q.kind != "Inform") continue;
    EXPECT_EQ(q.bootstrap, !bootstrapped) << "Inform " << i << ": " << q.line;
    if (q.bootstrap && q.acknowledged) bootstrapped = true;
  }
  EXPECT_TRUE(bootstrapped);
  const testsupport::RunResult stopped = agent_->stop(SIGTERM, 30s);
  // What the agent printed (a sanitizer's report among it) tells a failed stop apart.
  EXPECT_FALSE(stopped.timed_out) << stopped.err.substr(0, 20000);
  EXPECT_EQ(stopped.exit_status, 0) << stopped.err.substr(0, 20000);
}

}  // namespace
