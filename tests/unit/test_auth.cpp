#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/global_res.h"
#include "test_support.h"
#include "transport/auth.h"

using testsupport::ScopedEnv;

namespace {

// The example exchange of RFC 2617 section 3.5.
TR_digest_auth rfc2617_record() {
  TR_digest_auth r{};
  copy_field(r.username, "Mufasa");
  copy_field(r.realm, "testrealm@host.com");
  copy_field(r.password, "Circle Of Life");
  copy_field(r.nonce, "dcd98b7102dd2f0e8b11d0f600bfb0c093");
  copy_field(r.uri, "/dir/index.html");
  copy_field(r.qop, "auth");
  copy_field(r.nc, "00000001");
  copy_field(r.cnonce, "0a4f113b");
  copy_field(r.method, "GET");
  copy_field(r.algorithm, "MD5");
  copy_field(r.opaque, "5ccc069c403ebaf9f0171e9517f40e41");
  return r;
}

std::string response_of(const std::string &line) {
  const auto at = line.find("response=\"");
  return at == std::string::npos ? "" : line.substr(at + 10, 32);
}

TEST(DigestAuth, Rfc2617ExampleGivesItsResponseInTheFullLine) {
  TR_digest_auth r = rfc2617_record();
  char out[1200];
  ASSERT_EQ(get_digest_auth_info(&r, out, sizeof out), 0);
  EXPECT_STREQ(out,
               "Authorization: Digest username=\"Mufasa\", realm=\"testrealm@host.com\", qop=\"auth\", "
               "algorithm=\"MD5\", uri=\"/dir/index.html\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
               "nc=00000001, cnonce=\"0a4f113b\", response=\"6629fae49393a05397450978507c4ef1\", "
               "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");
}

TEST(DigestAuth, VariantsOfQopAndAlgorithm) {
  struct Case {
    const char *qop;
    const char *algorithm;
    const char *opaque;
    const char *response;
  } cases[] = {
      // No qop: the short form, and the line still names qop="".
      {"", "MD5", "", "670fd8c2df070c60b045671b8b24ff02"},
      // MD5-sess: session key from the hexadecimal HA1.
      {"auth", "MD5-sess", "o", "8e3825c57e897f5a0dec6c2d4e5059d0"},
      // auth-int: 32 zero bytes stand for the entity hash.
      {"auth-int", "MD5", "o", "621037287e5db3121f6eb590991dca30"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.qop) + "/" + c.algorithm);
    TR_digest_auth r = rfc2617_record();
    copy_field(r.qop, c.qop);
    copy_field(r.algorithm, c.algorithm);
    copy_field(r.opaque, c.opaque);
    char out[1200];
    ASSERT_EQ(get_digest_auth_info(&r, out, sizeof out), 0);
    const std::string line(out);
    EXPECT_EQ(response_of(line), c.response);
    EXPECT_NE(line.find(std::string("qop=\"") + c.qop + "\""), std::string::npos);
    EXPECT_TRUE(line.ends_with(std::string("opaque=\"") + c.opaque + "\""));
  }
}

TEST(DigestAuth, RefusesUnterminatedFieldsAndShortOutput) {
  TR_digest_auth r = rfc2617_record();
  char out[1200];
  std::memset(r.password, 'x', sizeof r.password);  // no NUL within the field
  EXPECT_EQ(get_digest_auth_info(&r, out, sizeof out), -1);
  EXPECT_STREQ(out, "");

  r = rfc2617_record();
  char small[100];
  EXPECT_EQ(get_digest_auth_info(&r, small, sizeof small), -1);
  EXPECT_STREQ(small, "");
}

TEST(BasicAuth, EncodesUserColonPasswordWithoutLineEnd) {
  char out[200];
  ASSERT_EQ(get_basic_auth_info(out, sizeof out, "Aladdin", "open sesame"), 0);
  EXPECT_STREQ(out, "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  char small[30];
  EXPECT_EQ(get_basic_auth_info(small, sizeof small, "Aladdin", "open sesame"), -1);
}

TEST(Base64, Rfc4648VectorsAndBounds) {
  const char *vectors[][2] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},       {"foo", "Zm9v"},
                              {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (auto &v : vectors) {
    char out[16];
    const int n = Base64Enc(out, sizeof out, reinterpret_cast<const unsigned char *>(v[0]), std::strlen(v[0]));
    EXPECT_EQ(n, static_cast<int>(std::strlen(v[1])));
    EXPECT_STREQ(out, v[1]);
  }
  char out[8];  // "foobar" needs 8 characters and the NUL
  EXPECT_EQ(Base64Enc(out, sizeof out, reinterpret_cast<const unsigned char *>("foobar"), 6), -1);
  const unsigned char bin[] = {0xfb, 0xff, 0x00};
  char b[8];
  EXPECT_EQ(Base64Enc(b, sizeof b, bin, 3), 4);
  EXPECT_STREQ(b, "+/8A");
}

TEST(Md5, CvtHexOfKnownDigest) {
  HASH h;
  ASSERT_EQ(md5_digest("abc", 3, h), 0);
  HASHHEX hex;
  CvtHex(h, hex);
  EXPECT_STREQ(hex, "900150983cd24fb0d6963f7d28e17f72");
}

TEST(ClientNonce, SettingMustBeThirtyTwoHexDigits) {
  const std::string builtin = digest_cnonce();
  EXPECT_EQ(builtin.size(), 32u);
  {
    ScopedEnv env("CPE_DIGEST_CNONCE", "0123456789abcdef0123456789ABCDEF");
    EXPECT_EQ(digest_cnonce(), "0123456789abcdef0123456789ABCDEF");
  }
  {
    ScopedEnv env("CPE_DIGEST_CNONCE", "not-hex");
    EXPECT_EQ(digest_cnonce(), builtin);
  }
}

}  // namespace
