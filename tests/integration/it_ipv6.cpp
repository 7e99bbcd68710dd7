// The real agent over IPv6: a whole session, a Download and a connection
// request, on ::1 and inside a network namespace that has only IPv6 (unique
// local addresses, the ACS reached by a name whose first address is
// unreachable); there also a STUN binding from coturn and a UDP connection request.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "agent_process.h"
#include "connreq_fixture.h"
#include "cwmp_schema.h"
#include "it_session_support.h"
#include "platform/simgw/simgw_image.h"
#include "stun_support.h"

using namespace std::chrono_literals;
using sessiontest::AcsSim;
using sessiontest::Rec;
using sessiontest::rpc;
using testsupport::AgentSandbox;
using testsupport::Process;
using testsupport::read_file;

namespace {

constexpr const char *kIp = "/usr/sbin/ip";
using connreqtest::kPass;
using connreqtest::kUser;
using testsupport::run_command;

// One namespace with IPv6 only: loopback without 127.0.0.1 and a veth pair
// holding a unique local address. "acs.test" names first an address of that
// link that nobody holds (unreachable once neighbour discovery gives up),
// then the ACS's (ip netns exec mounts the namespace's hosts file).
class V6OnlyNamespace {
 public:
  static constexpr const char *kAcsAddr = "fd7a:6e65:7400::1";
  static constexpr const char *kDeadAddr = "fd7a:6e65:7400::2";

  V6OnlyNamespace() : name("cpe-v6-" + std::to_string(getpid())), etc_("/etc/netns/" + name) {
    if (!run_command({kIp, "netns", "add", name}, &error)) return;
    created_ = true;
    if (!run_command({"/usr/bin/mkdir", "-p", etc_}, &error)) return;
    testsupport::write_file(etc_ + "/hosts", std::string(kDeadAddr) + " acs.test\n" + kAcsAddr + " acs.test\n");
    // The system's preference puts the unreachable address first (the
    // default table, one line added).
    testsupport::write_file(etc_ + "/gai.conf", std::string("precedence ::1/128 50\nprecedence ::/0 40\n"
                                                            "precedence 2002::/16 30\nprecedence ::/96 20\n"
                                                            "precedence ::ffff:0:0/96 10\nprecedence ") +
                                                    kDeadAddr + "/128 60\n");
    const std::vector<std::vector<std::string>> steps = {
        {kIp, "-n", name, "link", "set", "lo", "up"},
        {kIp, "-n", name, "link", "add", "v0", "type", "veth", "peer", "name", "v1"},
        {kIp, "-n", name, "link", "set", "v0", "up"},
        {kIp, "-n", name, "link", "set", "v1", "up"},
        {kIp, "-n", name, "addr", "add", std::string(kAcsAddr) + "/64", "dev", "v0", "nodad"},
    };
    for (const auto &s : steps)
      if (!run_command(s, &error)) return;
    // Loopback comes up with 127.0.0.1 on some kernels: take it away.
    run_command({kIp, "-n", name, "addr", "del", "127.0.0.1/8", "dev", "lo"});
    std::string addrs;
    run_command({kIp, "-n", name, "-4", "addr", "show"}, &addrs);
    if (addrs.find("inet ") != std::string::npos) {
      error = "an IPv4 address is left in the namespace: " + addrs;
      return;
    }
    ready_ = true;
  }
  ~V6OnlyNamespace() {
    if (created_) run_command({kIp, "netns", "del", name});
    run_command({"/usr/bin/rm", "-rf", etc_});
  }
  V6OnlyNamespace(const V6OnlyNamespace &) = delete;
  V6OnlyNamespace &operator=(const V6OnlyNamespace &) = delete;
  bool ready() const { return ready_; }
  std::vector<std::string> exec() const { return {kIp, "netns", "exec", name}; }
  std::string name, error;

 private:
  std::string etc_;
  bool created_ = false;
  bool ready_ = false;
};

std::string download(const std::string &url, size_t size) {
  return rpc("<cwmp:Download><CommandKey>v6</CommandKey><FileType>2 Web Content</FileType><URL>" + url +
             "</URL><Username></Username><Password></Password><FileSize>" + std::to_string(size) +
             "</FileSize><TargetFileName></TargetFileName><DelaySeconds>0</DelaySeconds><SuccessURL></SuccessURL>"
             "<FailureURL></FailureURL></cwmp:Download>");
}

bool has_event(const Rec &r, const std::string &code) {
  const std::vector<std::string> e = r.events();
  return std::find(e.begin(), e.end(), code) != e.end();
}

struct Scenario {
  std::string listen;                 // the simulator's address
  std::string url_host;               // the ACS URL's host part (a name or "[literal]")
  std::string cr_addr;                // the address the ConnectionRequestURL must carry
  std::vector<std::string> launcher;  // runs the agent, the simulator and curl
};

// A session to the ACS at `s.url_host` that downloads a file from the same
// host, then a connection request to the ConnectionRequestURL the agent
// reported; every message valid against the schema.
void run_scenario(const Scenario &s, const std::string &extra_log_check) {
  testsupport::TempDir files;
  const std::string web = simgw_image::build("SGWB", "w", "<p>v6</p>");
  testsupport::write_file(files.file("web.bin"), web);  // served as /files/web.bin
  const std::string file_url = "http://" + s.url_host + ":{port}/files/web.bin";
  const std::string plain = "[{\"type\":\"inform_response\"},{\"type\":\"empty\"}]";
  const std::string script = "{\"sessions\":[[{\"type\":\"inform_response\"}," + download(file_url, web.size()) +
                             ",{\"type\":\"empty\"}]," + plain + "," + plain + "]}";
  AcsSim acs({"--host", s.listen, "--files-dir", files.path()}, script, s.launcher);
  ASSERT_GT(acs.port(), 0) << "the simulator did not start on " << s.listen;

  AgentSandbox box;
  box.install_model();
  const int cr_port = testsupport::free_tcp_port();
  box.store_set("0x300005", "http://" + s.url_host + ":" + std::to_string(acs.port()) + "/acs");
  box.store_set("0x300011", std::to_string(cr_port), "int");
  box.store_set("0x300012", kUser);
  box.store_set("0x300013", kPass);
  box.store_set("0x300020", "0", "short");
  std::vector<std::string> cmd = s.launcher;
  cmd.insert(cmd.end(), {CPE_AGENT_PATH, "-F", box.conf_dir(), "-P", box.log_dir(), "-M", "1", "-S", "100000"});
  Process agent(cmd.front(), std::vector<std::string>(cmd.begin() + 1, cmd.end()), box.env(), box.root());
  const auto log = [&] { return read_file(box.log_dir() + "cpe.log"); };

  const auto downloaded = [](const std::vector<Rec> &r) {
    return std::any_of(r.begin(), r.end(), [](const Rec &x) {
      return x.kind() == "DownloadResponse" && sessiontest::body_of(x).find("<Status>0</Status>") != std::string::npos;
    }) && sessiontest::count_kind(r, "empty") >= 2;  // and the session after the restart it asks for
  };
  ASSERT_TRUE(acs.wait_for(downloaded, 40s)) << acs.dump() << log() << agent.out();
  EXPECT_EQ(read_file(box.state_dir() + "flash/web.bin"), web);
  const std::string cr_url = "http://[" + s.cr_addr + "]:" + std::to_string(cr_port) + "/0";
  const Rec first = acs.records().at(0);
  EXPECT_NE(sessiontest::body_of(first).find(">" + cr_url + "<"), std::string::npos)
      << "ConnectionRequestURL of the ACS connection's family\n" << sessiontest::body_of(first);
  if (!extra_log_check.empty()) {
    EXPECT_NE(log().find(extra_log_check), std::string::npos) << log();
  }

  const auto curl = [&](const std::string &url) {
    std::vector<std::string> c = s.launcher;
    c.insert(c.end(), {"/usr/bin/curl", "-g", "-s", "-S", "--max-time", "10", "--digest", "-u",
                       std::string(kUser) + ":" + kPass, "-w", "\n%{http_code}", url});
    return testsupport::run_process(c.front(), std::vector<std::string>(c.begin() + 1, c.end()), {}, 15s);
  };
  const auto r = curl(cr_url);
  EXPECT_EQ(r.out, "Connection Request OK\n200") << r.err << log();
  const auto requested = [](const std::vector<Rec> &recs) {
    return std::any_of(recs.begin(), recs.end(),
                       [](const Rec &x) { return x.kind() == "Inform" && has_event(x, "6 CONNECTION REQUEST"); });
  };
  EXPECT_TRUE(acs.wait_for(requested, 15s)) << acs.dump() << log();
  for (const Rec &x : acs.records()) {
    const std::string body = sessiontest::body_of(x);
    if (!body.empty()) EXPECT_SCHEMA_VALID(body);
  }
  agent.stop(SIGTERM, 10s);
}

TEST(Ipv6, SessionDownloadAndConnectionRequestOnLoopback) {
  run_scenario({"::1", "[::1]", "::1", {}}, "");
}

// The connection request server takes IPv4 too (one socket for both families).
TEST(Ipv6, ConnectionRequestServerAnswersOnBothFamilies) {
  AgentSandbox box;
  box.install_model();
  const int cr_port = testsupport::free_tcp_port();
  box.store_set("0x300005", "http://127.0.0.1:9/acs");  // no ACS: only the server is asked
  box.store_set("0x300011", std::to_string(cr_port), "int");
  box.store_set("0x300012", kUser);
  box.store_set("0x300013", kPass);
  box.store_set("0x300020", "0", "short");
  Process agent(CPE_AGENT_PATH, {"-F", box.conf_dir(), "-P", box.log_dir(), "-M", "1", "-S", "100000"}, box.env(),
                box.root());
  for (const std::string host : {"127.0.0.1", "[::1]"}) {
    SCOPED_TRACE(host);
    // Before the server listens curl is refused (7); the answer once it does
    // is the 401 challenge of a request without credentials.
    std::string code;
    agent.wait_until([&] {
      const auto r = testsupport::run_process(
          "/usr/bin/curl", {"-g", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5",
                            "http://" + host + ":" + std::to_string(cr_port) + "/0"}, {}, 10s);
      code = r.out;
      return code == "401";
    }, 15s);
    EXPECT_EQ(code, "401") << read_file(box.log_dir() + "cpe.log");
  }
  agent.stop(SIGTERM, 10s);
}

TEST(Ipv6, OnlyIpv6InANamespaceWithTheAcsReachedByName) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  V6OnlyNamespace ns;
  if (!ns.ready()) GTEST_SKIP() << "network namespaces with IPv6 not permitted here: " << ns.error;
  run_scenario({V6OnlyNamespace::kAcsAddr, "acs.test", V6OnlyNamespace::kAcsAddr, ns.exec()},
               std::string("Connect to ") + V6OnlyNamespace::kDeadAddr + " failed");
}

// Only IPv6, the STUN server named by "acs.test" too: its preferred address
// stays silent, so the client moves to the next one, where coturn answers;
// the ACS reads the binding back in the session a UDP connection request
// sent to it starts.
TEST(Ipv6, StunAndUdpConnectionRequestOnlyIpv6InANamespace) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  if (!stuntest::have_program("/usr/bin/turnserver")) GTEST_SKIP() << "turnserver (Debian coturn) is not installed";
  V6OnlyNamespace ns;
  if (!ns.ready()) GTEST_SKIP() << "network namespaces with IPv6 not permitted here: " << ns.error;
  const auto in_ns = [&](const std::vector<std::string> &cmd) {
    std::vector<std::string> all = ns.exec();
    all.insert(all.end(), cmd.begin(), cmd.end());
    return all;
  };
  const std::string addr = V6OnlyNamespace::kAcsAddr;
  // The namespace has a network of its own: any port is free there.
  const int stun_port = stuntest::free_udp_port(), local_port = stuntest::free_udp_port();
  testsupport::TempDir turn;
  const std::vector<std::string> coturn_cmd = in_ns(
      {"/usr/bin/turnserver", "-n", "--listening-ip=" + addr, "--listening-port=" + std::to_string(stun_port),
       "--stun-only", "--no-tls", "--no-dtls", "--no-cli", "--simple-log", "--log-file=" + turn.file("turn.log"),
       "--pidfile=" + turn.file("turn.pid"), "--userdb=" + turn.file("turndb")});
  Process coturn(coturn_cmd.front(), std::vector<std::string>(coturn_cmd.begin() + 1, coturn_cmd.end()), {},
                 turn.path());

  const std::string ms = "InternetGatewayDevice.ManagementServer.";
  const std::vector<std::string> names = {ms + "UDPConnectionRequestAddress", ms + "NATDetected"};
  AcsSim acs({"--host", addr},
             "{\"default\": [{\"type\": \"inform_response\"}, " + rpc(sessiontest::gpv(names)) + "]}", ns.exec());
  ASSERT_GT(acs.port(), 0) << "the simulator did not start on " << addr;
  AgentSandbox box;
  box.install_model();
  box.store_set("0x300005", "http://acs.test:" + std::to_string(acs.port()) + "/acs");
  box.store_set("0x300011", std::to_string(testsupport::free_tcp_port()), "int");
  box.store_set("0x300012", kUser);
  box.store_set("0x300013", kPass);
  box.store_set("0x300020", "0", "short");
  // No retransmission and one-second waits: a silent address is left quickly.
  box.write_stun_conf("", 1, "acs.test", stun_port, 30, 0, 1, 1, local_port);
  const std::vector<std::string> cmd =
      in_ns({CPE_AGENT_PATH, "-F", box.conf_dir(), "-P", box.log_dir(), "-M", "1", "-S", "100000"});
  Process agent(cmd.front(), std::vector<std::string>(cmd.begin() + 1, cmd.end()), box.env(), box.root());
  const auto log = [&] { return read_file(box.log_dir() + "cpe.log"); };

  const std::string binding = "[" + addr + "]:" + std::to_string(local_port);
  ASSERT_TRUE(agent.wait_until([&] {
    return stuntest::stun_line(box.conf_dir(), 1) == binding && stuntest::stun_line(box.conf_dir(), 10) == "0";
  }, 40s)) << log() << read_file(turn.file("turn.log")).substr(0, 4000);
  const std::string port_text = std::to_string(stun_port);
  EXPECT_NE(log().find(std::string("No response from STUN server [") + V6OnlyNamespace::kDeadAddr + "]:" + port_text +
                       ", trying [" + addr + "]:" + port_text),
            std::string::npos)
      << log();

  const std::vector<std::string> send =
      in_ns({UDP_CONN_REQ_PATH, "[" + addr + "]", std::to_string(local_port), kUser, kPass});
  const auto sent =
      testsupport::run_process(send.front(), std::vector<std::string>(send.begin() + 1, send.end()), {}, 15s);
  ASSERT_EQ(sent.exit_status, 0) << sent.err;
  std::string read;
  ASSERT_TRUE(acs.wait_for([&](const std::vector<Rec> &recs) {
    read = sessiontest::first_in_session_with_event(recs, "6 CONNECTION REQUEST", "GetParameterValuesResponse");
    return !read.empty();
  }, 30s)) << acs.dump() << log();
  EXPECT_EQ(sessiontest::value_of(read, ms + "UDPConnectionRequestAddress"), binding) << read;
  EXPECT_EQ(sessiontest::value_of(read, ms + "NATDetected"), "0") << read;
  for (const Rec &x : acs.records()) {
    const std::string body = sessiontest::body_of(x);
    if (!body.empty()) EXPECT_SCHEMA_VALID(body);
  }
  agent.stop(SIGTERM, 10s);
  coturn.stop(SIGTERM, 5s);
}

}  // namespace
