// Deferred task list: insertion order, ownership of argument records, the saved
// file byte for byte and its damaged forms, and the walk at session end against
// the simulated gateway (reboots recorded, not performed).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/byte_order.h"
#include "core/dev_lib.h"
#include "core/global_res.h"
#include "core/logger.h"
#include "model/TRF_param.h"
#include "rpc/download.h"
#include "session/event.h"
#include "tasks/cpe_task_list.h"
#include "tasks/diag_runner.h"
#include "test_support.h"

using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {

// The tests drive the process-wide circular list headed by cpe_task_list_head: add_task_list fills
// it, write_task_to_file and read_task_from_file move it to and from disk, and exec_task walks it.
// The TaskList fixture points the global file paths into a temporary directory and empties the
// list before and after a test. TaskWalk adds the loaded device library, whose effects are read
// back from its state files, the event list and the SEM_INFORM semaphore. The counter below grows
// through count_release over a whole test, so later expectations include earlier releases.
int released = 0;
// Passed to add_task_list as the release function of a record. It frees with std::free, so it fits
// records from malloc or calloc and not from new.
void count_release(void *p) {
  ++released;
  std::free(p);
}

// Follows the next links from the head until it comes round to the head again. The head is a
// sentinel without a task, so an empty list gives an empty string; otherwise the names are joined
// by single spaces.
std::string order() {
  std::string out;
  for (task_list *t = cpe_task_list_head.next; t != &cpe_task_list_head; t = t->next) {
    if (!out.empty()) out += ' ';
    out += t->name;
  }
  return out;
}

// Copies the codes out of the nodes, so the result stays valid after the events are deleted.
std::vector<std::string> events() {
  std::vector<std::string> out;
  for_each_event([&](event_list_node &n) { out.emplace_back(n.event_code); });
  return out;
}

// A file image: count, then one 268-byte record per name.
std::string task_file(int32_t count, const std::vector<std::string> &names) {
  std::string out(4, '\0');
  store_le32s(out.data(), count);
  for (const std::string &n : names) {
    std::string rec(kTaskRecordSize, '\0');
    rec.replace(0, std::min(n.size(), rec.size()), n.substr(0, rec.size()));
    out += rec;
  }
  return out;
}

class TaskList : public ::testing::Test {
 protected:
  void SetUp() override {
    def_level = 0;
    released = 0;
    copy_field(agent_paths.task_conf_path, dir_.file("tasklist_conf.conf").c_str());
    copy_field(agent_paths.fr_conf_path, dir_.file("fr.conf").c_str());
    ASSERT_EQ(init_task_list(), 0);
  }
  void TearDown() override {
    init_task_list();
    set_transfer_task_handler(TASK_TRF_DOWNLOAD, nullptr);
    set_transfer_task_handler(TASK_TRF_UPLOAD, nullptr);
  }
  std::string file() const { return testsupport::read_file(agent_paths.task_conf_path); }
  TempDir dir_;
  // A deferred Download is saved as the pending transfer when it is queued.
  ScopedEnv store_{"VALMER_STORE", dir_.file("valmer.db")};
};

// The expected orders follow from where each kind goes: an upload to the front; a reboot to the
// tail; diagnostics, factory reset and a download with a record in front of a waiting reboot, else
// to the tail. So the order of adding still matters among those three, as the last two cases show.
TEST_F(TaskList, InsertionPositionsGiveTheExecutionOrder) {
  struct Add {
    const char *name;
    // Tells the two forms of a download apart: with a record it is still to be fetched, with a
    // null record the file was already fetched in the session. The position in the list depends on
    // it.
    bool with_record;
  };
  struct Case {
    std::vector<Add> adds;
    const char *expected;
  } cases[] = {
      {{{"dev_reboot", false}, {"dev_diagnostic", false}}, "dev_diagnostic dev_reboot"},
      {{{"dev_diagnostic", false}, {"dev_reboot", false}}, "dev_diagnostic dev_reboot"},
      {{{"dev_reboot", false}, {"factory_reset", false}}, "factory_reset dev_reboot"},
      {{{"dev_reboot", false}, {"trf_download", true}}, "trf_download dev_reboot"},
      {{{"dev_diagnostic", false}, {"trf_upload", true}}, "trf_upload dev_diagnostic"},
      // A download fetched in the session goes right behind the upload, else first.
      {{{"dev_diagnostic", false}, {"trf_download", false}}, "trf_download dev_diagnostic"},
      {{{"trf_upload", true}, {"dev_diagnostic", false}, {"trf_download", false}},
       "trf_upload trf_download dev_diagnostic"},
      // Reboot, deferred download, upload, diagnostics and factory reset in any order.
      {{{"dev_reboot", false},
        {"trf_download", true},
        {"trf_upload", true},
        {"dev_diagnostic", false},
        {"factory_reset", false}},
       "trf_upload trf_download dev_diagnostic factory_reset dev_reboot"},
      {{{"factory_reset", false}, {"dev_diagnostic", false}, {"trf_download", true}, {"dev_reboot", false},
        {"trf_upload", true}},
       "trf_upload factory_reset dev_diagnostic trf_download dev_reboot"},
  };
  for (const Case &c : cases) {
    std::string trace;
    // A plus sign marks an add with a record, so a failure reads for example "dev_reboot
    // trf_download+".
    for (const Add &a : c.adds) trace += std::string(a.name) + (a.with_record ? "+ " : " ");
    SCOPED_TRACE(trace);
    ASSERT_EQ(init_task_list(), 0);
    // The list takes over the record. It has the full size of a TR_download because a deferred
    // download is copied to the store while it is being queued.
    for (const Add &a : c.adds)
      ASSERT_EQ(add_task_list(a.name, a.with_record ? std::calloc(1, sizeof(TR_download)) : nullptr), 0);
    EXPECT_EQ(order(), c.expected);
    EXPECT_EQ(count_task_list(&cpe_task_list_head), static_cast<int>(c.adds.size()));
    // The backward links agree with the forward ones.
    std::string back;
    // Names are put in front as the walk goes backwards: dev_reboot first, then dev_diagnostic
    // before it, giving "dev_diagnostic dev_reboot". An insertion that updated just the next links
    // would pass the forward check and fail this one.
    for (task_list *t = cpe_task_list_head.prev; t != &cpe_task_list_head; t = t->prev)
      back = std::string(t->name) + (back.empty() ? "" : " ") + back;
    EXPECT_EQ(back, c.expected);
  }
}

// A duplicate counts as success and a bad name as failure, but in both cases add_task_list has
// taken the record and must release it. The caller cannot free it afterwards.
TEST_F(TaskList, OneTaskPerKindAndOnlyTheFiveKinds) {
  EXPECT_EQ(add_task_list("dev_reboot", nullptr), 0);
  EXPECT_EQ(add_task_list("dev_reboot", nullptr), 0);  // second Reboot: nothing added
  EXPECT_EQ(add_task_list("trf_upload", std::malloc(8), count_release), 0);
  EXPECT_EQ(add_task_list("trf_upload", std::malloc(8), count_release), 0);
  EXPECT_EQ(released, 1);  // the duplicate's record, at once
  EXPECT_EQ(order(), "trf_upload dev_reboot");

  // Longer than a whole 268-byte record, to show that the length is checked before the name is
  // copied anywhere. The other names test exact matching: one letter too many, two too few, wrong
  // case.
  const std::string huge(300, 'd');
  for (const char *bad : {"", "dev_rebootx", "dev_rebo", "DEV_REBOOT", huge.c_str()}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(add_task_list(bad, std::malloc(8), count_release), -1);
  }
  EXPECT_EQ(add_task_list(nullptr, nullptr), -1);
  // One release from the duplicate upload plus one for each of the five refused names makes six.
  // The null name came with a null record and adds nothing.
  EXPECT_EQ(released, 6);  // refused records are not leaked either
  EXPECT_EQ(order(), "trf_upload dev_reboot");

  // Leftover tasks of the last session are reclaimed with their records.
  EXPECT_EQ(init_task_list(), 0);
  // The queued upload's record is the seventh; the reboot had none.
  EXPECT_EQ(released, 7);
  EXPECT_EQ(count_task_list(&cpe_task_list_head), 0);
  // Destroying a list that is already empty reports -1, and destroying one that holds a task
  // reports 0.
  EXPECT_EQ(destroy_task_list(), -1);
  ASSERT_EQ(add_task_list("trf_upload", std::malloc(8), count_release), 0);
  EXPECT_EQ(destroy_task_list(), 0);
  EXPECT_EQ(released, 8);
  EXPECT_EQ(order(), "");
}

TEST_F(TaskList, SavedFileHasTheFixedRecordLayoutAndLoadsBack) {
  ASSERT_EQ(add_task_list("dev_reboot", nullptr), 0);
  ASSERT_EQ(add_task_list("trf_upload", std::malloc(8), count_release), 0);
  ASSERT_EQ(add_task_list("dev_diagnostic", nullptr), 0);
  ASSERT_EQ(write_task_to_file(), 0);
  EXPECT_EQ(count_task_list(&cpe_task_list_head), 0);  // saving empties the list
  EXPECT_EQ(released, 1);                              // argument records are never stored

  const std::string f = file();
  ASSERT_EQ(f.size(), 4u + 3u * 268u);
  EXPECT_EQ(f.substr(0, 4), std::string("\3\0\0\0", 4));  // little-endian on every host
  const char *names[] = {"trf_upload", "dev_diagnostic", "dev_reboot"};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const std::string rec = f.substr(4 + 268 * i, 268);
    EXPECT_STREQ(rec.c_str(), names[i]);
    EXPECT_EQ(rec.find_first_not_of('\0', std::strlen(names[i])), std::string::npos);  // name pad, reference, links
  }

  ASSERT_EQ(read_task_from_file(), 0);
  EXPECT_EQ(order(), "trf_upload dev_diagnostic dev_reboot");
  for (task_list *t = cpe_task_list_head.next; t != &cpe_task_list_head; t = t->next)
    EXPECT_EQ(t->func_param_struct, nullptr);
  EXPECT_EQ(file(), f);  // loading leaves the file as it is

  // Loading replaces whatever the list held.
  ASSERT_EQ(init_task_list(), 0);
  ASSERT_EQ(add_task_list("factory_reset", nullptr), 0);
  ASSERT_EQ(read_task_from_file(), 0);
  EXPECT_EQ(order(), "trf_upload dev_diagnostic dev_reboot");

  // An empty list saves as an empty file, replacing an older one, and reports -1.
  ASSERT_EQ(init_task_list(), 0);
  EXPECT_EQ(write_task_to_file(), -1);
  EXPECT_TRUE(testsupport::file_exists(agent_paths.task_conf_path));
  EXPECT_EQ(file(), "");
  EXPECT_EQ(read_task_from_file(), 2);

  // A file that cannot be written: -1, and the list is empty all the same.
  copy_field(agent_paths.task_conf_path, dir_.file("no_dir/tasklist_conf.conf").c_str());
  ASSERT_EQ(add_task_list("trf_upload", std::malloc(8), count_release), 0);
  ASSERT_EQ(add_task_list("dev_reboot", nullptr), 0);
  EXPECT_EQ(write_task_to_file(), -1);
  EXPECT_EQ(count_task_list(&cpe_task_list_head), 0);
  EXPECT_EQ(released, 2);
  EXPECT_EQ(read_task_from_file(), -1);
}

TEST_F(TaskList, DamagedOrMissingFilesLoadAsAnEmptyList) {
  std::string trailing = task_file(1, {"dev_reboot"});
  std::memcpy(&trailing[4 + 11], "junk", 4);  // after the terminator: not significant
  const std::string no_nul = task_file(1, {std::string(268, 'a')});
  struct Case {
    const char *what;
    bool present;
    std::string content;
    int rc;
    const char *list;
    bool file_kept;  // else it is left empty
  } cases[] = {
      {"missing", false, "", 2, "", false},
      {"empty", true, "", 2, "", false},
      {"short count", true, std::string("\x01\x00\x00", 3), 2, "", false},
      {"count 0", true, task_file(0, {}), 0, "", true},
      {"negative count", true, task_file(-4, {"dev_reboot"}), 0, "", true},
      {"bytes after the name", true, trailing, 0, "dev_reboot", true},
      {"extra records ignored", true, task_file(1, {"dev_reboot", "factory_reset"}), 0, "dev_reboot", true},
      {"count beyond records", true, task_file(2, {"factory_reset"}), -1, "", false},
      {"torn record", true, task_file(1, {"dev_reboot"}).substr(0, 100), -1, "", false},
      {"unknown name", true, task_file(2, {"factory_reset", "rm_rf"}), -1, "", false},
      {"empty name", true, task_file(1, {""}), -1, "", false},
      {"name without terminator", true, no_nul, -1, "", false},
      {"same kind twice", true, task_file(2, {"dev_reboot", "dev_reboot"}), -1, "", false},
      {"huge count", true, task_file(0x7fffffff, {"dev_reboot"}), -1, "", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(agent_paths.task_conf_path);
    if (c.present) {
      ASSERT_TRUE(testsupport::write_file(agent_paths.task_conf_path, c.content));
    }
    ASSERT_EQ(init_task_list(), 0);
    ASSERT_EQ(add_task_list("dev_diagnostic", nullptr), 0);  // replaced or dropped by the load
    EXPECT_EQ(read_task_from_file(), c.rc);
    EXPECT_EQ(order(), c.list);
    ASSERT_TRUE(testsupport::file_exists(agent_paths.task_conf_path));
    EXPECT_EQ(file(), c.file_kept ? c.content : "");
  }
}

// The walk at session end against the simulated gateway. Reboots are recorded
// by the device (SIMGW_REBOOT=record), so the process survives them.
class TaskWalk : public TaskList {
 protected:
  void SetUp() override {
    TaskList::SetUp();
    mkdir(dir_.file("state").c_str(), 0755);
    lib_ = dlopen(LIBDEV_PATH, RTLD_NOW);
    ASSERT_NE(lib_, nullptr) << dlerror();
    handle = lib_;
    copy_field(lib_section.dev_reboot_func, "taskreb");
    copy_field(lib_section.dev_factoryreset_func, "factory_reset");
    copy_field(lib_section.dev_diagnostic_func, "diagnostic");
    ASSERT_EQ(init_event_list(), 0);
    ASSERT_EQ(sem_init(&SEM_INFORM, 0, 0), 0);
  }
  void TearDown() override {
    TaskList::TearDown();
    // The worker leaves the library before it is unloaded.
    stop_diagnostics();
    del_event(EVENT_DIAGNOSTICS_COMPLETE);
    handle = nullptr;
    dev_lib_forget();  // the next library may come at the same handle
    if (lib_) dlclose(lib_);
  }
  std::string state(const char *name) const { return testsupport::read_file(dir_.file("state/") + name); }
  int posts() {
    int n = 0;
    while (sem_trywait(&SEM_INFORM) == 0) ++n;
    return n;
  }
  // One post of SEM_INFORM within a bound.
  static bool wait_post() {
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 20;
    while (sem_timedwait(&SEM_INFORM, &until) != 0)
      if (errno != EINTR) return false;
    return true;
  }
  static bool wait_idle() {
    for (int i = 0; i < 20000 && diagnostic_busy(); ++i) usleep(1000);
    return !diagnostic_busy();
  }
  ScopedEnv state_{"SIMGW_STATE_DIR", dir_.file("state/")};
  ScopedEnv conf_{"CPE_CONF_DIR", dir_.path()};
  ScopedEnv reboot_{"SIMGW_REBOOT", "record"};
  void *lib_ = nullptr;
};

TEST_F(TaskWalk, EmptyListDoesNothing) {
  EXPECT_EQ(exec_task(), 1);
  EXPECT_EQ(state("reboots"), "");
  EXPECT_TRUE(events().empty());
}

TEST_F(TaskWalk, CompletedDiagnosticsStartASessionAndStopTheWalk) {
  ASSERT_EQ(add_task_list("dev_reboot", nullptr), 0);
  ASSERT_EQ(add_task_list("dev_diagnostic", nullptr), 0);
  EXPECT_EQ(exec_task(), 0);
  // The run goes on the diagnostics worker; its end is reported.
  ASSERT_TRUE(wait_post());
  EXPECT_TRUE(wait_idle());
  EXPECT_EQ(events(), std::vector<std::string>{"8 DIAGNOSTICS COMPLETE"});
  EXPECT_EQ(posts(), 0);
  EXPECT_EQ(state("reboots"), "");  // not performed
  EXPECT_EQ(order(), "dev_reboot");  // left for the next session start to discard
  EXPECT_NE(state("device.log").find("diagnostics run"), std::string::npos);
}

TEST_F(TaskWalk, FailedDiagnosticsStillReportAndTheDeviceReboots) {
  copy_field(lib_section.dev_diagnostic_func, "no_such_function");
  ASSERT_EQ(add_task_list("dev_diagnostic", nullptr), 0);
  ASSERT_EQ(add_task_list("dev_reboot", nullptr), 0);
  EXPECT_EQ(exec_task(), 0);
  EXPECT_EQ(events(), std::vector<std::string>{"8 DIAGNOSTICS COMPLETE"});
  EXPECT_EQ(state("reboots"), "1\n");
  EXPECT_EQ(order(), "");
}

TEST_F(TaskWalk, FactoryResetSetsTheFlagSavesTheRestAndReboots) {
  ASSERT_EQ(add_task_list("dev_reboot", nullptr), 0);
  ASSERT_EQ(add_task_list("factory_reset", nullptr), 0);
  EXPECT_EQ(exec_task(), 0);
  EXPECT_EQ(state("factory_resets"), "1\n");
  EXPECT_EQ(state("reboots"), "1\n");  // the factory reset's own reboot; the walk stopped
  EXPECT_EQ(testsupport::read_file(agent_paths.fr_conf_path), std::string("1\0\0\0", 4));
  EXPECT_EQ(file(), task_file(1, {"dev_reboot"}));
  EXPECT_EQ(order(), "");
}

TEST_F(TaskWalk, FactoryResetWithoutItsFunctionLetsTheRebootRun) {
  copy_field(lib_section.dev_factoryreset_func, "no_such_function");
  ASSERT_EQ(add_task_list("factory_reset", nullptr), 0);
  ASSERT_EQ(add_task_list("dev_reboot", nullptr), 0);
  EXPECT_EQ(exec_task(), 0);
  EXPECT_EQ(state("factory_resets"), "");
  EXPECT_FALSE(testsupport::file_exists(agent_paths.fr_conf_path));
  EXPECT_EQ(state("reboots"), "1\n");
  EXPECT_EQ(order(), "");
}

TEST_F(TaskWalk, FactoryResetStopsWhenTheFlagCannotBeSet) {
  copy_field(agent_paths.fr_conf_path, dir_.file("no_dir/fr.conf").c_str());
  ASSERT_EQ(add_task_list("factory_reset", nullptr), 0);
  EXPECT_EQ(exec_task(), 0);
  EXPECT_EQ(state("factory_resets"), "");  // the device was left as it was
  EXPECT_EQ(state("reboots"), "");
  EXPECT_EQ(order(), "");  // the task never runs twice
}

TEST_F(TaskWalk, TransferTasksWithoutHandlerAreDroppedAndTheWalkGoesOn) {
  ASSERT_EQ(add_task_list("dev_reboot", nullptr), 0);
  ASSERT_EQ(add_task_list("trf_upload", std::malloc(8), count_release), 0);
  // Unlike the upload's 8 bytes this must be a whole TR_download, because queueing a download with
  // a record saves it.
  ASSERT_EQ(add_task_list("trf_download", std::calloc(1, sizeof(TR_download)), count_release), 0);
  EXPECT_EQ(exec_task(), 0);
  EXPECT_EQ(released, 2);
  EXPECT_EQ(state("reboots"), "1\n");
  EXPECT_EQ(order(), "");
}

int upload_calls = 0;
// Returns a nonzero result to stand for a failed upload. The record was queued without a release
// function and came from malloc, so it is freed with std::free before the task is deleted.
int failing_upload(task_list *t) {
  ++upload_calls;
  // Handlers own their task: unlink and release it first.
  t->prev->next = t->next;
  t->next->prev = t->prev;
  std::free(t->func_param_struct);
  delete t;
  return 5;
}
// Has no record to free, since the test queues the download with a null one. The result 0 tells
// the walk that the download completed.
int completing_download(task_list *t) {
  t->prev->next = t->next;
  t->next->prev = t->prev;
  delete t;
  return 0;
}

TEST_F(TaskWalk, InstalledTransferHandlersRunAndACompletedDownloadEndsTheWalk) {
  ASSERT_EQ(set_transfer_task_handler("trf_upload", failing_upload), 0);
  ASSERT_EQ(set_transfer_task_handler("trf_download", completing_download), 0);
  // Handlers can be installed for the two transfer kinds; another task name is refused.
  EXPECT_EQ(set_transfer_task_handler("dev_reboot", completing_download), -1);
  upload_calls = 0;
  ASSERT_EQ(add_task_list("dev_reboot", nullptr), 0);
  ASSERT_EQ(add_task_list("trf_download", nullptr), 0);
  ASSERT_EQ(add_task_list("trf_upload", std::malloc(8)), 0);
  // The list reads upload, download, reboot. The upload returns 5 and the walk goes on, the
  // download returns 0 and the walk ends, so the reboot stays queued.
  EXPECT_EQ(exec_task(), 0);
  EXPECT_EQ(upload_calls, 1);  // an upload failure never stops the walk
  EXPECT_EQ(state("reboots"), "");
  EXPECT_EQ(order(), "dev_reboot");
}

TEST_F(TaskWalk, RebootWithoutItsFunctionFailsAndNothingIsLeft) {
  copy_field(lib_section.dev_reboot_func, "");
  ASSERT_EQ(add_task_list("dev_reboot", nullptr), 0);
  task_list *t = cpe_task_list_head.next;
  EXPECT_EQ(handle_reboot(t), -1);
  EXPECT_EQ(order(), "");
  EXPECT_EQ(state("reboots"), "");
}

// The diagnostics worker against a library whose diagnostic runs until the
// test lets it end.
class DiagnosticsWorker : public TaskWalk {
 protected:
  void SetUp() override {
    TaskWalk::SetUp();
    fake_ = dlopen(FAKEDEV_PATH, RTLD_NOW);
    ASSERT_NE(fake_, nullptr) << dlerror();
    handle = fake_;
    dev_lib_forget();
    hold_ = reinterpret_cast<void (*)(int)>(dlsym(fake_, "fakedev_diag_hold"));
    wait_runs_ = reinterpret_cast<int (*)(int, int)>(dlsym(fake_, "fakedev_diag_wait_runs"));
    cancels_ = reinterpret_cast<int (*)()>(dlsym(fake_, "fakedev_diag_cancels"));
    auto reset = reinterpret_cast<void (*)()>(dlsym(fake_, "fakedev_diag_reset"));
    ASSERT_TRUE(hold_ && wait_runs_ && cancels_ && reset);
    reset();
  }
  void TearDown() override {
    if (hold_) hold_(0);
    stop_diagnostics();
    dev_lib_forget();
    if (fake_) dlclose(fake_);
    TaskWalk::TearDown();
  }
  // One session's end with a diagnostics request: the walk returns at once.
  void session_end_with_request() {
    ASSERT_EQ(add_task_list("dev_diagnostic", nullptr), 0);
    ASSERT_EQ(exec_task(), 0);
    EXPECT_EQ(order(), "");
  }
  // The next session asks again while the first run goes; that run ends
  // (superseded) before the session does, and is not reported.
  void first_run_ends_while_a_newer_request_waits() {
    hold_(1);
    session_end_with_request();
    ASSERT_EQ(wait_runs_(1, 20000), 1);
    ASSERT_EQ(add_task_list("dev_diagnostic", nullptr), 0);
    hold_(0);
    ASSERT_TRUE(wait_idle());
    EXPECT_TRUE(events().empty());
  }
  void *fake_ = nullptr;
  void (*hold_)(int) = nullptr;
  int (*wait_runs_)(int, int) = nullptr;
  int (*cancels_)() = nullptr;
};

TEST_F(DiagnosticsWorker, TheRunOutlivesTheWalkAndIsReportedWhenItEnds) {
  hold_(1);
  session_end_with_request();
  ASSERT_EQ(wait_runs_(1, 20000), 1);
  EXPECT_TRUE(diagnostic_busy());
  EXPECT_TRUE(events().empty());  // still measuring
  hold_(0);
  ASSERT_TRUE(wait_post());
  EXPECT_TRUE(wait_idle());
  EXPECT_EQ(events(), std::vector<std::string>{"8 DIAGNOSTICS COMPLETE"});
  EXPECT_EQ(posts(), 0);
}

TEST_F(DiagnosticsWorker, ANewerRequestGetsItsOwnRunAndOnlyThatIsReported) {
  ASSERT_NO_FATAL_FAILURE(first_run_ends_while_a_newer_request_waits());
  EXPECT_EQ(posts(), 0);
  ASSERT_EQ(exec_task(), 0);
  ASSERT_TRUE(wait_post());
  EXPECT_TRUE(wait_idle());
  EXPECT_EQ(wait_runs_(2, 0), 2);
  EXPECT_EQ(events(), std::vector<std::string>{"8 DIAGNOSTICS COMPLETE"});
  EXPECT_EQ(posts(), 0);
}

TEST_F(DiagnosticsWorker, ANewerRequestThatNeverRunsReleasesTheHeldReport) {
  ASSERT_NO_FATAL_FAILURE(first_run_ends_while_a_newer_request_waits());
  // The next session's start discards the request: the finished run is reported.
  ASSERT_EQ(init_task_list(), 0);
  EXPECT_EQ(events(), std::vector<std::string>{"8 DIAGNOSTICS COMPLETE"});
  EXPECT_EQ(posts(), 1);
  EXPECT_EQ(wait_runs_(2, 0), 1);
}

TEST_F(DiagnosticsWorker, StoppingTheAgentCancelsTheRunningDiagnostic) {
  hold_(1);
  session_end_with_request();
  ASSERT_EQ(wait_runs_(1, 20000), 1);
  stop_diagnostics();  // returns once the worker has ended
  EXPECT_EQ(cancels_(), 1);
  EXPECT_FALSE(diagnostic_busy());
}

}  // namespace
