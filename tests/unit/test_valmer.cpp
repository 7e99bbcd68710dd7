// Configuration store: the agent's item table, the chain end marker, bounded
// reads, durability across kill -9, and concurrent writers (threads and
// processes).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "test_support.h"
#include "valmer/valmer.h"

using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {

// Runs the configuration store against a file in a temporary directory of each test's own, through
// the open, write, read and close calls and finally through the valmer_tool program. Store points
// VALMER_STORE at that file; dir must stay declared before env, whose initialiser uses it. Forked
// children inherit the variable and so work on the same file. Several tests write in one process
// or thread and read in another, so what they check is the shared file as well as the calls.
struct Store {
  Store() : env("VALMER_STORE", dir.file("store/valmer.db")) {}
  TempDir dir;
  ScopedEnv env;
  std::string path() const { return dir.file("store/valmer.db"); }
};

// Writes as the agent does and reads back with the agent's length and option.
struct Row {
  unsigned item;
  std::string value;  // bytes written
  // wlen and wopt go to the write, rlen and ropt to the read. rlen is the room offered, often more
  // than was stored.
  int wlen, wopt, rlen, ropt;
};

TEST(Valmer, EveryItemOfTheAgentRoundTrips) {
  Store s;
  const std::string url = "http://127.0.0.1:7547/acs";
  std::string rec(1656, '\0');
  // 7 is odd, so i * 7 passes through all 256 byte values, NUL and newline among them; a store
  // that treated values as text would damage this record.
  for (size_t i = 0; i < rec.size(); ++i) rec[i] = static_cast<char>(i * 7);
  const int32_t one = 1, port = 7547, iv = 300;
  const uint16_t en = 65535;
  // Copies the raw bytes of an integer in host order, as the agent would pass them by address.
  auto bytes = [](const void *p, size_t n) { return std::string(static_cast<const char *>(p), n); };
  // Text rows count their closing NUL, for example "acsuser" is 7 characters and wlen 8. The
  // six-byte row passes its length explicitly, because a plain literal would stop at the first
  // NUL.
  const std::vector<Row> rows = {
      {0x30000a, bytes(&one, 4), 4, 0, 4, 1},
      {0x300005, url + '\0', static_cast<int>(url.size() + 1), 0, 256, 0},
      {0x300006, std::string("acsuser") + '\0', 8, 0, 256, 0},
      {0x300007, std::string("acspass") + '\0', 8, 0, 256, 0},
      {0x300020, bytes(&en, 2), 2, 0, 2, 0x8000},
      {0x300021, bytes(&iv, 4), 4, 0, 4, 0},
      {0x80300110, std::string("store text") + '\0', 11, 0, 36, 4},
      {0x300011, bytes(&port, 4), 4, 0, 4, 0},
      {0x300012, std::string("cruser") + '\0', 7, 0, 256, 0},
      {0x300013, std::string("crpass") + '\0', 7, 0, 256, 0},
      {0x300014, std::string("reboot-key") + '\0', 11, 0, 33, 4},
      {0x300002, bytes(&one, 4), 4, 0, 4, 0},
      {0x300031, std::string(1024, 'a'), 1024, 0, 1024, 0},
      {0x300100, std::string("-1\0\0\0\0", 6), 6, 4, 6, 0},
      {0x300101, rec, 1656, 308, 1656, 32},
      {0x300102, bytes(&port, 4), 4, 0, 4, 1},
      {0x300105, std::string("http://files/x") + '\0', 15, 0, 256, 4},
  };
  int h = open_valmer(0, 0);
  for (const auto &r : rows) ASSERT_EQ(write_valmer(h, r.item, r.value.data(), r.wlen, r.wopt), 0) << std::hex << r.item;
  close_valmer(h);
  h = open_valmer(0, 0);
  for (const auto &r : rows) {
    // The eight bytes past rlen are guards: they must still hold 0x5a after the read.
    std::vector<char> buf(static_cast<size_t>(r.rlen) + 8, '\x5a');
    int n = read_valmer(h, r.item, buf.data(), r.rlen, r.ropt);
    // A read returns the smaller of the stored length and the room: the URL is 25 characters plus
    // NUL, so reading it into 256 gives 26.
    const size_t want = std::min(r.value.size(), static_cast<size_t>(r.rlen));
    EXPECT_EQ(n, static_cast<int>(want)) << std::hex << r.item;
    EXPECT_EQ(std::string(buf.data(), want), r.value.substr(0, want)) << std::hex << r.item;
    for (size_t i = static_cast<size_t>(r.rlen); i < buf.size(); ++i) ASSERT_EQ(buf[i], '\x5a') << "overrun";
  }
  close_valmer(h);
}

TEST(Valmer, AbsentItemLeavesTheBufferAsTheCallerClearedIt) {
  Store s;
  int h = open_valmer(0, 0);
  char buf[256] = {};
  int32_t num = 0;
  // An absent item gives length 0, not the -1 of a bad argument, so a caller that cleared its
  // buffer sees an empty string or a zero.
  EXPECT_EQ(read_valmer(h, 0x300005, buf, sizeof buf, 0), 0);
  EXPECT_EQ(read_valmer(h, 0x300021, &num, 4, 0), 0);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(num, 0);
  close_valmer(h);
}

TEST(Valmer, ChainEndIsAnEmptyItemAndLeavesOtherPiecesAlone) {
  Store s;
  int h = open_valmer(0, 0);
  ASSERT_EQ(write_valmer(h, 0x300031, "piece1", 6, 0), 0);
  ASSERT_EQ(write_valmer(h, 0x300032, "piece2", 6, 0), 0);
  ASSERT_EQ(write_valmer(h, 0x300033, "piece3", 6, 0), 0);
  // A shorter copy: one piece, then the end marker (no buffer needed for length 0).
  ASSERT_EQ(write_valmer(h, 0x300031, "new", 3, 0), 0);
  ASSERT_EQ(write_valmer(h, 0x300032, nullptr, 0, 0x100), 0);
  char buf[16] = {};
  // The new value replaces the whole old one, so the length is 3 and not 6. No NUL was stored; the
  // cleared buffer ends the string.
  EXPECT_EQ(read_valmer(h, 0x300031, buf, sizeof buf, 0), 3);
  EXPECT_STREQ(buf, "new");
  char end[16] = {};
  EXPECT_EQ(read_valmer(h, 0x300032, end, sizeof end, 0), 0);
  EXPECT_EQ(end[0], '\0');
  EXPECT_EQ(read_valmer(h, 0x300033, buf, sizeof buf, 0), 6);
  close_valmer(h);
}

TEST(Valmer, TextReadIsTerminatedWithinTheBuffer) {
  Store s;
  int h = open_valmer(0, 0);
  const std::string longkey(40, 'k');
  ASSERT_EQ(write_valmer(h, 0x300014, longkey.c_str(), static_cast<int>(longkey.size() + 1), 0), 0);
  char buf[34];
  std::memset(buf, 'x', sizeof buf);
  // With option 4 one byte of the room is kept for the terminator: 41 bytes are stored and 33
  // offered, so 32 characters come back with a NUL at buf[32]. buf[33] lies outside the room and
  // must not change.
  EXPECT_EQ(read_valmer(h, 0x300014, buf, 33, 4), 32);
  EXPECT_EQ(std::string(buf), std::string(32, 'k'));
  EXPECT_EQ(buf[33], 'x');
  close_valmer(h);
}

TEST(Valmer, RefusesBadArgumentsWithoutTouchingTheStore) {
  Store s;
  int h = open_valmer(0, 0);
  // Null is refused here because the length is 4; with length 0 it is valid, as the chain end
  // marker shows.
  EXPECT_EQ(write_valmer(h, 1, nullptr, 4, 0), -1);
  EXPECT_EQ(write_valmer(h, 1, "x", -1, 0), -1);
  EXPECT_EQ(read_valmer(h, 1, nullptr, 4, 0), -1);
  // Neither opening a handle nor a refused call creates the file.
  EXPECT_FALSE(testsupport::file_exists(s.path()));
  close_valmer(h);
}

TEST(Valmer, DamagedLinesAreSkippedAndTheRestKept) {
  Store s;
  int h = open_valmer(0, 0);
  ASSERT_EQ(write_valmer(h, 0x300005, "abc", 4, 0), 0);
  std::string text = testsupport::read_file(s.path());
  // A line is a hexadecimal item, a space, the value in hexadecimal digits and a newline, so 41 is
  // the single byte 'A'. The line with 6g is dropped whole, and the last one is ignored because
  // its newline is missing.
  text += "zzz 00\n300006 6g\n300007 41\n300008 4142";  // bad id, bad hex, good, unterminated
  ASSERT_TRUE(testsupport::write_file(s.path(), text));
  char buf[8] = {};
  EXPECT_EQ(read_valmer(h, 0x300005, buf, sizeof buf, 0), 4);
  EXPECT_EQ(read_valmer(h, 0x300006, buf, sizeof buf, 0), 0);
  EXPECT_EQ(read_valmer(h, 0x300007, buf, sizeof buf, 0), 1);
  EXPECT_EQ(read_valmer(h, 0x300008, buf, sizeof buf, 0), 0);
  close_valmer(h);
}

// Another process writes; this process already has the store cached.
TEST(Valmer, SeesWritesOfOtherProcesses) {
  Store s;
  int h = open_valmer(0, 0);
  int32_t v = 1;
  ASSERT_EQ(write_valmer(h, 0x300021, &v, 4, 0), 0);
  ASSERT_EQ(read_valmer(h, 0x300021, &v, 4, 0), 4);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int32_t w = 600;
    // _exit keeps the child from running the rest of the test and the destructors copied from the
    // parent. The exit code carries the result, since a failed expectation in the child would not
    // reach the parent.
    _exit(write_valmer(open_valmer(0, 0), 0x300021, &w, 4, 0) == 0 ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(read_valmer(h, 0x300021, &v, 4, 0), 4);
  EXPECT_EQ(v, 600);
  close_valmer(h);
}

// A snapshot read through a handle that already looked does not look at the
// file again: another process's write is seen through a new handle and by
// plain reads, this process's own writes at once.
TEST(Valmer, SnapshotReadsLookOncePerHandle) {
  Store s;
  // v starts at -1, so a read that delivers nothing cannot pass for a stored value.
  auto get = [](int h, int option) {
    int32_t v = -1;
    EXPECT_EQ(read_valmer(h, 0x300021, &v, 4, option), 4);
    return v;
  };
  // An ASSERT in here returns from the lambda only; the test itself goes on.
  auto other_process_writes = [](int32_t w) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(write_valmer(open_valmer(0, 0), 0x300021, &w, 4, 0) == 0 ? 0 : 1);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  };
  int h = open_valmer(0, 0);
  int32_t v = 1;
  ASSERT_EQ(write_valmer(h, 0x300021, &v, 4, 0), 0);
  EXPECT_EQ(get(h, VALMER_OPT_SNAPSHOT), 1);
  other_process_writes(600);
  // The file already holds 600, but h looked before that write and keeps its answer.
  EXPECT_EQ(get(h, VALMER_OPT_SNAPSHOT), 1);
  const int fresh = open_valmer(0, 0);
  EXPECT_NE(fresh, h);
  EXPECT_EQ(get(fresh, VALMER_OPT_SNAPSHOT), 600);
  close_valmer(fresh);
  other_process_writes(700);
  // Option 0 checks the file again even on a handle that has taken a snapshot.
  EXPECT_EQ(get(h, 0), 700);
  v = 5;
  ASSERT_EQ(write_valmer(h, 0x300021, &v, 4, 0), 0);
  EXPECT_EQ(get(h, VALMER_OPT_SNAPSHOT), 5);
  close_valmer(h);
  // A closed handle's number looks again.
  other_process_writes(800);
  EXPECT_EQ(get(h, VALMER_OPT_SNAPSHOT), 800);
}

// Every write confirmed before kill -9 is there afterwards, and the file is whole.
TEST(Valmer, ConfirmedWritesSurviveKillNine) {
  Store s;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    int h = open_valmer(0, 0);
    for (int32_t i = 1;; ++i) {
      if (write_valmer(h, 0x300021, &i, 4, 0) != 0) _exit(1);
      // The number is sent only after write_valmer reported success, so each one in the pipe
      // stands for a confirmed write.
      if (write(fds[1], &i, sizeof i) != sizeof i) _exit(1);
    }
  }
  // The parent must give up its own write end, or the read loop after the kill would never see the
  // end of the pipe.
  close(fds[1]);
  int32_t last = 0, got = 0;
  while (last < 20 && read(fds[0], &got, sizeof got) == sizeof got) last = got;
  kill(pid, SIGKILL);
  while (read(fds[0], &got, sizeof got) == sizeof got) last = got;  // confirmations already sent
  close(fds[0]);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  // Fails if the child stopped by itself before 20 confirmations, when the kill would have proved
  // nothing.
  ASSERT_GE(last, 20);
  int32_t v = 0;
  int h = open_valmer(0, 0);
  EXPECT_EQ(read_valmer(h, 0x300021, &v, 4, 0), 4);
  EXPECT_GE(v, last);  // the write after the last confirmation may have landed too
  // The child starts write i + 1 only after confirming i, so at most one write is unconfirmed:
  // with last 25, v is 25 or 26.
  EXPECT_LE(v, last + 1);
  close_valmer(h);
}

TEST(Valmer, ConcurrentThreadsAndProcessesLoseNoWrite) {
  Store s;
  constexpr int kThreads = 4, kPerThread = 25;
  // The fork comes before the threads start: a child forked later would have only the calling
  // thread, and any lock another thread held would stay locked in it.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int h = open_valmer(0, 0);
    for (int32_t i = 0; i < kPerThread; ++i)
      if (write_valmer(h, 0x500000u + static_cast<unsigned>(i), &i, 4, 0) != 0) _exit(1);
    _exit(0);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      int h = open_valmer(0, 0);
      for (int32_t i = 0; i < kPerThread; ++i) {
        // Each writer has its own items, so a wrong value means a lost write and not an
        // overwritten one. Thread 2 with i = 7 uses 0x400000 + 2007; the child's items start at
        // 0x500000, beyond them all.
        unsigned item = 0x400000u + static_cast<unsigned>(t * 1000 + i);
        // Results are ignored inside the threads; the loops after the join check all 125 items.
        // The read only mixes reading with the other writers' work.
        write_valmer(h, item, &i, 4, 0);
        int32_t back = -1;
        read_valmer(h, item, &back, 4, 0);
      }
      close_valmer(h);
    });
  }
  for (auto &th : threads) th.join();
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  int h = open_valmer(0, 0);
  int missing = 0;
  for (int t = 0; t < kThreads; ++t)
    for (int32_t i = 0; i < kPerThread; ++i) {
      int32_t v = -1;
      if (read_valmer(h, 0x400000u + static_cast<unsigned>(t * 1000 + i), &v, 4, 0) != 4 || v != i) ++missing;
    }
  for (int32_t i = 0; i < kPerThread; ++i) {
    int32_t v = -1;
    if (read_valmer(h, 0x500000u + static_cast<unsigned>(i), &v, 4, 0) != 4 || v != i) ++missing;
  }
  EXPECT_EQ(missing, 0);
  close_valmer(h);
}

// Returns the command's standard output and puts the wait status from pclose in *status, zero
// meaning success. If popen fails, *status keeps its old value.
std::string run(const std::string &cmd, int *status) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = pclose(p);
  return out;
}

TEST(ValmerTool, ProvisionsItemsTheAgentReads) {
  Store s;
  // The text goes through the shell unquoted, which is why the calls below can append 2>/dev/null.
  const std::string tool = testsupport::target_command(std::string(CPE_BINARY_DIR) + "/valmer_tool") + " -f " + s.path() + " ";
  int st = 0;
  run(tool + "set 0x300005 http://127.0.0.1:9/acs", &st);
  ASSERT_EQ(st, 0);
  run(tool + "set 300020 1", &st);
  ASSERT_EQ(st, 0);
  run(tool + "set 300021 600", &st);
  ASSERT_EQ(st, 0);
  run(tool + "set 30000a 1", &st);
  ASSERT_EQ(st, 0);
  // The refused value must leave the item alone: 600 is still expected below.
  run(tool + "set 300021 notanumber 2>/dev/null", &st);
  EXPECT_NE(st, 0);
  run(tool + "set 300014 " + std::string(33, 'k') + " 2>/dev/null", &st);  // 32 characters at most
  EXPECT_NE(st, 0);

  int h = open_valmer(0, 0);
  char url[256] = {};
  read_valmer(h, 0x300005, url, 256, 0);
  EXPECT_STREQ(url, "http://127.0.0.1:9/acs");
  uint16_t en = 0;
  // The tool has to store numbers in the binary width the agent reads. Had it stored the text "1",
  // these two bytes would give 49 and not 1.
  read_valmer(h, 0x300020, &en, 2, 0x8000);
  EXPECT_EQ(en, 1);
  int32_t iv = 0, flag = 0;
  read_valmer(h, 0x300021, &iv, 4, 0);
  read_valmer(h, 0x30000a, &flag, 4, 1);
  EXPECT_EQ(iv, 600);
  EXPECT_EQ(flag, 1);
  close_valmer(h);
  EXPECT_EQ(run(tool + "get 300021", &st), "600\n");
  EXPECT_EQ(run(tool + "get 300005", &st), "http://127.0.0.1:9/acs\n");
  run(tool + "del 300005", &st);
  // A deleted item prints as an empty line.
  EXPECT_EQ(run(tool + "get 300005", &st), "\n");
}

}  // namespace
