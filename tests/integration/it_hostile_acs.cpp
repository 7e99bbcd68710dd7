// The real agent against a hostile or odd ACS: each row scripts the first
// session(s) of a strict simulator (Host, empty-POST framing and the schema of
// every message checked), and the agent must survive it and deliver its boot
// events afterwards, in the same session or through the retry policy. The rows
// run side by side, one agent and one simulator each.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "agent_process.h"
#include "it_session_support.h"

using namespace std::chrono_literals;
using sessiontest::AcsSim;
using sessiontest::Rec;
using testsupport::AgentSandbox;
using testsupport::Process;
using testsupport::read_file;

namespace {

struct Row {
  const char *name;
  std::string sessions;     // JSON list of scripted sessions; later ones take the plain course
  std::vector<std::string> sim_args;
  const char *log_line;     // written by the agent while it meets the hostile answer
  bool retried;             // delivery needs a new session through the retry policy
};

std::string self_redirects(int count) {
  std::string s = "[";
  for (int i = 0; i < count; ++i) s += std::string(i ? "," : "") + R"([{"type":"redirect","status":302,"location":"{self}/loop"}])";
  return s + "]";
}

std::string cookies(int count, size_t size) {
  std::string h;
  for (int i = 0; i < count; ++i)
    h += std::string(i ? "," : "") + "[\"Set-Cookie\",\"c" + std::to_string(i) + "=" + std::string(size, 'v') +
         "=; Path=/;\"]";
  return h;
}

std::vector<Row> rows() {
  return {
      // Framing (the InformResponse is taken in the same session).
      {"chunked InformResponse", R"([[{"type":"inform_response","chunked":true,"chunk_size":5}]])", {}, nullptr,
       false},
      {"InformResponse read to the close", R"([[{"type":"inform_response","no_length":true}]])", {}, nullptr, false},
      {"InformResponse in many segments",
       R"([[{"type":"split","pieces":4,"pause_ms":50,"split_headers":true,"then":{"type":"inform_response"}}]])", {},
       nullptr, false},
      {"bytes past Content-Length", R"([[{"type":"inform_response","trailing":"<broken><?xml "}]])", {}, nullptr,
       false},
      {"header field holding <?xml",
       R"([[{"type":"inform_response","extra_headers":[["X-Note","<?xml version=\"1.0\"?><x>"]]}]])", {}, nullptr,
       false},
      // Cookies of real servers.
      {"fifty cookies of 4000 bytes", "[[{\"type\":\"inform_response\",\"extra_headers\":[" + cookies(50, 4000) + "]}]]",
       {}, nullptr, false},
      {"oversize cookie ignored", "[[{\"type\":\"inform_response\",\"extra_headers\":[" + cookies(1, 6000) + "]}]]", {},
       "Set-Cookie over 4096 bytes ignored", false},
      // Redirects apply to the session only and are bounded.
      {"redirect to a port 0 URL", R"([[{"type":"redirect","status":302,"location":"http://127.0.0.1:0/x"}]])", {},
       "Redirect to an unusable URL refused", true},
      {"redirect to a relative URL", R"([[{"type":"redirect","status":307,"location":"/elsewhere"}]])", {},
       "Redirect to an unusable URL refused", true},
      {"redirect loop", self_redirects(6), {}, "More than 5 redirects in one session", true},
      // Broken answers end the connection and the session is retried.
      {"garbage", R"([[{"type":"garbage","data":"GARBAGE\r\n\r\n"}]])", {}, "HTTP framing error", true},
      {"status line only", R"([[{"type":"garbage","data":"HTTP/1.1 200 OK\r\n"}]])", {}, "HTTP framing error", true},
      {"trickling response", R"([[{"type":"inform_response","trickle_ms":40,"trickle_max_s":5}]])", {},
       "Response not complete within its deadline", true},
      // Failed sessions before the InformResponse go through the retry policy.
      {"malformed Digest challenge",
       R"([[{"type":"status","code":401,"headers":{"WWW-Authenticate":"Digest realm=\"acs\""}}]])", {},
       "Incomplete Digest challenge", true},
      {"status 500", R"([[{"type":"status","code":500}]])", {}, nullptr, true},
      {"status 503", R"([[{"type":"status","code":503,"headers":{"Retry-After":"1"}}]])", {}, nullptr, true},
      {"broken XML", R"([[{"type":"rpc","raw":"<SOAP-ENV:Envelope><SOAP-ENV:Body><cwmp:Inform"}]])", {}, nullptr, true},
      {"InformResponse with a wrong cwmp:ID", R"([[{"type":"inform_response","id":"not-yours"}]])", {}, nullptr, true},
      {"Fault answering the Inform", R"([[{"type":"fault","code":8002}]])", {}, nullptr, true},
  };
}

class HostileAcs : public ::testing::Test {
 protected:
  struct Run {
    Row row;
    std::unique_ptr<AgentSandbox> box;
    std::unique_ptr<AcsSim> acs;
    std::unique_ptr<Process> agent;
    std::string log() const { return read_file(box->log_dir() + "cpe.log"); }
  };

  static std::string schema() { return std::string(CPE_SOURCE_DIR) + "/tests/schema/cwmp-1-0.xsd"; }

  std::unique_ptr<Run> start(const Row &row) {
    auto run = std::make_unique<Run>();
    run->row = row;
    run->box = std::make_unique<AgentSandbox>();
    AgentSandbox &box = *run->box;
    box.install_model();
    box.env()["CPE_RESPONSE_DEADLINE_MS"] = "1000";
    box.env()["CPE_TIME_SCALE"] = "20";  // retry back-offs of 5-10 s pass in a fraction of a second
    box.store_set("0x300006", "cpe");
    box.store_set("0x300007", "secret");
    box.store_set("0x300020", "0", "short");
    box.store_set("0x300021", "3600", "int");
    std::vector<std::string> args = {"--strict", "--schema", schema()};
    args.insert(args.end(), row.sim_args.begin(), row.sim_args.end());
    run->acs = std::make_unique<AcsSim>(args, "{\"sessions\":" + row.sessions + "}");
    if (run->acs->port() <= 0) return run;
    box.store_set("0x300005", run->acs->url());
    run->agent = std::make_unique<Process>(
        CPE_AGENT_PATH, std::vector<std::string>{"-F", box.conf_dir(), "-P", box.log_dir(), "-M", "1", "-S", "1000000"},
        box.env(), box.root());
    return run;
  }
};

TEST_F(HostileAcs, AgentSurvivesAndDeliversItsEvents) {
  std::vector<std::unique_ptr<Run>> runs;
  for (const Row &row : rows()) {
    runs.push_back(start(row));
  }

  for (auto &run : runs) {
    SCOPED_TRACE(run->row.name);
    ASSERT_GT(run->acs->port(), 0);
    ASSERT_TRUE(run->agent);
    // Delivered: an InformResponse was taken, acknowledging the boot events.
    const bool delivered = run->agent->wait_until(
        [&] { return run->log().find("Invoke modify_event_list successful.\n") != std::string::npos; }, 40s);
    EXPECT_TRUE(delivered) << run->acs->dump() << run->log().substr(0, 20000);
    EXPECT_TRUE(run->agent->running());
    if (run->row.log_line) {
      EXPECT_NE(run->log().find(run->row.log_line), std::string::npos) << run->row.log_line;
    }
    const std::string log = run->log();
    EXPECT_EQ(log.find("post_retry") != std::string::npos, run->row.retried)
        << "retried only where the answer was unusable";
    const std::vector<Rec> recs = run->acs->records();
    bool boot_seen = false;
    for (const Rec &r : recs) {
      EXPECT_TRUE(r.has("\"violations\": []")) << r.line.substr(std::min(r.line.size(), r.line.find("\"violations\"")));
      EXPECT_NE(r.kind(), "bad_request") << r.line;
      if (r.kind() == "Inform") {
        const std::vector<std::string> ev = r.events();
        boot_seen = boot_seen || std::find(ev.begin(), ev.end(), "1 BOOT") != ev.end();
      }
    }
    EXPECT_TRUE(boot_seen);
  }
  // Redirects never move the device for good.
  for (auto &run : runs) {
    const std::string conf = read_file(run->box->conf_dir() + "agent.conf");
    EXPECT_NE(conf.find(run->acs->url()), std::string::npos) << run->row.name;
  }
  for (auto &run : runs) run->agent->stop(SIGTERM, 5s);
}

}  // namespace
