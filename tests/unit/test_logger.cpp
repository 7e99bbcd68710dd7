#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/agent_clock.h"
#include "core/global_res.h"
#include "core/logger.h"
#include "test_support.h"
#include "transport/byte_stream.h"
#include "transport/tcp_connect.h"

using testsupport::read_file;
using testsupport::split_lines;
using testsupport::TempDir;

namespace {

constexpr LogSite kLogSite{"comm", 4};
// Log lines of other source files: each names its own site, as a file does.
namespace stun_file {
constexpr LogSite kLogSite{"stun_client", 13};
void log_detail() { LOG(4, "stun message\n"); }
}  // namespace stun_file
namespace entry_file {
constexpr LogSite kLogSite{"cpe_agent", 0};
void log_detail() { LOG(4, "entry message\n"); }
}  // namespace entry_file

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    copy_field(log_file_path, dir.file("cpe.log").c_str());
    copy_field(log_file_bak, dir.file("cpe.log.bak").c_str());
    def_level = 4;
    log_module = 0;
    log_out_mode = 1;
    log_size = 30;
    ASSERT_EQ(init_logger(), 0);
  }
  void TearDown() override {
    exit_logger();
    log_out_mode = 0;
  }
  std::string log() const { return read_file(dir.file("cpe.log")); }
  std::string bak() const { return read_file(dir.file("cpe.log.bak")); }
  TempDir dir;
};

TEST_F(LoggerTest, LineCarriesTimeModuleLineAndFunction) {
  int line = __LINE__ + 1;
  LOG(4, "get agent conf ok.\n");
  std::string text = log();
  // "Thu Jan  1 00:00:05 1970,comm[123](TestBody): get agent conf ok.\n"
  ASSERT_GE(text.size(), 25u);
  EXPECT_EQ(text[24], ',');
  std::string rest = text.substr(25);
  EXPECT_EQ(rest, "comm[" + std::to_string(line) + "](TestBody): get agent conf ok.\n");
}

TEST_F(LoggerTest, RotatesWhenFileExceedsLimitAndKeepsOneBackup) {
  log_size = 1;
  const std::string msg(90, 'x');
  int first_rotation_at = -1;
  for (int i = 0; i < 40 && first_rotation_at < 0; ++i) {
    LOG(4, "first %02d %s\n", i, msg.c_str());
    if (testsupport::file_exists(dir.file("cpe.log.bak"))) first_rotation_at = i;
  }
  ASSERT_GT(first_rotation_at, 0);
  // The line that found the file over the limit opens the new file.
  std::vector<std::string> lines = split_lines(log());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(std::to_string(first_rotation_at) + " xxx"), std::string::npos);
  EXPECT_GT(bak().size(), 1024u);
  std::string first_bak = bak();

  // A second rotation replaces the first backup with the file the first one began.
  for (int i = 0; i < 40 && bak() == first_bak; ++i) LOG(4, "second %02d %s\n", i, msg.c_str());
  EXPECT_NE(bak(), first_bak);
  EXPECT_NE(bak().find("second"), std::string::npos);
  EXPECT_EQ(bak().find("first 00 "), std::string::npos);
  EXPECT_NE(bak().find(std::to_string(first_rotation_at) + " xxx"), std::string::npos);
}

TEST_F(LoggerTest, OutputModes) {
  struct Case {
    int mode;
    bool to_stderr;
    bool to_file;
  };
  for (Case c : {Case{0, true, false}, Case{1, false, true}, Case{2, true, true},
                 Case{3, false, false}}) {
    SCOPED_TRACE(c.mode);
    log_out_mode = c.mode;
    std::string before = log();
    testing::internal::CaptureStderr();
    EXPECT_EQ(logger(4, "comm", 7, "f", "mode %d line\n", c.mode), 0);
    std::string err = testing::internal::GetCapturedStderr();
    std::string expected_tail = "comm[7](f): mode " + std::to_string(c.mode) + " line\n";
    EXPECT_EQ(err.find(expected_tail) != std::string::npos, c.to_stderr);
    std::string added = log().substr(before.size());
    EXPECT_EQ(added.find(expected_tail) != std::string::npos, c.to_file);
    if (c.to_stderr && c.to_file) {
      EXPECT_EQ(err, added);
    }
  }
}

// A whole message logged as text is the line printf would make of it, in
// every output mode and past the stack buffer; a prefix longer than that
// buffer (a very long site name) is written whole too.
TEST_F(LoggerTest, TextLinesEqualFormattedLines) {
  const std::string big(9000, 'm'), long_site(5000, 's');
  log_size = 1024;  // no rotation between the lines compared
  struct Case {
    int mode;
    const char *site;
    const char *lead;
    std::string text;
  };
  const Case cases[] = {
      {1, "comm", "", "POST /acs HTTP/1.1\r\nHost: x\r\n\r\n<a/>"},
      {1, "handler", "Recv Data : ", "HTTP/1.1 204 No Content\r\n\r\n"},
      {1, "handler", "Recv Data : ", ""},
      {2, "comm", "lead ", big},
      {1, long_site.c_str(), "lead ", "short"},
      {1, "comm", big.c_str(), "after a long lead"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.lead).substr(0, 20) + "|" + c.text.substr(0, 20));
    log_out_mode = c.mode;
    const std::string before = log();
    testing::internal::CaptureStderr();
    ASSERT_EQ(logger(4, c.site, 9, "f", "%s%s\n", c.lead, c.text.c_str()), 0);
    ASSERT_EQ(logger_text(4, c.site, 9, "f", c.lead, c.text.data(), c.text.size()), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    // Texts may hold line breaks: the two lines are the two equal halves.
    const std::string added = log().substr(before.size());
    // Appended piece by piece: "literal" + std::string trips a false -Wrestrict of g++ 12 at -O3.
    std::string line(",");
    line.append(c.site).append("[9](f): ").append(c.lead).append(c.text).append("\n");
    ASSERT_EQ(added.size(), 2 * (24 + line.size()));
    EXPECT_TRUE(added.substr(24, line.size()) == line) << added.substr(0, 80);
    EXPECT_TRUE(added.substr(48 + line.size()) == line) << added.substr(24 + line.size(), 80);
    EXPECT_EQ(err.empty(), c.mode == 1);
    if (c.mode == 2) {
      EXPECT_EQ(err, log().substr(before.size()));
    }
  }
}

TEST_F(LoggerTest, FiltersAtCallSite) {
  def_level = 0;
  LOG(1, "silenced failure\n");
  EXPECT_EQ(log(), "");

  def_level = 3;
  LOG(4, "too detailed\n");
  LOG(3, "detail three\n");
  EXPECT_EQ(log().find("too detailed"), std::string::npos);
  EXPECT_NE(log().find("detail three"), std::string::npos);

  def_level = 4;
  log_module = 13;
  LOG(1, "comm failure\n");
  stun_file::log_detail();
  entry_file::log_detail();
  EXPECT_EQ(log().find("comm failure"), std::string::npos);
  EXPECT_NE(log().find("stun message"), std::string::npos);
  EXPECT_EQ(log().find("entry message"), std::string::npos);
}

TEST_F(LoggerTest, SetLoggerKeepsSizeWhenZeroAndLogsBothSettings) {
  log_size = 30;
  EXPECT_EQ(set_logger(4, 1, 0, 0), 0);
  EXPECT_EQ(log_size.load(), 30);
  EXPECT_EQ(set_logger(3, 1, 7, 12), 0);
  EXPECT_EQ(def_level.load(), 3);
  EXPECT_EQ(log_size.load(), 7);
  EXPECT_EQ(log_module.load(), 12);
  std::string text = log();
  EXPECT_NE(text.find("received parameter value\nlevel=3 mode=1 log_size= 7 module=12\n"),
            std::string::npos);
  // The second line is filtered with the new settings (level 3): not written.
  EXPECT_EQ(text.find("after modified parameter value\nlevel=3"), std::string::npos);
  EXPECT_NE(text.find("after modified parameter value\nlevel=4 mode=1 log_size= 30 module=0\n"),
            std::string::npos);
}

// The size is counted, not asked of the file system per line: a removed file
// is noticed when the count reaches the limit, and a fresh one begins there
// (with nothing to rotate, the backup stays as it was).
TEST_F(LoggerTest, RemovedLogFileIsCreatedAgainAtTheLimit) {
  log_size = 1;
  testsupport::write_file(dir.file("cpe.log.bak"), "an earlier backup\n");
  LOG(4, "first\n");
  std::remove(dir.file("cpe.log").c_str());
  const std::string msg(100, 'z');
  std::string out;
  int i = 0;
  for (; i < 20 && out.empty(); ++i) {
    testing::internal::CaptureStdout();
    LOG(4, "after removal %02d %s\n", i, msg.c_str());
    out = testing::internal::GetCapturedStdout();
  }
  EXPECT_NE(out.find("logger[71](logger):read log file failure"), std::string::npos);
  // Each line is about 170 bytes: the seventh finds the count past 1 KiB.
  EXPECT_EQ(i, 7) << "noticed before the count passed 1 KiB, or never";
  const std::vector<std::string> lines = split_lines(log());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("after removal 06 "), std::string::npos);
  EXPECT_EQ(bak(), "an earlier backup\n");
}

// A file left by an earlier run counts from its size at open; lines of any
// length are written whole.
TEST_F(LoggerTest, CountsFromTheExistingFileAndWritesLongLinesWhole) {
  exit_logger();
  const std::string earlier(1500, 'e');
  testsupport::write_file(dir.file("cpe.log"), earlier + "\n");
  ASSERT_EQ(init_logger(), 0);
  log_size = 1;
  const std::string big(5000, 'b');
  LOG(4, "%s|\n", big.c_str());
  EXPECT_EQ(bak(), earlier + "\n");
  const std::vector<std::string> lines = split_lines(log());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("): " + big + "|"), std::string::npos);
  // The long line alone is over the limit: the next line rotates again.
  LOG(4, "next\n");
  EXPECT_NE(bak().find(big + "|"), std::string::npos);
  EXPECT_NE(log().find("next"), std::string::npos);
}

TEST_F(LoggerTest, FailedRotationNeverWritesToClosedStream) {
  log_size = 1;
  // A directory in place of the backup makes the rename fail.
  ASSERT_EQ(mkdir(dir.file("cpe.log.bak").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.file("cpe.log.bak/x").c_str(), 0755), 0);
  const std::string msg(200, 'y');
  for (int i = 0; i < 8; ++i) LOG(4, "%s\n", msg.c_str());
  testing::internal::CaptureStdout();
  int rc = logger(4, "comm", 1, "f", "over limit\n");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, -1);
  EXPECT_NE(out.find("logger[81](logger):"), std::string::npos);
  // The stream was opened again rather than left closed: once the obstacle is
  // gone the next call rotates and writes.
  ASSERT_EQ(rmdir(dir.file("cpe.log.bak/x").c_str()), 0);
  ASSERT_EQ(rmdir(dir.file("cpe.log.bak").c_str()), 0);
  EXPECT_EQ(logger(4, "comm", 2, "f", "still logging\n"), 0);
  EXPECT_NE(log().find("still logging"), std::string::npos);
  EXPECT_NE(bak().find(msg), std::string::npos);
}

// The lines of a batch land in the same files, rotated at the same lines, as
// the same lines logged one by one: only the time prefix may differ.
TEST_F(LoggerTest, BatchedLinesRotateLikeSingleLines) {
  const auto strip_times = [](const std::string &text) {
    std::string out;
    for (const std::string &l : split_lines(text)) out += (l.size() > 24 ? l.substr(24) : l) + "\n";
    return out;
  };
  const auto write_lines = [](bool batched) {
    log_size = 1;
    const std::string body(3000, 'm'), whole(9000, 'w');
    std::unique_ptr<LogBatch> batch(batched ? new LogBatch : nullptr);
    for (int i = 0; i < 60; ++i) {
      if (i % 17 == 5) {
        LOG_TEXT(4, "Recv Data:", body.data(), body.size());  // one line past the limit alone
      } else if (i % 17 == 11) {
        // A whole message too long to gather, after gathered lines.
        LOG_TEXT(4, "Send Data:", whole.data(), whole.size());
      } else {
        LOG(4, "line %02d %.*s\n", i, 40 + (i * 7) % 90, body.c_str());
      }
    }
  };
  write_lines(false);
  const std::string single_log = log(), single_bak = bak();
  exit_logger();
  TempDir other;
  copy_field(log_file_path, other.file("cpe.log").c_str());
  copy_field(log_file_bak, other.file("cpe.log.bak").c_str());
  ASSERT_EQ(init_logger(), 0);
  write_lines(true);
  EXPECT_EQ(strip_times(read_file(other.file("cpe.log"))), strip_times(single_log));
  EXPECT_EQ(strip_times(read_file(other.file("cpe.log.bak"))), strip_times(single_bak));
}

// A batch holds its lines until the outermost one ends, or until 64 KiB have
// gathered; lines of other threads meanwhile go out at once and whole.
TEST_F(LoggerTest, BatchWritesAtItsEndOrWhenLarge) {
  log_size = 100000;
  {
    LogBatch outer;
    {
      LogBatch inner;
      LOG(4, "held one\n");
    }
    LOG(4, "held two\n");
    std::thread([] { LOG(4, "other thread\n"); }).join();
    const std::string during = log();
    EXPECT_EQ(during.find("held"), std::string::npos) << "written before the batch ended";
    EXPECT_NE(during.find("other thread\n"), std::string::npos);
  }
  const std::vector<std::string> lines = split_lines(log());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[1].find("): held one"), std::string::npos);
  EXPECT_NE(lines[2].find("): held two"), std::string::npos);

  {
    LogBatch before_wait;
    LOG(4, "held three\n");
    LogBatch::write_now();
    EXPECT_NE(log().find("): held three\n"), std::string::npos) << "write_now kept the lines";
  }

  {
    // A failure goes out at once, after the lines that led to it.
    LogBatch failing;
    LOG(4, "held four\n");
    LOG(1, "failure\n");
    const std::string text = log();
    const size_t four = text.find("): held four\n"), failure = text.find("): failure\n");
    ASSERT_NE(four, std::string::npos);
    ASSERT_NE(failure, std::string::npos);
    EXPECT_LT(four, failure);
  }

  LogBatch big;
  const std::string chunk(1000, 'k');
  for (int i = 0; i < 70; ++i) LOG(4, "%s\n", chunk.c_str());
  EXPECT_GE(log().size(), 64u * 1024) << "a batch must not grow without bound";
}

// A process that ends inside a batch, by exit() or by a fatal signal (sent,
// or a real fault), still leaves the lines it gathered in the log.
TEST_F(LoggerTest, BatchSurvivesExitAndFatalSignals) {
  log_size = 100000;
  const auto died = [](int status) {
    return WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0);
  };
  struct Case {
    const char *name;
    void (*end)();
  };
  const Case cases[] = {
      {"exit", [] { exit(3); }},
      {"sent SIGBUS", [] { raise(SIGBUS); }},
      {"abort", [] { abort(); }},
      {"fault", [] {
         void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         *static_cast<volatile char *>(page) = 1;
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          ASSERT_EQ(log_flush_on_crash(), 0);
          LogBatch lines;
          LOG(4, "gathered before the end: %s\n", c.name);
          c.end();
          _exit(0);  // not reached
        },
        died, "");
    EXPECT_NE(log().find(std::string("): gathered before the end: ") + c.name + "\n"), std::string::npos);
  }
}

// Every way the agent's threads wait, and every message sent to a peer,
// writes what they gathered first: a line never waits with its thread (a
// session blocked on its ACS shows all it did so far), and a peer that has a
// message can find in the log what led to it.
TEST_F(LoggerTest, GatheredLinesAreWrittenBeforeASendOrAWait) {
  log_size = 100000;
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  struct Case {
    const char *name;
    std::function<void()> wait;
  };
  const Case cases[] = {
      {"socket wait", [&] { stream_wait_fd(sv[0], POLLIN, 0); }},
      {"socket send", [&] { PlainStream(sv[0]).write_all("x", 1, 1); }},
      {"agent clock", [] { agent_clock::wait(0.001); }},
      {"name lookup", [] { tcpconn::resolve("localhost", 80); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    LogBatch lines;
    LOG(4, "before the %s\n", c.name);
    ASSERT_EQ(log().find(std::string("): before the ") + c.name), std::string::npos);
    c.wait();
    EXPECT_NE(log().find(std::string("): before the ") + c.name + "\n"), std::string::npos);
  }
  close(sv[0]);
  close(sv[1]);
}

TEST(LoggerClosed, CallBeforeInitPrintsNoticeAndFails) {
  exit_logger();
  testing::internal::CaptureStdout();
  int rc = logger(1, "comm", 1, "f", "lost\n");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, -1);
  EXPECT_NE(out.find(",logger[72](logger):log file has not been open, must initial logger before "
                     "use LOG(...)\n"),
            std::string::npos);
}

}  // namespace
