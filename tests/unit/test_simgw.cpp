// The simulated gateway loaded as the agent loads it: fixed device functions,
// image checks and flash writes, reboot in place, and the generated parameter
// functions with their engine (tests/data/simgw_model.xml).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "simgw/simgw_image.h"
#include "test_support.h"
#include "valmer/valmer.h"

using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {

using ParamFn = int (*)(int, void *, int *);
using VoidFn = int (*)();
using TextFn = int (*)(const char *);
using BufFn = int (*)(char *, int);
using ImageFn = int (*)(const char *, int);

// The library is opened on the first call and the handle kept for the whole run, so all tests
// share one loaded copy. Each Sim points the environment at a new directory, which means the
// library has to look its paths up at call time, not at load time.
void *lib() {
  static void *h = dlopen(LIBDEV_PATH, RTLD_NOW);
  return h;
}

// Looks a library function up by name and gives it the signature F. Nothing checks F against the
// real function, so the caller must name the right one. A missing name is a test failure that does
// not stop the test, and the result is then null.
template <class F>
F fn(const char *name) {
  void *p = lib() ? dlsym(lib(), name) : nullptr;
  if (!p) ADD_FAILURE() << "missing " << name;
  return reinterpret_cast<F>(p);
}

// Run as a freshly exec'ed copy of this program: one boot of the device that
// reboots once, recording its PID at every boot.
__attribute__((constructor)) void reboot_probe() {
  // This runs before main, so before any test. In an ordinary run the variable is unset and the
  // probe returns at once; only the child of the reboot test sets it, and then the process never
  // reaches the tests.
  const char *dir = std::getenv("SIMGW_TEST_REBOOT_PROBE");
  if (!dir) return;
  const std::string pids = std::string(dir) + "pids";
  std::string seen = testsupport::read_file(pids);
  // The PID is added by writing the old text back with one more line. `seen` still holds the text
  // from before this boot: empty on the first boot, one line on the second, which is how the next
  // line tells them apart.
  testsupport::write_file(pids, seen + std::to_string(getpid()) + "\n");
  if (!seen.empty()) _exit(0);
  // The lookup does not go through fn, because no test is running yet that could take a failure. A
  // missing taskreb ends in exit code 3, like one that returned.
  auto reb = reinterpret_cast<VoidFn>(dlsym(lib(), "taskreb"));
  if (reb) reb();
  _exit(3);  // taskreb came back: no reboot
}

// One simulated device with files, settings and a message queue of its own. `dir` must stay the
// first member: the others build their paths from it, and as members are destroyed in reverse
// order it also goes last.
struct Sim {
  TempDir dir;
  ScopedEnv state{"SIMGW_STATE_DIR", dir.file("state/")};
  ScopedEnv store{"VALMER_STORE", dir.file("valmer.db")};
  ScopedEnv conf{"CPE_CONF_DIR", dir.path()};
  ScopedEnv key{"CPE_CLI_KEY_PATH", dir.file("param.xml")};
  // The reboot test's child changes this to "exec"; every other test keeps "record".
  ScopedEnv reboot{"SIMGW_REBOOT", "record"};
  int queue = -1;

  Sim() {
    mkdir(dir.file("state").c_str(), 0755);
    // ftok below takes its key from an existing file, so param.xml has to be there first. Its
    // content does not matter for that.
    testsupport::write_file(dir.file("param.xml"), "x");
    testsupport::write_file(dir.file("agent.conf"),
                            "http://old/\nu\np\n1\n3600\n0000-00-00T00:00:00\n\n7547\ncru\ncrp\n3\n\n0\n");
    // The key comes from the file that CPE_CLI_KEY_PATH names, so what the device functions send
    // to the agent under that key lands here and messages() can read it.
    queue = msgget(ftok(dir.file("param.xml").c_str(), 0xff), IPC_CREAT | 0600);
  }
  // A System V queue outlives the process that made it, so it has to be removed by hand. A queue
  // of -1 means none was made.
  ~Sim() {
    if (queue >= 0) msgctl(queue, IPC_RMID, nullptr);
  }
  std::string state_file(const char *name) const { return testsupport::read_file(dir.file("state/") + name); }
  std::string conf_line(int n) const {
    auto lines = testsupport::split_lines(testsupport::read_file(dir.file("agent.conf")));
    return n <= static_cast<int>(lines.size()) ? lines[static_cast<size_t>(n) - 1] : "<none>";
  }
  // Takes the messages out of the queue in the order they were sent, so a second call gives only
  // what came since. IPC_NOWAIT makes msgrcv fail on an empty queue instead of waiting, and that
  // ends the loop. The size passed counts the text alone, without the leading type.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    struct {
      long type;
      char text[256];
    } m{};
    while (msgrcv(queue, &m, sizeof m.text, 0, IPC_NOWAIT) >= 0) out.emplace_back(m.text);
    return out;
  }
};

// Reads a text parameter: the first argument of a parameter function is 0 for a read and 1 for a
// write. The buffer is filled with 'x' first, so a NUL found in it was put there by the function.
// Without a locate, four zeros stand for a parameter outside any table.
std::string read_text(const char *name, int *locate = nullptr) {
  char buf[256];
  std::memset(buf, 'x', sizeof buf);
  int l[4] = {};
  EXPECT_EQ(fn<ParamFn>(name)(0, buf, locate ? locate : l), 0) << name;
  EXPECT_NE(std::memchr(buf, '\0', sizeof buf), nullptr);
  return buf;
}
// The odd starting value shows up in the caller's comparison if the function answers 0 but stores
// nothing.
int32_t read_int(const char *name, int *locate = nullptr) {
  int32_t v = -12345;
  int l[4] = {};
  EXPECT_EQ(fn<ParamFn>(name)(0, &v, locate ? locate : l), 0) << name;
  return v;
}
// Hands the return code back unchecked, since callers also test refusals: 0 is accepted, 1 is
// accepted with a reboot needed, -2 is refused. The const_cast is there because reads and writes
// share one signature with a plain void pointer.
int write_text(const char *name, const std::string &v, int *locate = nullptr) {
  int l[4] = {};
  return fn<ParamFn>(name)(1, const_cast<char *>(v.c_str()), locate ? locate : l);
}
int write_int(const char *name, int32_t v, int *locate = nullptr) {
  int l[4] = {};
  return fn<ParamFn>(name)(1, &v, locate ? locate : l);
}
// Gives the instance numbers a table lists, leaving out zero entries, which are unused slots. With
// max = 4 the array has six slots: the function is told of four, and slots 4 and 5 must still be 0
// afterwards. A max of 0 works too and leaves just the guards.
std::vector<int> list(const char *name, int max, int *locate) {
  // Two guard slots past the array the function is told about.
  std::vector<int32_t> a(static_cast<size_t>(max) + 2, 0);
  // The agent calls a listing function with the array, the table's locate and
  // the array's length.
  using ListFn = int (*)(int32_t *, int *, int);
  EXPECT_EQ(fn<ListFn>(name)(a.data(), locate, max), 0);
  EXPECT_EQ(a[static_cast<size_t>(max)], 0) << name << " wrote past its array";
  EXPECT_EQ(a[static_cast<size_t>(max) + 1], 0) << name << " wrote past its array";
  // The guard slots are cut off before the numbers are collected.
  a.resize(static_cast<size_t>(max));
  std::vector<int> out;
  for (int32_t v : a)
    if (v) out.push_back(v);
  return out;
}

TEST(SimgwDevice, IdentityFitsTheAgentsBuffers) {
  Sim s;
  // Only the OUI and the serial number are given here, so the maker and class checked further down
  // come from the device's defaults. The OUI is ten characters long to force a cut.
  testsupport::write_file(s.dir.file("state/identity.conf"),
                          "ManufacturerOUI=ABCDEF0123\nSerialNumber=SN-42\n");
  // One byte more than the seven the function may fill; the 'x' in the last one shows a write past
  // the end.
  char oui[8];
  std::memset(oui, 'x', sizeof oui);
  ASSERT_EQ(fn<ParamFn>("oui")(0, oui, nullptr), 0);
  EXPECT_STREQ(oui, "ABCDEF");  // 7 bytes: six characters and the NUL
  EXPECT_EQ(oui[7], 'x');
  char serial[65] = {};
  ASSERT_EQ(fn<ParamFn>("serial")(0, serial, nullptr), 0);
  EXPECT_STREQ(serial, "SN-42");
  char manu[65] = {}, cls[65] = {};
  ASSERT_EQ(fn<ParamFn>("manu")(0, manu, nullptr), 0);
  ASSERT_EQ(fn<ParamFn>("class")(0, cls, nullptr), 0);
  EXPECT_NE(manu[0], '\0');
  EXPECT_NE(cls[0], '\0');
  // The data model's own Manufacturer parameter agrees with the identity call.
  EXPECT_EQ(read_text("simgwt_manufacturer"), manu);
}

// A file of the device that other processes rewrite, the function that reads
// it, and two versions of the same size whose answers differ.
struct RewrittenFile {
  const char *reader;
  std::string file;
  std::string first, second;  // same size: only the contents differ
  // Pieces to look for within the answer, not whole answers: ":7547/" is one part of the
  // connection request URL.
  std::string want_first, want_second;
};

// Changes the first occurrence in a copy of the text. `from` must occur, as replace throws when
// find gives npos. The callers use replacements of equal length, which keeps the file size the
// same.
std::string with(std::string text, const std::string &from, const std::string &to) {
  return text.replace(text.find(from), from.size(), to);
}

std::vector<RewrittenFile> rewritten_files(const Sim &s) {
  // This write has to come first: it creates values.db with "code-A" in it, and the text read on
  // the next line is the base for the "code-B" version.
  EXPECT_EQ(write_text("simgwt_provcode", "code-A"), 0);
  const std::string values = s.state_file("values.db");
  const std::string conf = testsupport::read_file(s.dir.file("agent.conf"));
  return {
      {"simgwt_manufacturer", s.dir.file("state/identity.conf"), "Manufacturer=Maker-A\n",
       "Manufacturer=Maker-B\n", "Maker-A", "Maker-B"},
      {"simgwt_swversion", s.dir.file("state/firmware.version"), "v1.1", "v1.2", "v1.1", "v1.2"},
      {"simgwt_provcode", s.dir.file("state/values.db"), values, with(values, "code-A", "code-B"), "code-A",
       "code-B"},
      {"simgwt_ms_crurl", s.dir.file("agent.conf"), conf, with(conf, "7547", "7548"), ":7547/", ":7548/"},
  };
}

// Rewrites `file` in place with `text` of the same size, the old modification
// time put back (as copying tools do, or as a coarse file clock leaves it).
void rewrite_in_place(const std::string &file, const std::string &text) {
  struct stat before{}, after{};
  ASSERT_EQ(stat(file.c_str(), &before), 0);
  testsupport::write_file(file, text);
  // utimensat takes the access time first and the modification time second. It cannot set the
  // inode's change time, so inode, size and modification time all match the old file while the
  // contents differ.
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  ASSERT_EQ(stat(file.c_str(), &after), 0);
  // Checks that the file really was rewritten in place; a new inode or another size would make the
  // change easier to notice than the test intends.
  ASSERT_EQ(before.st_ino, after.st_ino);
  ASSERT_EQ(before.st_size, after.st_size);
}

// Other processes rewrite the device's files at any moment (in place, keeping
// the inode and size, or by rename, or by removal); every read after the write
// sees it, however soon after the previous read it comes.
TEST(SimgwDevice, FilesRewrittenByOthersAreSeenAtTheNextRead) {
  Sim s;
  const std::vector<RewrittenFile> cases = rewritten_files(s);
  const std::string values = s.state_file("values.db");
  for (const RewrittenFile &c : cases) {
    SCOPED_TRACE(c.file);
    testsupport::write_file(c.file, c.first);
    EXPECT_NE(read_text(c.reader).find(c.want_first), std::string::npos);
    // The second read gives a remembered answer the chance to be used, so the rewrite that follows
    // meets a reader that already knows the file.
    EXPECT_NE(read_text(c.reader).find(c.want_first), std::string::npos);
    rewrite_in_place(c.file, c.second);
    EXPECT_NE(read_text(c.reader).find(c.want_second), std::string::npos);
    // Replaced by rename, then removed.
    const std::string tmp = c.file + ".new";
    testsupport::write_file(tmp, c.first);
    ASSERT_EQ(rename(tmp.c_str(), c.file.c_str()), 0);
    EXPECT_NE(read_text(c.reader).find(c.want_first), std::string::npos);
    ASSERT_EQ(unlink(c.file.c_str()), 0);
    // Without its file the function must still answer 0 with a terminated text, as read_text
    // checks, but no longer with the old content.
    EXPECT_EQ(read_text(c.reader).find(c.want_first), std::string::npos);
    testsupport::write_file(c.file, c.first);
  }
  // The whole state directory replaced under the same name.
  const std::string state = s.dir.file("state");
  ASSERT_EQ(rename(state.c_str(), (state + ".old").c_str()), 0);
  ASSERT_EQ(mkdir(state.c_str(), 0755), 0);
  // "code-C" has not been used before, so it can only come from the new directory's file.
  testsupport::write_file(state + "/values.db", with(values, "code-A", "code-C"));
  EXPECT_EQ(read_text("simgwt_provcode"), "code-C");
}

// A batch (the calls of one answer of the agent) looks at the device's files
// once: every change made before it begins is seen by its first call, a change
// by another process during it by the first call after it, and the device's
// own changes at once. Batches nest.
TEST(SimgwDevice, BatchesSeeEveryChangeMadeBeforeTheyBegin) {
  Sim s;
  auto batch = fn<int (*)(int)>("call_batch");
  ASSERT_NE(batch, nullptr);
  auto has = [](const char *reader, const std::string &want) { return read_text(reader).find(want) != std::string::npos; };
  for (const RewrittenFile &c : rewritten_files(s)) {
    SCOPED_TRACE(c.file);
    testsupport::write_file(c.file, c.first);
    EXPECT_TRUE(has(c.reader, c.want_first));
    rewrite_in_place(c.file, c.second);
    batch(1);
    EXPECT_TRUE(has(c.reader, c.want_second));
    rewrite_in_place(c.file, c.first);
    batch(1);
    batch(0);
    EXPECT_TRUE(has(c.reader, c.want_second)) << "as the batch's look found it";
    batch(0);
    EXPECT_TRUE(has(c.reader, c.want_first));
    // Replaced by rename, and removed, between two batches.
    const std::string tmp = c.file + ".new";
    testsupport::write_file(tmp, c.second);
    ASSERT_EQ(rename(tmp.c_str(), c.file.c_str()), 0);
    batch(1);
    EXPECT_TRUE(has(c.reader, c.want_second));
    batch(0);
    ASSERT_EQ(unlink(c.file.c_str()), 0);
    batch(1);
    EXPECT_FALSE(has(c.reader, c.want_second));
    batch(0);
    testsupport::write_file(c.file, c.first);
  }
  // The device's own changes inside a batch, to its values and to the store,
  // and another process's change to the store.
  batch(1);
  EXPECT_EQ(read_text("simgwt_provcode"), "code-A");
  EXPECT_EQ(read_text("simgwt_ms_url"), "");
  ASSERT_EQ(write_text("simgwt_provcode", "code-D"), 0);
  ASSERT_EQ(write_text("simgwt_ms_url", "http://new/"), 3);  // a new ACS: bootstrap
  EXPECT_EQ(read_text("simgwt_provcode"), "code-D");
  EXPECT_EQ(read_text("simgwt_ms_url"), "http://new/");
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const char url[] = "http://other/";
    _exit(write_valmer(open_valmer(0, 0), 0x300005, url, sizeof url, 0) == 0 ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(read_text("simgwt_ms_url"), "http://new/") << "as the batch's look found it";
  batch(0);
  EXPECT_EQ(read_text("simgwt_ms_url"), "http://other/");
}

TEST(SimgwDevice, StartNeedsAUsableStateDirectory) {
  Sim s;
  EXPECT_EQ(fn<VoidFn>("init_valmer")(), 0);
  EXPECT_EQ(s.state_file("boots"), "1\n");
  testsupport::write_file(s.dir.file("plainfile"), "x");
  // The path leads through a regular file, so no directory can be made there by any user, root
  // included, whom permission bits would not stop.
  ScopedEnv broken("SIMGW_STATE_DIR", s.dir.file("plainfile/state/"));
  EXPECT_NE(fn<VoidFn>("init_valmer")(), 0);
}

TEST(SimgwDevice, FirstInstallationOnlyOnTheVeryFirstStart) {
  Sim s;
  // Each start runs in a forked child whose exit code is what install returned. Whatever the child
  // keeps in memory is lost with it, so the next start can know of the first one only through the
  // state directory. A child that did not exit normally gives -1.
  auto start = [] {
    pid_t pid = fork();
    if (pid == 0) _exit(fn<VoidFn>("install")());
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  };
  EXPECT_EQ(start(), 0);
  EXPECT_EQ(start(), 1);
  EXPECT_EQ(start(), 1);
  fn<VoidFn>("factory_reset")();
  EXPECT_EQ(start(), 0);  // a device back from the factory starts afresh
}

TEST(SimgwDevice, WanParameterFollowsTheChosenModel) {
  Sim s;
  char buf[104];
  ASSERT_EQ(fn<BufFn>("wandev")(buf, 0), 0);
  // rfind from position 0 is a test for a prefix.
  EXPECT_EQ(std::string(buf).rfind("InternetGatewayDevice.", 0), 0u);
  int32_t one = 1;
  // Stores the integer 1 as the model choice, which moves the answer from the
  // InternetGatewayDevice tree to the Device tree.
  write_valmer(open_valmer(0, 0), 0x30000a, &one, 4, 0);
  ASSERT_EQ(reinterpret_cast<int (*)(char *)>(dlsym(lib(), "wandev"))(buf), 0);
  EXPECT_EQ(std::string(buf), "Device.IP.Interface.1.IPv4Address.1.IPAddress");
}

TEST(SimgwDevice, ImageCheckAnswersTheTypeOfASoundImage) {
  Sim s;
  // The limit is set low so that the `big` image, with 5000 bytes of payload, is too large while
  // being well formed otherwise.
  ScopedEnv flash("SIMGW_FLASH_SIZE", "4096");
  EXPECT_EQ(fn<VoidFn>("downsys")(), 4096);
  const std::string fw = simgw_image::build("SGFW", "2.0.1", std::string(200, 'f'));
  const std::string web = simgw_image::build("SGWB", "w1", "<html/>");
  const std::string cfg = std::string(simgw_image::kConfigMagic) + "a\tb\n";
  std::string bad_crc = fw;
  bad_crc.back() ^= 1;
  const std::string big = simgw_image::build("SGFW", "big", std::string(5000, 'f'));
  struct Case {
    std::string image;
    int kind;
    int want;
  };
  // Columns are the image, the kind asked for, and the answer. A sound image of the right kind
  // gives kind + 1: firmware 0 gives 1, web 1 gives 2, configuration 2 gives 3. A wrong or unknown
  // kind, a damaged image and a cut one all give 0.
  const std::vector<Case> cases = {
      {fw, 0, 1},       {web, 1, 2},  {cfg, 2, 3},
      {fw, 1, 0},       {web, 0, 0},  {"plain text", 2, 0},
      {bad_crc, 0, 0},  {fw.substr(0, fw.size() - 1), 0, 0},
      {fw.substr(0, 10), 0, 0},       {big, 0, 0} /* larger than flash */,
      {fw, 7, 0},
  };
  auto downpar = reinterpret_cast<int (*)(const char *, int, int)>(dlsym(lib(), "downpar"));
  ASSERT_NE(downpar, nullptr);
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(downpar(cases[i].image.data(), static_cast<int>(cases[i].image.size()), cases[i].kind), cases[i].want)
        << "case " << i;
}

TEST(SimgwDevice, FlashWritesAreRecordedAndTakeEffect) {
  Sim s;
  EXPECT_EQ(read_text("simgwt_swversion"), "1.0.0");
  const std::string fw = simgw_image::build("SGFW", "3.1.4", "firmware body");
  ASSERT_EQ(fn<ImageFn>("taskfla")(fw.data(), static_cast<int>(fw.size())), 0);
  EXPECT_EQ(s.state_file("flash/firmware.bin"), fw);
  EXPECT_EQ(read_text("simgwt_swversion"), "3.1.4");
  const std::string web = simgw_image::build("SGWB", "w", "<html/>");
  ASSERT_EQ(fn<ImageFn>("taskweb")(web.data(), static_cast<int>(web.size())), 0);
  EXPECT_EQ(s.state_file("flash/web.bin"), web);
  // A damaged image is refused and the flash keeps what it had.
  std::string bad = simgw_image::build("SGFW", "9.9", "other body");
  bad[20] ^= 1;  // version bytes are outside the CRC, so damage the payload instead
  bad.back() ^= 1;
  // The refusal must come before anything is written, so both the stored image and the reported
  // version stay those of 3.1.4.
  EXPECT_NE(fn<ImageFn>("taskfla")(bad.data(), static_cast<int>(bad.size())), 0);
  EXPECT_EQ(s.state_file("flash/firmware.bin"), fw);
  EXPECT_EQ(read_text("simgwt_swversion"), "3.1.4");
  EXPECT_NE(s.state_file("device.log").find("firmware written"), std::string::npos);
}

TEST(SimgwDevice, ConfigurationUploadRestoresByDownload) {
  Sim s;
  int loc[4] = {1, 1, 0, 0};
  ASSERT_EQ(write_text("simgwt_wcd_name", "uplink", loc), 0);
  ASSERT_EQ(write_text("simgwt_provcode", "PC-7"), 0);
  std::vector<char> cfg(10240, '\0');
  ASSERT_EQ(fn<BufFn>("upfig")(cfg.data(), static_cast<int>(cfg.size())), 0);
  const std::string text(cfg.data());
  EXPECT_EQ(text.rfind(simgw_image::kConfigMagic, 0), 0u);

  fn<VoidFn>("factory_reset")();
  EXPECT_EQ(read_text("simgwt_wcd_name", loc), "");
  EXPECT_EQ(read_text("simgwt_provcode"), "");
  // Nothing of the old values stays on the device, not even as the values
  // file's previous generation.
  EXPECT_FALSE(testsupport::file_exists(s.dir.file("state/values.db.prev")));

  auto downpar = reinterpret_cast<int (*)(const char *, int, int)>(dlsym(lib(), "downpar"));
  ASSERT_EQ(downpar(text.data(), static_cast<int>(text.size()), 2), 3);
  ASSERT_EQ(fn<ImageFn>("taskwst")(text.data(), static_cast<int>(text.size())), 0);
  EXPECT_EQ(read_text("simgwt_wcd_name", loc), "uplink");
  EXPECT_EQ(read_text("simgwt_provcode"), "PC-7");
  // Too small a buffer gives a failure, never a cut configuration.
  std::vector<char> tiny(8, '\0');
  EXPECT_NE(fn<BufFn>("upfig")(tiny.data(), static_cast<int>(tiny.size())), 0);
}

TEST(SimgwDevice, LogUploadKeepsTheNewestLinesWithinTheBuffer) {
  Sim s;
  // The commands alone make 10 lines of 6 bytes and 40 of 7, 340 in all. That fits the first
  // buffer easily but not the second one of 100 bytes, where the oldest lines have to go.
  for (int i = 0; i < 50; ++i) fn<TextFn>("trcmd")(("cmd " + std::to_string(i)).c_str());
  std::vector<char> buf(10240, '\0');
  ASSERT_EQ(fn<BufFn>("uplog")(buf.data(), static_cast<int>(buf.size())), 0);
  EXPECT_NE(std::string(buf.data()).find("cmd 49"), std::string::npos);
  std::vector<char> small(100, 'x');
  ASSERT_EQ(fn<BufFn>("uplog")(small.data(), 100), 0);
  // The buffer was filled with 'x', so a length below 100 shows that the function ended its text
  // inside the buffer.
  std::string tail(small.data(), strnlen(small.data(), 100));
  ASSERT_LT(tail.size(), 100u);
  EXPECT_NE(tail.find("cmd 49"), std::string::npos);
  EXPECT_EQ(tail.find("cmd 0\n"), std::string::npos);
}

TEST(SimgwDevice, ShellCommandsAreRecordedNeverRun) {
  Sim s;
  const std::string victim = s.dir.file("must-not-exist");
  // A harmless command with a visible effect: had it been run, the file would exist.
  ASSERT_EQ(fn<TextFn>("trcmd")(("touch " + victim).c_str()), 0);
  EXPECT_FALSE(testsupport::file_exists(victim));
  EXPECT_EQ(s.state_file("trcmd.log"), "touch " + victim + "\n");
}

TEST(SimgwDevice, RebootRestartsTheSameProcessWithItsArguments) {
  Sim s;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("SIMGW_TEST_REBOOT_PROBE", s.dir.path().c_str(), 1);
    setenv("SIMGW_REBOOT", "exec", 1);
    const std::vector<std::string> emulator = testsupport::target_emulator();
    std::string words;
    for (const std::string &w : emulator) words += (words.empty() ? "" : " ") + w;
    if (!emulator.empty()) setenv("SIMGW_REBOOT_EMULATOR", words.c_str(), 1);
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) _exit(4);
    testsupport::exec_target(self, {"test_simgw", "--reboot-probe"});
    _exit(4);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  const std::string me = std::to_string(pid) + "\n";
  EXPECT_EQ(testsupport::read_file(s.dir.file("pids")), me + me);  // two boots, one PID
  EXPECT_EQ(s.state_file("reboots"), "1\n");
}

TEST(SimgwDevice, FactoryResetRestoresDefaults) {
  Sim s;
  ASSERT_EQ(write_text("simgwt_provcode", "X"), 0);
  const std::string fw = simgw_image::build("SGFW", "5.0", "b");
  ASSERT_EQ(fn<ImageFn>("taskfla")(fw.data(), static_cast<int>(fw.size())), 0);
  fn<VoidFn>("factory_reset")();
  EXPECT_EQ(read_text("simgwt_provcode"), "");
  EXPECT_EQ(read_text("simgwt_swversion"), "1.0.0");
  // The count is written to the state directory and has to be there after the reset has cleared
  // the rest.
  EXPECT_EQ(s.state_file("factory_resets"), "1\n");
}

TEST(SimgwParams, DefaultsAndTypedRoundTripsPerInstance) {
  Sim s;
  // Two connections of the same WAN device. Writes go to the second, and the first must keep its
  // defaults.
  int a[4] = {1, 1, 0, 0}, b[4] = {1, 2, 0, 0};
  EXPECT_EQ(read_int("simgwt_wcd_enable", a), 1);
  EXPECT_EQ(read_int("simgwt_wcd_mtu", a), 1500);
  EXPECT_EQ(read_text("simgwt_wcd_extip", a), "127.0.0.1");
  EXPECT_EQ(read_text("simgwt_wcd_name", a), "");
  ASSERT_EQ(write_int("simgwt_wcd_enable", 0, b), 0);
  ASSERT_EQ(write_text("simgwt_wcd_name", "second", b), 0);
  ASSERT_EQ(write_int("simgwt_wcd_port", 8080, b), 0);
  EXPECT_EQ(read_int("simgwt_wcd_enable", a), 1);
  EXPECT_EQ(read_int("simgwt_wcd_enable", b), 0);
  EXPECT_EQ(read_text("simgwt_wcd_name", b), "second");
  EXPECT_EQ(read_int("simgwt_wcd_port", b), 8080);
  // Persisted: another process reads what this one wrote.
  pid_t pid = fork();
  if (pid == 0) {
    char buf[256] = {};
    fn<ParamFn>("simgwt_wcd_name")(0, buf, b);
    _exit(std::string(buf) == "second" ? 0 : 1);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

TEST(SimgwParams, RefusedValuesAndRebootNeeded) {
  Sim s;
  int l[4] = {1, 1, 0, 0};
  // `text` chooses which of the two values is written: `s` through write_text or `n` through
  // write_int.
  struct Case {
    const char *func;
    bool text;
    std::string s;
    int32_t n;
    int want;
  };
  // All cases run on one device in this order, so accepted values stay for the checks after the
  // loop. 65535 is the highest port taken and 70000 is refused; an MTU of 1400 gives 1, meaning
  // stored but in need of a reboot.
  const std::vector<Case> cases = {
      {"simgwt_wcd_port", false, "", 70000, -2},
      {"simgwt_wcd_port", false, "", -1, -2},
      {"simgwt_wcd_port", false, "", 65535, 0},
      {"simgwt_wcd_enable", false, "", 2, -2},
      {"simgwt_wcd_mtu", false, "", 10, -2},
      {"simgwt_wcd_mtu", false, "", 1400, 1},
      {"simgwt_wcd_extip", true, "300.1.1.1", 0, -2},
      {"simgwt_wcd_extip", true, "10.0.0.2", 0, 0},
      {"simgwt_wcd_name", true, std::string(300, 'n'), 0, -2},
      {"simgwt_ms_ptime", true, "yesterday", 0, -2},
      {"simgwt_ms_piv", false, "", 0, -2},
  };
  for (const auto &c : cases) {
    int rc = c.text ? write_text(c.func, c.s, l) : write_int(c.func, c.n, l);
    EXPECT_EQ(rc, c.want) << c.func << " " << c.s << c.n;
  }
  // A refused value leaves the last good one.
  EXPECT_EQ(read_int("simgwt_wcd_port", l), 65535);
  EXPECT_EQ(read_int("simgwt_wcd_mtu", l), 1400);
  EXPECT_EQ(read_text("simgwt_wcd_extip", l), "10.0.0.2");
}

TEST(SimgwParams, CountersAndUptimeMoveWithTime) {
  Sim s;
  int l[4] = {1, 1, 0, 0};
  int32_t up1 = read_int("simgwt_uptime"), tx1 = read_int("simgwt_wcd_tx", l);
  // The device's clock ticks in whole seconds: once it has, the counters moved too.
  EXPECT_TRUE(testsupport::wait_until([&] { return read_int("simgwt_uptime") > up1; }, std::chrono::seconds(5)));
  EXPECT_GT(read_int("simgwt_wcd_tx", l), tx1);
}

TEST(SimgwParams, InstanceTablesListAddAndDelete) {
  Sim s;
  int root[4] = {0, 0, 0, 0};
  EXPECT_EQ(list("simgwt_wandev_list", 4, root), std::vector<int>{1});  // factory instance
  int32_t n = 0;
  // The add function serves both ways: 0 creates an instance and puts its number in n, 1 deletes
  // the one named.
  ASSERT_EQ(fn<ParamFn>("simgwt_wandev_add")(0, &n, root), 0);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(list("simgwt_wandev_list", 4, root), (std::vector<int>{1, 2}));
  int in2[4] = {2, 0, 0, 0};
  EXPECT_TRUE(list("simgwt_wcd_list", 8, in2).empty());  // a new instance has empty sub-tables
  ASSERT_EQ(fn<ParamFn>("simgwt_wcd_add")(0, &n, in2), 0);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(read_int("simgwt_wan_conn_count", in2), 1);
  int wcd[4] = {2, 1, 0, 0};
  ASSERT_EQ(write_text("simgwt_wcd_name", "gone soon", wcd), 0);

  // Deleting WANDevice 2 drops its values and sub-tables; numbers are not reused.
  int32_t del = 2;
  // For a delete the instance is given twice, as the value and in the locate.
  int inst[4] = {2, 0, 0, 0};
  ASSERT_EQ(fn<ParamFn>("simgwt_wandev_add")(1, &del, inst), 0);
  EXPECT_EQ(list("simgwt_wandev_list", 4, root), std::vector<int>{1});
  EXPECT_NE(fn<ParamFn>("simgwt_wandev_add")(1, &del, inst), 0);  // already gone
  ASSERT_EQ(fn<ParamFn>("simgwt_wandev_add")(0, &n, root), 0);
  EXPECT_EQ(n, 3);
  int wcd3[4] = {3, 1, 0, 0};
  // Instance 3 must not inherit the name written under the deleted instance 2.
  EXPECT_EQ(read_text("simgwt_wcd_name", wcd3), "");
  // Instances 1 and 3 exist; these two calls bring the table to four, so the next is refused. The
  // limit is on how many exist, not on the highest number, which may pass 4 as numbers are not
  // reused.
  ASSERT_EQ(fn<ParamFn>("simgwt_wandev_add")(0, &n, root), 0);
  ASSERT_EQ(fn<ParamFn>("simgwt_wandev_add")(0, &n, root), 0);
  EXPECT_NE(fn<ParamFn>("simgwt_wandev_add")(0, &n, root), 0);  // max 4
  EXPECT_EQ(list("simgwt_wandev_list", 4, root).size(), 4u);
  // An agent whose model allows fewer instances gets only as many as its array holds.
  EXPECT_EQ(list("simgwt_wandev_list", 1, root), std::vector<int>{1});
  EXPECT_EQ(list("simgwt_wandev_list", 2, root), (std::vector<int>{1, 3}));
  EXPECT_TRUE(list("simgwt_wandev_list", 0, root).empty());
}

TEST(SimgwParams, ManagementServerIsTheAgentsOwnSettings) {
  Sim s;
  // A changed URL asks for "0 BOOTSTRAP" (3); writing the same one again does not.
  ASSERT_EQ(write_text("simgwt_ms_url", "http://127.0.0.1:9999/acs"), 3);
  ASSERT_EQ(write_text("simgwt_ms_url", "http://127.0.0.1:9999/acs"), 0);
  char url[256] = {};
  read_valmer(open_valmer(0, 0), 0x300005, url, 256, 0);
  EXPECT_STREQ(url, "http://127.0.0.1:9999/acs");
  EXPECT_EQ(s.conf_line(1), "http://127.0.0.1:9999/acs");
  EXPECT_EQ(read_text("simgwt_ms_url"), "http://127.0.0.1:9999/acs");

  ASSERT_EQ(write_text("simgwt_ms_cruser", "admin"), 0);
  ASSERT_EQ(write_text("simgwt_ms_crpass", "s3cret"), 0);
  EXPECT_EQ(s.conf_line(9), "admin");
  EXPECT_EQ(s.conf_line(10), "s3cret");
  EXPECT_EQ(read_text("simgwt_ms_crpass"), "");  // passwords never read back
  EXPECT_EQ(s.conf_line(11), "3");                // other lines untouched
  EXPECT_EQ(testsupport::split_lines(testsupport::read_file(s.dir.file("agent.conf"))).size(), 13u);

  s.messages();
  ASSERT_EQ(write_int("simgwt_ms_piv", 600), 0);
  ASSERT_EQ(write_int("simgwt_ms_pen", 0), 0);
  ASSERT_EQ(write_text("simgwt_ms_ptime", "2024-01-02T03:04:05Z"), 0);
  EXPECT_EQ(s.messages(), (std::vector<std::string>{"5 600", "8 0", "9 1704164645"}));
  EXPECT_EQ(s.conf_line(5), "600");
  EXPECT_EQ(s.conf_line(4), "0");
  EXPECT_EQ(s.conf_line(6), "2024-01-02T03:04:05");
  EXPECT_EQ(read_int("simgwt_ms_piv"), 600);
  EXPECT_EQ(read_int("simgwt_ms_pen"), 0);
  EXPECT_EQ(read_text("simgwt_ms_ptime"), "2024-01-02T03:04:05Z");

  EXPECT_EQ(read_text("simgwt_ms_crurl"), "http://127.0.0.1:7547/0");  // agent.conf line 8
  ASSERT_EQ(fn<ParamFn>("paramkey")(1, const_cast<char *>("key-1"), nullptr), 0);
  EXPECT_EQ(read_text("simgwt_ms_pkey"), "key-1");
}

// A write that leaves the stored values as this process last wrote them
// durably does not write the file again; every real change is written anew
// (synced and swapped in, the previous generation kept as values.db.prev),
// also when another process replaced the file meanwhile, even with the same
// bytes.
TEST(SimgwParams, OnlyChangedValuesAreWrittenAgain) {
  Sim s;
  const std::string file = s.dir.file("state/values.db");
  auto key = [](const char *k) { return fn<ParamFn>("paramkey")(1, const_cast<char *>(k), nullptr); };
  auto replace_file = [&](const std::string &text) {
    testsupport::write_file(file + ".other", text);
    ASSERT_EQ(rename((file + ".other").c_str(), file.c_str()), 0);
  };
  struct Step {
    const char *what;
    std::function<void()> before;  // another process's doing, if any
    std::function<int()> write;
    bool written;
    const char *stored;  // a text the file then holds
  };
  const std::vector<Step> steps = {
      {"a new value", {}, [] { return write_text("simgwt_provcode", "code-A"); }, true, "code-A"},
      {"the same value", {}, [] { return write_text("simgwt_provcode", "code-A"); }, false, "code-A"},
      {"a new key", {}, [&] { return key("key-1"); }, true, "key-1"},
      {"the same key", {}, [&] { return key("key-1"); }, false, "key-1"},
      {"another value", {}, [] { return write_text("simgwt_provcode", "code-B"); }, true, "code-B"},
      {"the same value after another writer", [&] { replace_file(with(s.state_file("values.db"), "code-B", "code-Z")); },
       [] { return write_text("simgwt_provcode", "code-B"); }, true, "code-B"},
      {"the same value over the same bytes of another writer", [&] { replace_file(s.state_file("values.db")); },
       [] { return write_text("simgwt_provcode", "code-B"); }, true, "code-B"},
      {"the same value once more", {}, [] { return write_text("simgwt_provcode", "code-B"); }, false, "code-B"},
  };
  for (const Step &step : steps) {
    SCOPED_TRACE(step.what);
    if (step.before) step.before();
    struct stat before{}, after{};
    const bool existed = stat(file.c_str(), &before) == 0;
    const std::string previous = existed ? s.state_file("values.db") : std::string();
    ASSERT_EQ(step.write(), 0);
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    const bool same_file = existed && before.st_ino == after.st_ino && before.st_size == after.st_size &&
                           before.st_mtim.tv_nsec == after.st_mtim.tv_nsec && before.st_mtim.tv_sec == after.st_mtim.tv_sec;
    EXPECT_EQ(!same_file, step.written);
    EXPECT_NE(s.state_file("values.db").find(step.stored), std::string::npos);
    if (step.written && existed) {
      EXPECT_EQ(s.state_file("values.db.prev"), previous);
    }
    EXPECT_FALSE(testsupport::file_exists(file + ".tmp"));
  }
}

TEST(SimgwParams, DiagnosticsCompleteWhenRun) {
  Sim s;
  EXPECT_EQ(read_text("simgwt_ping_state"), "None");
  ASSERT_EQ(write_text("simgwt_ping_state", "Requested"), 2);  // the agent is to run the diagnostics
  EXPECT_EQ(fn<VoidFn>("diagnostic")(), 0);
  EXPECT_EQ(read_text("simgwt_ping_state"), "Complete");
}

// Every function a bundled data-model file names is there and reads.
TEST(SimgwParams, EveryFunctionOfTheBundledModelsExists) {
  Sim s;
  std::vector<std::string> files;
  for (const char *f : {"/examples/param.xml", "/examples/param_tr181.xml", "/examples/full/param.xml",
                        "/examples/full/param_tr181.xml"})
    if (testsupport::file_exists(std::string(CPE_SOURCE_DIR) + f)) files.push_back(std::string(CPE_SOURCE_DIR) + f);
  ASSERT_FALSE(files.empty());
  // The underscore counts as a word character, so \b keeps the dev_func alternative from matching
  // inside obj_dev_func. The first group is the attribute's name, which sorts the function into
  // params or tables, and the second is the function's name.
  const std::regex attr(R"re(\b(dev_func|obj_dev_func|obj_instance_func)="([^"]+)")re");
  std::set<std::string> params, tables;
  for (const auto &f : files) {
    const std::string text = testsupport::read_file(f);
    for (std::sregex_iterator it(text.begin(), text.end(), attr), end; it != end; ++it)
      ((*it)[1] == "dev_func" ? params : tables).insert((*it)[2]);
  }
  ASSERT_GT(params.size(), 10u);
  // Instance 1 at every level, so one locate serves parameters at whatever depth.
  int locate[4] = {1, 1, 1, 1};
  for (const auto &name : params) {
    auto f = reinterpret_cast<ParamFn>(dlsym(lib(), name.c_str()));
    ASSERT_NE(f, nullptr) << name;
    char buf[256] = {};  // large enough for an int32 too
    EXPECT_EQ(f(0, buf, locate), 0) << name;
  }
  // Table functions are only looked up, not called: they take other arguments, and an add function
  // would change the device.
  for (const auto &name : tables) EXPECT_NE(dlsym(lib(), name.c_str()), nullptr) << name;
}

}  // namespace
