// The real agent over HTTPS: the ACS simulator served with Python's ssl and
// Apache httpd with mod_ssl as file server, with a test CA made at test time.
// A full session with Digest and cookies, the TLS session resumed by the
// next one, refused certificates retried, mutual TLS, transfers over HTTPS,
// and never a CWMP byte in the clear.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>

#include "agent_process.h"
#include "apache_file_server.h"
#include "cwmp_schema.h"
#include "it_session_support.h"
#include "platform/simgw/simgw_image.h"
#include "test_pki.h"

using namespace std::chrono_literals;
using sessiontest::AcsSim;
using sessiontest::Rec;
using sessiontest::rpc;
using testpki::CertSpec;
using testpki::TestCa;
using testsupport::AgentSandbox;
using testsupport::Process;
using testsupport::read_file;

namespace {

// Points the Lib keys of both data models at the given files.
void set_lib_paths(AgentSandbox &box, const std::string &ca, const std::string &cert, const std::string &key) {
  // Both files get the same values, so the result does not depend on which data model the agent
  // reads.
  for (const char *model : {"param.xml", "param_tr181.xml"}) {
    const std::string path = box.conf_dir() + model;
    std::string text = read_file(path);
    // The pattern accepts whatever value stands there, also an empty one, so a later call replaces
    // the paths of an earlier one; the mutual TLS test needs that. An element written with other
    // spacing or attributes does not match and stays as it is, with no error. The path is part of
    // a regex_replace format, where a "$" has a special meaning.
    text = std::regex_replace(text, std::regex("<ca_cert name=\"[^\"]*\"/>"), "<ca_cert name=\"" + ca + "\"/>");
    text = std::regex_replace(text, std::regex("<cl_cert name=\"[^\"]*\"/>"), "<cl_cert name=\"" + cert + "\"/>");
    text = std::regex_replace(text, std::regex("<cl_key name=\"[^\"]*\"/>"), "<cl_key name=\"" + key + "\"/>");
    testsupport::write_file(path, text);
  }
}

// Fixture that owns one agent, one ACS simulator and the two CAs. SetUp prepares files and
// settings only; each test picks the server's arguments, calls start_acs, then start_agent,
// because the agent's URL contains the port the simulator got.
class TlsAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    ca.issue("acs", CertSpec{});
    ca.issue("named", CertSpec{"acs.test", "DNS:acs.test"});
    // Covers both local names, so a refusal can only come from the validity period, which has
    // already ended.
    ca.issue("expired", CertSpec{"localhost", "DNS:localhost,IP:127.0.0.1", -30, -1});
    ca.issue("client", CertSpec{"cpe-0001", "", -1, 30, true});
    // Signed by the CA that is never written into the agent's settings, which makes its issuer
    // unknown to the agent.
    other.issue("foreign", CertSpec{});
    box.install_model();
    box.env()["CPE_RESPONSE_DEADLINE_MS"] = "3000";
    box.store_set("0x300006", "cpe");
    box.store_set("0x300007", "secret");
    // With 0 here sessions run only when something is due, so the later sessions in the resumption
    // tests come from ScheduleInform.
    box.store_set("0x300020", "0", "short");
    // The default is a CA without a client certificate; the first half of the mutual TLS test
    // relies on it.
    set_lib_paths(box, ca.ca_file(), "", "");
  }
  // The agent is killed first so that no record is added during the checks, and the simulator is
  // released last because it holds the records. Simulators a test has already reset are not
  // checked here.
  void TearDown() override {
    if (agent) agent->stop(SIGKILL, 5s);
    agent.reset();
    if (acs) {
      // Every message the agent sent is a valid CWMP message.
      for (const Rec &r : acs->records()) {
        const std::string body = sessiontest::body_of(r);
        if (!body.empty()) EXPECT_SCHEMA_VALID(body);
      }
    }
    acs.reset();
    // A System V message queue outlives its processes, and SIGKILL leaves the agent no chance to
    // remove one. The key is rebuilt from param.xml and 0xff, which works only while the sandbox
    // still has that file. msgget with flags 0 does not create a queue, so a missing one gives -1
    // and is skipped.
    const key_t key = ftok((box.conf_dir() + "param.xml").c_str(), 0xff);
    if (key != -1) {
      const int qid = msgget(key, 0);
      if (qid >= 0) msgctl(qid, IPC_RMID, nullptr);
    }
  }
  std::vector<std::string> tls_args(const std::string &cert, const std::string &key) {
    return {"--tls-cert", cert, "--tls-key", key};
  }
  void start_acs(std::vector<std::string> args, const std::string &script = "") {
    acs = std::make_unique<AcsSim>(args, script);
    ASSERT_GT(acs->port(), 0);
  }
  // Needs a running simulator, as it reads its port. The host matters: it is the name the agent
  // compares with the certificate.
  std::string https_url(const std::string &host) const {
    return "https://" + host + ":" + std::to_string(acs->port()) + "/acs";
  }
  void start_agent(const std::string &url) {
    // The URL has to be in the store before the process starts.
    box.store_set("0x300005", url);
    agent = std::make_unique<Process>(CPE_AGENT_PATH,
                                      std::vector<std::string>{"-F", box.conf_dir(), "-P", box.log_dir(), "-M", "1",
                                                               "-L", "4", "-S", "100000"},
                                      box.env(), box.root());
  }
  std::string log() const { return read_file(box.log_dir() + "cpe.log"); }
  // Searches the whole log at every poll, so a line written earlier also counts. A test that
  // starts several agents must remove the log in between if it waits for the same text again.
  bool log_has(const std::string &text, std::chrono::milliseconds limit = 20s) {
    return agent->wait_until([&] { return log().find(text) != std::string::npos; }, limit);
  }
  // Counts what got through the TLS layer: records of tls_failure, Inform and empty give 2. Zero
  // therefore means that no request reached the ACS over a finished handshake.
  static size_t cwmp_requests(const std::vector<Rec> &r) {
    size_t n = 0;
    for (const Rec &x : r) n += x.kind() != "tls_failure";
    return n;
  }

  // The order of these members matters: pki comes before the CAs because their initialisers use
  // its path. Destruction runs in reverse, so agent and acs go before the sandbox and the
  // directory with their files.
  testsupport::TempDir pki;
  TestCa ca{pki.path(), "main"};
  TestCa other{pki.path(), "other"};
  AgentSandbox box;
  std::unique_ptr<AcsSim> acs;
  std::unique_ptr<Process> agent;
};

TEST_F(TlsAgent, DigestSessionWithCookiesThenAResumedSession) {
  // The first session asks for another one a second later: a periodic Inform
  // without the wait.
  const std::string schedule =
      rpc("<cwmp:ScheduleInform><DelaySeconds>1</DelaySeconds><CommandKey>again</CommandKey></cwmp:ScheduleInform>");
  auto args = tls_args(ca.cert_file("acs"), ca.key_file("acs"));
  for (const char *a : {"--auth", "digest", "--user", "cpe", "--password", "secret", "--cookies", "set-cookie"})
    args.push_back(a);
  start_acs(args, "{\"sessions\":[[{\"type\":\"inform_response\"}," + schedule + ",{\"type\":\"empty\"}]]}");
  start_agent(https_url("localhost"));
  // The event "M ScheduleInform" appears only in an Inform caused by the scheduled request, so it
  // marks the second session.
  ASSERT_TRUE(acs->wait_for(
      [](const std::vector<Rec> &r) {
        for (const Rec &x : r)
          if (x.kind() == "Inform" && x.has("M ScheduleInform")) return true;
        return false;
      },
      30s))
      << acs->dump() << log();
  // This snapshot must stay alive as long as first and second, which point into it.
  const std::vector<Rec> all = acs->records();
  const Rec &first = all.at(0);
  EXPECT_EQ(first.kind(), "Inform");
  EXPECT_TRUE(first.has("\"resumed\": false")) << first.line;
  EXPECT_TRUE(first.has("\"version\": \"TLSv1.3\"")) << first.line;
  bool authed = false, cookie = false;
  const Rec *second = nullptr;
  // Digest needs a nonce from the server, so the first Inform cannot yet be authenticated. The
  // flags are therefore collected over all records, and the last matching Inform becomes second.
  for (const Rec &x : all) {
    authed |= x.kind() == "Inform" && x.has("\"auth_ok\": true");
    cookie |= x.has("\"cookie_returned\": true");
    if (x.kind() == "Inform" && x.has("M ScheduleInform")) second = &x;
  }
  EXPECT_TRUE(authed) << acs->dump();
  EXPECT_TRUE(cookie) << acs->dump();
  ASSERT_NE(second, nullptr);
  // A different connection is required, otherwise the resumed flag below would say nothing about a
  // new handshake.
  EXPECT_NE(second->conn(), first.conn());
  EXPECT_TRUE(second->has("\"resumed\": true")) << "the second session resumes the first's TLS session\n" << acs->dump() << log();
  // The same fact seen from the agent's side: with port 40001 the log must contain ":40001:
  // TLSv1.3, session resumed".
  EXPECT_NE(log().find(":" + std::to_string(acs->port()) + ": TLSv1.3, session resumed"), std::string::npos) << log();
  EXPECT_EQ(log().find("There is no"), std::string::npos) << "an https URL is not reported as lacking a scheme";
}

// A TLS 1.2 server issues one session ticket per full handshake and none
// on a resumed connection, and the agent's connections end without
// close_notify from the server: every session after the first still resumes.
TEST_F(TlsAgent, EverySessionResumesAgainstAOneTicketServer) {
  const std::string again =
      rpc("<cwmp:ScheduleInform><DelaySeconds>1</DelaySeconds><CommandKey>again</CommandKey></cwmp:ScheduleInform>");
  const std::string session = "[{\"type\":\"inform_response\"}," + again + ",{\"type\":\"empty\"}]";
  auto args = tls_args(ca.cert_file("acs"), ca.key_file("acs"));
  args.insert(args.end(), {"--tls-max-version", "1.2"});
  start_acs(args, "{\"sessions\":[" + session + "," + session + "," + session + "," + session + "]}");
  start_agent(https_url("localhost"));
  // Four scripted sessions each schedule one more, so the first start plus four scheduled sessions
  // give five Informs.
  constexpr size_t kSessions = 5;
  ASSERT_TRUE(acs->wait_for([](const std::vector<Rec> &r) { return sessiontest::count_kind(r, "Inform") >= kSessions; },
                            60s))
      << acs->dump() << log();
  // Pointers into all, which must not change while they are used. Without --auth no Inform is
  // repeated after a challenge, so informs[i] belongs to session i.
  std::vector<const Rec *> informs;
  const std::vector<Rec> all = acs->records();
  for (const Rec &x : all)
    if (x.kind() == "Inform") informs.push_back(&x);
  ASSERT_GE(informs.size(), kSessions);
  EXPECT_TRUE(informs[0]->has("\"resumed\": false")) << informs[0]->line;
  for (size_t i = 0; i < kSessions; ++i) {
    EXPECT_TRUE(informs[i]->has("\"version\": \"TLSv1.2\"")) << informs[i]->line;
    // Session 0 has nothing to resume; its full handshake is checked above.
    if (i > 0) {
      EXPECT_TRUE(informs[i]->has("\"resumed\": true")) << "session " << i << "\n" << acs->dump() << log();
    }
  }
}

// Each case runs its own simulator and agent and expects the agent's log to name the reason, a
// retry to be planned, and no CWMP request to arrive.
TEST_F(TlsAgent, RefusedServersEndTheSessionAndAreRetried) {
  struct Case {
    const char *what;
    std::vector<std::string> args;
    std::string host, reason;
  } cases[] = {
      {"unknown CA", tls_args(other.cert_file("foreign"), other.key_file("foreign")), "127.0.0.1", "unknown CA"},
      {"name mismatch", tls_args(ca.cert_file("named"), ca.key_file("named")), "localhost", "name mismatch"},
      {"expired", tls_args(ca.cert_file("expired"), ca.key_file("expired")), "localhost", "expired"},
      {"TLS 1.0 only", {}, "localhost", "handshake failure"},
  };
  // The certificate is one the agent accepts, so only the protocol version can make this handshake
  // fail.
  cases[3].args = tls_args(ca.cert_file("acs"), ca.key_file("acs"));
  cases[3].args.insert(cases[3].args.end(), {"--tls-max-version", "1.0"});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    start_acs(c.args);
    start_agent(https_url(c.host));
    // For the expired case on port 40001 this is "TLS handshake with localhost:40001 failed:
    // expired".
    const std::string line = "TLS handshake with " + c.host + ":" + std::to_string(acs->port()) + " failed: " + c.reason;
    EXPECT_TRUE(log_has(line)) << log();
    EXPECT_TRUE(log_has("retry_interval = ")) << "a refused server goes through the retry policy";
    // Checked after the retry line was seen, when the refused session is already over.
    EXPECT_EQ(cwmp_requests(acs->records()), 0u) << acs->dump();
    EXPECT_TRUE(acs->wait_for([](const std::vector<Rec> &r) { return sessiontest::count_kind(r, "tls_failure") > 0; },
                              10s))
        << acs->dump();
    agent->stop(SIGKILL, 5s);
    agent.reset();
    acs.reset();
    // Without this the next case would find the "retry_interval = " of the previous one and pass
    // its wait at once.
    std::remove((box.log_dir() + "cpe.log").c_str());
  }
}

// The same server arguments are used twice; only the agent's client certificate differs between
// the refused and the accepted run.
TEST_F(TlsAgent, MutualTlsAcceptedWithTheClientCertificateOnly) {
  auto args = tls_args(ca.cert_file("acs"), ca.key_file("acs"));
  args.insert(args.end(), {"--tls-client-ca", ca.ca_file()});
  {
    start_acs(args);
    start_agent(https_url("127.0.0.1"));
    EXPECT_TRUE(log_has("retry_interval = ")) << log();
    EXPECT_EQ(cwmp_requests(acs->records()), 0u) << acs->dump();
    agent->stop(SIGKILL, 5s);
    agent.reset();
    acs.reset();
  }
  // Changed while no agent runs, so the next process starts with the new files.
  set_lib_paths(box, ca.ca_file(), ca.cert_file("client"), ca.key_file("client"));
  start_acs(args);
  start_agent(https_url("127.0.0.1"));
  ASSERT_TRUE(acs->wait_for([](const std::vector<Rec> &r) { return sessiontest::count_kind(r, "Inform") > 0; }, 20s))
      << acs->dump() << log();
  // The simulator is new, so record 0 belongs to the run with the certificate; the value is the
  // common name the client certificate was issued with.
  EXPECT_TRUE(acs->records().at(0).has("\"client_cert\": \"cpe-0001\"")) << acs->dump();
}

// The certificates an operator makes with the openssl command, as docs/tls.md
// shows: a session with the ACS's certificate and the device's client one.
TEST_F(TlsAgent, CertificatesMadeWithTheOpensslCommand) {
  const std::string dir = pki.path() + "cli/";
  // bash is needed for the <(...) process substitution that feeds the extensions to openssl. With
  // set -e a failing command ends the script with a non-zero status, which the assertion below
  // reports together with openssl's output.
  const testsupport::RunResult made = testsupport::run_process(
      "/bin/bash",
      {"-c", "set -e; mkdir -p '" + dir + "'; cd '" + dir + "'\n"
             "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 365 -subj '/CN=Test CA' "
             "-keyout ca.key -out ca.pem -addext basicConstraints=critical,CA:TRUE "
             "-addext keyUsage=critical,keyCertSign,cRLSign\n"
             "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost "
             "-keyout acs.key -out acs.csr\n"
             "openssl x509 -req -in acs.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 90 -out acs.pem "
             "-extfile <(printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n')\n"
             "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=SG0000000001 "
             "-keyout client.key -out client.csr\n"
             "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 90 -out client.pem "
             "-extfile <(printf 'extendedKeyUsage=clientAuth\\n')\n"},
      {}, 30s);
  ASSERT_EQ(made.exit_status, 0) << made.out << made.err;
  set_lib_paths(box, dir + "ca.pem", dir + "client.pem", dir + "client.key");
  // One CA signs both sides here: the agent checks the server with ca.pem, and the server checks
  // the client with the same file.
  start_acs({"--tls-cert", dir + "acs.pem", "--tls-key", dir + "acs.key", "--tls-client-ca", dir + "ca.pem"});
  start_agent(https_url("localhost"));
  ASSERT_TRUE(acs->wait_for([](const std::vector<Rec> &r) { return sessiontest::count_kind(r, "Inform") > 0; }, 20s))
      << acs->dump() << log();
  EXPECT_TRUE(acs->records().at(0).has("\"client_cert\": \"SG0000000001\"")) << acs->dump();
}

TEST_F(TlsAgent, StartupReportsAMissingBundleAndAMismatchingKey) {
  // Two independent mistakes at once: a bundle that is never created, and the client certificate
  // paired with the key of the "acs" one. Both must be reported, so one must not hide the other.
  set_lib_paths(box, pki.file("absent.pem"), ca.cert_file("client"), ca.key_file("acs"));
  start_acs(tls_args(ca.cert_file("acs"), ca.key_file("acs")));
  start_agent(https_url("localhost"));
  EXPECT_TRUE(log_has("CA bundle " + pki.file("absent.pem") + " missing or unreadable: every https session fails"))
      << log();
  EXPECT_TRUE(log_has("does not match certificate")) << log();
  EXPECT_TRUE(log_has("refused: CA bundle")) << log();
  EXPECT_TRUE(log_has("retry_interval = ")) << log();
  EXPECT_EQ(cwmp_requests(acs->records()), 0u) << acs->dump();
}

// A peer that answers plain HTTP to whatever comes: the agent's bytes are a
// TLS handshake and nothing of CWMP ever shows in them.
TEST_F(TlsAgent, GarbageInsteadOfTlsNeverGetsCleartext) {
  // The port stays 0 in the zeroed address, so the kernel picks a free one and getsockname reads
  // it back for the agent's URL.
  const int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(listen(lfd, 8), 0);
  socklen_t len = sizeof a;
  getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len);
  const int port = ntohs(a.sin_port);
  std::atomic<bool> stop{false};
  std::atomic<int> connections{0};
  std::string received;  // written by the peer thread until it is joined
  std::thread peer([&] {
    while (!stop.load()) {
      pollfd p{lfd, POLLIN, 0};
      // The short timeout lets the thread notice stop within about 20 ms when no connection comes.
      if (poll(&p, 1, 20) != 1) continue;
      const int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      char buf[4096];
      pollfd q{c, POLLIN, 0};
      // Bounds the wait for a silent client; with the second wait below, one connection holds the
      // thread, and so the later join, for about 4 seconds at most.
      if (poll(&q, 1, 2000) == 1) {
        const ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n > 0) received.append(buf, static_cast<size_t>(n));
      }
      // sizeof counts the terminating zero byte, hence the - 1 when sending. MSG_NOSIGNAL keeps a
      // connection the agent has already closed from killing the test with SIGPIPE.
      const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
      (void)!send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
      // Collects what the agent sends after the plain HTTP answer, the point where a fallback to
      // cleartext would show.
      pollfd r{c, POLLIN, 0};
      if (poll(&r, 1, 2000) == 1) {
        const ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n > 0) received.append(buf, static_cast<size_t>(n));
      }
      close(c);
      connections.fetch_add(1);
    }
  });
  // There is no simulator in this test, so https_url cannot be used, and TearDown has no records
  // to check.
  start_agent("https://127.0.0.1:" + std::to_string(port) + "/acs");
  EXPECT_TRUE(log_has("failed: handshake failure")) << log();
  EXPECT_TRUE(agent->wait_until([&] { return connections.load() >= 1; }, 10s));
  EXPECT_TRUE(log_has("retry_interval = "));
  stop.store(true);
  // Joining comes before both the close and the reads: the thread uses lfd and appends to received
  // without a lock until it ends.
  peer.join();
  close(lfd);
  // Stops the test before received[0] is read from a string that may be empty.
  ASSERT_GE(received.size(), 3u);
  EXPECT_EQ(received[0], '\x16') << "a TLS handshake record";
  for (const char *text : {"POST", "Inform", "cwmp", "Envelope"})
    EXPECT_EQ(received.find(text), std::string::npos) << text;
}

TEST_F(TlsAgent, DownloadAndUploadThroughApacheWithModSsl) {
  // files is declared before web, which gets a pointer to it, and so outlives it. The certificate
  // comes from the CA the agent already has in its settings.
  const transfertest::TlsFiles files{ca.cert_file("acs"), ca.key_file("acs")};
  transfertest::ApacheFileServer web(&files);
  ASSERT_GT(web.port(), 0) << web.error_log();
  box.env()["SIMGW_FLASH_SIZE"] = "65536";
  const std::string page = simgw_image::build("SGWB", "w", "<p>over TLS</p>");
  web.put("/digest/web.bin", page);
  const std::string download =
      rpc("<cwmp:Download><CommandKey>tls-dl</CommandKey><FileType>2 Web Content</FileType><URL>" +
          web.url("/digest/web.bin") + "</URL><Username>" + transfertest::kUser + "</Username><Password>" +
          transfertest::kPassword + "</Password><FileSize>" + std::to_string(page.size()) +
          "</FileSize><TargetFileName></TargetFileName><DelaySeconds>0</DelaySeconds><SuccessURL></SuccessURL>"
          "<FailureURL></FailureURL></cwmp:Download>");
  const std::string upload = rpc("<cwmp:Upload><CommandKey>tls-up</CommandKey><FileType>1 Vendor Configuration "
                                 "File</FileType><URL>" +
                                 web.url("/basic/up") + "</URL><Username>" + transfertest::kUser +
                                 "</Username><Password>" + transfertest::kPassword +
                                 "</Password><DelaySeconds>0</DelaySeconds></cwmp:Upload>");
  // No TLS arguments: the ACS speaks plain HTTP here, so HTTPS is exercised by the file transfers
  // alone. The first session hands out the Download and then the Upload; the second takes the
  // TransferComplete.
  start_acs({}, "{\"sessions\":[[{\"type\":\"inform_response\"}," + download + "," + upload +
                    ",{\"type\":\"empty\"}],[{\"type\":\"inform_response\"},"
                    "{\"type\":\"transfer_complete_response\"},{\"type\":\"empty\"}]]}");
  start_agent(acs->url());
  ASSERT_TRUE(acs->wait_for(
      [](const std::vector<Rec> &r) { return sessiontest::count_kind(r, "TransferComplete") > 0; }, 40s))
      << acs->dump() << log() << web.error_log();
  // The download must finish inside the session, with Status 0 in its response, so a
  // TransferComplete may only carry the upload's key. These checks apply to records that exist;
  // the flash content below proves that the download took place.
  for (const Rec &r : acs->records()) {
    if (r.kind() == "DownloadResponse") {
      EXPECT_NE(sessiontest::body_of(r).find("<Status>0</Status>"), std::string::npos) << r.line;
    }
    if (r.kind() == "TransferComplete") {
      EXPECT_EQ(r.str("command_key"), "tls-up");
      EXPECT_EQ(r.num("fault_code"), 0) << r.line;
    }
  }
  EXPECT_EQ(read_file(box.state_dir() + "flash/web.bin"), page);
  const auto ups = web.uploads();
  // Exactly one upload, so a repeated transfer would fail the test; its size must be known before
  // ups[0] is used.
  ASSERT_EQ(ups.size(), 1u) << web.error_log();
  EXPECT_EQ(ups[0].first, "Basic");
  EXPECT_FALSE(ups[0].second.empty());
}

}  // namespace
