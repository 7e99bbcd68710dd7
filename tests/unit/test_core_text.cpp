// The shared text, number, URL and authentication-parameter helpers of core/.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/digest_challenge.h"
#include "core/number.h"
#include "core/text.h"
#include "core/url.h"

TEST(CoreText, CaseTrimAndHex) {
  EXPECT_TRUE(text::iequals("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(text::iequals("Content-Length", "Content-Lengt"));
  EXPECT_FALSE(text::iequals("\xc4", "\xe4"));  // ASCII only: Latin-1 letters differ
  EXPECT_TRUE(text::istarts_with("Set-Cookie2: a=b", "set-cookie2:"));
  EXPECT_FALSE(text::istarts_with("Set", "Set-Cookie"));
  EXPECT_EQ(text::trim(" \t a b \t"), "a b");
  EXPECT_EQ(text::trim_left("  x "), "x ");
  EXPECT_EQ(text::trim_right("  x "), "  x");
  EXPECT_EQ(text::trim_line(" value \r\n"), "value");
  EXPECT_EQ(text::trim(""), "");
  EXPECT_TRUE(text::hex_equal("0aFf", "0AfF"));
  EXPECT_FALSE(text::hex_equal("0aff", "0afe"));
  EXPECT_FALSE(text::hex_equal("0aff", "0af"));
  EXPECT_FALSE(text::hex_equal("zz", "zz"));  // not hexadecimal: never equal
}

TEST(CoreNumber, WholeTextInRange) {
  struct Case {
    const char *text;
    int64_t min, max;
    bool ok;
    int64_t value;
  } cases[] = {
      {"42", 0, 100, true, 42},       {" -7", -10, 10, true, -7},   {"+5", 0, 9, true, 5},
      {"101", 0, 100, false, 0},      {"5 ", 0, 9, false, 0},       {"", 0, 9, false, 0},
      {"-", -9, 9, false, 0},         {"0x10", 0, 99, false, 0},    {"9223372036854775807", 0, INT64_MAX, true, INT64_MAX},
      {"9223372036854775808", 0, INT64_MAX, false, 0},              {"-9223372036854775808", INT64_MIN, 0, true, INT64_MIN},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    int64_t v = -1;
    EXPECT_EQ(number::parse_int(c.text, c.min, c.max, v), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
  }
  uint64_t u = 0;
  EXPECT_TRUE(number::parse_unsigned("18446744073709551615", UINT64_MAX, u));
  EXPECT_EQ(u, UINT64_MAX);
  EXPECT_FALSE(number::parse_unsigned("18446744073709551616", UINT64_MAX, u));
  EXPECT_FALSE(number::parse_unsigned("-1", UINT64_MAX, u));

  int port = 0;
  EXPECT_TRUE(number::parse_port("65535", port));
  EXPECT_EQ(port, 65535);
  for (const char *bad : {"0", "65536", "", "8O", "000080", " 80"}) EXPECT_FALSE(number::parse_port(bad, port)) << bad;

  EXPECT_TRUE(number::parse_hex("0000000a", 8, u));
  EXPECT_EQ(u, 10u);
  EXPECT_FALSE(number::parse_hex("000000001", 8, u));
  EXPECT_FALSE(number::parse_hex("12g4", 8, u));
  EXPECT_FALSE(number::parse_hex("", 8, u));

  EXPECT_EQ(number::leading_decimal(" 120; x", 1000), 120);
  EXPECT_EQ(number::leading_decimal("x1", 1000), -1);
  EXPECT_EQ(number::leading_decimal("99999999999999999999", 1000), 1000);
}

TEST(CoreUrl, Split) {
  struct Case {
    const char *text;
    url::Scheme scheme;
    const char *host, *port;
    bool has_port;
    const char *path;
    bool has_path;
  } cases[] = {
      {"http://acs.example:7547/cwmp?x=1", url::Scheme::kHttp, "acs.example", "7547", true, "/cwmp?x=1", true},
      {"https://acs.example", url::Scheme::kHttps, "acs.example", "", false, "/", false},
      {"http://h:/p", url::Scheme::kHttp, "h", "", true, "/p", true},
      {"http://[2001:db8::1]:8080/a", url::Scheme::kHttp, "2001:db8::1", "8080", true, "/a", true},
      {"http://[::1]/a", url::Scheme::kHttp, "::1", "", false, "/a", true},
      {"http://[::1]x/a", url::Scheme::kHttp, "::1", "x", true, "/a", true},  // the port check refuses it
      {"ftp://h/f", url::Scheme::kOther, "ftp", "//h", true, "/f", false},
      {"host:80/x", url::Scheme::kOther, "host", "80", true, "/x", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    const url::Parts p = url::split(c.text);
    EXPECT_EQ(p.scheme, c.scheme);
    if (c.scheme == url::Scheme::kOther && std::string(c.text).find("://") != std::string::npos) continue;
    EXPECT_EQ(p.host, c.host);
    EXPECT_EQ(p.port, c.port);
    EXPECT_EQ(p.has_port, c.has_port);
    EXPECT_EQ(p.path, c.path);
    EXPECT_EQ(p.has_path, c.has_path);
  }
  EXPECT_EQ(url::default_port(url::Scheme::kHttp), "80");
  EXPECT_EQ(url::default_port(url::Scheme::kHttps), "443");
}

TEST(CoreDigestChallenge, ListsOfChallenges) {
  std::vector<digest::Challenge> out;
  ASSERT_TRUE(digest::parse_challenges(
      "Basic realm=\"b\", Digest REALM=\"a, \\\"q\\\"\", nonce=n1, qop=\"auth-int,auth\", Negotiate abc==", out));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].scheme, "Basic");
  ASSERT_NE(out[1].param("realm"), nullptr);
  EXPECT_EQ(*out[1].param("realm"), "a, \"q\"");
  EXPECT_EQ(*out[1].param("nonce"), "n1");
  EXPECT_EQ(digest::choose_qop(*out[1].param("qop")), "auth");
  EXPECT_EQ(out[1].param("opaque"), nullptr);
  ASSERT_EQ(out[2].params.size(), 1u);
  EXPECT_EQ(out[2].params[0].first, "");
  EXPECT_EQ(out[2].params[0].second, "abc==");

  for (const char *bad : {"realm=x", "Digest realm=\"open", "Digest ="}) {
    out.clear();
    EXPECT_FALSE(digest::parse_challenges(bad, out)) << bad;
  }
  EXPECT_EQ(digest::choose_qop("auth-int, token"), "auth-int");
  EXPECT_EQ(digest::choose_qop(""), "");
}
