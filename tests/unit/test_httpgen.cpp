/*
 * Pins the exact text of the HTTP requests the agent sends to its ACS. Expected requests are put
 * together from shared fragments: a start that breaks off after "Content-Length:", the number, one
 * of two field blocks, then optional authorization or cookie lines and the blank line. What one
 * answer leaves for the next request, such as a Digest challenge or cookies, sits in the
 * TR_http_client, so tests feed it through parse_http_response first and build requests
 * afterwards. Envelope tests and the AcsRequest fixture share one test session and have to put its
 * xmlroot and acs_http back themselves.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/agent_conf.h"
#include "core/global_res.h"
#include "test_support.h"
#include "transport/comm.h"
#include "transport/httpgen.h"
#include "transport/httparser.h"
#include "transport/soapgen.h"
#include "test_session.h"

using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {

const TR_http_target kTarget{"/acs", "acs.example:7547"};
const std::string kHead = "POST /acs HTTP/1.1\r\nHost:acs.example:7547\r\nUser-Agent:TR069_AGENT/1.0\r\nContent-Length:";
// Both field blocks start with the CRLF that ends the Content-Length line, so the number goes
// between kHead and the block with nothing added.
const std::string kSoapFields = "\r\nConnection:keep-alive\r\nContent-Type:text/xml; charset=utf-8\r\nSOAPAction:\r\n";
const std::string kEmptyFields = "\r\nConnection:keep-alive\r\n";

// The client is passed by reference because building a request can change it, as the Digest nonce
// count does. A failed build is recorded without ending the test, and whatever was written to out
// is returned.
std::string request(const std::string &body, TR_http_client &client, const char *user = "cpe",
                    const char *pass = "secret") {
  std::string out;
  EXPECT_EQ(build_http_request(body, kTarget, client, user, pass, out), 0);
  return out;
}

TEST(HttpGen, EmptyPostCarriesNeitherContentTypeNorSoapAction) {
  TR_http_client c;
  EXPECT_EQ(request("", c), kHead + "0" + kEmptyFields + "\r\n");
}

TEST(HttpGen, BodyOfAnySizeWithItsLength) {
  TR_http_client c;
  for (size_t size : {1u, 1234u, 300000u, 3000000u}) {
    const std::string body(size, 'x');
    const std::string req = request(body, c);
    const std::string head = kHead + std::to_string(size) + kSoapFields + "\r\n";
    ASSERT_EQ(req.substr(0, head.size()), head) << size;
    EXPECT_EQ(req.size() - head.size(), size);
    std::string head_only;
    ASSERT_EQ(build_http_head(body, kTarget, c, "cpe", "secret", head_only), 0);
    EXPECT_EQ(head_only, head) << "the head alone ends at the blank line";
  }
}

TEST(HttpGen, EnvelopeOfATreeIsSerialisedWhole) {
  mxml_node_t *root = gen_xml_header(testsupport::test_session());
  mxmlNewOpaque(mxmlNewElement(gen_soap_frame(testsupport::test_session(), "GetParameterValuesResponse"), "Big"), std::string(600000, 'v').c_str());
  std::string body;
  ASSERT_EQ(http_body_from_tree(root, body, testsupport::test_session().version, nullptr), 0);
  // The session still points at the freed tree here; left in place, the pointer would dangle for
  // whatever uses the session next.
  testsupport::test_session().xmlroot = nullptr;  // deleted by http_body_from_tree
  EXPECT_GT(body.size(), 600000u);
  EXPECT_EQ(body.substr(0, 39), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  EXPECT_EQ(body.find("9004"), std::string::npos);
  // A tree without envelope gives an empty body.
  ASSERT_EQ(http_body_from_tree(gen_xml_header(), body, testsupport::test_session().version, nullptr), 0);
  EXPECT_EQ(body, "");
}

TEST(HttpGen, DigestNonceCountRunsAcrossRequests) {
  TR_http_client c;
  ASSERT_EQ(parse_http_response("HTTP/1.1 401 Unauthorized\r\n"
                                "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth\"\r\n\r\n",
                                c, "/acs"),
            STATUS_NEED_AUTH);
  // One expected hash per nonce count. Body, path, nonce and cnonce stay the same in the three
  // requests, so nc alone makes the hashes differ.
  const char *responses[] = {"601b07d3ad4c9ba9ddd80bce2ff4f609", "73177e265ba54eee2e982dee3578d8be",
                             "097efc77cf0afff90487880f3d4e56cc"};
  for (int i = 0; i < 3; ++i) {
    const std::string nc = "0000000" + std::to_string(i + 1);
    const std::string expected =
        kHead + "0" + kEmptyFields +
        "Authorization: Digest username=\"cpe\", realm=\"r\", qop=\"auth\", algorithm=\"MD5\", uri=\"/acs\", "
        "nonce=\"n\", nc=" + nc + ", cnonce=\"4e7a91c5d2b36f08a1c9e5b7d3f20a64\", response=\"" + responses[i] +
        "\", opaque=\"\"\r\n\r\n";
    EXPECT_EQ(request("", c), expected);
  }
}

TEST(HttpGen, BasicAuthorizationAndRefusedCredentials) {
  TR_http_client c;
  // With status 1 the credentials go out as the base64 form of "cpe:secret".
  c.auth_status = 1;
  EXPECT_EQ(request("", c), kHead + "0" + kEmptyFields + "Authorization: Basic Y3BlOnNlY3JldA==\r\n\r\n");
  c.auth_status = 2;
  std::string out;
  // One more character than the Digest record holds: refused, not cut.
  EXPECT_EQ(build_http_request("", kTarget, c, std::string(76, 'u').c_str(), "secret", out), -1);
}

TEST(HttpGen, CookieSyntax) {
  // The stored cookies come back differently by header kind: Set-Cookie attributes such as Path
  // are dropped, while those of Set-Cookie2 return with a "$" in front, after a leading $Version.
  // Only the first "=" splits name from value, so "t=YWJj==" keeps its padding.
  struct Case {
    const char *name;
    std::string response;
    std::string line;
  } cases[] = {
      {"Set-Cookie", "Set-Cookie: session=22b118c481daa910\r\nSet-Cookie: b=2; Path=/acs\r\n",
       "Cookie: session=22b118c481daa910; b=2\r\n"},
      {"Set-Cookie2", "Set-Cookie2: a=1;Version=1;Path=/acs,b=2;Version=1;Domain=.x.org;Port=\"7547\"\r\n",
       "Cookie: $Version=\"1\";a=1;$Path=/acs;b=2;$Domain=.x.org;$Port=\"7547\"\r\n"},
      {"values with = and empty ones", "Set-Cookie: t=YWJj==; Path=/\r\nSet-Cookie: e=\r\n", "Cookie: t=YWJj==; e=\r\n"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    TR_http_client c;
    ASSERT_EQ(parse_http_response(("HTTP/1.1 200 OK\r\n" + k.response + "\r\n").c_str(), c, "/acs"), STATUS_NO_CONTENT);
    EXPECT_EQ(request("", c), kHead + "0" + kEmptyFields + k.line + "\r\n");
  }
  // No cookie line while nothing is stored.
  TR_http_client none;
  none.have_cookie_flag = 1;
  none.set_cookie = 1;
  EXPECT_EQ(request("", none), kHead + "0" + kEmptyFields + "\r\n");
}

// The ACS wrapper: the session's target and the credentials of agent.conf.
class AcsRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    copy_field(agent_paths.agent_conf_path, dir.file("agent.conf").c_str());
    testsupport::test_session().acs_http = TR_http_client{};
  }
  void TearDown() override { testsupport::test_session().acs_http = TR_http_client{}; }
  TempDir dir;
};

TEST_F(AcsRequest, UnreadableAgentConfFailsOnlyWhenCredentialsAreNeeded) {
  std::string out;
  EXPECT_EQ(build_acs_request(testsupport::test_session(), "", out), 0);
  testsupport::test_session().acs_http.auth_status = 1;
  // The remove has to fail: it proves the file is absent, so the -1 below comes from the missing
  // credentials.
  ASSERT_NE(std::remove(agent_paths.agent_conf_path), 0) << "no agent.conf was written";
  EXPECT_EQ(build_acs_request(testsupport::test_session(), "", out), -1);
  std::string buf(64, '\0');
  // Without authorization the file is not needed, which leaves the buffer size as the cause of the
  // failure. The User-Agent, Content-Length and Connection lines expected above already take 69
  // bytes, more than the 64 given.
  testsupport::test_session().acs_http.auth_status = 0;
  EXPECT_EQ(save_to_sendbuf(testsupport::test_session(), gen_xml_header(), buf.data(), static_cast<int>(buf.size())), -1) << "does not fit";
  EXPECT_EQ(testsupport::test_session().xmlroot, nullptr);
}

}  // namespace
