// The real agent's connection request server with curl and raw sockets as the
// ACS: the challenge, Digest answers in the forms ACSes send, refusals, a
// trickled request, an idle client, the session that follows, real requests
// among a flood of unauthenticated ones, a burst served by one session and
// the rate limit.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <string>
#include <thread>

#include "connreq_fixture.h"
#include "transport/auth.h"

using namespace std::chrono_literals;
using connreqtest::kPass;
using connreqtest::kUser;
using sessiontest::Rec;
using testsupport::read_file;

namespace {

// A client socket on 127.0.0.1:port, closed with the object.
class Conn {
 public:
  explicit Conn(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ok_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  }
  ~Conn() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }
  bool send_text(const std::string &t) {
    return ::send(fd_, t.data(), t.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(t.size());
  }
  // Everything until the server closes (bounded by `limit`); `closed` tells
  // whether the close came within the limit.
  std::string read_all(std::chrono::milliseconds limit, bool *closed = nullptr) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[1024];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        if (closed) *closed = true;
        return out;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    if (closed) *closed = false;
    return out;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

std::string nonce_of(const std::string &answer) {
  std::smatch m;
  return std::regex_search(answer, m, std::regex("nonce=\"([^\"]*)\"")) ? m[1].str() : std::string();
}

// Digest response for GET /0 with qop auth.
std::string digest_response(const std::string &user, const std::string &realm, const std::string &pass,
                            const std::string &nonce, const std::string &nc, const std::string &cnonce) {
  HASHHEX ha1{}, resp{}, entity{};
  DigestCalcHA1("MD5", user.c_str(), realm.c_str(), pass.c_str(), nonce.c_str(), cnonce.c_str(), ha1);
  DigestCalcResponse(ha1, nonce.c_str(), nc.c_str(), cnonce.c_str(), "auth", "GET", "/0", entity, resp);
  return resp;
}

// The header form a widespread ACS sends: no blanks, qop and nc bare, response last.
std::string compact_authorization(const std::string &nonce, const std::string &realm = "DigAuth",
                                  const std::string &pass = kPass, const std::string &nc = "00000001") {
  const std::string cnonce = "0a4f113b";
  return std::string("Authorization: Digest username=\"") + kUser + "\",realm=\"" + realm + "\",nonce=\"" + nonce +
         "\",uri=\"/0\",algorithm=MD5,qop=auth,nc=" + nc + ",cnonce=\"" + cnonce + "\",response=\"" +
         digest_response(kUser, realm, pass, nonce, nc, cnonce) + "\"";
}

std::string get_request(const std::string &extra = "") {
  return "GET /0 HTTP/1.1\r\nHost: 127.0.0.1\r\n" + (extra.empty() ? "" : extra + "\r\n") + "\r\n";
}

class ConnReqTest : public connreqtest::AgentWithAcsTest {
 protected:
  void SetUp() override {
    AgentWithAcsTest::SetUp();
    box.install_model();
    box.env()["CPE_CRS_TIMEOUT"] = "2";
  }
  // The agent after its boot session, with the server listening.
  void start(const std::string &script = "") {
    AgentWithAcsTest::start(script);
    ASSERT_TRUE(acs->wait_for([](const std::vector<Rec> &r) { return sessiontest::count_kind(r, "Inform") >= 1; }, 20s))
        << log();
    ASSERT_TRUE(log_has("Connection request server listening on port")) << log();
  }
  size_t cr_informs() const { return informs_with_event("6 CONNECTION REQUEST"); }
  std::string fresh_nonce() { return nonce_of(exchange(get_request())); }
  // The answer to a valid request with `nonce`, sent on a connection of its own.
  std::string authenticated(const std::string &nonce, const std::string &nc = "00000001") {
    return exchange(get_request(compact_authorization(nonce, "DigAuth", kPass, nc)));
  }
  std::string exchange(const std::string &request) {
    Conn c(port);
    EXPECT_TRUE(c.ok());
    EXPECT_TRUE(c.send_text(request));
    return c.read_all(5s);
  }
  testsupport::RunResult curl(const std::string &password, const std::vector<std::string> &more = {}) {
    std::vector<std::string> args = {"-s", "-S", "--max-time", "10", "--digest", "-u", std::string(kUser) + ":" + password,
                                     "-w", "\n%{http_code}"};
    args.insert(args.end(), more.begin(), more.end());
    args.push_back("http://127.0.0.1:" + std::to_string(port) + "/0");
    return testsupport::run_process("/usr/bin/curl", args, {}, 15s);
  }
};

TEST_F(ConnReqTest, ChallengeAndCurlDigestStartSession) {
  start();
  const std::string trcmd = read_file(box.state_dir() + "trcmd.log");
  EXPECT_NE(trcmd.find("iptables -I INPUT 1 -j ACCEPT -i eth1 -p tcp --dport " + std::to_string(port)), std::string::npos)
      << trcmd;

  const std::string challenge = exchange(get_request());
  EXPECT_TRUE(std::regex_search(
      challenge,
      std::regex("^HTTP/1\\.1 401 Authorization Required\r\nDate: [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]{2} "
                 "[0-9:]{8} [0-9]{4}\r\nServer: Apache/2\\.0\\.40 \\(Red Hat Linux\\)\r\n"
                 "WWW-Authenticate: Digest realm=\"DigAuth\", nonce=\"[A-Za-z0-9+/]{63}\", algorithm=MD5, "
                 "domain=\"/\", qop=\"auth\"\r\nVary: accept-language\r\nAccept-Ranges: bytes\r\n"
                 "Content-Length: 0\r\nConnection: close\r\nContent-Type: text/html; charset=ISO-8859-1\r\n\r\n$")))
      << challenge;
  EXPECT_NE(nonce_of(challenge), nonce_of(exchange(get_request()))) << "every challenge has a fresh nonce";
  EXPECT_EQ(cr_informs(), 0u);

  const auto r = curl(kPass);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "Connection Request OK\n200");
  ASSERT_TRUE(acs->wait_for([&](const std::vector<Rec> &) { return cr_informs() == 1; }, 10s)) << acs->dump();
  expect_informs_valid();
}

// The listener is open before the first Inform reports its URL, however long
// the firewall command takes: a request right after that Inform is answered.
TEST_F(ConnReqTest, ListeningBeforeTheFirstInformReportsTheUrl) {
  box.env()["SIMGW_COMMAND_DELAY_MS"] = "1500";
  AgentWithAcsTest::start();
  ASSERT_TRUE(acs->wait_for([](const std::vector<Rec> &r) { return sessiontest::count_kind(r, "Inform") >= 1; }, 20s))
      << log();
  const auto r = curl(kPass);
  EXPECT_EQ(r.out, "Connection Request OK\n200") << r.err << log();
  EXPECT_TRUE(acs->wait_for([&](const std::vector<Rec> &) { return cr_informs() == 1; }, 15s)) << acs->dump();
  expect_informs_valid();
}

TEST_F(ConnReqTest, RefusedRequestsStartNothing) {
  start();
  // Wrong password through curl: it gets the 401 again.
  const auto wrong = curl("not-the-password");
  EXPECT_EQ(wrong.out, "\n401") << wrong.err;

  struct Case {
    const char *name;
    std::function<std::string()> request;
    const char *expect_prefix;  // "" = closed with no answer
  };
  const Case cases[] = {
      {"wrong realm", [&] { return get_request(compact_authorization(nonce_of(exchange(get_request())), "other")); },
       "HTTP/1.1 401 "},
      {"nonce not issued here",
       [&] {
         std::string forged = nonce_of(exchange(get_request()));
         forged[20] = forged[20] == 'A' ? 'B' : 'A';
         return get_request(compact_authorization(forged));
       },
       "HTTP/1.1 401 "},
      {"wrong password", [&] { return get_request(compact_authorization(nonce_of(exchange(get_request())), "DigAuth", "x")); },
       "HTTP/1.1 401 "},
      {"POST", [&] { return std::string("POST /0 HTTP/1.1\r\nContent-Length: 0\r\n\r\n"); }, ""},
      {"other path", [&] { return std::string("GET /1 HTTP/1.1\r\n\r\n"); }, ""},
      {"Basic scheme", [&] { return get_request("Authorization: Basic YWNzLWNyOmNyLXNlY3JldA=="); }, ""},
      {"garbage", [&] { return std::string(2000, '\x01'); }, ""},
      {"unterminated quote", [&] { return get_request("Authorization: Digest username=\"acs-cr"); }, "HTTP/1.1 401 "},
  };
  for (const Case &c : cases) {
    const std::string answer = exchange(c.request());
    if (c.expect_prefix[0] == '\0')
      EXPECT_EQ(answer, "") << c.name;
    else
      EXPECT_EQ(answer.rfind(c.expect_prefix, 0), 0u) << c.name << ": " << answer;
  }
  // The server still serves, and only the valid request below gives a session.
  const std::string nonce = nonce_of(exchange(get_request()));
  const std::string ok = exchange(get_request(compact_authorization(nonce)));
  EXPECT_EQ(ok.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << ok;
  EXPECT_NE(ok.find("Content-Length: 21\r\n"), std::string::npos);
  EXPECT_EQ(ok.substr(ok.size() - 21), "Connection Request OK");
  // Sending the same header again is a replay: the nonce count did not grow.
  EXPECT_EQ(exchange(get_request(compact_authorization(nonce))).rfind("HTTP/1.1 401 ", 0), 0u);
  ASSERT_TRUE(acs->wait_for([&](const std::vector<Rec> &) { return cr_informs() >= 1; }, 10s)) << acs->dump();
  EXPECT_EQ(cr_informs(), 1u) << acs->dump();
}

TEST_F(ConnReqTest, RealRequestsSucceedAmongUnauthenticatedOnes) {
  start();
  // An outsider asks for a challenge every 20 ms for as long as the ACS works.
  std::atomic<bool> done{false};
  std::atomic<int> challenged{0};
  std::thread outsider([&] {
    for (int i = 0; i < 3000 && !done; ++i) {
      if (exchange(get_request()).rfind("HTTP/1.1 401 ", 0) == 0) ++challenged;
      usleep(20000);
    }
  });
  // Each real request after another challenge of the outsider: the two
  // interleave however fast either side runs.
  for (int i = 0; i < 20; ++i) {
    const int seen = challenged;
    EXPECT_TRUE(agent->wait_until([&] { return challenged > seen; }, 10s)) << "request " << i;
    const auto r = curl(kPass);
    EXPECT_EQ(r.out, "Connection Request OK\n200") << "request " << i << ": " << r.err;
  }
  // An ACS that answers a challenge on a new connection, after others were challenged meanwhile.
  const std::string nonce = fresh_nonce();
  const int before = challenged;
  EXPECT_TRUE(agent->wait_until([&] { return challenged >= before + 3; }, 10s));
  EXPECT_EQ(authenticated(nonce).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_EQ(authenticated(nonce, "00000002").rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << "the nonce stays usable";
  EXPECT_EQ(authenticated(nonce, "00000002").rfind("HTTP/1.1 401 ", 0), 0u) << "but a count only once";
  done = true;
  outsider.join();
  EXPECT_GT(challenged.load(), 20);
  EXPECT_TRUE(acs->wait_for([&](const std::vector<Rec> &) { return cr_informs() >= 1; }, 10s)) << acs->dump();
  expect_informs_valid();
}

TEST_F(ConnReqTest, BurstIsServedByOneSessionAndOnlyTheRateLimitRefuses) {
  box.env()["CPE_CRS_RATE_LIMIT"] = "1";
  const std::string go = box.root() + "/release-session";
  // Session 1 (the first connection request's) is held until the burst is in;
  // session 2 serves the burst and schedules session 3, which must be next.
  start(R"({"sessions": [[{"type": "inform_response"}],
                         [{"type": "wait_file", "path": ")" + go + R"(", "seconds": 60,
                           "then": {"type": "inform_response"}}],
                         [{"type": "inform_response"},
                          )" + sessiontest::rpc("<cwmp:ScheduleInform><DelaySeconds>1</DelaySeconds>"
                                                "<CommandKey>after-burst</CommandKey></cwmp:ScheduleInform>") +
        R"(]]})");
  ASSERT_EQ(authenticated(fresh_nonce()).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  ASSERT_TRUE(acs->wait_for([&](const std::vector<Rec> &) { return cr_informs() == 1; }, 10s)) << acs->dump();

  // 100 valid requests from four clients, each answering its own challenge on
  // a new connection, while session 1 runs: all 200, though the rate limit
  // (one session a minute) is already used up.
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t)
    clients.emplace_back([&] {
      for (int i = 0; i < 25; ++i) ok += authenticated(fresh_nonce()).rfind("HTTP/1.1 200 OK\r\n", 0) == 0;
    });
  for (std::thread &c : clients) c.join();
  EXPECT_EQ(ok.load(), 100);
  testsupport::write_file(go, "");

  const auto scheduled = [](const Rec &r) {
    const std::vector<std::string> e = r.events();
    return r.kind() == "Inform" && std::find(e.begin(), e.end(), "M ScheduleInform") != e.end();
  };
  ASSERT_TRUE(acs->wait_for(
      [&](const std::vector<Rec> &r) { return std::any_of(r.begin(), r.end(), scheduled); }, 20s))
      << acs->dump();
  // Boot, the first request's session, one for the whole burst, the scheduled one.
  EXPECT_EQ(sessiontest::count_kind(acs->records(), "Inform"), 4u) << acs->dump();
  EXPECT_EQ(cr_informs(), 2u) << acs->dump();
  for (const Rec &r : acs->records()) {
    // Nothing of the burst is left over for the scheduled session.
    if (scheduled(r)) {
      EXPECT_FALSE(r.has("6 CONNECTION REQUEST")) << r.line;
    }
  }

  // Idle again, a request that would start a session of its own meets the
  // limit: 503 with the seconds to wait. A request that still found a
  // session is served instead, so try after each session ends.
  std::string busy;
  for (size_t attempt = 0; attempt < 5 && busy.empty(); ++attempt) {
    const size_t ended = log_count("Session over");
    const std::string answer = authenticated(fresh_nonce());
    if (answer.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0) == 0) busy = answer;
    else ASSERT_TRUE(log_has_count("Session over", ended + 1)) << log();
  }
  std::smatch m;
  ASSERT_TRUE(std::regex_search(busy, m, std::regex("\r\nRetry-After: ([0-9]+)\r\n"))) << busy;
  EXPECT_GE(std::stoi(m[1].str()), 1);
  EXPECT_LE(std::stoi(m[1].str()), 60);
  expect_informs_valid();
}

TEST_F(ConnReqTest, TrickledRequestAndIdleClient) {
  start();
  Conn idle(port);  // connects and never sends
  ASSERT_TRUE(idle.ok());
  ASSERT_TRUE(idle.send_text("GET /0 HT"));

  // Another client trickles its request one byte at a time meanwhile.
  const std::string nonce = nonce_of(exchange(get_request()));
  ASSERT_EQ(nonce.size(), 63u);
  const std::string request = get_request(compact_authorization(nonce));
  Conn slow(port);
  ASSERT_TRUE(slow.ok());
  for (char ch : request) {
    ASSERT_TRUE(slow.send_text(std::string(1, ch)));
    usleep(500);  // lets each byte travel in its own segment
  }
  const std::string ok = slow.read_all(5s);
  EXPECT_EQ(ok.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << ok;

  // curl is served while the idle client still holds its connection.
  const auto r = curl(kPass);
  EXPECT_EQ(r.out, "Connection Request OK\n200") << r.err;

  bool closed = false;
  EXPECT_EQ(idle.read_all(15s, &closed), "");
  EXPECT_TRUE(closed) << "the idle client is dropped after the time-out";
  EXPECT_NE(log().find("sent no complete request in 2 seconds, dropped"), std::string::npos);
  EXPECT_TRUE(acs->wait_for([&](const std::vector<Rec> &) { return cr_informs() >= 1; }, 10s)) << acs->dump();
}

}  // namespace
