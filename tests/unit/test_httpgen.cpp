#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/agent_conf.h"
#include "core/global_res.h"
#include "test_support.h"
#include "transport/httpgen.h"
#include "transport/httparser.h"
#include "transport/soapgen.h"

using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {

const std::string kHead =
    "POST /acs HTTP/1.1\r\nHost:127.0.0.1\r\nUser-Agent:TR069_AGENT/1.0\r\nContent-Length:";
const std::string kTail = "\r\nConnection:keep-alive\r\nContent-Type:text/xml; charset=utf-8\r\nSOAPAction:";

class HttpGen : public ::testing::Test {
 protected:
  void SetUp() override {
    copy_field(acs_ip, "127.0.0.1");
    copy_field(acs_path, "/acs");
    default_acs_host_flag = 0;
    clear_session_cookies();
    set_cookie = 0;
    cookie_version = 0;
    auth_status = 0;
    nonce_count = 0;
    have_soap_head = 0;
    std::memset(&digest_auth, 0, sizeof digest_auth);
    copy_field(agent_conf_path, dir.file("agent.conf").c_str());
    TR_agent_conf conf{};
    copy_field(conf.acs_url, "http://127.0.0.1/acs");
    copy_field(conf.acs_username, "cpe");
    copy_field(conf.acs_password, "secret");
    ASSERT_EQ(set_agent_conf(&conf), 0);
  }
  void TearDown() override {
    auth_status = 0;
    if (xmlroot) mxmlDelete(xmlroot);
    xmlroot = nullptr;
  }
  // A request for a fresh tree without envelope.
  std::string empty_request(int *len = nullptr) {
    gen_xml_header();
    std::string buf(kSendBufSize, '\0');
    const int n = save_to_sendbuf(xmlroot, buf.data());
    EXPECT_EQ(xmlroot, nullptr);
    if (len) *len = n;
    return n < 0 ? std::string() : std::string(buf.c_str());
  }
  TempDir dir;
};

TEST_F(HttpGen, EmptyBodyWithoutCookiesOrAuthorization) {
  int n = 0;
  const std::string req = empty_request(&n);
  EXPECT_EQ(req, kHead + "0" + kTail + "\r\n\r\n");
  EXPECT_EQ(n, static_cast<int>(req.size()));
}

TEST_F(HttpGen, BodyLengthIsClosedUpWithoutPadding) {
  gen_xml_header();
  mxml_node_t *text_holder = mxmlNewElement(gen_soap_frame("Inform"), "Text");
  mxml_node_t *text = mxmlNewOpaque(text_holder, "");
  char probe[4096];
  const int base = soap_serialize(xmlroot, probe, sizeof probe);
  ASSERT_GT(base, 0);
  mxmlSetOpaque(text, std::string(static_cast<size_t>(1234 - base), 'x').c_str());

  std::string buf(kSendBufSize, '\0');
  const int n = save_to_sendbuf(xmlroot, buf.data());
  EXPECT_EQ(xmlroot, nullptr);
  ASSERT_GT(n, 0);
  const std::string req(buf.c_str());
  EXPECT_EQ(n, static_cast<int>(req.size()));
  const std::string head = kHead + "1234" + kTail + "\r\n\r\n";
  ASSERT_EQ(req.substr(0, head.size()), head);
  EXPECT_EQ(req.size() - head.size(), 1234u);
  EXPECT_EQ(req.substr(head.size(), 39), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  EXPECT_EQ(req.back(), '\n');
}

TEST_F(HttpGen, DigestNonceCountRunsAcrossRequests) {
  ASSERT_EQ(parse_http_header("HTTP/1.1 401 Unauthorized\r\n"
                              "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth\"\r\n\r\n"),
            STATUS_NEED_AUTH);
  const char *responses[] = {"601b07d3ad4c9ba9ddd80bce2ff4f609", "73177e265ba54eee2e982dee3578d8be",
                             "097efc77cf0afff90487880f3d4e56cc"};
  for (int i = 0; i < 3; ++i) {
    const std::string nc = "0000000" + std::to_string(i + 1);
    const std::string expected =
        kHead + "0" + kTail +
        "\r\nAuthorization: Digest username=\"cpe\", realm=\"r\", qop=\"auth\", algorithm=\"MD5\", uri=\"/acs\", "
        "nonce=\"n\", nc=" + nc + ", cnonce=\"4e7a91c5d2b36f08a1c9e5b7d3f20a64\", response=\"" + responses[i] +
        "\", opaque=\"\"\r\n\r\n";
    EXPECT_EQ(empty_request(), expected);
  }
}

TEST_F(HttpGen, BasicAuthorizationLine) {
  auth_status = 1;
  EXPECT_EQ(empty_request(), kHead + "0" + kTail + "\r\nAuthorization: Basic Y3BlOnNlY3JldA==\r\n\r\n");
}

TEST_F(HttpGen, AuthorizationFailuresLeaveTheTreeToTheCaller) {
  auth_status = 2;
  TR_agent_conf conf{};
  copy_field(conf.acs_username, std::string(76, 'u').c_str());  // one more than the Digest field holds
  copy_field(conf.acs_password, "secret");
  ASSERT_EQ(set_agent_conf(&conf), 0);
  mxml_node_t *tree = gen_xml_header();
  std::string buf(kSendBufSize, '\0');
  EXPECT_EQ(save_to_sendbuf(tree, buf.data()), -1);
  EXPECT_EQ(xmlroot, tree);

  ASSERT_EQ(std::remove(agent_conf_path), 0);
  auth_status = 1;
  EXPECT_EQ(save_to_sendbuf(tree, buf.data()), -1);
  EXPECT_EQ(xmlroot, tree);
}

TEST_F(HttpGen, SetCookieSyntax) {
  ASSERT_EQ(parse_http_header("HTTP/1.1 200 OK\r\nSet-Cookie: session=22b118c481daa910\r\n"
                              "Set-Cookie: b=2; Path=/acs\r\n\r\n"),
            STATUS_OK);
  EXPECT_EQ(empty_request(),
            kHead + "0" + kTail + "\r\nCookie2: $Version=\"1\"\r\nCookie: session=22b118c481daa910;b=2\r\n\r\n");
}

TEST_F(HttpGen, SetCookieWithEmptyTable) {
  have_cookie_flag = 1;
  set_cookie = 1;
  EXPECT_EQ(empty_request(), kHead + "0" + kTail + "\r\nCookie2: $Version=\"1\"\r\nCookie: \r\n\r\n");
}

TEST_F(HttpGen, SetCookie2Syntax) {
  ASSERT_EQ(parse_http_header("HTTP/1.1 200 OK\r\n"
                              "Set-Cookie2: a=1;Version=1;Path=/acs,b=2;Version=1;Domain=.x.org;Port=\"7547\"\r\n\r\n"),
            STATUS_OK);
  EXPECT_EQ(empty_request(), kHead + "0" + kTail +
                                 "\r\nCookie: $Version=\"1\";a=1;$Path=/acs;b=2;$Domain=.x.org;$Port=\"7547\""
                                 "\r\n\r\n");
}

TEST_F(HttpGen, DefaultTestAcsHost) {
  default_acs_host_flag = 1;
  EXPECT_NE(empty_request().find("\r\nHost:acs.varkel.net:80\r\n"), std::string::npos);
  ScopedEnv host("CPE_DEFAULT_ACS_HOST", "acs.test.invalid");
  EXPECT_NE(empty_request().find("\r\nHost:acs.test.invalid:80\r\n"), std::string::npos);
}

TEST_F(HttpGen, OversizedEnvelopeIsReplacedByResourcesExceeded) {
  gen_xml_header();
  mxmlNewOpaque(mxmlNewElement(gen_soap_frame("GetParameterValuesResponse"), "Big"), std::string(5000, 'x').c_str());
  std::string buf(2000, '\0');
  const int n = save_to_sendbuf(xmlroot, buf.data(), static_cast<int>(buf.size()));
  EXPECT_EQ(xmlroot, nullptr);
  ASSERT_GT(n, 0);
  const std::string req(buf.c_str());
  EXPECT_EQ(n, static_cast<int>(req.size()));
  EXPECT_NE(req.find("<FaultCode>9004</FaultCode><FaultString>Resources exceeded</FaultString>"), std::string::npos);
  const size_t body = req.find("\r\n\r\n") + 4;
  EXPECT_NE(req.find("Content-Length:" + std::to_string(req.size() - body) + "\r\n"), std::string::npos);

  // When the fault does not fit either, the request fails.
  gen_xml_header();
  mxmlNewOpaque(mxmlNewElement(gen_soap_frame("GetParameterValuesResponse"), "Big"), std::string(5000, 'x').c_str());
  std::string tiny(400, '\0');
  EXPECT_EQ(save_to_sendbuf(xmlroot, tiny.data(), static_cast<int>(tiny.size())), -1);
  EXPECT_EQ(xmlroot, nullptr);
}

}  // namespace
