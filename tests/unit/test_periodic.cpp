// Periodic inform: the first instant, the settings from agent.conf, the
// session trigger's periodic schedule, fr.conf and the boot events.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <semaphore.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/agent_clock.h"
#include "core/agent_conf.h"
#include "core/dev_lib.h"
#include "core/fr_conf.h"
#include "core/global_res.h"
#include "core/logger.h"
#include "model/TRF_param.h"
#include "session/event.h"
#include "test_support.h"
#include "valmer/valmer.h"

namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

constexpr int32_t kRef2001 = 978307200;  // 2001-01-01T00:00:00Z

// Copies the event codes in list order, so tests can check the order as well as the presence of
// events.
std::vector<std::string> codes() {
  std::vector<std::string> out;
  for_each_event([&](event_list_node &n) { out.emplace_back(n.event_code); });
  return out;
}

// The "<absent>" start value tells a missing event apart from one whose key is empty.
std::string key_of(const char *code) {
  std::string key = "<absent>";
  for_each_event([&](event_list_node &n) {
    if (std::strcmp(n.event_code, code) == 0) key = n.cmd_key;
  });
  return key;
}

// Marks every node as sent first, because modify_event_list takes sent nodes off the list.
void clear_events() {
  for_each_event([](event_list_node &n) { n.sent_flag = 1; });
  modify_event_list();
}

int sem_count(sem_t &s) {
  int v = -1;
  sem_getvalue(&s, &v);
  return v;
}

// sem_trywait fails instead of blocking at zero, which ends the loop.
void drain(sem_t &s) {
  while (sem_trywait(&s) == 0) {
  }
}

using testsupport::wait_until;

// The trigger's wait has seen every change made so far and sleeps until its
// next instant (it is the only waiter on the agent clock here).
void expect_timer_asleep() { ASSERT_TRUE(agent_clock::await_asleep(1, 5000)) << "the trigger never went to sleep"; }

// Sets up the process-wide event list and semaphores once, before the first test runs. The
// fixtures therefore empty them between tests and do not initialise them again.
class PeriodicEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    def_level = 0;
    ASSERT_EQ(init_event_list(), 0);
    // Starts at 0 so that the semaphore's value equals the number of posts made.
    ASSERT_EQ(sem_init(&SEM_INFORM, 0, 0), 0);
    ASSERT_EQ(sem_init(&SEM_CONNECTED, 0, 1), 0);
    ASSERT_EQ(init_try_time(), 0);
  }
};
// The variable exists so that the registration runs during static initialisation, ahead of the
// tests. GoogleTest takes ownership of the environment object.
const auto *const kEnv = ::testing::AddGlobalTestEnvironment(new PeriodicEnv);

// ---- First instant --------------------------------------------------------------------

struct FirstCase {
  const char *what;
  int32_t now, ref;
  uint32_t iv;
  uint32_t want;
};

// A past reference rounds now up to the next grid point: 1000 s after it with interval 300 gives
// 1200, while 900 stays 900. A future reference steps back by whole intervals: 1000 s ahead
// becomes 100. The boundaries differ: exactly 300 ahead gives now, but 600 ahead gives now + 300.
// Interval 0 must return now without dividing by it or looping.
TEST(FirstTime, Cases) {
  const int32_t now = 1700000000;
  const FirstCase cases[] = {
      {"past reference, next grid point", kRef2001 + 1000, kRef2001, 300, kRef2001 + 1200},
      {"past reference, now on the grid", kRef2001 + 900, kRef2001, 300, kRef2001 + 900},
      {"past reference one second behind", kRef2001 + 1, kRef2001, 300, kRef2001 + 300},
      {"reference is now", now, now, 300, static_cast<uint32_t>(now)},
      {"exactly one interval ahead", now, now + 300, 300, static_cast<uint32_t>(now)},
      {"less than one interval ahead", now, now + 100, 300, static_cast<uint32_t>(now + 100)},
      {"more than one interval ahead", now, now + 1000, 300, static_cast<uint32_t>(now + 100)},
      {"a whole number of intervals ahead", now, now + 600, 300, static_cast<uint32_t>(now + 300)},
      {"far past, long interval", now, kRef2001, 86400,
       static_cast<uint32_t>(kRef2001 + ((now - kRef2001 + 86399) / 86400) * 86400)},
      {"interval 0 with past reference does not loop", now, kRef2001, 0, static_cast<uint32_t>(now)},
      {"interval 0 with future reference", now, now + 50, 0, static_cast<uint32_t>(now)},
  };
  for (const auto &c : cases) EXPECT_EQ(compute_first_time(c.now, c.ref, c.iv), c.want) << c.what;
}

TEST(FirstTime, MoreThanOneIntervalAheadLiesWithinTheNextInterval) {
  const int32_t now = 1700000000;
  for (uint32_t ahead : {301u, 599u, 601u, 12345u}) {
    // The result must lie after now, by at most 300 s, and on the reference's grid. For 12345 s
    // ahead, 41 intervals come off and leave now + 45.
    const uint32_t first = compute_first_time(now, now + static_cast<int32_t>(ahead), 300);
    EXPECT_GT(first, static_cast<uint32_t>(now)) << ahead;
    EXPECT_LE(first, static_cast<uint32_t>(now + 300)) << ahead;
    EXPECT_EQ((now + ahead - first) % 300, 0u) << ahead;
  }
}

// A schedule re-armed inside a session (the ACS set the interval or the
// reference time) never fires on the point that session started at.
TEST(FirstTime, ReArmedScheduleFiresStrictlyAfterTheSessionStart) {
  const int32_t p = kRef2001 + 3000;  // a point of the 300-second grid
  constexpr int64_t kNever = INT64_MIN / 2;
  struct Case {
    const char *what;
    int32_t now;
    uint32_t iv;
    int64_t last_fire, session_start;
    uint32_t want;
  } cases[] = {
      {"no session yet: the point now is due", p, 300, kNever, kNever, static_cast<uint32_t>(p)},
      {"set in the periodic session of that point", p, 300, p, p, static_cast<uint32_t>(p + 300)},
      {"set a second later in that session", p + 1, 300, p, p, static_cast<uint32_t>(p + 300)},
      {"new interval whose grid holds the point", p, 100, p, p, static_cast<uint32_t>(p + 100)},
      {"new interval, session started off the grid", p + 50, 7, kNever, p + 50,
       static_cast<uint32_t>(kRef2001 + ((3051 + 6) / 7) * 7)},
      {"a long session: the next point after now", p + 400, 300, p, p + 10,
       static_cast<uint32_t>(p + 600)},
      {"an old session does not hold back a later change", p + 900, 300, p, p, static_cast<uint32_t>(p + 900)},
  };
  for (const Case &c : cases)
    EXPECT_EQ(next_fire_time(c.now, kRef2001, c.iv, c.last_fire, c.session_start), c.want) << c.what;
}

// ---- Settings from agent.conf -------------------------------------------------------------

class AgentConfTest : public ::testing::Test {
 protected:
  void SetUp() override { copy_field(agent_paths.agent_conf_path, dir_.file("agent.conf").c_str()); }
  void write_conf(int enable, int iv, const char *time, int flag, const char *key, int tries = 3) {
    TR_agent_conf c{};
    copy_field(c.acs_url, "http://127.0.0.1:1/acs");
    c.period_enable = static_cast<unsigned short>(enable);
    c.period_iv = iv;
    copy_field(c.period_time, time);
    c.max_try_time = tries;
    copy_field(c.reboot_cmd_key, key);
    c.flag_reboot = flag;
    ASSERT_EQ(set_agent_conf(&c), 0);
  }
  TempDir dir_;
};

TEST_F(AgentConfTest, InitIvLoadsSettingsAndAnchorsUnsetTimeAt2001) {
  write_conf(1, 300, "0000-00-00T00:00:00", 1, "rk", 5);
  ASSERT_EQ(init_iv(), 0);
  EXPECT_EQ(get_g_period_enable(), 1);
  EXPECT_EQ(get_g_period_iv(), 300u);
  // The all-zero time text stands for "not set" and is replaced by the 2001 reference.
  EXPECT_EQ(get_g_period_time(), kRef2001);
  EXPECT_EQ(flag_reboot, 1);
  EXPECT_STREQ(reboot_cmd_key, "rk");
  EXPECT_EQ(get_max_try_time(), 5);

  write_conf(0, 60, "2020-01-01T00:00:10", 0, "");
  ASSERT_EQ(init_iv(), 0);
  EXPECT_EQ(get_g_period_enable(), 0);
  // The text is read as UTC: 2020-01-01T00:00:00Z is 1577836800, plus 10 seconds.
  EXPECT_EQ(get_g_period_time(), 1577836810);
}

TEST_F(AgentConfTest, InitIvRefusesBadTimeAndMissingFile) {
  write_conf(1, 300, "yesterday", 0, "");
  EXPECT_EQ(init_iv(), -1);
  copy_field(agent_paths.agent_conf_path, dir_.file("absent.conf").c_str());
  EXPECT_EQ(init_iv(), -1);
}

TEST_F(AgentConfTest, NegativeIntervalMeansOff) {
  write_conf(1, -5, "0000-00-00T00:00:00", 0, "");
  ASSERT_EQ(init_iv(), 0);
  // The interval is unsigned once loaded. Converted directly to 32 bits, -5 would become
  // 4294967291 seconds; as 0 it switches the timer off.
  EXPECT_EQ(get_g_period_iv(), 0u);
}

// ---- The trigger's periodic schedule ----------------------------------------------------

// The session trigger's wait for a reason, run on a thread of the test;
// every reason it takes (a post of SEM_INFORM) is counted.
class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_events();
    drain(SEM_INFORM);
    agent_clock::clear_stop();
    agent_clock::set_scale(20);  // a 1-second period lasts 50 ms
    set_g_period_time(dev_get_cur_time() - 10);  // on a 1-second grid: due at once
  }
  void TearDown() override {
    stop();
    agent_clock::clear_stop();
    agent_clock::set_manual(false);
    agent_clock::set_scale(0);
    clear_events();
    drain(SEM_INFORM);
  }
  void start() {
    trigger_ = std::thread([this] {
      while (wait_session_reason()) reasons_.fetch_add(1);
    });
  }
  void stop() {
    if (!trigger_.joinable()) return;
    stop_session_trigger();
    trigger_.join();
  }
  int reasons() const { return reasons_.load(); }
  bool periodic_queued() {
    const auto c = codes();
    return std::find(c.begin(), c.end(), EVENT_PERIODIC) != c.end();
  }

 private:
  std::thread trigger_;
  std::atomic<int> reasons_{0};
};

TEST_F(TimerTest, EnabledShortIntervalQueuesPeriodicAndPosts) {
  set_g_period_iv(1);
  set_g_period_enable(1);
  start();
  ASSERT_TRUE(wait_until([&] { return periodic_queued(); }, std::chrono::seconds(5)));
  EXPECT_TRUE(wait_until([&] { return reasons() >= 2; }, std::chrono::seconds(5))) << "one reason per period";
  EXPECT_EQ(codes().size(), 1u) << "repeated periods share one node";
}

TEST_F(TimerTest, DisabledTimerQueuesNothing) {
  agent_clock::set_manual(true);
  set_g_period_iv(1);
  set_g_period_enable(0);
  start();
  // Ten periods of agent time pass, the timer reaching each instant, without a fire.
  for (int period = 0; period < 10; ++period) {
    expect_timer_asleep();
    agent_clock::advance(1);
  }
  expect_timer_asleep();
  EXPECT_FALSE(periodic_queued());
  EXPECT_EQ(reasons(), 0);

  set_g_period_enable(1);  // takes effect at the next fire
  EXPECT_FALSE(periodic_queued()) << "not before its instant";
  agent_clock::advance(1);
  EXPECT_TRUE(wait_until([&] { return periodic_queued(); }, std::chrono::seconds(5)));
}

TEST_F(TimerTest, ZeroIntervalIsOffUntilAValidIntervalArrives) {
  set_g_period_iv(0);
  set_g_period_enable(1);
  start();
  expect_timer_asleep();
  EXPECT_FALSE(periodic_queued());
  EXPECT_EQ(reasons(), 0);

  set_g_period_iv(1);
  EXPECT_TRUE(wait_until([&] { return periodic_queued(); }, std::chrono::seconds(5)));
}

// A new interval or reference time takes effect at once: the timer does not
// finish a sleep computed from the old schedule (here hours of agent time).
TEST_F(TimerTest, NewIntervalOrReferenceTimeReArmsAtOnce) {
  set_g_period_enable(1);
  set_g_period_iv(86400);
  set_g_period_time(dev_get_cur_time() + 3600);  // first instant an hour away
  start();
  expect_timer_asleep();
  ASSERT_FALSE(periodic_queued());
  set_g_period_time(dev_get_cur_time() - 10);  // the day grid's instant is now ~day away
  set_g_period_iv(1);                          // a 1-second grid: due at once
  EXPECT_TRUE(wait_until([&] { return periodic_queued(); }, std::chrono::seconds(5)));

  // Back to a far grid, then only the interval changes.
  set_g_period_iv(86400);
  set_g_period_time(dev_get_cur_time() + 3600);
  expect_timer_asleep();  // on the far grid: no fire of the 1-second one is under way
  clear_events();
  drain(SEM_INFORM);
  set_g_period_iv(1);
  EXPECT_TRUE(wait_until([&] { return periodic_queued(); }, std::chrono::seconds(5)));
}

// A reason posted while the schedule's instant is hours away ends the wait
// at once, and the wait goes back to the schedule; a stop ends it too.
TEST_F(TimerTest, APostedReasonAndAStopEndTheWaitForAFarInstant) {
  agent_clock::set_manual(true);
  set_g_period_enable(1);
  set_g_period_iv(86400);
  set_g_period_time(dev_get_cur_time() + 3600);
  start();
  expect_timer_asleep();
  post_inform();
  EXPECT_TRUE(wait_until([&] { return reasons() == 1; }, std::chrono::seconds(5)));
  expect_timer_asleep();
  EXPECT_FALSE(periodic_queued());
  stop();  // joins: returns only once the wait for the hour-away instant ended
  EXPECT_EQ(reasons(), 1);
  EXPECT_FALSE(periodic_queued());
}

// ---- fr.conf ---------------------------------------------------------------------------

class FrConfTest : public ::testing::Test {
 protected:
  // Points the store at a file in the test's own directory. store_ is declared after dir_ and so
  // is destroyed before it.
  void SetUp() override { store_ = std::make_unique<ScopedEnv>("VALMER_STORE", dir_.file("valmer.db")); }
  // Stays at -1 when the item could not be read, which differs from both stored flag values.
  int store_flag() {
    int v = -1;
    const int h = open_valmer(0, 0);
    read_valmer(h, 0x300002, &v, sizeof v, 0);
    close_valmer(h);
    return v;
  }
  TempDir dir_;
  std::unique_ptr<ScopedEnv> store_;
};

TEST_F(FrConfTest, ReadStates) {
  const std::string path = dir_.file("fr.conf");
  // The first read has a side effect: the missing file is created empty, so the same call then
  // returns -2. The order of these two reads matters.
  EXPECT_EQ(read_fr_conf(path.c_str()), 0) << "missing";
  ASSERT_TRUE(testsupport::file_exists(path)) << "created empty";
  EXPECT_EQ(read_fr_conf(path.c_str()), -2) << "empty";
  // The explicit length 4 is needed because the literal contains zero bytes.
  ASSERT_TRUE(testsupport::write_file(path, std::string("1\0\0\0", 4)));
  EXPECT_EQ(read_fr_conf(path.c_str()), 1);
  ASSERT_TRUE(testsupport::write_file(path, "0"));
  // A single character is enough; the padding to four bytes is not required for reading.
  EXPECT_EQ(read_fr_conf(path.c_str()), 0);
  // The file cannot be created where the directory does not exist, which gives the error value.
  EXPECT_EQ(read_fr_conf(dir_.file("no/such/dir/fr.conf").c_str()), -1);
}

TEST_F(FrConfTest, WriteIsFourBytesAndMirroredInStore) {
  const std::string path = dir_.file("fr.conf");
  ASSERT_EQ(write_fr_conf(path.c_str(), 1), 0);
  // The file holds the digit as text padded with zeros to four bytes, while the store holds the
  // flag as a binary int.
  EXPECT_EQ(testsupport::read_file(path), std::string("1\0\0\0", 4));
  EXPECT_EQ(store_flag(), 1);
  ASSERT_EQ(write_fr_conf(path.c_str(), 0), 0);
  EXPECT_EQ(testsupport::read_file(path), std::string("0\0\0\0", 4));
  EXPECT_EQ(store_flag(), 0);
  EXPECT_EQ(read_fr_conf(path.c_str()), 0);
}

// ---- Boot events -------------------------------------------------------------------------

// Each test loads its own copy of the simulated device library, so that its
// once-per-process first-installation answer starts fresh.
class BootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_events();
    drain(SEM_INFORM);
    store_ = std::make_unique<ScopedEnv>("VALMER_STORE", dir_.file("valmer.db"));
    state_ = std::make_unique<ScopedEnv>("SIMGW_STATE_DIR", dir_.file("state/"));
    copy_field(agent_paths.fr_conf_path, dir_.file("fr.conf").c_str());
    copy_field(agent_paths.agent_conf_path, dir_.file("agent.conf").c_str());
    copy_field(lib_section.first_install_func, "install");
    const std::string lib = dir_.file("libdev_copy.so");
    std::filesystem::copy_file(LIBDEV_PATH, lib);
    lib_ = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr) << dlerror();
    handle = lib_;
    TR_agent_conf c{};
    copy_field(c.period_time, "0000-00-00T00:00:00");
    ASSERT_EQ(set_agent_conf(&c), 0);
  }
  void TearDown() override {
    clear_events();
    drain(SEM_INFORM);
    handle = nullptr;
    dev_lib_forget();  // the next library may come at the same handle
    if (lib_) dlclose(lib_);
    flag_reboot = 0;
    reboot_cmd_key[0] = '\0';
  }
  void mark_installed() {
    std::filesystem::create_directories(dir_.file("state"));
    ASSERT_TRUE(testsupport::write_file(dir_.file("state/installed"), "1\n"));
  }
  void pending_reboot(const char *key) {
    TR_agent_conf c{};
    ASSERT_EQ(get_agent_conf(&c), 0);
    c.flag_reboot = 1;
    copy_field(c.reboot_cmd_key, key);
    ASSERT_EQ(set_agent_conf(&c), 0);
    flag_reboot = 1;
    copy_field(reboot_cmd_key, key);
  }
  TempDir dir_;
  std::unique_ptr<ScopedEnv> store_, state_;
  void *lib_ = nullptr;
};

TEST_F(BootTest, PlainRestartQueuesBootOnly) {
  mark_installed();
  ASSERT_EQ(queue_boot_events(), 0);
  EXPECT_EQ(codes(), std::vector<std::string>{EVENT_BOOT});
  // One post is enough for the whole batch, however many events were queued; the next test expects
  // the same for three.
  EXPECT_EQ(sem_count(SEM_INFORM), 1);
}

TEST_F(BootTest, FactoryResetAndRebootInOrder) {
  mark_installed();
  ASSERT_TRUE(testsupport::write_file(agent_paths.fr_conf_path, std::string("1\0\0\0", 4)));
  pending_reboot("reboot-key");
  ASSERT_EQ(queue_boot_events(), 0);
  const std::vector<std::string> want = {EVENT_BOOTSTRAP, EVENT_M_REBOOT, EVENT_BOOT};
  EXPECT_EQ(codes(), want);
  EXPECT_EQ(key_of(EVENT_M_REBOOT), "reboot-key");
  EXPECT_EQ(sem_count(SEM_INFORM), 1);
  EXPECT_EQ(read_fr_conf(agent_paths.fr_conf_path), 1) << "kept until the ACS acknowledges the bootstrap";
  TR_agent_conf c{};
  ASSERT_EQ(get_agent_conf(&c), 0);
  EXPECT_EQ(c.flag_reboot, 1) << "kept until the ACS acknowledges the reboot";
}

// Only an InformResponse to an Inform that carried the events clears their
// persisted sources; events not yet carried leave them alone.
TEST_F(BootTest, PersistedBootStateClearedOnlyWhenAcknowledged) {
  mark_installed();
  ASSERT_TRUE(testsupport::write_file(agent_paths.fr_conf_path, std::string("1\0\0\0", 4)));
  pending_reboot("k");
  ASSERT_EQ(queue_boot_events(), 0);
  clear_acknowledged_boot_state();  // nothing carried yet
  EXPECT_EQ(read_fr_conf(agent_paths.fr_conf_path), 1);
  TR_agent_conf c{};
  ASSERT_EQ(get_agent_conf(&c), 0);
  EXPECT_EQ(c.flag_reboot, 1);

  // An Inform carried only the bootstrap.
  for_each_event([](event_list_node &n) { n.sent_flag = std::strcmp(n.event_code, EVENT_BOOTSTRAP) == 0; });
  clear_acknowledged_boot_state();
  EXPECT_EQ(read_fr_conf(agent_paths.fr_conf_path), 0);
  ASSERT_EQ(get_agent_conf(&c), 0);
  EXPECT_EQ(c.flag_reboot, 1);
  EXPECT_EQ(flag_reboot, 1);

  for_each_event([](event_list_node &n) { n.sent_flag = 1; });
  clear_acknowledged_boot_state();
  ASSERT_EQ(get_agent_conf(&c), 0);
  EXPECT_EQ(c.flag_reboot, 0);
  EXPECT_EQ(flag_reboot, 0);
}

TEST_F(BootTest, FirstInstallationAndFactoryResetGiveOneBootstrap) {
  ASSERT_TRUE(testsupport::write_file(agent_paths.fr_conf_path, std::string("1\0\0\0", 4)));
  ASSERT_EQ(queue_boot_events(), 0);
  const std::vector<std::string> want = {EVENT_BOOTSTRAP, EVENT_BOOT};
  EXPECT_EQ(codes(), want);
}

TEST_F(BootTest, MissingInstallFunctionFailsStart) {
  copy_field(lib_section.first_install_func, "no_such_function");
  EXPECT_EQ(queue_boot_events(), -1);
  EXPECT_EQ(sem_count(SEM_INFORM), 0);
}

}  // namespace

namespace {

// A stop and a device restart exclude each other: a stop requested first
// refuses the restart, a restart begun first is told to the stop (which then
// hands the stop on to the restarted agent); never both missed.
TEST(AgentClockRestart, StopAndRestartLearnOfEachOther) {
  agent_clock::clear_stop();
  ASSERT_TRUE(agent_clock::begin_restart());
  // The return value says whether a restart was already under way when the stop arrived.
  EXPECT_TRUE(agent_clock::request_stop()) << "the stop must learn of the restart under way";
  agent_clock::clear_stop();

  ASSERT_TRUE(agent_clock::begin_restart());
  agent_clock::end_restart();  // the device came back without replacing the process
  EXPECT_FALSE(agent_clock::request_stop());
  EXPECT_FALSE(agent_clock::begin_restart()) << "no restart once a stop was requested";
  agent_clock::clear_stop();

  // Races the two calls many times to reach different interleavings. If the restart wins, both
  // results are true; if the stop wins, both are false. Unequal results would mean that one side
  // missed the other.
  for (int i = 0; i < 300; ++i) {
    bool restarted = false, told = false;
    std::thread restart([&] { restarted = agent_clock::begin_restart(); });
    std::thread stop([&] { told = agent_clock::request_stop(); });
    // Both threads must be joined before the plain bools are read; the joins make their writes
    // visible here.
    restart.join();
    stop.join();
    ASSERT_EQ(restarted, told) << "round " << i;
    agent_clock::clear_stop();
  }
}

}  // namespace
