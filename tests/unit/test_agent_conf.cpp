/*
 * Checks the agent configuration file as text and as a structure: set_agent_conf writes it,
 * get_agent_conf reads it back, and init_agent_conf rebuilds it from the valmer store. The fixture
 * points the global path and the store's environment variable into a temporary directory, so a
 * test starts with neither file nor stored values. Tests either write the file directly or fill
 * the store through put_text and put_num before the rebuild. Line order matters throughout, since
 * a value is known only by its position among the thirteen lines.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/agent_conf.h"
#include "core/global_res.h"
#include "test_support.h"
#include "valmer/valmer.h"

using testsupport::read_file;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

class AgentConfTest : public ::testing::Test {
 protected:
  void SetUp() override { copy_field(agent_paths.agent_conf_path, dir.file("agent.conf").c_str()); }
  void put_text(unsigned int item, const char *text) {
    int h = open_valmer(0, 0);
    // The length includes the terminating NUL, so "cpe" is stored as 4 bytes.
    write_valmer(h, item, text, static_cast<int>(strlen(text)) + 1, 0);
    close_valmer(h);
  }
  template <typename T>
  void put_num(unsigned int item, T value) {
    // The stored size is that of T, so callers name the type explicitly: a bare 1 would be written
    // as an int, not an unsigned short.
    int h = open_valmer(0, 0);
    write_valmer(h, item, &value, sizeof(value), 0);
    close_valmer(h);
  }
  TempDir dir;
  // Must stay below `dir`: members are initialised in declaration order, and this path is built
  // from it.
  ScopedEnv store{"VALMER_STORE", dir.file("store.db")};
};

TEST_F(AgentConfTest, RoundTripWritesThirteenLinesInOrder) {
  TR_agent_conf c{};
  copy_field(c.acs_url, "http://127.0.0.1:7547/acs");
  copy_field(c.acs_username, "cpe");
  copy_field(c.acs_password, "secret");
  // The top of the unsigned 16-bit range: it must come out as 65535, neither -1 nor reduced to 1.
  c.period_enable = 65535;
  c.period_iv = 300;
  copy_field(c.period_time, "0000-00-00T00:00:00");
  copy_field(c.store_text, "store");
  c.ser_port = 7547;
  copy_field(c.ser_username, "acs");
  copy_field(c.ser_password, "pw");
  c.max_try_time = 3;
  copy_field(c.reboot_cmd_key, "key1");
  c.flag_reboot = 1;
  ASSERT_EQ(set_agent_conf(&c), 0);
  EXPECT_EQ(read_file(dir.file("agent.conf")),
            "http://127.0.0.1:7547/acs\ncpe\nsecret\n65535\n300\n0000-00-00T00:00:00\nstore\n7547\n"
            "acs\npw\n3\nkey1\n1\n");
  TR_agent_conf back;
  ASSERT_EQ(get_agent_conf(&back), 0);
  // Compares whole structures, including the bytes behind each string's end, so the reader has to
  // clear what it does not fill.
  EXPECT_EQ(memcmp(&back, &c, sizeof(c)), 0);
}

TEST_F(AgentConfTest, ReaderEdgeCases) {
  struct Case {
    const char *name;
    std::string text;
    unsigned short enable;
    int iv;
    int flag_reboot;
    const char *key;
  };
  const std::string head = "u\nn\np\n";
  // The flag needs its newline: the same final "1" reads as 1 in the first case and 0 in the
  // second. In the last case the 7 is the 32nd character and is dropped, giving 0, yet the key is
  // still "k", so the rest of an overlong line is not taken for the next one.
  const Case cases[] = {
      {"fourteenth line ignored", head + "1\n60\nt\ns\n80\nsu\nsp\n3\nk\n1\n99\n", 1, 60, 1, "k"},
      {"last line without newline", head + "1\n60\nt\ns\n80\nsu\nsp\n3\nk\n1", 1, 60, 0, "k"},
      {"number abc reads 0", head + "1\nabc\nt\ns\n80\nsu\nsp\n3\nk\n0\n", 1, 0, 0, "k"},
      {"enable 65535 kept", head + "65535\n60\nt\ns\n80\nsu\nsp\n3\nk\n0\n", 65535, 60, 0, "k"},
      {"short file leaves the rest cleared", head + "1\n", 1, 0, 0, ""},
      {"long number line counts 31 characters",
       head + "1\n" + std::string(31, '0') + "7\nt\ns\n80\nsu\nsp\n3\nk\n0\n", 1, 0, 0, "k"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_file(dir.file("agent.conf"), c.text));
    TR_agent_conf r;
    ASSERT_EQ(get_agent_conf(&r), 0);
    EXPECT_STREQ(r.acs_url, "u");
    EXPECT_EQ(r.period_enable, c.enable);
    EXPECT_EQ(r.period_iv, c.iv);
    EXPECT_EQ(r.flag_reboot, c.flag_reboot);
    EXPECT_STREQ(r.reboot_cmd_key, c.key);
  }
}

TEST_F(AgentConfTest, OverlongLinesAreCutToTheField) {
  std::string url(400, 'a');
  ASSERT_TRUE(write_file(dir.file("agent.conf"), url + "\nn\np\n1\n60\n" + std::string(50, 't') +
                                                     "\ns\n80\nsu\nsp\n3\n" + std::string(60, 'k') +
                                                     "\n0\n"));
  TR_agent_conf r;
  ASSERT_EQ(get_agent_conf(&r), 0);
  // Each limit is the field size less the NUL: 400 characters shrink to 255, 50 to 23 and 60 to
  // 35. The interval of 60 after the long URL shows that the excess does not shift later lines.
  EXPECT_EQ(strlen(r.acs_url), 255u);
  EXPECT_EQ(strlen(r.period_time), 23u);
  EXPECT_EQ(strlen(r.reboot_cmd_key), 35u);
  EXPECT_EQ(r.period_iv, 60);
}

TEST_F(AgentConfTest, MissingOrEmptyFileFails) {
  TR_agent_conf r;
  // Filled with non-zero bytes so that the checks below prove the reader clears the structure even
  // when it returns -1.
  memset(&r, 0x55, sizeof(r));
  testing::internal::CaptureStdout();
  EXPECT_EQ(get_agent_conf(&r), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "File " + dir.file("agent.conf") + " not exist\n");
  EXPECT_EQ(r.acs_url[0], '\0');
  EXPECT_EQ(r.flag_reboot, 0);

  // An empty file also gives -1, but with a different message from a missing one.
  ASSERT_TRUE(write_file(dir.file("agent.conf"), ""));
  testing::internal::CaptureStdout();
  EXPECT_EQ(get_agent_conf(&r), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Read file " + dir.file("agent.conf") + " error\n");
}

TEST_F(AgentConfTest, RebuiltFromStoreWithFixedLines) {
  put_text(0x300005, "http://acs.example:7547/");
  put_text(0x300006, "user");
  put_text(0x300007, "pass");
  put_num<unsigned short>(0x300020, 1);
  put_num<int>(0x300021, 86400);
  put_text(0x80300110, "st");
  put_num<int>(0x300011, 30005);
  put_text(0x300012, "cru");
  put_text(0x300013, "crp");
  put_text(0x300014, "storekey");
  ASSERT_EQ(init_agent_conf(), 0);
  EXPECT_EQ(read_file(dir.file("agent.conf")),
            "http://acs.example:7547/\nuser\npass\n1\n86400\n0000-00-00T00:00:00\nst\n30005\ncru\n"
            "crp\n3\nstorekey\n0\n");
}

TEST_F(AgentConfTest, RebuildWithEmptyStoreLeavesAcsUrlEmpty) {
  // An empty store is no error: texts become empty lines and numbers 0, beside the same three
  // fixed lines.
  ASSERT_EQ(init_agent_conf(), 0);
  EXPECT_EQ(read_file(dir.file("agent.conf")), "\n\n\n0\n0\n0000-00-00T00:00:00\n\n0\n\n\n3\n\n0\n");
}

TEST_F(AgentConfTest, PendingRebootSurvivesTheRebuild) {
  put_text(0x300014, "fromstore");
  TR_agent_conf c{};
  copy_field(c.reboot_cmd_key, "RebootKey42");
  c.flag_reboot = 1;
  ASSERT_EQ(set_agent_conf(&c), 0);
  // With the flag at 1 in the existing file, the rebuild keeps that file's flag and key over the
  // stored "fromstore".
  ASSERT_EQ(init_agent_conf(), 0);
  TR_agent_conf r;
  ASSERT_EQ(get_agent_conf(&r), 0);
  EXPECT_EQ(r.flag_reboot, 1);
  EXPECT_STREQ(r.reboot_cmd_key, "RebootKey42");

  // Once reported (flag back to 0) the store's key is taken again.
  r.flag_reboot = 0;
  // Only the flag changes; the file still holds RebootKey42, so it is the flag, not an empty key,
  // that lets the store's key back in.
  ASSERT_EQ(set_agent_conf(&r), 0);
  ASSERT_EQ(init_agent_conf(), 0);
  ASSERT_EQ(get_agent_conf(&r), 0);
  EXPECT_EQ(r.flag_reboot, 0);
  EXPECT_STREQ(r.reboot_cmd_key, "fromstore");
}

}  // namespace
