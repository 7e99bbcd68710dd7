// Version negotiation: what an InformResponse's namespace and UseCWMPVersion
// header make of the session, which methods each version has, and how the
// offer steps down when an ACS refuses a version.
#include <gtest/gtest.h>

#include <cstdlib>

#include "transport/cwmp_version.h"

namespace {

using cwmp::Version;

TEST(CwmpVersion, NamespacesNameAtMost1_2) {
  struct Case {
    const char *uri;
    std::optional<Version> v;
  };
  const Case cases[] = {
      {"urn:dslforum-org:cwmp-1-0", Version::k1_0}, {"urn:dslforum-org:cwmp-1-1", Version::k1_1},
      {"urn:dslforum-org:cwmp-1-2", Version::k1_2}, {"urn:dslforum-org:cwmp-1-3", Version::k1_2},
      {"urn:dslforum-org:cwmp-1-4", Version::k1_2}, {" urn:dslforum-org:cwmp-1-1 ", Version::k1_1},
      {"urn:dslforum-org:cwmp-1-5", std::nullopt},  {"urn:dslforum-org:cwmp-1-10", std::nullopt},
      {"urn:dslforum-org:cwmp-2-0", std::nullopt},  {"", std::nullopt},
      {"urn:broadband-forum-org:cwmp:datamodel-1-0", std::nullopt},
  };
  for (const Case &c : cases) EXPECT_EQ(cwmp::version_of_namespace(c.uri), c.v) << c.uri;
  EXPECT_STREQ(cwmp::namespace_of(Version::k1_0), "urn:dslforum-org:cwmp-1-0");
  EXPECT_STREQ(cwmp::namespace_of(Version::k1_1), "urn:dslforum-org:cwmp-1-1");
  for (Version v : {Version::k1_2, Version::k1_3, Version::k1_4})
    EXPECT_STREQ(cwmp::namespace_of(v), "urn:dslforum-org:cwmp-1-2");
  EXPECT_EQ(cwmp::supported_list(Version::k1_4), "1.0,1.1,1.2,1.3,1.4");
  EXPECT_EQ(cwmp::supported_list(Version::k1_0), "1.0");
}

TEST(CwmpVersion, NegotiationFollowsTheAcsNeverAboveTheOffer) {
  struct Case {
    Version offered;
    const char *ns;
    const char *use;
    Version expected;
  };
  const char *ns0 = "urn:dslforum-org:cwmp-1-0";
  const char *ns1 = "urn:dslforum-org:cwmp-1-1";
  const char *ns2 = "urn:dslforum-org:cwmp-1-2";
  const Case cases[] = {
      // An ACS that answers in the Inform's namespace and sends no header.
      {Version::k1_4, ns2, "", Version::k1_2},
      {Version::k1_4, ns2, "1.4", Version::k1_4},
      {Version::k1_4, ns2, "1.3", Version::k1_3},
      {Version::k1_4, ns2, " 1.3 ", Version::k1_3},
      {Version::k1_4, ns1, "", Version::k1_1},
      {Version::k1_4, ns0, "", Version::k1_0},
      // A header naming a version of another namespace does not move it.
      {Version::k1_4, ns0, "1.1", Version::k1_0},
      {Version::k1_4, ns1, "1.1", Version::k1_1},
      {Version::k1_4, ns2, "banana", Version::k1_2},
      // Never above what was offered.
      {Version::k1_3, ns2, "1.4", Version::k1_3},
      {Version::k1_1, ns2, "", Version::k1_1},
      {Version::k1_0, ns2, "1.4", Version::k1_0},
      // An unknown namespace counts as the version every ACS knows.
      {Version::k1_4, "urn:example", "", Version::k1_0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(cwmp::negotiate(c.offered, c.ns, c.use), c.expected)
        << cwmp::version_text(c.offered) << " " << c.ns << " '" << c.use << "'";
}

TEST(CwmpVersion, MethodsAddedByLaterVersions) {
  for (const char *m : {"GetRPCMethods", "Download", "ScheduleInform", "GetQueuedTransfers"})
    EXPECT_TRUE(cwmp::acs_method_allowed(m, Version::k1_0)) << m;
  EXPECT_FALSE(cwmp::acs_method_allowed("GetAllQueuedTransfers", Version::k1_0));
  EXPECT_TRUE(cwmp::acs_method_allowed("GetAllQueuedTransfers", Version::k1_1));
  for (const char *m : {"ScheduleDownload", "CancelTransfer"}) {
    EXPECT_FALSE(cwmp::acs_method_allowed(m, Version::k1_1)) << m;
    EXPECT_TRUE(cwmp::acs_method_allowed(m, Version::k1_2)) << m;
    EXPECT_TRUE(cwmp::acs_method_allowed(m, Version::k1_4)) << m;
  }
}

TEST(CwmpVersion, ARefusalReadsAsOneOnlyWhenItSaysSo) {
  const auto v0 = std::optional<Version>(Version::k1_0);
  const auto v2 = std::optional<Version>(Version::k1_2);
  EXPECT_TRUE(cwmp::fault_refuses_version(Version::k1_4, "Unrecognized CWMP version", v2));
  EXPECT_TRUE(cwmp::fault_refuses_version(Version::k1_4, "unsupported VERSION", std::nullopt));
  EXPECT_TRUE(cwmp::fault_refuses_version(Version::k1_4, "Internal error", v0));
  EXPECT_TRUE(cwmp::fault_refuses_version(Version::k1_1, "Internal error", v0));
  // Faults about something else leave the version alone.
  EXPECT_FALSE(cwmp::fault_refuses_version(Version::k1_4, "Internal error", v2));
  EXPECT_FALSE(cwmp::fault_refuses_version(Version::k1_4, "Request denied", std::nullopt));
  // 1.0 has nothing lower.
  EXPECT_FALSE(cwmp::fault_refuses_version(Version::k1_0, "Unrecognized CWMP version", v0));
}

// The offer cap lives for the process: one test walks it down, after a child
// has checked the jump straight into the ACS's own namespace.
TEST(CwmpVersion, TheOfferStepsDownAndNeverBackUp) {
  ::unsetenv("CPE_CWMP_VERSION");
  ASSERT_EQ(cwmp::offered_version(), Version::k1_4);
  EXPECT_EXIT(
      {
        const bool lowered = cwmp::lower_offer(Version::k1_4, Version::k1_0);
        std::exit(lowered && cwmp::offered_version() == Version::k1_0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  ::setenv("CPE_CWMP_VERSION", "1.3", 1);
  EXPECT_EQ(cwmp::offered_version(), Version::k1_3);
  ::setenv("CPE_CWMP_VERSION", "2.0", 1);
  EXPECT_EQ(cwmp::offered_version(), Version::k1_0) << "an unusable setting offers what every ACS knows";
  ::unsetenv("CPE_CWMP_VERSION");

  // Without a namespace to go by: one namespace step at a time.
  EXPECT_TRUE(cwmp::lower_offer(Version::k1_4, std::nullopt));
  EXPECT_EQ(cwmp::offered_version(), Version::k1_1);
  EXPECT_FALSE(cwmp::lower_offer(Version::k1_4, std::nullopt)) << "already below";
  EXPECT_EQ(cwmp::offered_version(), Version::k1_1);
  EXPECT_TRUE(cwmp::lower_offer(Version::k1_1, std::nullopt));
  EXPECT_EQ(cwmp::offered_version(), Version::k1_0);
  EXPECT_FALSE(cwmp::lower_offer(Version::k1_0, std::nullopt));
  ::setenv("CPE_CWMP_VERSION", "1.4", 1);
  EXPECT_EQ(cwmp::offered_version(), Version::k1_0) << "the cap holds over the setting";
  ::unsetenv("CPE_CWMP_VERSION");
}

}  // namespace
