// Connection-request codec: request classification, both Authorization forms,
// bounds, and the Digest check with its replay rule.
#include <gtest/gtest.h>

#include <string>

#include "connreq/conn_req_guard.h"
#include "connreq/conn_req_parse.h"
#include "connreq/conn_req_server.h"
#include "transport/auth.h"

namespace {

// Builds the answer an honest client would give: HA1 from user, realm and password first, then the
// response over nonce, nc, cnonce, qop auth and the request GET /0. The nonce count is hashed in,
// so a test that changes nc has to call this again to get a matching response. The realm defaults
// to the one the verification test expects.
std::string response_for(const std::string &user, const std::string &pass, const std::string &nonce,
                         const std::string &nc, const std::string &cnonce, const std::string &realm = "DigAuth") {
  HASHHEX ha1{}, resp{}, entity{};
  DigestCalcHA1("MD5", user.c_str(), realm.c_str(), pass.c_str(), nonce.c_str(), cnonce.c_str(), ha1);
  DigestCalcResponse(ha1, nonce.c_str(), nc.c_str(), cnonce.c_str(), "auth", "GET", "/0", entity, resp);
  return resp;
}

// Each value starts with the blank that follows the header's colon. The return code separates
// three outcomes: 0 for a parsed Digest line, -1 for another scheme, -2 for a Digest line that is
// malformed or has a value too long to hold.
TEST(ConnReqParse, AuthorizationForms) {
  struct Case {
    const char *name;
    std::string value;
    int rc;
    // A null username means the text is too long to spell out here, so only its length is checked.
    const char *username, *qop, *nc, *response;
  };
  // Commas separate parameters only outside quotes, so "a,b" stays one value, and a backslash
  // inside quotes keeps the next character, giving a"b. The last two rows pin the length limit:
  // 255 characters are accepted and 256 are refused rather than cut.
  const Case cases[] = {
      {"compact, bare qop and nc, response last",
       " Digest username=\"u\",realm=\"DigAuth\",nonce=\"n\",uri=\"/0\",algorithm=MD5,qop=auth,nc=00000001,"
       "cnonce=\"c\",response=\"abc\"",
       0, "u", "auth", "00000001", "abc"},
      {"blank separated, as curl sends",
       " Digest username=\"u\", realm=\"DigAuth\", nonce=\"n\", uri=\"/0\", cnonce=\"c\", nc=00000001, qop=auth, "
       "response=\"abc\", algorithm=MD5",
       0, "u", "auth", "00000001", "abc"},
      {"unquoted last value", " Digest username=\"u\", nc=00000002", 0, "u", "", "00000002", ""},
      {"blanks around =", " Digest username = \"u\" , qop = auth", 0, "u", "auth", "", ""},
      {"escaped quote", " Digest username=\"a\\\"b\"", 0, "a\"b", "", "", ""},
      {"comma inside quotes", " Digest username=\"a,b\"", 0, "a,b", "", "", ""},
      {"not Digest", " Basic dTpw", -1, "", "", "", ""},
      {"unterminated quote", " Digest username=\"u", -2, "", "", "", ""},
      {"junk after quote", " Digest username=\"u\"x, qop=auth", -2, "", "", "", ""},
      {"name without value", " Digest username", -2, "", "", "", ""},
      {"over-long value", " Digest username=\"" + std::string(256, 'a') + "\"", -2, "", "", "", ""},
      {"255 characters fit", " Digest username=\"" + std::string(255, 'a') + "\"", 0, nullptr, "", "", ""},
  };
  for (const Case &c : cases) {
    // A fresh record for each row lets parameters missing from the line be compared with empty
    // strings, without leftovers from the row before.
    TR_conn_req_digest d;
    EXPECT_EQ(parse_authorization_line(c.value, d), c.rc) << c.name;
    if (c.rc != 0) continue;
    // The null test must come first, because comparing a std::string with a null char pointer is
    // undefined. The else belongs to this if even though EXPECT_EQ expands to an if of its own,
    // since gtest guards its macros against that.
    if (c.username) EXPECT_EQ(d.username, c.username) << c.name;
    else EXPECT_EQ(d.username.size(), 255u) << c.name;
    EXPECT_EQ(d.qop, c.qop) << c.name;
    EXPECT_EQ(d.nc, c.nc) << c.name;
    EXPECT_EQ(d.response, c.response) << c.name;
  }
}

// The complete flag says that no more bytes will come. With it set, a request cut off after its
// request line is judged on what arrived instead of being kIncomplete.
TEST(ConnReqParse, RequestClassification) {
  struct Case {
    const char *name;
    std::string text;
    bool complete;
    ConnReqVerdict verdict;
  };
  const std::string auth = "Authorization: Digest username=\"u\"\r\n";
  // The method and path are matched exactly and a version is required, while header names ignore
  // case. Two Authorization headers count as none, and one after the empty line is body text. A
  // Basic header is refused outright instead of being treated as missing. The last row is 2020
  // characters long with no empty line, yet it is not kIncomplete because it is past the size
  // limit.
  const Case cases[] = {
      {"no header end yet", "GET /0 HTTP/1.1\r\nHost: x\r\n", false, ConnReqVerdict::kIncomplete},
      {"half a request line", "GET /0", false, ConnReqVerdict::kIncomplete},
      {"no auth", "GET /0 HTTP/1.1\r\nHost: x\r\n\r\n", false, ConnReqVerdict::kNoAuth},
      {"bare LF lines", "GET /0 HTTP/1.1\nHost: x\n\n", false, ConnReqVerdict::kNoAuth},
      {"auth", "GET /0 HTTP/1.1\r\n" + auth + "\r\n", false, ConnReqVerdict::kAuth},
      {"auth header name in other case", "GET /0 HTTP/1.1\r\nauthorization: Digest username=\"u\"\r\n\r\n", false,
       ConnReqVerdict::kAuth},
      {"two auth headers", "GET /0 HTTP/1.1\r\n" + auth + auth + "\r\n", false, ConnReqVerdict::kNoAuth},
      {"auth after the empty line is body", "GET /0 HTTP/1.1\r\n\r\n" + auth, false, ConnReqVerdict::kNoAuth},
      {"POST", "POST /0 HTTP/1.1\r\n\r\n", false, ConnReqVerdict::kRefuse},
      {"lowercase get", "get /0 HTTP/1.1\r\n\r\n", false, ConnReqVerdict::kRefuse},
      {"other path", "GET /00 HTTP/1.1\r\n\r\n", false, ConnReqVerdict::kRefuse},
      {"no version", "GET /0\r\n\r\n", false, ConnReqVerdict::kRefuse},
      {"peer closed early", "GET /0 HTTP/1.1\r\nHost: x\r\n", true, ConnReqVerdict::kNoAuth},
      {"empty", "", true, ConnReqVerdict::kRefuse},
      {"basic", "GET /0 HTTP/1.1\r\nAuthorization: Basic eA==\r\n\r\n", false, ConnReqVerdict::kRefuse},
      {"cut at the limit", "GET /0 HTTP/1.1\r\nX: " + std::string(2000, 'a'), false, ConnReqVerdict::kNoAuth},
  };
  for (const Case &c : cases) {
    TR_conn_req r;
    EXPECT_EQ(parse_conn_req(c.text, c.complete, r), c.verdict) << c.name;
  }
  // At 1024 characters the header counts as finished even without an empty line, which bounds how
  // much a reader has to collect. A single line end below that size does not finish it.
  EXPECT_TRUE(conn_req_header_done(std::string(1024, 'a')));
  EXPECT_FALSE(conn_req_header_done("GET /0 HTTP/1.1\r\n"));
}

TEST(ConnReqParse, DigestVerification) {
  const std::string nonce = "N0nce";
  // The fields are filled by position, so reordering the struct's string members would shift these
  // values without a compile error. The response is left empty here and computed on the next line.
  TR_conn_req_digest good{"user", "DigAuth", "auth", "MD5", "/0", nonce, "00000001", "cn", ""};
  good.response = response_for("user", "pw", nonce, "00000001", "cn");
  struct Case {
    const char *name;
    std::function<void(TR_conn_req_digest &)> change;
  };
  // Each row spoils one field of a request that would otherwise pass. The response row swaps its
  // first digit for '1' if it is '0' and for '0' if not, so the result differs whatever the hash
  // was.
  const Case refused[] = {
      {"realm", [](auto &d) { d.realm = "other"; }},
      {"nonce", [](auto &d) { d.nonce = "old"; }},
      {"algorithm", [](auto &d) { d.algorithm = "MD5-sess"; }},
      {"qop", [](auto &d) { d.qop = "auth-int"; }},
      {"username", [](auto &d) { d.username = "other"; }},
      {"response", [](auto &d) { d.response[0] = d.response[0] == '0' ? '1' : '0'; }},
      {"nc not hex", [](auto &d) { d.nc = "0000000g"; }},
      {"nc zero", [](auto &d) { d.nc = "00000000"; }},
      {"no cnonce", [](auto &d) { d.cnonce.clear(); }},
  };
  for (const Case &c : refused) {
    TR_conn_req_digest d = good;
    c.change(d);
    // This carries the highest accepted nc in and out of the check. It must still be 0 after a
    // refusal, or a bad request could use up a count that the genuine client has yet to send.
    unsigned long last = 0;
    EXPECT_FALSE(verify_conn_req_digest(d, nonce.c_str(), "user", "pw", last)) << c.name;
    EXPECT_EQ(last, 0u) << c.name;
  }
  unsigned long last = 0;
  TR_conn_req_digest upper = good;
  for (char &ch : upper.response) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  TR_conn_req_digest no_alg = good;
  no_alg.algorithm.clear();
  // The order of these checks matters. Accepting nc 1 raises last to 1, so the next request with
  // nc 1 is refused although its hash is right. Only after last is set back to 0 can the
  // upper-case response show that hex case is ignored.
  EXPECT_TRUE(verify_conn_req_digest(no_alg, nonce.c_str(), "user", "pw", last)) << "absent algorithm is MD5";
  EXPECT_EQ(last, 1u);
  EXPECT_FALSE(verify_conn_req_digest(upper, nonce.c_str(), "user", "pw", last)) << "same nc: replay";
  last = 0;
  EXPECT_TRUE(verify_conn_req_digest(upper, nonce.c_str(), "user", "pw", last)) << "upper-case hex";
  EXPECT_FALSE(verify_conn_req_digest(good, "", "user", "pw", last = 0)) << "no challenge issued yet";
  TR_conn_req_digest second = good;
  // The count moves from 1 to 2, which is above last, so the same nonce may be used again. The new
  // response is needed because the old one was hashed with nc 00000001.
  second.nc = "00000002";
  second.response = response_for("user", "pw", nonce, "00000002", "cn");
  last = 1;
  EXPECT_TRUE(verify_conn_req_digest(second, nonce.c_str(), "user", "pw", last));
  EXPECT_EQ(last, 2u);
}

TEST(ConnReqParse, NoncesAndAnswers) {
  char a[64], b[64];
  ConnReqNonces nonces;
  const auto now = ConnReqNonces::Clock::now();
  ASSERT_TRUE(nonces.issue(now, a));
  ASSERT_TRUE(nonces.issue(now, b));
  EXPECT_EQ(strlen(a), 63u);
  EXPECT_STRNE(a, b);
  for (const char *p = a; *p; ++p) EXPECT_TRUE(isalnum(static_cast<unsigned char>(*p)) || *p == '+' || *p == '/');
  const std::string ok = conn_req_ok_answer("Tue Dec 15 12:00:00 2026");
  EXPECT_EQ(ok,
            "HTTP/1.1 200 OK\r\nDate: Tue Dec 15 12:00:00 2026\r\nServer: Apache/2.0.40 (Red Hat Linux)\r\n"
            "Content-Length: 21\r\nConnection: close\r\nContent-Type: text/plain; charset=ISO-8859-1\r\n\r\n"
            "Connection Request OK");
  EXPECT_NE(conn_req_challenge_answer("d", a).find(std::string("nonce=\"") + a + "\""), std::string::npos);
  EXPECT_EQ(conn_req_busy_answer("d", 17),
            "HTTP/1.1 503 Service Unavailable\r\nDate: d\r\nServer: Apache/2.0.40 (Red Hat Linux)\r\n"
            "Retry-After: 17\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(crs_firewall_command(0x10000 + 7547), "iptables -I INPUT 1 -j ACCEPT -i eth1 -p tcp --dport 7547");
}

}  // namespace
