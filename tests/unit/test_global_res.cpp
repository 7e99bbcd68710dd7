/*
 * Checks the start-up helpers: composing the configuration paths, copying text into fixed-size
 * fields, the retry limit and the diagnostics files with their default contents. The path tests
 * write two directories into the process-wide agent_paths, run init_conf_path and judge both its
 * return code and the text it prints. The diagnostics tests steer the init functions through
 * environment variables, which must be set before the calls, and then compare the written files in
 * full.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "core/global_res.h"
#include "diag/diag_info.h"
#include "test_support.h"

using testsupport::read_file;
using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {

// Sets both directories on every call, because agent_paths keeps the values of the previous case.
// The return code goes out through rc, as the function result is the captured output.
std::string conf_path_output(const std::string &conf, const std::string &log, int *rc) {
  copy_field(agent_paths.conf_dir, conf.c_str());
  copy_field(agent_paths.log_dir, log.c_str());
  testing::internal::CaptureStdout();
  *rc = init_conf_path();
  return testing::internal::GetCapturedStdout();
}

TEST(InitConfPath, RefusesBadDirectories) {
  TempDir dir;
  // Ends in a slash like a valid directory, so it passes the form check and fails only when the
  // directory is opened.
  std::string missing = dir.path() + "nope/";
  struct Case {
    std::string conf, log, message;
  };
  // Each row has one bad directory. The form must be /dir/, so an empty path, one without its
  // final slash and the relative "log/" are all refused before anything is opened.
  const Case cases[] = {
      {"", dir.path(), "the path of configure file directory should be /dir/.\n"},
      {dir.path().substr(0, dir.path().size() - 1), dir.path(),
       "the path of configure file directory should be /dir/.\n"},
      {missing, dir.path(), "can not open directory: " + missing + "\n"},
      {dir.path(), "log/", "the path of log file directory should be /dir/.\n"},
      {dir.path(), missing, "can not open directory: " + missing + "\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.conf + " | " + c.log);
    // Starts at the success value, so the -1 below must come from the call.
    int rc = 0;
    EXPECT_EQ(conf_path_output(c.conf, c.log, &rc), c.message);
    EXPECT_EQ(rc, -1);
  }
}

TEST(InitConfPath, ComposesEveryPath) {
  TempDir conf;
  TempDir log;
  int rc = -1;
  EXPECT_EQ(conf_path_output(conf.path(), log.path(), &rc), "");
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(std::string(agent_paths.attri_conf_path), conf.file("attri.conf"));
  EXPECT_EQ(std::string(agent_paths.param_conf_path), conf.file("param.xml"));
  // One buffer holds two strings: param.xml at offset 0 and param_tr181.xml at offset 100. The
  // first path with its terminator must therefore fit in 100 bytes.
  EXPECT_EQ(std::string(agent_paths.param_conf_path + 100), conf.file("param_tr181.xml"));
  EXPECT_EQ(std::string(agent_paths.agent_conf_path), conf.file("agent.conf"));
  EXPECT_EQ(std::string(agent_paths.task_conf_path), conf.file("tasklist_conf.conf"));
  EXPECT_EQ(std::string(agent_paths.dl_conf_path), conf.file("dl.conf"));
  EXPECT_EQ(std::string(agent_paths.fr_conf_path), conf.file("fr.conf"));
  EXPECT_EQ(std::string(agent_paths.stun_conf_path), conf.file("stun.conf"));
}

TEST(CopyField, NeverWritesPastTheField) {
  char field[8];
  // Filling the field with non-zero bytes means a missing terminator would show in the string
  // comparisons.
  memset(field, 'x', sizeof(field));
  EXPECT_TRUE(copy_field(field, "abc"));
  EXPECT_STREQ(field, "abc");
  EXPECT_TRUE(copy_field(field, "1234567"));
  // Eight characters and a terminator need nine bytes, so the copy reports false, yet the field
  // still holds a terminated string of seven characters.
  EXPECT_FALSE(copy_field(field, "12345678"));
  EXPECT_STREQ(field, "1234567");
  // A null source counts as an empty string and succeeds.
  EXPECT_TRUE(copy_field(field, nullptr));
  EXPECT_STREQ(field, "");
}

TEST(MaxTryTime, SetAndGetUnderLock) {
  ASSERT_EQ(init_try_time(), 0);
  set_max_try_time(5);
  EXPECT_EQ(get_max_try_time(), 5);
}

TEST(DiagnosticsFiles, DefaultsAfterStart) {
  TempDir dir;
  ScopedEnv env("CPE_DIAG_DIR", dir.path());
  ScopedEnv up("CPE_DIAG_UPLOAD_URL", "http://upload.test/output/123");
  ScopedEnv down("CPE_DIAG_DOWNLOAD_URL", "http://download.test/file.bin");
  ASSERT_EQ(init_dldiag_info(), 0);
  ASSERT_EQ(init_uldiag_info(), 0);
  ASSERT_EQ(init_udpdiag_info(), 0);
  // The files hold one value per line in a fixed order, an empty line being an empty value, so an
  // added or moved line breaks these comparisons.
  const std::string t0 = "0000-00-00T00:00:00.000000\n";
  EXPECT_EQ(read_file(dir.file("http_dldiag.info")),
            "None\n\nhttp://download.test/file.bin\n0\n0\n" + t0 + t0 + t0 + "0\n0\n" + t0 + t0);
  EXPECT_EQ(read_file(dir.file("http_uldiag.info")),
            "None\n\nhttp://upload.test/output/123\n0\n0\n4096\n" + t0 + t0 + t0 + "0\n" + t0 +
                t0);
  EXPECT_EQ(read_file(dir.file("udpechodiag.info")),
            "0\n\n1500\n\n0\n1\n0\n0\n0\n0\n" + t0 + t0);
}

TEST(DiagnosticsFiles, MissingDirectoryFailsWithMessage) {
  TempDir dir;
  // The parent directory is absent, so the file cannot be created; the init call must report that
  // and return -1.
  ScopedEnv env("CPE_DIAG_DIR", dir.path() + "absent/");
  testing::internal::CaptureStdout();
  EXPECT_EQ(init_dldiag_info(), -1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Can't open file " + dir.path() + "absent/http_dldiag.info\n"),
            std::string::npos);
  EXPECT_NE(out.find("Set download diagnostics info error"), std::string::npos);
}

}  // namespace
