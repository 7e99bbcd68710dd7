// Local command interface driven through a real System V message queue.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <semaphore.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cli/CLI.h"
#include "core/global_res.h"
#include "core/logger.h"
#include "model/TRF_param.h"
#include "session/event.h"
#include "test_support.h"

namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

constexpr const char *P = "InternetGatewayDevice.DeviceInfo.P";  // notification 2
constexpr const char *Q = "InternetGatewayDevice.DeviceInfo.Q";  // notification 0
constexpr const char *R = "InternetGatewayDevice.DeviceInfo.R";  // notification 1

const char kModel[] =
    "<!--Param.xml cli test-->\n<TR069>\n"
    "<Lib><lib name=\"/lib/libdev.so\"/><install name=\"install\"/></Lib>\n"
    "<obj name=\"InternetGatewayDevice\" rw=\"0\">"
    "<param name=\"DeviceSummary\" type=\"s\" rw=\"0\" dev_func=\"f\"/>"
    "<obj name=\"ManagementServer\" rw=\"0\">"
    "<param name=\"PeriodicInformEnable\" type=\"b\" rw=\"2\" noti=\"2\" dev_func=\"f\"/>"
    "<param name=\"PeriodicInformInterval\" type=\"u\" rw=\"2\" noti=\"1\" dev_func=\"f\"/>"
    "<param name=\"PeriodicInformTime\" type=\"d\" rw=\"2\" noti=\"0\" dev_func=\"f\"/>"
    "</obj>"
    "<obj name=\"DeviceInfo\" rw=\"0\">"
    "<param name=\"P\" type=\"s\" rw=\"2\" noti=\"2\" dev_func=\"f\"/>"
    "<param name=\"Q\" type=\"s\" rw=\"2\" noti=\"0\" dev_func=\"f\"/>"
    "<param name=\"R\" type=\"s\" rw=\"2\" noti=\"1\" dev_func=\"f\"/>"
    "</obj>"
    "<obj name=\"Host\" rw=\"1\"><obj name=\"0\" rw=\"1\">"
    "<param name=\"HostName\" type=\"s\" rw=\"2\" dev_func=\"f\"/>"
    "</obj></obj>"
    "</obj>\n</TR069>\n";

int sem_count() {
  int v = -1;
  sem_getvalue(&SEM_INFORM, &v);
  return v;
}

std::vector<std::string> changed() {
  std::vector<std::string> out;
  for_each_changed_param([&](param_list_node &n) { out.emplace_back(n.name); });
  return out;
}

std::vector<std::string> event_codes() {
  std::vector<std::string> out;
  for_each_event([&](event_list_node &n) { out.emplace_back(n.event_code); });
  return out;
}

class CliTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    ASSERT_TRUE(testsupport::write_file(dir_->file("param.xml"), kModel));
    key_env_ = new ScopedEnv("CPE_CLI_KEY_PATH", dir_->file("param.xml"));
    port_env_ = new ScopedEnv("CPE_CLI_PORT", "0");
    copy_field(agent_paths.attri_conf_path, dir_->file("attri.conf").c_str());
    copy_field(log_file_path, dir_->file("cpe.log").c_str());
    copy_field(log_file_bak, dir_->file("cpe.log.bak").c_str());
    ASSERT_EQ(init_logger(), 0);
    def_level = 4;
    log_out_mode = 1;
    log_size = 4096;
    log_module = 0;
    ASSERT_EQ(sem_init(&SEM_INFORM, 0, 0), 0);
    ASSERT_EQ(init_try_time(), 0);
    ASSERT_EQ(init_event_list(), 0);
    ASSERT_EQ(init_changed_param_name_list(), 0);
    reset_object_trees();
    ASSERT_EQ(load_param_file(0, dir_->file("param.xml").c_str(), &root), 0);
    ASSERT_EQ(init_CLI(), 0);
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(stop_CLI(), 0);
    // The queue outlives the thread by design; this test's goes with it.
    const key_t key = ftok(dir_->file("param.xml").c_str(), kMqProjectId);
    const int qid = key == -1 ? -1 : msgget(key, 0);
    if (qid >= 0) msgctl(qid, IPC_RMID, nullptr);
    reset_object_trees();
    exit_logger();
    delete port_env_;
    delete key_env_;
    delete dir_;
  }
  void SetUp() override {
    barrier();  // the thread is serving and earlier messages are done
    for_each_event([](event_list_node &n) { n.sent_flag = 1; });
    modify_event_list();
    for_each_changed_param([](param_list_node &n) { n.sent_flag = 1; });
    flush_changed_param_list();
    while (sem_trywait(&SEM_INFORM) == 0) {
    }
    log_mark_ = testsupport::read_file(log_file_path).size();
  }

  // Sends raw bytes as one message.
  static void send_raw(const std::string &text, size_t len) {
    const key_t key = ftok(dir_->file("param.xml").c_str(), kMqProjectId);
    ASSERT_NE(key, -1);
    const int qid = msgget(key, IPC_CREAT | 0600);
    ASSERT_GE(qid, 0);
    struct {
      long mtype;
      char mtext[1024];
    } msg{};
    msg.mtype = 7;
    ASSERT_LE(len, sizeof msg.mtext);
    std::memcpy(msg.mtext, text.data(), std::min(len, text.size()));
    ASSERT_EQ(msgsnd(qid, &msg, len, 0), 0) << std::strerror(errno);
  }
  static void send(const std::string &text) { send_raw(text, text.size() + 1); }

  // Messages are served in order: once a retry-limit command with a fresh
  // value has taken effect, everything sent before it has been processed.
  static void barrier() {
    static int seq = 1000;
    const int mark = ++seq;
    send("4 " + std::to_string(mark));
    testsupport::wait_until([&] { return get_max_try_time() == mark; }, std::chrono::seconds(10));
    ASSERT_EQ(get_max_try_time(), mark) << "command thread did not serve the queue";
  }
  void run(const std::string &text) {
    send(text);
    barrier();
  }
  // Log written since the test started.
  std::string new_log() const { return testsupport::read_file(log_file_path).substr(log_mark_); }

  static bool found(const std::string &path) {
    tree_lock.lock();
    const bool ok = param_search(path.c_str()) != nullptr;
    tree_lock.unlock();
    return ok;
  }

  static TempDir *dir_;
  static ScopedEnv *key_env_;
  static ScopedEnv *port_env_;
  size_t log_mark_ = 0;
};
TempDir *CliTest::dir_ = nullptr;
ScopedEnv *CliTest::key_env_ = nullptr;
ScopedEnv *CliTest::port_env_ = nullptr;

TEST_F(CliTest, ActiveChangeQueuesEventAndStartsSession) {
  run(std::string("2 ") + P);
  EXPECT_EQ(changed(), std::vector<std::string>{P});
  EXPECT_EQ(event_codes(), std::vector<std::string>{EVENT_VALUE_CHANGE});
  EXPECT_EQ(sem_count(), 1);
}

TEST_F(CliTest, PassiveChangeQueuesEventWithoutSession) {
  run(std::string("2 ") + R);
  EXPECT_EQ(changed(), std::vector<std::string>{R});
  EXPECT_EQ(event_codes(), std::vector<std::string>{EVENT_VALUE_CHANGE});
  EXPECT_EQ(sem_count(), 0);
}

TEST_F(CliTest, TrailingNotificationZeroCancelsEvent) {
  run(std::string("2 ") + P + "   " + Q);
  EXPECT_EQ(changed(), std::vector<std::string>{P});
  EXPECT_TRUE(event_codes().empty());
  EXPECT_EQ(sem_count(), 0);
}

TEST_F(CliTest, SameParameterGivesOneNodeCarriedOrNot) {
  run(std::string("2 ") + P + " " + P);
  run(std::string("2 ") + P);
  EXPECT_EQ(changed(), std::vector<std::string>{P});
  // Carried by an Inform (in flight or failed) and changed again: still one
  // node, so the next Inform lists the name once, and it outlives the
  // response to the Inform that carried the older value.
  for_each_changed_param([](param_list_node &n) { n.sent_flag = 1; });
  run(std::string("2 ") + P);
  EXPECT_EQ(changed(), std::vector<std::string>{P});
  flush_changed_param_list();
  EXPECT_EQ(changed(), std::vector<std::string>{P});
  for_each_changed_param([](param_list_node &n) { n.sent_flag = 1; });
  flush_changed_param_list();
  EXPECT_TRUE(changed().empty()) << "gone once an Inform carrying it was answered";
}

TEST_F(CliTest, UnknownNameStopsAfterEarlierNames) {
  run(std::string("2 ") + R + " InternetGatewayDevice.DeviceInfo.Nope " + P);
  EXPECT_EQ(changed(), std::vector<std::string>{R}) << "names before the unknown one stay handled";
  EXPECT_TRUE(event_codes().empty());
  EXPECT_NE(new_log().find("Not find InternetGatewayDevice.DeviceInfo.Nope.\n"), std::string::npos);
  // An object path is not a parameter.
  run("2 InternetGatewayDevice.DeviceInfo.");
  EXPECT_EQ(changed(), std::vector<std::string>{R});
}

TEST_F(CliTest, AddAndDeleteInstances) {
  run("6 InternetGatewayDevice.Host. 3 InternetGatewayDevice.Host. 12");
  EXPECT_TRUE(found("InternetGatewayDevice.Host.3.HostName"));
  EXPECT_TRUE(found("InternetGatewayDevice.Host.12.HostName"));

  run("7 InternetGatewayDevice.Host.12.");
  EXPECT_TRUE(found("InternetGatewayDevice.Host.12.HostName")) << "two-digit instance refused";
  EXPECT_NE(new_log().find("object is not a instance of multi object\n"), std::string::npos);

  run("7 InternetGatewayDevice.Host.3.");
  EXPECT_FALSE(found("InternetGatewayDevice.Host.3.HostName"));

  // The first failing pair stops the command; earlier pairs stay done.
  run("6 InternetGatewayDevice.Host. 4 InternetGatewayDevice.Nope. 5 InternetGatewayDevice.Host. 6");
  EXPECT_TRUE(found("InternetGatewayDevice.Host.4.HostName"));
  EXPECT_FALSE(found("InternetGatewayDevice.Host.6.HostName"));
  EXPECT_NE(new_log().find("Add object InternetGatewayDevice.Nope. failed\n"), std::string::npos);

  run("7 InternetGatewayDevice.Host.4.");
  run("7 InternetGatewayDevice.Host.12");  // not an object path: refused, nothing read past it
  EXPECT_TRUE(found("InternetGatewayDevice.Host.12.HostName"));
}

TEST_F(CliTest, LoggerReconfigured) {
  run("3 4 1 64 0");
  EXPECT_EQ(def_level, 4);
  EXPECT_EQ(log_out_mode, 1);
  EXPECT_EQ(log_size, 64);
  EXPECT_EQ(log_module, 0);
  EXPECT_NE(new_log().find("call set_logger() success.\n"), std::string::npos);
  run("3 4 1 0 0");
  EXPECT_EQ(log_size, 64) << "size 0 keeps the limit";
  run("3 4 1 4096 0");
}

TEST_F(CliTest, PeriodicSettingsChangeSchedule) {
  set_flag_periodtime_change(0);
  run("5 600");
  EXPECT_EQ(get_g_period_iv(), 600u);
  EXPECT_EQ(changed(), std::vector<std::string>{PARAM_PERIODIC_INTERVAL}) << "notification 1";
  EXPECT_EQ(sem_count(), 0);
  EXPECT_EQ(get_flag_periodtime_change(), 0) << "the interval alone does not recompute the schedule";

  set_g_period_enable(1);
  run("8 0");
  EXPECT_EQ(get_g_period_enable(), 0);
  EXPECT_EQ(sem_count(), 1) << "notification 2 starts a session";

  run("9 1234567890");
  EXPECT_EQ(get_g_period_time(), 1234567890);
  EXPECT_EQ(get_flag_periodtime_change(), 1);
  EXPECT_EQ(sem_count(), 1) << "notification 0: no further session";

  // The values already held, sent again (as an ACS re-applying its settings
  // does): no change reported, no session, no schedule recomputed.
  for_each_changed_param([](param_list_node &n) { n.sent_flag = 1; });
  flush_changed_param_list();
  set_flag_periodtime_change(0);
  for (const char *again : {"5 600", "8 0", "9 1234567890"}) {
    run(again);
    EXPECT_TRUE(changed().empty()) << again;
    EXPECT_EQ(sem_count(), 1) << again;
    EXPECT_EQ(get_flag_periodtime_change(), 0) << again;
  }

  run("5 0");
  EXPECT_EQ(get_g_period_iv(), 0u);
  EXPECT_NE(new_log().find("periodic inform is off"), std::string::npos);
  run("5 -3");
  EXPECT_EQ(get_g_period_iv(), 0u) << "negative interval refused";
  run("5 300");
}

TEST_F(CliTest, AclChangedQueuesBootstrap) {
  run("1");
  EXPECT_EQ(event_codes(), std::vector<std::string>{EVENT_BOOTSTRAP});
  EXPECT_EQ(sem_count(), 1);
}

TEST_F(CliTest, MalformedAndUnknownMessagesChangeNothing) {
  run("3 4 1 4096 0");
  set_g_period_iv(300);
  set_g_period_enable(1);
  const int tries = get_max_try_time();
  const std::string many_names = [] {
    std::string s = "2";
    for (int i = 0; i < 101; ++i) s += " x";
    return s;
  }();
  const std::string many_paths = [] {
    std::string s = "7";
    for (int i = 0; i < 101; ++i) s += " x";
    return s;
  }();
  const std::vector<std::string> bad = {
      "", "   ", "42 x", "Z", "2", "3 1 2", "5", "8", "9", "6 InternetGatewayDevice.Host.",
      "6 InternetGatewayDevice.Host. 7 InternetGatewayDevice.Host.", "7", "1 extra", "5 600 700",
      many_names, many_paths,
  };
  for (const auto &text : bad) send(text);
  send_raw("", 0);  // no text at all
  barrier();
  const int tries_after = get_max_try_time();
  EXPECT_NE(tries_after, tries);  // the barrier itself
  EXPECT_EQ(def_level, 4);
  EXPECT_EQ(log_size, 4096);
  EXPECT_EQ(get_g_period_iv(), 300u);
  EXPECT_EQ(get_g_period_enable(), 1);
  EXPECT_TRUE(changed().empty());
  EXPECT_TRUE(event_codes().empty());
  EXPECT_EQ(sem_count(), 0);
  EXPECT_FALSE(found("InternetGatewayDevice.Host.7.HostName"));
  const std::string log = new_log();
  EXPECT_NE(log.find("Receive wrong MQ string.\n"), std::string::npos);
  EXPECT_NE(log.find("Command 2 takes 1 to 100 names, got 101: refused\n"), std::string::npos);
  EXPECT_NE(log.find("Command 7 takes 1 to 100 paths, got 101: refused\n"), std::string::npos);
}

// Numeric arguments are whole decimal numbers in their range; anything else
// is refused and changes nothing (a non-number was once read as 0).
TEST_F(CliTest, NonNumericAndOutOfRangeArgumentsRefused) {
  run("3 4 1 4096 0");
  set_g_period_iv(300);
  set_g_period_enable(1);
  set_g_period_time(5000);
  set_max_try_time(7);
  set_flag_periodtime_change(0);
  const std::vector<std::string> bad = {
      "5 abc", "5 12abc", "5 -1", "5 99999999999", "4 -5", "4 abc", "4 3x", "4 99999999999999999999",
      "3 -1 1 64 0", "3 5 1 64 0", "3 4 -2 64 0", "3 4 1 -64 0", "3 4 1 99999999999 0", "3 4 1 64 -3",
      "3 x 1 64 0", "8 2", "8 -1", "8 on", "9 -5", "9 99999999999", "9 1e9",
      "6 InternetGatewayDevice.Host. 7x", "6 InternetGatewayDevice.Host. -7",
  };
  for (const auto &text : bad) send(text);
  // Served in order: once this logger change shows, every message above was handled.
  send("3 4 1 4095 0");
  testsupport::wait_until([] { return log_size == 4095; }, std::chrono::seconds(10));
  ASSERT_EQ(log_size, 4095);
  EXPECT_EQ(def_level, 4);
  EXPECT_EQ(log_out_mode, 1);
  EXPECT_EQ(log_module, 0);
  EXPECT_EQ(get_max_try_time(), 7);
  EXPECT_EQ(get_g_period_iv(), 300u);
  EXPECT_EQ(get_g_period_enable(), 1);
  EXPECT_EQ(get_g_period_time(), 5000);
  EXPECT_EQ(get_flag_periodtime_change(), 0);
  EXPECT_TRUE(changed().empty());
  EXPECT_FALSE(found("InternetGatewayDevice.Host.7.HostName"));
  const std::string log = new_log();
  size_t refusals = 0;
  for (size_t at = log.find("Receive wrong MQ string.\n"); at != std::string::npos;
       at = log.find("Receive wrong MQ string.\n", at + 1))
    ++refusals;
  EXPECT_EQ(refusals, bad.size()) << log;
  run("3 4 1 4096 0");
}

TEST_F(CliTest, OverlongMessageIsCutAndDoesNotBlockTheQueue) {
  std::string text = std::string("2 ") + P;
  text.append(600, ' ');
  send_raw(text, text.size() + 1);
  barrier();
  EXPECT_EQ(changed(), std::vector<std::string>{P}) << "cut to its first 256 bytes and served";
}

TEST_F(CliTest, QueueServedOnlyOnceThePortIsFree) {
  ASSERT_EQ(stop_CLI(), 0);
  // Take a port, and make the thread want it.
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr *>(&addr), &len), 0);
  {
    ScopedEnv port("CPE_CLI_PORT", std::to_string(ntohs(addr.sin_port)));
    ASSERT_EQ(init_CLI(), 0);
  }
  send("4 77");
  // A bind that failed after the message was queued: the thread went round
  // its loop with the message waiting.
  const size_t failed_before = testsupport::count_of(new_log(), "Bind sockfd failed.\n");
  EXPECT_TRUE(testsupport::wait_until(
      [&] { return testsupport::count_of(new_log(), "Bind sockfd failed.\n") > failed_before; },
      std::chrono::seconds(10)));
  EXPECT_NE(get_max_try_time(), 77) << "queue not served while the port is taken";
  close(holder);
  testsupport::wait_until([] { return get_max_try_time() == 77; }, std::chrono::seconds(10));
  EXPECT_EQ(get_max_try_time(), 77) << "served after the port came free";
}

TEST_F(CliTest, CommandToolDeliversText) {
  const std::string tool = std::string(CPE_BINARY_DIR) + "/tools/cpe_cmd";
  if (access(tool.c_str(), X_OK) != 0) GTEST_SKIP() << "cpe_cmd not built";
  const std::string cmd = testsupport::target_command(tool) + " -k " + dir_->file("param.xml") + " 2 " + P;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  barrier();
  EXPECT_EQ(changed(), std::vector<std::string>{P});
  EXPECT_EQ(sem_count(), 1);
}

}  // namespace
