// The fixture the connection-request tests share: a sandboxed agent with
// connection-request credentials and a free port, the ACS simulator as its
// ACS, and readers of the log and the recorded Informs.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent_process.h"
#include "cwmp_schema.h"
#include "it_session_support.h"

namespace connreqtest {

using namespace std::chrono_literals;

inline constexpr const char *kUser = "acs-cr";
inline constexpr const char *kPass = "cr-secret";

class AgentWithAcsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port = testsupport::free_tcp_port();
    box.store_set("0x300011", std::to_string(port), "int");
    box.store_set("0x300012", kUser);
    box.store_set("0x300013", kPass);
    box.store_set("0x300020", "0", "short");
    box.store_set("0x300021", "3600", "int");
  }
  // Starts the ACS simulator (with `script` when given) and the agent.
  void start(const std::string &script = "") {
    acs = std::make_unique<sessiontest::AcsSim>(std::vector<std::string>{}, script);
    box.store_set("0x300005", acs->url());
    agent = std::make_unique<testsupport::Process>(
        CPE_AGENT_PATH, std::vector<std::string>{"-F", box.conf_dir(), "-P", box.log_dir(), "-M", "1", "-S", "100000"},
        box.env(), box.root());
  }
  std::string log() const { return testsupport::read_file(box.log_dir() + "cpe.log"); }
  bool log_has(const std::string &text, std::chrono::milliseconds limit = 15s) {
    return agent->wait_until([&] { return log().find(text) != std::string::npos; }, limit);
  }
  size_t log_count(const std::string &text) const {
    const std::string l = log();
    size_t n = 0;
    for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) ++n;
    return n;
  }
  bool log_has_count(const std::string &text, size_t n, std::chrono::milliseconds limit = 15s) {
    return agent->wait_until([&] { return log_count(text) >= n; }, limit);
  }
  // Informs whose event list holds `code`.
  size_t informs_with_event(const std::string &code) const {
    size_t n = 0;
    for (const sessiontest::Rec &r : acs->records())
      if (r.kind() == "Inform")
        for (const std::string &e : r.events()) n += e == code;
    return n;
  }
  bool inform_with(const std::string &needle, std::chrono::milliseconds limit = 20s) {
    return acs->wait_for(
        [&](const std::vector<sessiontest::Rec> &r) {
          for (const sessiontest::Rec &x : r)
            if (x.kind() == "Inform" && sessiontest::body_of(x).find(needle) != std::string::npos) return true;
          return false;
        },
        limit);
  }
  // Every Inform the agent sent is valid CWMP.
  void expect_informs_valid() {
    for (const sessiontest::Rec &x : acs->records())
      if (x.kind() == "Inform") EXPECT_SCHEMA_VALID(sessiontest::body_of(x));
  }

  testsupport::AgentSandbox box;
  int port = 0;  // TCP connection-request port
  std::unique_ptr<sessiontest::AcsSim> acs;
  std::unique_ptr<testsupport::Process> agent;
};

}  // namespace connreqtest
