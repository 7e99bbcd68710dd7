// The file-server client's pure parts: the exact request texts and their
// bounds, challenge parameters, URLs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/logger.h"
#include "rpc/file_server.h"
#include "test_support.h"

namespace {

// Quiet logger for every test of this file.
const int kQuiet = (def_level = 0);

// Fills the target by hand, so the request tests depend on no URL parsing. Value initialisation
// comes first, so the fields not copied here hold no stack garbage.
TR_file_server server(const char *host, const char *path) {
  TR_file_server fs{};
  std::strcpy(fs.host, host);
  std::strcpy(fs.ip, "127.0.0.1");
  std::strcpy(fs.port, "80");
  std::strcpy(fs.path, path);
  return fs;
}

// An empty second argument adds no line at all, while a non-empty one goes in after the fixed
// headers with its own CR LF, ahead of the blank line. The port set by server() does not show up
// in Host.
TEST(FileServerRequests, GetRequestIsExact) {
  const TR_file_server fs = server("files.example", "/fw/image.bin");
  EXPECT_EQ(build_get_request(fs, ""),
            "GET /fw/image.bin HTTP/1.1\r\nHost: files.example\r\nAccept: */*\r\nUser-Agent: Mozilla/4.0\r\n"
            "Pragma: no-cache\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(build_get_request(fs, "Authorization: Basic dTpw"),
            "GET /fw/image.bin HTTP/1.1\r\nHost: files.example\r\nAccept: */*\r\nUser-Agent: Mozilla/4.0\r\n"
            "Pragma: no-cache\r\nCache-Control: no-cache\r\nConnection: close\r\nAuthorization: Basic dTpw\r\n\r\n");
}

// The last argument picks one of two header styles that differ in User-Agent, charset and even the
// blank after "Content-Length:". Both count the body, 3 for "abc", and append it after the blank
// line.
TEST(FileServerRequests, PostRequestsAreExact) {
  const TR_file_server fs = server("up.example", "/store");
  EXPECT_EQ(build_post_request(fs, "Authorization: Basic dTo=", "abc", false),
            "POST /store HTTP/1.1\r\nHost: up.example\r\nUser-Agent: Mozilla/5.0\r\nConnection:keep-alive\r\n"
            "Content-Type: text/plain\r\nContent-Length:3\r\nAuthorization: Basic dTo=\r\n\r\nabc");
  EXPECT_EQ(build_post_request(fs, "Authorization: Digest x", "abc", true),
            "POST /store HTTP/1.1\r\nHost: up.example\r\nUser-Agent: gSOAP/2.7\r\nConnection:keep-alive\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 3\r\nAuthorization: Digest x\r\n\r\nabc");
}

TEST(FileServerRequests, TextsThatWouldPassTheirBuffersAreRefused) {
  const TR_file_server fs = server("h", "/p");
  // Measured instead of written as a number, so the bounds below follow the header text when it
  // changes.
  const size_t fixed = build_get_request(fs, "").size();
  // The line and its CR LF together fill the buffer up to its NUL exactly.
  EXPECT_FALSE(build_get_request(fs, std::string(kGetRequestSize - 1 - fixed - 2, 'a')).empty());
  // One character more than the accepted line would need the byte kept for the NUL. The refusal
  // shows as an empty string, not as a shortened request.
  EXPECT_TRUE(build_get_request(fs, std::string(kGetRequestSize - fixed - 2, 'a')).empty());
  // This size already holds one length digit, the 0 of an empty body. A five-digit length adds
  // four, so the largest body is room - 4: head + 4 + (room - 4) gives kPostRequestSize - 1.
  const size_t head = build_post_request(fs, "", "", false).size();
  const size_t room = kPostRequestSize - 1 - head;
  // The length grows from one digit to five: the body fills the rest up to the NUL exactly.
  EXPECT_FALSE(build_post_request(fs, "", std::string(room - 4, 'b'), false).empty());
  EXPECT_TRUE(build_post_request(fs, "", std::string(room - 3, 'b'), false).empty());
}

// The scheme word matches in any case, and an empty challenge differs from an unknown scheme.
TEST(FileServerChallenge, SchemesAndDigestParameters) {
  EXPECT_EQ(challenge_scheme(""), AuthScheme::kNone);
  EXPECT_EQ(challenge_scheme("Basic realm=\"x\""), AuthScheme::kBasic);
  EXPECT_EQ(challenge_scheme("digest realm=\"x\""), AuthScheme::kDigest);
  EXPECT_EQ(challenge_scheme("Bearer"), AuthScheme::kOther);

  // The accepted rows cover blanks around "=", unquoted tokens and a comma inside a quoted realm.
  // Given the list "auth,auth-int" the parser settles on auth, and without an algorithm it fills
  // in MD5.
  struct Case {
    const char *params;
    int rc;
    const char *realm, *nonce, *qop, *algorithm;
  } cases[] = {
      {"realm=\"files\", nonce=\"abc\", algorithm=MD5, qop=\"auth\"", 0, "files", "abc", "auth", "MD5"},
      {" realm = \"a, b\" ,nonce=n1,qop=\"auth,auth-int\"", 0, "a, b", "n1", "auth", "MD5"},
      {"realm=\"r\",nonce=\"n\",opaque=\"o\",qop=\"auth-int\",algorithm=MD5-sess", 0, "r", "n", "auth-int",
       "MD5-sess"},
      {"realm=\"r\", nonce=\"n\", qop=, opaque=\"0a\"", 0, "r", "n", "", "MD5"},  // empty value
      {"realm=\"r\"", -1, "", "", "", ""},              // no nonce
      {"realm=\"r\", nonce=\"unterminated", -1, "", "", "", ""},
      {"realm=\"r\", nonce=\"n\", qop=\"averyveryverylongqop\"", -1, "", "", "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.params);
    TR_digest_auth au{};
    const int rc = get_digest_param_value(c.params, &au, "http://h:1/a/b?c=1", "user", "pw", "GET");
    EXPECT_EQ(rc, c.rc);
    // After a refusal the contents of au are not part of what is checked.
    if (rc != 0) continue;
    EXPECT_STREQ(au.realm, c.realm);
    EXPECT_STREQ(au.nonce, c.nonce);
    EXPECT_STREQ(au.qop, c.qop);
    EXPECT_STREQ(au.algorithm, c.algorithm);
    EXPECT_STREQ(au.uri, "/a/b?c=1");
    EXPECT_STREQ(au.nc, "00000001");
    EXPECT_STREQ(au.method, "GET");
    EXPECT_EQ(std::strlen(au.cnonce), 32u);
  }
  TR_digest_auth au{};
  EXPECT_EQ(get_digest_param_value("realm=r,nonce=n", &au, "http://h/x", "user", "", "GET"), -1);  // no password
  // The parameters are the same valid pair as above, so here the URL scheme is what causes the
  // refusal.
  EXPECT_EQ(get_digest_param_value("realm=r,nonce=n", &au, "ftp://h/x", "user", "pw", "GET"), -1);
  std::string line;
  ASSERT_EQ(get_auth_info("Digest realm=\"r\", nonce=\"n\", qop=\"auth\"", &line, "http://h/f", "u", "p", "GET"), 0);
  // rfind with position 0 can match at the start alone, which makes this a prefix test.
  EXPECT_EQ(line.rfind("Authorization: Digest username=\"u\", realm=\"r\", ", 0), 0u) << line;
  EXPECT_NE(line.find("uri=\"/f\""), std::string::npos) << line;
  EXPECT_EQ(get_auth_info("Basic realm=\"r\"", &line, "http://h/f", "u", "p", "GET"), -1);
}

TEST(FileServerLocate, SchemesAndUrls) {
  // One fs serves all calls, so a later URL must overwrite what an earlier one left: "/" replaces
  // "/a/b" and the default port replaces 8080.
  TR_file_server fs{};
  EXPECT_EQ(file_server_locate("http://127.0.0.1:8080/a/b", &fs), 0);
  EXPECT_STREQ(fs.host, "127.0.0.1");
  EXPECT_STREQ(fs.port, "8080");
  EXPECT_STREQ(fs.path, "/a/b");
  EXPECT_EQ(file_server_locate("http://127.0.0.1", &fs), 0);
  EXPECT_STREQ(fs.path, "/");
  EXPECT_STREQ(fs.port, "80");
  // The prefix is 17 characters, and 17 + 239 = 256. The path keeps its slash, hence 240 below.
  const std::string long_path = "http://127.0.0.1/" + std::string(239, 'p');  // 256 characters
  EXPECT_EQ(file_server_locate(long_path.c_str(), &fs), 0);
  EXPECT_EQ(std::strlen(fs.path), 240u);
  EXPECT_EQ(fs.tls, 0);
  EXPECT_EQ(file_server_locate("https://127.0.0.1/x", &fs), 0);
  EXPECT_EQ(fs.tls, 1);
  EXPECT_STREQ(fs.port, "443");
  // An unsupported scheme has its own code, while a port above 65535 and an empty host share
  // another.
  EXPECT_EQ(file_server_locate("ftp://127.0.0.1/x", &fs), 9013);
  EXPECT_EQ(file_server_locate("http://127.0.0.1:99999/x", &fs), 9002);
  EXPECT_EQ(file_server_locate("http:///x", &fs), 9002);
}

}  // namespace
