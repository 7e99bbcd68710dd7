#include <gtest/gtest.h>

#include <semaphore.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/agent_conf.h"
#include "core/global_res.h"
#include "session/event.h"
#include "test_support.h"
#include "transport/auth.h"
#include "transport/httpgen.h"
#include "transport/httparser.h"
#include "valmer/valmer.h"

using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {

int release_calls = 0;
void count_release() { ++release_calls; }

class HttpParser : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_session_cookies();
    set_cookie = 0;
    cookie_version = 0;
    auth_status = 0;
    std::memset(&digest_auth, 0, sizeof digest_auth);
    copy_field(acs_path, "/acs");
    copy_field(agent_conf_path, dir.file("agent.conf").c_str());
    ASSERT_EQ(sem_init(&SEM_INFORM, 0, 0), 0);
    ASSERT_EQ(init_event_list(), 0);
    release_calls = 0;
    redirect_release_hook = count_release;
  }
  void TearDown() override {
    redirect_release_hook = nullptr;
    del_event(EVENT_CONNECTION_REQUEST);
  }
  static int parse(const std::string &text) { return parse_http_header(text.c_str()); }
  static int rows() {
    int n = 0;
    while (n < MAX_COOKIE_NUM && session_cookie_array[n].name[0]) ++n;
    return n;
  }
  TempDir dir;
  ScopedEnv store{"VALMER_STORE", dir.file("store.db")};
};

const std::string kOk = "HTTP/1.1 200 OK\r\n";

TEST_F(HttpParser, ResultCodesOfStatusLinesAndHeaders) {
  struct Case {
    const char *name;
    std::string text;
    int result;
  } cases[] = {
      {"complete body", kOk + "Content-Type: text/xml\r\nContent-Length: 5\r\n\r\n<a/>x", STATUS_OK},
      {"no length", kOk + "Content-Type: text/xml; charset=utf-8\r\n\r\n", STATUS_OK},
      {"length zero", kOk + "Content-Length: 0\r\n\r\n", STATUS_NO_CONTENT},
      {"length not a number", kOk + "Content-Length: abc\r\n\r\n", STATUS_NO_CONTENT},
      {"204", "HTTP/1.1 204 No Content\r\n\r\n", STATUS_NO_CONTENT},
      {"soap+xml", kOk + "Content-Type: application/soap+xml\r\n\r\n", CONTENT_NOT_SUPPORT},
      {"header case", kOk + "content-type: application/json\r\n\r\n", CONTENT_NOT_SUPPORT},
      {"500", "HTTP/1.1 500 Internal Server Error\r\n\r\n", UNKNOW_STATUS_CODE},
      {"status word not a number", "HTTP/1.1 abc OK\r\n\r\n", UNKNOW_STATUS_CODE},
      {"two words", "HTTP/1.1 200\r\n\r\n", PARSER_ERROR},
      {"empty", "", PARSER_ERROR},
      {"status line only", "HTTP/1.1 200 OK", PARSER_ERROR},
      {"301", "HTTP/1.1 301 Moved\r\nLocation: http://x/\r\n\r\n", PARSER_ERROR},
      {"headers end without blank line", kOk + "Content-Type: text/xml\r\n", PARSER_ERROR},
      {"header without line feed", kOk + "Content-Type: text/xml", PARSER_ERROR},
      {"length without header end", kOk + "Content-Length: 10\r\n", FORMAT_ERROR},
      {"bad Set-Cookie", kOk + "Set-Cookie: a=1;\r\n\r\n", FORMAT_ERROR},
      {"307 with Location", "HTTP/1.1 307 Temporary\r\nLocation: http://x/\r\n\r\n", STATUS_NEED_REDIRECTD},
      {"307 without Location", "HTTP/1.1 307 Temporary\r\nServer: x\r\n\r\n", PARSER_ERROR},
      {"302 without http Location", "HTTP/1.1 302 Found\r\nLocation: /relative\r\n\r\n", PARSER_ERROR},
      {"401 without challenge", "HTTP/1.1 401 Unauthorized\r\nServer: x\r\n\r\n", PARSER_ERROR},
      {"401 unknown scheme", "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: NTLM\r\n\r\n", PARSER_ERROR},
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
      // Header lines are bounded to 511 characters.
      {"line of 511", kOk + "X-A: " + std::string(506, 'a') + "\r\n\r\n", STATUS_OK},
      {"line of 512", kOk + "X-A: " + std::string(507, 'a') + "\r\n\r\n", PARSER_ERROR},
      {"first line of 512", "HTTP/1.1 200 " + std::string(499, 'O') + "\r\n\r\n", PARSER_ERROR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse(c.text), c.result);
  }
}

TEST_F(HttpParser, PartialBodyNeedsMoreDataThenParses) {
  const std::string head = kOk + "Content-Type: text/xml\r\nContent-Length: 500\r\n\r\n";
  EXPECT_EQ(parse(head + std::string(300, 'x')), DATA_NOT_FULL);
  EXPECT_EQ(parse(head + std::string(500, 'x')), STATUS_OK);
}

TEST_F(HttpParser, FailedSetCookie2EndsTheWalkWithZero) {
  // The Content-Length after it is never examined, so the short body is not noticed.
  EXPECT_EQ(parse(kOk + "Set-Cookie2: a=1;\r\nContent-Length: 500\r\n\r\nshort"), STATUS_OK);
  EXPECT_EQ(have_cookie_flag, 1);
  EXPECT_EQ(set_cookie, 0);
}

TEST_F(HttpParser, BareSessionCookieAndModernAttributesAreKept) {
  ASSERT_EQ(parse(kOk + "Set-Cookie: session=22b118c481daa910\r\nContent-Length: 0\r\n\r\n"), STATUS_NO_CONTENT);
  ASSERT_EQ(rows(), 1);
  EXPECT_STREQ(session_cookie_array[0].name, "session");
  EXPECT_STREQ(session_cookie_array[0].value, "22b118c481daa910");
  EXPECT_EQ(have_cookie_flag, 1);
  EXPECT_EQ(set_cookie, 1);

  ASSERT_EQ(parse(kOk + "Set-Cookie: sid=7; Path=/; HttpOnly; SameSite=Lax\r\n\r\n"), STATUS_OK);
  ASSERT_EQ(rows(), 2);
  EXPECT_STREQ(session_cookie_array[1].name, "sid");
  EXPECT_STREQ(session_cookie_array[1].value, "7");
  EXPECT_STREQ(session_cookie_array[1].path, "/");
}

TEST_F(HttpParser, SetCookieWithAttributes) {
  ASSERT_EQ(parse(kOk + "Set-Cookie: ID=abc; Path=/\r\n\r\n"), STATUS_OK);
  ASSERT_EQ(rows(), 1);
  EXPECT_STREQ(session_cookie_array[0].name, "ID");
  EXPECT_STREQ(session_cookie_array[0].value, "abc");
  EXPECT_STREQ(session_cookie_array[0].path, "/");

  // The same name, domain and path (any case) replaces the row.
  ASSERT_EQ(parse(kOk + "Set-Cookie: ID=def; path=/; expires=Wed, 09 Jun 2021 10:18:14 GMT\r\n\r\n"), STATUS_OK);
  ASSERT_EQ(rows(), 1);
  EXPECT_STREQ(session_cookie_array[0].value, "def");
}

TEST_F(HttpParser, SetCookie2ListWithVersions) {
  ASSERT_EQ(parse(kOk + "Set-Cookie2: a=1;Version=1,b=2;Version=1\r\n\r\n"), STATUS_OK);
  ASSERT_EQ(rows(), 2);
  EXPECT_STREQ(session_cookie_array[0].name, "a");
  EXPECT_STREQ(session_cookie_array[1].name, "b");
  EXPECT_EQ(cookie_version, 1);
  EXPECT_EQ(set_cookie, 0);

  // A comma inside a quoted value does not split the cookie.
  ASSERT_EQ(parse(kOk + "Set-Cookie2: q=\"x,y\"; Version=\"1\"; Path=\"/acs\"; Port=\"7547\"\r\n\r\n"), STATUS_OK);
  ASSERT_EQ(rows(), 3);
  EXPECT_STREQ(session_cookie_array[2].value, "\"x,y\"");
  EXPECT_STREQ(session_cookie_array[2].path, "\"/acs\"");
  EXPECT_STREQ(session_cookie_array[2].port, "\"7547\"");
}

TEST_F(HttpParser, CookieRefusals) {
  struct Case {
    const char *name;
    std::string value;
  } cases[] = {
      {"no equals sign", "abc"},
      {"empty name", "=abc"},
      {"name is an attribute", "Path=/x"},
      {"name begins with an attribute", "Domainx=1"},
      {"trailing semicolon", "a=1;"},
      {"trailing space", "a=1 "},
      {"value over its field", "a=" + std::string(64, 'v')},
      {"path over its field", "a=1; Path=/" + std::string(127, 'p')},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_cookie(c.value.c_str(), SET_COOKIE), FORMAT_ERROR);
  }
  EXPECT_EQ(parse_cookie("a=1", 13), FORMAT_ERROR);
  EXPECT_EQ(rows(), 0);
}

TEST_F(HttpParser, TwentyFirstCookieIsRefused) {
  for (int i = 0; i < MAX_COOKIE_NUM; ++i) {
    const std::string line = kOk + "Set-Cookie: c" + std::to_string(i) + "=v\r\n\r\n";
    ASSERT_EQ(parse(line), STATUS_OK) << i;
  }
  EXPECT_EQ(rows(), MAX_COOKIE_NUM);
  EXPECT_EQ(parse(kOk + "Set-Cookie: c20=v\r\n\r\n"), FORMAT_ERROR);
  // An existing cookie still updates in a full table.
  EXPECT_EQ(parse(kOk + "Set-Cookie: c5=w\r\n\r\n"), STATUS_OK);
  EXPECT_STREQ(session_cookie_array[5].value, "w");
}

TEST_F(HttpParser, DigestChallengeIsRecorded) {
  ScopedEnv cn("CPE_DIGEST_CNONCE", "00112233445566778899aabbccddeeff");
  ASSERT_EQ(parse("HTTP/1.1 401 Unauthorized\r\nServer: s\r\n"
                  "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth\"\r\n\r\n"),
            STATUS_NEED_AUTH);
  EXPECT_EQ(auth_status, 2);
  EXPECT_STREQ(digest_auth.realm, "r");
  EXPECT_STREQ(digest_auth.nonce, "n");
  EXPECT_STREQ(digest_auth.qop, "auth");
  EXPECT_STREQ(digest_auth.opaque, "");
  EXPECT_STREQ(digest_auth.cnonce, "00112233445566778899aabbccddeeff");
  EXPECT_STREQ(digest_auth.nc, "00000001");
  EXPECT_STREQ(digest_auth.method, "POST");
  EXPECT_STREQ(digest_auth.uri, "/acs");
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
  for (const Case &c : cases) {
    SCOPED_TRACE(c.params);
    ASSERT_EQ(parse(std::string("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest ") + c.params + "\r\n\r\n"),
              STATUS_NEED_AUTH);
    EXPECT_STREQ(digest_auth.qop, c.qop);
    EXPECT_STREQ(digest_auth.realm, c.realm);
    EXPECT_STREQ(digest_auth.nonce, "n");
  }
}

TEST_F(HttpParser, BasicChallenge) {
  ASSERT_EQ(parse("HTTP/1.1 401 Unauthorized\r\nwww-authenticate: Basic realm=\"r\"\r\n\r\n"), STATUS_NEED_AUTH);
  EXPECT_EQ(auth_status, 1);
}

TEST_F(HttpParser, RedirectRewritesAgentConfAndStoreAndQueuesSession) {
  TR_agent_conf conf{};
  copy_field(conf.acs_url, "http://127.0.0.1:7547/acs");
  copy_field(conf.acs_username, "cpe");
  conf.ser_port = 30005;
  ASSERT_EQ(set_agent_conf(&conf), 0);

  ASSERT_EQ(parse("HTTP/1.1 302 Found\r\nServer: s\r\nLocation: http://127.0.0.1:8080/new\r\n\r\n"),
            STATUS_NEED_REDIRECTD);

  TR_agent_conf after;
  ASSERT_EQ(get_agent_conf(&after), 0);
  EXPECT_STREQ(after.acs_url, "http://127.0.0.1:8080/new");
  EXPECT_STREQ(after.acs_username, "cpe");
  EXPECT_EQ(after.ser_port, 30005);

  char url[256] = {};
  const int h = open_valmer(0, 0);
  read_valmer(h, 0x300005, url, sizeof url, 0);
  close_valmer(h);
  EXPECT_STREQ(url, "http://127.0.0.1:8080/new");

  int queued = 0;
  for_each_event([&](event_list_node &n) {
    if (std::strcmp(n.event_code, "6 CONNECTION REQUEST") == 0 && n.cmd_key[0] == '\0') ++queued;
  });
  EXPECT_EQ(queued, 1);
  int posts = 0;
  sem_getvalue(&SEM_INFORM, &posts);
  EXPECT_EQ(posts, 1);
  EXPECT_EQ(release_calls, 1);
}

TEST_F(HttpParser, RedirectToOverlongUrlChangesNothing) {
  TR_agent_conf conf{};
  copy_field(conf.acs_url, "http://127.0.0.1:7547/acs");
  ASSERT_EQ(set_agent_conf(&conf), 0);
  EXPECT_EQ(parse("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1/" + std::string(120, 'p') + "\r\n\r\n"),
            PARSER_ERROR);
  TR_agent_conf after;
  ASSERT_EQ(get_agent_conf(&after), 0);
  EXPECT_STREQ(after.acs_url, "http://127.0.0.1:7547/acs");
  EXPECT_EQ(release_calls, 0);
}

TEST(GetLine, CopiesUpToLineEndAndRefusesOverlong) {
  char out[8];
  EXPECT_EQ(get_line(out, sizeof out, "abc\r\ndef"), 3);
  EXPECT_STREQ(out, "abc");
  EXPECT_EQ(get_line(out, sizeof out, "\nx"), 0);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(get_line(out, sizeof out, "1234567"), 7);
  EXPECT_EQ(get_line(out, sizeof out, "12345678"), -1);
  EXPECT_STREQ(out, "");
}

}  // namespace
