// The Linux library's HTTP download and upload tests against Apache httpd and
// its UDP echo server against a test client, as an ACS runs them through the
// real agent: the request in one session, "8 DIAGNOSTICS COMPLETE" and the
// results read with GetParameterValues in the next, in both models.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "agent_process.h"
#include "apache_file_server.h"
#include "cwmp_schema.h"
#include "it_session_support.h"
#include "linux_netns.h"

using namespace std::chrono_literals;
using sessiontest::AcsSim;
using sessiontest::body_of;
using sessiontest::gpv;
using sessiontest::Rec;
using sessiontest::rpc;
using sessiontest::value_of;
using testsupport::AgentSandbox;
using testsupport::Process;

namespace {

struct Model {
  const char *name;
  bool tr181;
  const char *diag;  // the object holding the three diagnostics
};

struct Value {
  std::string name, type, value;
};

std::string spv(const std::vector<Value> &values) {
  std::string body = "<cwmp:SetParameterValues><ParameterList SOAP-ENC:arrayType=\"cwmp:ParameterValueStruct[" +
                     std::to_string(values.size()) + "]\">";
  for (const Value &v : values)
    body += "<ParameterValueStruct><Name>" + v.name + "</Name><Value xsi:type=\"" + v.type + "\">" + v.value +
            "</Value></ParameterValueStruct>";
  return body + "</ParameterList><ParameterKey>diag</ParameterKey></cwmp:SetParameterValues>";
}

// The response head Apache sends for `path`: what a download test counts
// beyond the file itself.
std::string response_head(int port, const std::string &path) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nConnection: close\r\n\r\n";
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      pollfd p{fd, POLLIN, 0};
      for (int i = 0; i < 1000 && got.find("\r\n\r\n") == std::string::npos && poll(&p, 1, 10000) > 0; ++i) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
    }
  }
  close(fd);
  const size_t end = got.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : got.substr(0, end + 4);
}

// The agent on the Linux library with its diagnostics, on one of the models.
class DiagnosticsAgent {
 protected:
  void configure(bool tr181) {
    box_.env()["CPE_LIBDEV_PATH"] = LINUX_LIBDEV_PATH;
    box_.env()["CPE_LINUX_STATE_DIR"] = box_.state_dir();
    box_.env()["CPE_LINUX_WATCH"] = "0";
    // A name that cannot resolve fails at once, whatever resolver the host has.
    box_.env()["RES_OPTIONS"] = "timeout:1 attempts:1";
    box_.install_model("examples/linux/param.xml", "examples/linux/param_tr181.xml");
    box_.store_set("0x30000a", tr181 ? "1" : "0", "short");
    box_.store_set("0x300020", "0", "short");  // no periodic inform
  }

  // Runs the agent (and the ACS simulator) under `wrap` against `sessions`
  // (each a list of steps after the InformResponse) until `done` holds; the
  // records, every request checked against the schema.
  std::vector<Rec> run(const std::vector<std::vector<std::string>> &sessions,
                       const std::function<bool(const std::vector<Rec> &)> &done,
                       const std::function<void(const std::vector<Rec> &)> &during = nullptr,
                       const std::vector<std::string> &wrap = {}) {
    std::vector<std::vector<std::string>> steps;
    for (const std::vector<std::string> &s : sessions) {
      steps.push_back({R"({"type":"inform_response"})"});
      steps.back().insert(steps.back().end(), s.begin(), s.end());
      steps.back().push_back(R"({"type":"empty"})");
    }
    AcsSim acs({}, sessiontest::script(steps), wrap);
    EXPECT_GT(acs.port(), 0);
    box_.store_set("0x300005", acs.url());
    std::vector<std::string> cmd = wrap;
    cmd.insert(cmd.end(), {CPE_AGENT_PATH, "-F", box_.conf_dir(), "-P", box_.log_dir(), "-M", "1", "-L", "4"});
    agent_ = std::make_unique<Process>(cmd[0], std::vector<std::string>(cmd.begin() + 1, cmd.end()), box_.env(),
                                       box_.root());
    const bool ok = acs.wait_for(
        [&](const std::vector<Rec> &r) {
          if (during) during(r);
          return done(r);
        },
        90s);
    const std::vector<Rec> out = acs.records();
    if (!ok) {
      const std::string log = testsupport::read_file(box_.log_dir() + "cpe.log");
      ADD_FAILURE() << acs.dump() << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
    }
    for (const Rec &r : out)
      if (!body_of(r).empty()) EXPECT_SCHEMA_VALID(body_of(r));
    return out;
  }

  static const Rec *find(const std::vector<Rec> &r, const std::string &kind, size_t nth = 0) {
    for (const Rec &x : r)
      if (x.kind() == kind && nth-- == 0) return &x;
    return nullptr;
  }
  static bool has_event(const Rec &inform, const char *event) {
    const std::vector<std::string> ev = inform.events();
    return std::find(ev.begin(), ev.end(), event) != ev.end();
  }
  // The answer to the GetParameterValues of the session that "8 DIAGNOSTICS
  // COMPLETE" opened.
  static std::string results_after_completion(const std::vector<Rec> &r) {
    bool completed = false;
    for (const Rec &x : r) {
      if (x.kind() == "Inform") completed = has_event(x, "8 DIAGNOSTICS COMPLETE");
      if (completed && x.kind() == "GetParameterValuesResponse") return body_of(x);
    }
    return {};
  }

  AgentSandbox box_;
  std::unique_ptr<Process> agent_;
};

class LinuxDiagnostics : public DiagnosticsAgent, public ::testing::TestWithParam<Model> {
 protected:
  void SetUp() override { configure(GetParam().tr181); }
  std::string path(const std::string &tail) const { return std::string(GetParam().diag) + tail; }
};

// A time of a result: UTC with microseconds.
void expect_time(const std::string &v) {
  EXPECT_TRUE(std::regex_match(v, std::regex("20[0-9]{2}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z"))) << v;
}

TEST_P(LinuxDiagnostics, DownloadAndUploadAgainstApache) {
  transfertest::ApacheFileServer files;
  ASSERT_GT(files.port(), 0);
  const std::string file(300000, 'd');
  files.put("/files/test.bin", file);
  // A file changed within the last second gets a weak ETag ("W/"): an hour
  // old, it has the same head for every request.
  const timeval old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
  ASSERT_EQ(utimes(files.file_path("/files/test.bin").c_str(), old), 0);
  const std::string head_text = response_head(files.port(), "/files/test.bin");
  const size_t head = head_text.size();
  ASSERT_GT(head, 0u);
  const std::string dl = "DownloadDiagnostics.", ul = "UploadDiagnostics.";
  // The download goes over lo, interface 7 as a run before numbered it.
  testsupport::write_file(box_.state_dir() + "instances.map", "if 7 lo\n");
  const std::vector<Rec> r = run(
      {{rpc(spv({{path(dl + "DownloadURL"), "xsd:string", files.url("/files/test.bin")},
                 {path(dl + "DSCP"), "xsd:unsignedInt", "10"},
                 {path(dl + "Interface"), "xsd:string", "Device.IP.Interface.7"},
                 {path(dl + "DiagnosticsState"), "xsd:string", "Requested"}})),
        rpc(spv({{path(ul + "UploadURL"), "xsd:string", files.url("/open/up")},
                 {path(ul + "TestFileLength"), "xsd:unsignedInt", "123457"},
                 {path(ul + "DiagnosticsState"), "xsd:string", "Requested"}})),
        // Refused: not the one value a write may give, not http, out of range.
        rpc(spv({{path(dl + "DiagnosticsState"), "xsd:string", "Completed"}})),
        rpc(spv({{path(ul + "UploadURL"), "xsd:string", "https://127.0.0.1/up"}})),
        rpc(spv({{path(dl + "DSCP"), "xsd:unsignedInt", "64"}})),
        rpc(spv({{path(ul + "Interface"), "xsd:string", "Device.IP.Interface.999"}}))},
       // Then a changed setting voids the download's results, and a
       // cancellation leaves the upload idle.
       {rpc(gpv({path(dl), path(ul)})), rpc(spv({{path(dl + "DSCP"), "xsd:unsignedInt", "5"}})),
        rpc(spv({{path(ul + "DiagnosticsState"), "xsd:string", "Canceled"}})),
        rpc(gpv({path(dl + "DiagnosticsState"), path(ul + "DiagnosticsState")}))}},
      [&](const std::vector<Rec> &rec) { return find(rec, "GetParameterValuesResponse", 1) != nullptr; });
  for (size_t i = 0; i < 2; ++i) {
    const Rec *ok = find(r, "SetParameterValuesResponse", i);
    ASSERT_NE(ok, nullptr);
    EXPECT_NE(body_of(*ok).find("<Status>0</Status>"), std::string::npos) << body_of(*ok);
  }
  size_t refused = 0;
  for (const Rec &x : r) refused += body_of(x).find("<FaultCode>9007</FaultCode>") != std::string::npos;
  EXPECT_EQ(refused, 4u) << "each bad value is refused";

  const std::string v = results_after_completion(r);
  ASSERT_FALSE(v.empty());
  EXPECT_EQ(value_of(v, path(dl + "DiagnosticsState")), "Completed");
  EXPECT_EQ(value_of(v, path(dl + "DSCP")), "10");
  EXPECT_EQ(value_of(v, path(dl + "TestBytesReceived")), std::to_string(head + file.size()))
      << "the file and the response head " << head_text;
  // Counted on lo, which carries the packets' headers and the acknowledgements too.
  EXPECT_GT(std::stoull("0" + value_of(v, path(dl + "TotalBytesReceived"))), head + file.size());
  EXPECT_EQ(value_of(v, path(ul + "DiagnosticsState")), "Completed");
  EXPECT_EQ(value_of(v, path(ul + "TotalBytesSent")), "123457");
  for (const std::string &o : {dl, ul}) {
    std::vector<std::string> times;
    for (const char *t : {"TCPOpenRequestTime", "TCPOpenResponseTime", "ROMTime", "BOMTime", "EOMTime"}) {
      times.push_back(value_of(v, path(o + t)));
      expect_time(times.back());
    }
    // The fixed-width form sorts as the times do.
    EXPECT_TRUE(std::is_sorted(times.begin(), times.end())) << o << " " << v;
  }
  const Rec *last = find(r, "GetParameterValuesResponse", 1);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(value_of(body_of(*last), path(dl + "DiagnosticsState")), "None");
  EXPECT_EQ(value_of(body_of(*last), path(ul + "DiagnosticsState")), "None");
  // Apache stored exactly the bytes of the file length.
  const auto stored = files.uploads();
  ASSERT_EQ(stored.size(), 1u) << files.error_log();
  EXPECT_EQ(stored[0].second.size(), 123457u);

  // The state file keeps its twelve lines.
  const std::vector<std::string> lines =
      testsupport::split_lines(testsupport::read_file(box_.diag_dir() + "http_uldiag.info"));
  ASSERT_GE(lines.size(), 12u);
  EXPECT_EQ(lines[0], "None");
  EXPECT_EQ(lines[5], "123457");
  EXPECT_EQ(lines[9], "123457");
  agent_->stop(SIGKILL, 5s);
}

TEST_P(LinuxDiagnostics, UnresolvableAndRefusedGiveTheStandardsErrors) {
  const int closed = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(closed, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(closed, reinterpret_cast<sockaddr *>(&a), &len);
  const std::string refused = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/output/123";
  const std::vector<Rec> r = run(
      {{rpc(spv({{path("DownloadDiagnostics.DownloadURL"), "xsd:string", "http://no-such-host.invalid/f"},
                 {path("DownloadDiagnostics.DiagnosticsState"), "xsd:string", "Requested"},
                 {path("UploadDiagnostics.UploadURL"), "xsd:string", refused},
                 {path("UploadDiagnostics.DiagnosticsState"), "xsd:string", "Requested"}}))},
       {rpc(gpv({path("DownloadDiagnostics."), path("UploadDiagnostics.")}))}},
      [&](const std::vector<Rec> &rec) { return !results_after_completion(rec).empty(); });
  close(closed);
  const std::string v = results_after_completion(r);
  ASSERT_FALSE(v.empty());
  EXPECT_EQ(value_of(v, path("DownloadDiagnostics.DiagnosticsState")), "Error_CannotResolveHostName");
  EXPECT_EQ(value_of(v, path("UploadDiagnostics.DiagnosticsState")), "Error_InitConnectionFailed");
  // A failed test reports no times.
  EXPECT_EQ(value_of(v, path("UploadDiagnostics.ROMTime")), "0001-01-01T00:00:00Z");
  agent_->stop(SIGKILL, 5s);
}

// The echo server answers the configured source only, the counters read in
// the same session, and a stopped agent leaves them in the state file.
TEST_P(LinuxDiagnostics, UdpEchoAnswersTheTestClient) {
  const int client = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int stranger = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
  ASSERT_EQ(bind(stranger, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  const int port = testsupport::free_tcp_port();  // a UDP port free too, most likely
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string go = box_.root() + "echoed";
  const std::string e = "UDPEchoConfig.";
  std::vector<std::string> answers;
  bool sent = false;
  const std::vector<Rec> r = run(
      // The server follows each write: the port first, Enable last.
      {{rpc(spv({{path(e + "UDPPort"), "xsd:unsignedInt", std::to_string(port)},
                 {path(e + "SourceIPAddress"), "xsd:string", "127.0.0.1"},
                 {path(e + "Enable"), "xsd:boolean", "1"}})),
        R"({"type":"wait_file","path":")" + go + R"(","seconds":60,"then":)" + rpc(gpv({path(e)})) + "}"}},
      [&](const std::vector<Rec> &rec) { return find(rec, "GetParameterValuesResponse") != nullptr; },
      [&](const std::vector<Rec> &rec) {
        if (sent || find(rec, "SetParameterValuesResponse") == nullptr) return;
        sent = true;
        sendto(stranger, "not yours", 9, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        for (const std::string d : {"ping-1", "ping-two"}) {
          sendto(client, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
          char buf[256];
          pollfd p{client, POLLIN, 0};
          const ssize_t n = poll(&p, 1, 10000) > 0 ? recv(client, buf, sizeof buf, 0) : -1;
          answers.push_back(n > 0 ? std::string(buf, static_cast<size_t>(n)) : "");
        }
        testsupport::write_file(go, "go");
      });
  EXPECT_EQ(answers, (std::vector<std::string>{"ping-1", "ping-two"}));
  char buf[64];
  EXPECT_LT(recv(stranger, buf, sizeof buf, MSG_DONTWAIT), 0) << "the stranger is not answered";
  const Rec *got = find(r, "GetParameterValuesResponse");
  ASSERT_NE(got, nullptr);
  const std::string v = body_of(*got);
  const std::string bytes = std::to_string((6 + 8) + (8 + 8));
  EXPECT_EQ(value_of(v, path(e + "PacketsReceived")), "2");
  EXPECT_EQ(value_of(v, path(e + "PacketsResponded")), "2");
  EXPECT_EQ(value_of(v, path(e + "BytesReceived")), bytes);
  EXPECT_EQ(value_of(v, path(e + "BytesResponded")), bytes);
  EXPECT_EQ(value_of(v, path(e + "EchoPlusSupported")), "1");
  expect_time(value_of(v, path(e + "TimeFirstPacketReceived")));
  expect_time(value_of(v, path(e + "TimeLastPacketReceived")));

  // A stopping agent stops the server through the library's unload.
  const testsupport::RunResult end = agent_->stop(SIGTERM, 30s);
  EXPECT_EQ(end.exit_status, 0) << end.err;
  const std::vector<std::string> lines =
      testsupport::split_lines(testsupport::read_file(box_.diag_dir() + "udpechodiag.info"));
  ASSERT_GE(lines.size(), 12u);
  EXPECT_EQ(lines[2], std::to_string(port));
  EXPECT_EQ(lines[3], "127.0.0.1");
  EXPECT_EQ(lines[7], "2");
  EXPECT_EQ(lines[9], bytes);
  close(client);
  close(stranger);
}

// Apache in the peer namespace, the agent in its own: the tests cross the
// veth pair, and with Interface naming it, its counters give the totals.
class LinuxDiagnosticsAcross : public DiagnosticsAgent, public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    net_ = std::make_unique<linuxtest::AgentNetwork>();
    if (!net_->ready) GTEST_SKIP() << "network namespaces not permitted here: " << net_->error;
    configure(true);
    testsupport::write_file(box_.state_dir() + "instances.map", "if 5 c0\n");
  }
  std::unique_ptr<linuxtest::AgentNetwork> net_;
};

TEST_F(LinuxDiagnosticsAcross, DownloadAndUploadOverTheVethPair) {
  transfertest::ApacheFileServer files(nullptr, {"10.78.1.1", {linuxtest::kIp, "netns", "exec", net_->peer}});
  ASSERT_GT(files.port(), 0);
  const std::string file(2000000, 'n');
  files.put("/files/big.bin", file);
  const std::string dl = "Device.IP.Diagnostics.DownloadDiagnostics.", ul = "Device.IP.Diagnostics.UploadDiagnostics.";
  const std::vector<Rec> r = run(
      {{rpc(spv({{dl + "DownloadURL", "xsd:string", files.url("/files/big.bin")},
                 {dl + "Interface", "xsd:string", "Device.IP.Interface.5"},
                 {dl + "DiagnosticsState", "xsd:string", "Requested"},
                 {ul + "UploadURL", "xsd:string", files.url("/open/up")},
                 {ul + "Interface", "xsd:string", "Device.IP.Interface.5."},
                 {ul + "TestFileLength", "xsd:unsignedInt", "1000000"},
                 {ul + "DiagnosticsState", "xsd:string", "Requested"}}))},
       {rpc(gpv({dl, ul}))}},
      [&](const std::vector<Rec> &rec) { return !results_after_completion(rec).empty(); }, nullptr, net_->wrap());
  const std::string v = results_after_completion(r);
  ASSERT_FALSE(v.empty());
  EXPECT_EQ(value_of(v, dl + "DiagnosticsState"), "Completed") << v;
  EXPECT_EQ(value_of(v, ul + "DiagnosticsState"), "Completed") << v;
  const uint64_t test_bytes = std::stoull("0" + value_of(v, dl + "TestBytesReceived"));
  EXPECT_GT(test_bytes, file.size());
  EXPECT_LT(test_bytes, file.size() + 1024) << "the file and a response head";
  // c0 carries the transfer with its IP and Ethernet headers: more than the
  // bytes of the test, though not much more.
  const uint64_t received = std::stoull("0" + value_of(v, dl + "TotalBytesReceived"));
  EXPECT_GT(received, test_bytes);
  EXPECT_LT(received, test_bytes + test_bytes / 5);
  const uint64_t sent = std::stoull("0" + value_of(v, ul + "TotalBytesSent"));
  EXPECT_GT(sent, 1000000u);
  EXPECT_LT(sent, 1200000u);
  const auto stored = files.uploads();
  ASSERT_EQ(stored.size(), 1u) << files.error_log();
  EXPECT_EQ(stored[0].second.size(), 1000000u);
  agent_->stop(SIGKILL, 5s);
}

INSTANTIATE_TEST_SUITE_P(Models, LinuxDiagnostics,
                         ::testing::Values(Model{"TR181", true, "Device.IP.Diagnostics."},
                                           Model{"TR098", false, "InternetGatewayDevice."}),
                         [](const ::testing::TestParamInfo<Model> &p) { return std::string(p.param.name); });

}  // namespace
