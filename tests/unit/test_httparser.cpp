/*
 * Feeds HTTP responses to the header parser and checks the result code together with what is left
 * in the session's acs_http: cookies, the authentication challenge and the redirect target. Most
 * tests pass raw text through parse_http_header, one hands an already framed HttpResponse to
 * classify_response, and a few call parse_cookie or get_line directly. The session object is
 * shared and collects cookies across calls, so the fixture clears acs_http around each test. Tests
 * that loop over cases clear it again wherever leftovers would change the outcome.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/global_res.h"
#include "test_support.h"
#include "transport/auth.h"
#include "transport/comm.h"
#include "transport/http_frame.h"
#include "transport/httparser.h"
#include "test_session.h"

using testsupport::ScopedEnv;

namespace {

// Resets the client state before and after each test because test_session() is one shared object.
// Within a test, successive parse calls build on each other, which the cookie tests rely on. The
// path "/acs" is the one that later shows up as the Digest uri.
class HttpParser : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::test_session().acs_http = TR_http_client{};
    copy_field(testsupport::test_session().connection.acs_path, "/acs");
  }
  void TearDown() override { testsupport::test_session().acs_http = TR_http_client{}; }
  // Passes a C string, so the text ends at its first NUL; a body containing NUL bytes has to go
  // through classify_response instead.
  static int parse(const std::string &text) { return parse_http_header(testsupport::test_session(), text.c_str()); }
  static int rows() { return static_cast<int>(testsupport::test_session().acs_http.session_cookie_array.size()); }
  // Uses at(), so a missing row fails the test with an exception instead of reading past the
  // vector.
  static const TR_cookie &row(size_t i) { return testsupport::test_session().acs_http.session_cookie_array.at(i); }
};

const std::string kOk = "HTTP/1.1 200 OK\r\n";

// Only the result code matters here, so state is not reset between rows. The length rows sit on
// the exact limits: "X-A: " is 5 characters, so 8186 more make an accepted line of 8191, and one
// more is refused. Likewise 16, 8 and 64 characters fill the three status words and leave no room
// for a terminator. Without a Content-Length, whatever follows the blank line is the body, and
// nothing there means STATUS_NO_CONTENT.
TEST_F(HttpParser, ResultCodesOfStatusLinesAndHeaders) {
  struct Case {
    const char *name;
    std::string text;
    int result;
  } cases[] = {
      {"complete body", kOk + "Content-Type: text/xml\r\nContent-Length: 5\r\n\r\n<a/>x", STATUS_OK},
      {"no length, body to the close", kOk + "Content-Type: text/xml; charset=utf-8\r\n\r\n<a/>", STATUS_OK},
      {"no length, nothing before the close", kOk + "Content-Type: text/xml\r\n\r\n", STATUS_NO_CONTENT},
      {"chunked", kOk + "Transfer-Encoding: chunked\r\n\r\n4\r\n<a/>\r\n0\r\n\r\n", STATUS_OK},
      {"length zero", kOk + "Content-Length: 0\r\n\r\n", STATUS_NO_CONTENT},
      {"length not a number", kOk + "Content-Length: abc\r\n\r\n", PARSER_ERROR},
      {"204", "HTTP/1.1 204 No Content\r\n\r\n", STATUS_NO_CONTENT},
      {"soap+xml", kOk + "Content-Type: application/soap+xml\r\n\r\n", CONTENT_NOT_SUPPORT},
      {"header case", kOk + "content-type: application/json\r\n\r\n", CONTENT_NOT_SUPPORT},
      {"500", "HTTP/1.1 500 Internal Server Error\r\n\r\n", UNKNOW_STATUS_CODE},
      {"status word not a number", "HTTP/1.1 abc OK\r\n\r\n", PARSER_ERROR},
      {"unknown status", "HTTP/1.1 418 Teapot\r\nContent-Length: 0\r\n\r\n", UNKNOW_STATUS_CODE},
      {"status without reason", "HTTP/1.1 200\r\n\r\n<a/>", STATUS_OK},
      {"version only", "HTTP/1.1\r\n\r\n", PARSER_ERROR},
      {"empty", "", PARSER_ERROR},
      {"status line only", "HTTP/1.1 200 OK", PARSER_ERROR},
      {"301", "HTTP/1.1 301 Moved\r\nLocation: http://x/\r\n\r\n", PARSER_ERROR},
      {"headers end without blank line", kOk + "Content-Type: text/xml\r\n", PARSER_ERROR},
      {"header without line feed", kOk + "Content-Type: text/xml", PARSER_ERROR},
      {"length without header end", kOk + "Content-Length: 10\r\n", PARSER_ERROR},
      {"malformed Set-Cookie is ignored", kOk + "Set-Cookie: novalue\r\n\r\n<a/>", STATUS_OK},
      {"307 with Location", "HTTP/1.1 307 Temporary\r\nLocation: http://x/\r\n\r\n", STATUS_NEED_REDIRECTD},
      {"307 without Location", "HTTP/1.1 307 Temporary\r\nServer: x\r\n\r\n", PARSER_ERROR},
      {"302 without Location", "HTTP/1.1 302 Found\r\nServer: x\r\n\r\n", PARSER_ERROR},
      {"302 with empty Location", "HTTP/1.1 302 Found\r\nLocation: \r\n\r\n", PARSER_ERROR},
      {"401 without challenge", "HTTP/1.1 401 Unauthorized\r\nServer: x\r\n\r\n", PARSER_ERROR},
      {"401 unknown scheme", "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: NTLM\r\n\r\n", PARSER_ERROR},
      {"401 Digest without nonce", "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\"\r\n\r\n",
       PARSER_ERROR},
      {"401 Digest without realm", "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest nonce=\"n\"\r\n\r\n",
       PARSER_ERROR},
      {"401 Digest with SHA-256 only",
       "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256\r\n\r\n",
       PARSER_ERROR},
      {"401 unclosed quote",
       "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r, nonce=\"n\"\r\n\r\n", PARSER_ERROR},
      {"401 nonce over its field",
       "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"" + std::string(200, 'a') +
           "\"\r\n\r\n",
       PARSER_ERROR},
      // Status words are bounded to 16, 8 and 64 bytes.
      {"version word too long", std::string(16, 'H') + " 200 OK\r\n\r\n", PARSER_ERROR},
      {"status word too long", "HTTP/1.1 00000200 OK\r\n\r\n", PARSER_ERROR},
      {"reason word too long", "HTTP/1.1 200 " + std::string(64, 'O') + "\r\n\r\n", PARSER_ERROR},
      // Header lines are bounded to 8191 characters.
      {"line of 8191", kOk + "X-A: " + std::string(8186, 'a') + "\r\n\r\n<a/>", STATUS_OK},
      {"line of 8192", kOk + "X-A: " + std::string(8187, 'a') + "\r\n\r\n", PARSER_ERROR},
      {"first line of 8192", "HTTP/1.1 200 " + std::string(8179, 'O') + "\r\n\r\n", PARSER_ERROR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse(c.text), c.result);
  }
}

// A framed response as the handler gets it: the body is taken as it is, and
// one the XML parser would read only part of is refused.
TEST_F(HttpParser, FramedResponsesAreClassifiedWithoutText) {
  // Built by hand, so neither the status line nor chunking or length handling is involved. The
  // same object is then changed step by step, each check differing from the last in one respect.
  HttpResponse r;
  r.status = 200;
  r.version = "HTTP/1.1";
  r.fields = {{"Content-Type", "text/xml"}, {"Set-Cookie", "s=1"}};
  r.body = "<a/>";
  EXPECT_EQ(classify_response(r, testsupport::test_session().acs_http, "/acs"), STATUS_OK);
  EXPECT_EQ(rows(), 1);
  // The body is now five bytes, but a parser working on a C string would stop after the four of
  // "<a/>". Refusing it with FORMAT_ERROR keeps such a body from being half read.
  r.body.push_back('\0');
  EXPECT_EQ(classify_response(r, testsupport::test_session().acs_http, "/acs"), FORMAT_ERROR);
  r.body.clear();
  EXPECT_EQ(classify_response(r, testsupport::test_session().acs_http, "/acs"), STATUS_NO_CONTENT);
  r.status = 401;
  // The second field name is in lower case, so both the lookup without regard to case and the
  // search through repeated fields are needed to find the Digest challenge.
  r.fields = {{"WWW-Authenticate", "Basic realm=\"a\""}, {"www-authenticate", "Digest realm=\"r\", nonce=\"n\""}};
  EXPECT_EQ(classify_response(r, testsupport::test_session().acs_http, "/acs"), STATUS_NEED_AUTH);
  EXPECT_EQ(testsupport::test_session().acs_http.auth_status, 2) << "the Digest challenge of the second field wins";
}

TEST_F(HttpParser, PartialBodyNeedsMoreDataThenParses) {
  const std::string head = kOk + "Content-Type: text/xml\r\nContent-Length: 500\r\n\r\n";
  // 300 of the 500 announced bytes have arrived. The next call passes the head and the whole body
  // again: the parser starts over on the full text and does not continue from where it stopped.
  EXPECT_EQ(parse(head + std::string(300, 'x')), DATA_NOT_FULL);
  EXPECT_EQ(parse(head + std::string(500, 'x')), STATUS_OK);
}

TEST_F(HttpParser, BrokenSetCookie2DoesNotHideLaterFields) {
  // CONTENT_NOT_SUPPORT proves that the Content-Type after the broken cookie was still read; had
  // parsing stopped at the cookie, the missing body would give STATUS_NO_CONTENT.
  EXPECT_EQ(parse(kOk + "Set-Cookie2: novalue\r\nContent-Type: application/json\r\n\r\n"), CONTENT_NOT_SUPPORT);
  // The flag records that a cookie header was seen, even though no row was stored.
  EXPECT_EQ(testsupport::test_session().acs_http.have_cookie_flag, 1);
  EXPECT_EQ(testsupport::test_session().acs_http.set_cookie, 0);
  EXPECT_EQ(rows(), 0);
}

// The first pair is the cookie itself, even when its name is "Path", and only later pairs are
// attributes. The pair splits at its first equals sign, so "t=YWJjZA==" keeps its trailing "==",
// and blanks around names and values are dropped.
TEST_F(HttpParser, CookiesRealServersSend) {
  const std::string b64(4000, 'Q');
  struct Case {
    const char *name;
    std::string header;
    std::string cname, value, path;
  } cases[] = {
      {"bare session cookie", "session=22b118c481daa910", "session", "22b118c481daa910", ""},
      {"modern attributes", "sid=7; Path=/; HttpOnly; SameSite=Lax", "sid", "7", "/"},
      {"base64 value ending in =", "t=YWJjZA==; Path=/acs", "t", "YWJjZA==", "/acs"},
      {"trailing semicolon", "a=1;", "a", "1", ""},
      {"empty value", "e=; Path=/", "e", "", "/"},
      {"blanks around", "  n = v ;  path = /p ", "n", "v", "/p"},
      {"value of 4000 bytes", "big=" + b64, "big", b64, ""},
      {"name like an attribute", "Path=/x", "Path", "/x", ""},
      {"expires with a comma", "x=1; expires=Wed, 09 Jun 2021 10:18:14 GMT", "x", "1", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case with no cookies, so that exactly one row must come from this header.
    testsupport::test_session().acs_http = TR_http_client{};
    // The response has no body, hence STATUS_NO_CONTENT, but its cookie is stored all the same.
    ASSERT_EQ(parse(kOk + "Set-Cookie: " + c.header + "\r\n\r\n"), STATUS_NO_CONTENT);
    ASSERT_EQ(rows(), 1);
    EXPECT_EQ(row(0).name, c.cname);
    EXPECT_EQ(row(0).value, c.value);
    EXPECT_EQ(row(0).path, c.path);
    EXPECT_EQ(testsupport::test_session().acs_http.set_cookie, 1);
  }
}

TEST_F(HttpParser, SameCookieIsReplacedAndMaxAgeZeroRemovesIt) {
  ASSERT_EQ(parse(kOk + "Set-Cookie: ID=abc; Path=/\r\n\r\n"), STATUS_NO_CONTENT);
  // "path=/" and "Path=/" name the same attribute, so the cookie matches the stored one and
  // replaces it instead of adding a second row.
  ASSERT_EQ(parse(kOk + "Set-Cookie: ID=def; path=/; expires=Wed, 09 Jun 2021 10:18:14 GMT\r\n\r\n"), STATUS_NO_CONTENT);
  ASSERT_EQ(rows(), 1);
  EXPECT_EQ(row(0).value, "def");
  // Max-Age=0 deletes the matching row; the empty value alone would not, as "e=" is stored as a
  // normal cookie in the test above.
  ASSERT_EQ(parse(kOk + "Set-Cookie: ID=; Path=/; Max-Age=0\r\n\r\n"), STATUS_NO_CONTENT);
  EXPECT_EQ(rows(), 0);
}

TEST_F(HttpParser, CookiesOnAChallengeAreKept) {
  // The cookie comes before the challenge in the same response, and both must be taken: the result
  // asks for authentication while the row is there to be sent with the retry.
  ASSERT_EQ(parse("HTTP/1.1 401 Unauthorized\r\nSet-Cookie: s=1\r\nWWW-Authenticate: Basic realm=\"r\"\r\n\r\n"),
            STATUS_NEED_AUTH);
  ASSERT_EQ(rows(), 1);
  EXPECT_EQ(row(0).name, "s");
}

TEST_F(HttpParser, SetCookie2ListWithVersions) {
  // In Set-Cookie2 a comma outside quotes starts another cookie, so one header gives two rows.
  // Version=1 ends up in cookie_version, and set_cookie stays 0, whereas a plain Set-Cookie sets
  // it to 1.
  ASSERT_EQ(parse(kOk + "Set-Cookie2: a=1;Version=1,b=2;Version=1\r\n\r\n"), STATUS_NO_CONTENT);
  ASSERT_EQ(rows(), 2);
  EXPECT_EQ(row(0).name, "a");
  EXPECT_EQ(row(1).name, "b");
  EXPECT_EQ(testsupport::test_session().acs_http.cookie_version, 1);
  EXPECT_EQ(testsupport::test_session().acs_http.set_cookie, 0);
  // A comma inside a quoted value does not split the cookie.
  ASSERT_EQ(parse(kOk + "Set-Cookie2: q=\"x,y\"; Version=\"1\"; Path=\"/acs\"; Port=\"7547\"\r\n\r\n"), STATUS_NO_CONTENT);
  // Two rows are left from the first parse, so the quoted cookie is the third, at index 2.
  ASSERT_EQ(rows(), 3);
  // The quotes are stored as part of the value, path and port, so code that compares these fields
  // must expect them.
  EXPECT_EQ(row(2).value, "\"x,y\"");
  EXPECT_EQ(row(2).path, "\"/acs\"");
  EXPECT_EQ(row(2).port, "\"7547\"");
}

TEST_F(HttpParser, UnusableCookiesAreIgnored) {
  // The value alone has kMaxCookieBytes characters, so with its name the cookie is over the limit.
  // The other inputs lack an equals sign or have an empty or blank name.
  const std::string too_big = "a=" + std::string(kMaxCookieBytes, 'v');
  for (const std::string &v : {std::string("abc"), std::string("=abc"), std::string(" = x"), too_big}) {
    SCOPED_TRACE(v.substr(0, 20));
    EXPECT_EQ(parse_cookie(v.c_str(), SET_COOKIE, testsupport::test_session().acs_http), FORMAT_ERROR);
  }
  // The pair is well formed; it is the header kind passed as second argument that is refused.
  EXPECT_EQ(parse_cookie("a=1", 13, testsupport::test_session().acs_http), FORMAT_ERROR);
  EXPECT_EQ(rows(), 0);
}

TEST_F(HttpParser, FiftyLargeCookiesAreKeptAndTheOldestMakesRoom) {
  const std::string value(4000, 'c');
  // About 200,000 bytes of values in total, all of which must be kept, since the limit is on the
  // number of cookies and on the size of each one.
  for (int i = 0; i < 50; ++i)
    ASSERT_EQ(parse(kOk + "Set-Cookie: c" + std::to_string(i) + "=" + value + "; Path=/\r\n\r\n"), STATUS_NO_CONTENT) << i;
  EXPECT_EQ(rows(), 50);
  // Names run from c0 to c followed by MAX_COOKIE_NUM, one cookie more than fits. The last insert
  // drops c0 from the front, so c1 moves to index 0 and the newest takes the last index.
  for (int i = 50; i < MAX_COOKIE_NUM + 1; ++i)
    ASSERT_EQ(parse(kOk + "Set-Cookie: c" + std::to_string(i) + "=v\r\n\r\n"), STATUS_NO_CONTENT) << i;
  EXPECT_EQ(rows(), MAX_COOKIE_NUM);
  EXPECT_EQ(row(0).name, "c1") << "the oldest went";
  EXPECT_EQ(row(MAX_COOKIE_NUM - 1).name, "c" + std::to_string(MAX_COOKIE_NUM));
}

TEST_F(HttpParser, DigestChallengeIsRecorded) {
  // The client nonce is filled in while the challenge is parsed, so it must be pinned before the
  // call to have a value that can be compared.
  ScopedEnv cn("CPE_DIGEST_CNONCE", "00112233445566778899aabbccddeeff");
  ASSERT_EQ(parse("HTTP/1.1 401 Unauthorized\r\nServer: s\r\n"
                  "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth\"\r\n\r\n"),
            STATUS_NEED_AUTH);
  EXPECT_EQ(testsupport::test_session().acs_http.auth_status, 2);
  EXPECT_STREQ(testsupport::test_session().acs_http.digest_auth.realm, "r");
  EXPECT_STREQ(testsupport::test_session().acs_http.digest_auth.nonce, "n");
  EXPECT_STREQ(testsupport::test_session().acs_http.digest_auth.qop, "auth");
  // The challenge has no opaque parameter, and an absent one is recorded as an empty string.
  EXPECT_STREQ(testsupport::test_session().acs_http.digest_auth.opaque, "");
  EXPECT_STREQ(testsupport::test_session().acs_http.digest_auth.cnonce, "00112233445566778899aabbccddeeff");
  // The request counter starts at 1 for a new nonce and is kept as eight hexadecimal digits, the
  // form Digest requires.
  EXPECT_STREQ(testsupport::test_session().acs_http.digest_auth.nc, "00000001");
  EXPECT_STREQ(testsupport::test_session().acs_http.digest_auth.method, "POST");
  // The uri comes from the acs_path set in SetUp; the challenge does not carry it.
  EXPECT_STREQ(testsupport::test_session().acs_http.digest_auth.uri, "/acs");
}

TEST_F(HttpParser, DigestQopListAndQuotedCommas) {
  struct Case {
    const char *params;
    const char *qop;
    const char *realm;
  } cases[] = {
      {"realm=\"a,b\", qop=\"auth,auth-int\", nonce=\"n\"", "auth", "a,b"},
      {"qop=\"auth-int,auth\", realm=\"r\", stale=false, algorithm=MD5, nonce=\"n\"", "auth", "r"},
      {"qop=\"auth-int\", realm=\"r\", nonce=\"n\", opaque=\"o\"", "auth-int", "r"},
  };
  // "auth" is picked wherever it stands in the qop list, and "auth-int" only when it is the sole
  // choice. The realm "a,b" shows that commas split parameters only outside quotes. No reset is
  // needed, because each challenge overwrites the three fields compared here.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.params);
    ASSERT_EQ(parse(std::string("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest ") + c.params + "\r\n\r\n"),
              STATUS_NEED_AUTH);
    EXPECT_STREQ(testsupport::test_session().acs_http.digest_auth.qop, c.qop);
    EXPECT_STREQ(testsupport::test_session().acs_http.digest_auth.realm, c.realm);
    EXPECT_STREQ(testsupport::test_session().acs_http.digest_auth.nonce, "n");
  }
}

TEST_F(HttpParser, BasicChallenge) {
  ASSERT_EQ(parse("HTTP/1.1 401 Unauthorized\r\nwww-authenticate: Basic realm=\"r\"\r\n\r\n"), STATUS_NEED_AUTH);
  EXPECT_EQ(testsupport::test_session().acs_http.auth_status, 1);
}

TEST_F(HttpParser, ChallengesOfRealServers) {
  struct Case {
    const char *name;
    std::string fields;
    int auth_status;
    const char *realm;
  } cases[] = {
      {"lower-case digest", "WWW-Authenticate: digest realm=\"d\", nonce=\"n\"\r\n", 2, "d"},
      {"Digest after Basic in one field", "WWW-Authenticate: Basic realm=\"b\", Digest realm=\"d\", nonce=\"n\"\r\n", 2, "d"},
      {"Digest after Basic in two fields",
       "WWW-Authenticate: Basic realm=\"b\"\r\nWWW-Authenticate: DIGEST realm=\"d\", nonce=\"n\"\r\n", 2, "d"},
      {"MD5 chosen over SHA-256",
       "WWW-Authenticate: Digest realm=\"s\", nonce=\"n\", algorithm=SHA-256\r\n"
       "WWW-Authenticate: Digest realm=\"m\", nonce=\"n\", algorithm=MD5\r\n",
       2, "m"},
      {"Basic alone, any case", "WWW-Authenticate: bAsIc realm=\"b\"\r\n", 1, ""},
      {"escaped quote in realm", "WWW-Authenticate: Digest realm=\"a\\\"b\", nonce=\"n\"\r\n", 2, "a\"b"},
      {"token values", "WWW-Authenticate: Digest realm=r, nonce=n, qop=auth\r\n", 2, "r"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Needed for the Basic case, which expects an empty realm and nonce: values from an earlier
    // Digest case would otherwise still be there.
    testsupport::test_session().acs_http = TR_http_client{};
    // The fields already end in a line break, so the single one added here forms the blank line
    // that closes the header.
    ASSERT_EQ(parse("HTTP/1.1 401 Unauthorized\r\n" + c.fields + "\r\n"), STATUS_NEED_AUTH);
    EXPECT_EQ(testsupport::test_session().acs_http.auth_status, c.auth_status);
    // The realm is stored without its quotes and escapes, so a\"b in the header becomes a"b, and
    // an unquoted token is taken as it stands.
    EXPECT_STREQ(testsupport::test_session().acs_http.digest_auth.realm, c.realm);
    EXPECT_STREQ(testsupport::test_session().acs_http.digest_auth.nonce, c.auth_status == 2 ? "n" : "");
  }
}

// A redirect only reports its target: nothing is written and no session is
// queued by the codec; the session decides.
TEST_F(HttpParser, RedirectReportsItsLocationOnly) {
  struct Case {
    std::string text;
    int result;
    const char *location;
  } cases[] = {
      {"HTTP/1.1 302 Found\r\nServer: s\r\nLocation: http://127.0.0.1:8080/new\r\n\r\n", STATUS_NEED_REDIRECTD,
       "http://127.0.0.1:8080/new"},
      {"HTTP/1.1 307 Temporary\r\nlocation:   http://x/  \r\n\r\n", STATUS_NEED_REDIRECTD, "http://x/"},
      {"HTTP/1.1 302 Found\r\nLocation: http://host:0/x\r\n\r\n", STATUS_NEED_REDIRECTD, "http://host:0/x"},
      {"HTTP/1.1 307 Temporary\r\nServer: x\r\n\r\n", PARSER_ERROR, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse(c.text), c.result);
    // State is not reset between cases, so the empty location expected in the last one shows that
    // a redirect without a target does not keep the address of the case before. Blanks around a
    // target are trimmed, and port 0 is passed on without judgement.
    EXPECT_EQ(testsupport::test_session().acs_http.location, c.location);
  }
}

TEST(GetLine, CopiesUpToLineEndAndRefusesOverlong) {
  // Room for seven characters and the terminator.
  char out[8];
  // Returns the length of the line without its CR LF, so "abc" gives 3.
  EXPECT_EQ(get_line(out, sizeof out, "abc\r\ndef"), 3);
  EXPECT_STREQ(out, "abc");
  // A bare line feed ends a line too; an empty line gives 0, which differs from the -1 for an
  // overlong one.
  EXPECT_EQ(get_line(out, sizeof out, "\nx"), 0);
  EXPECT_STREQ(out, "");
  // The end of the string also counts as the end of the line, and seven characters just fit.
  EXPECT_EQ(get_line(out, sizeof out, "1234567"), 7);
  // The eighth character leaves no room for the terminator. The call fails with -1 and empties the
  // buffer, so a caller does not see a cut line.
  EXPECT_EQ(get_line(out, sizeof out, "12345678"), -1);
  EXPECT_STREQ(out, "");
}

}  // namespace
