// Event list: one node per code, re-arming, removal after the InformResponse,
// and the session decision with and without a pending retry.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/agent_clock.h"
#include "core/logger.h"
#include "session/event.h"

namespace {

using Entry = std::pair<std::string, std::string>;  // code, key

// Copies code and key into strings in list order, so a test can compare the whole list at once and
// keep the result after the nodes change.
std::vector<Entry> events() {
  std::vector<Entry> out;
  for_each_event([&](event_list_node &n) { out.emplace_back(n.event_code, n.cmd_key); });
  return out;
}

// Returns -1 when no node has the code, so an expected 0 also proves that the node is still in the
// list.
int sent_flag_of(const char *code) {
  int flag = -1;
  for_each_event([&](event_list_node &n) {
    if (std::string(n.event_code) == code) flag = n.sent_flag;
  });
  return flag;
}

// What the Inform builder does: every node is marked as carried.
void build_inform() {
  for_each_event([](event_list_node &n) { n.sent_flag = 1; });
}

// The event list is shared by the whole process and set up once for the suite. Each test must
// therefore hand an empty list to the next, which TearDown does even after a failed ASSERT in the
// test body.
class EventListTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    def_level = 0;
    ASSERT_EQ(init_event_list(), 0);
  }
  void TearDown() override {
    // Marking comes first because modify_event_list removes only nodes whose sent_flag is set;
    // without it, unsent nodes would leak into the next test.
    build_inform();
    modify_event_list();
  }
};

TEST_F(EventListTest, OneNodePerCodeInInsertionOrderFirstKeyKept) {
  EXPECT_EQ(add_event(EVENT_BOOT, ""), 0);
  EXPECT_EQ(add_event(EVENT_PERIODIC, ""), 0);
  EXPECT_EQ(add_event(EVENT_M_SCHEDULE_INFORM, "k1"), 0);
  EXPECT_EQ(add_event(EVENT_PERIODIC, ""), 0);
  EXPECT_EQ(add_event(EVENT_M_SCHEDULE_INFORM, "k2"), 0);
  // Five successful adds leave three nodes: the second EVENT_PERIODIC and the "k2" request return
  // 0 but add nothing, and "k1" stays.
  const std::vector<Entry> want = {{EVENT_BOOT, ""}, {EVENT_PERIODIC, ""}, {EVENT_M_SCHEDULE_INFORM, "k1"}};
  EXPECT_EQ(events(), want);
}

TEST_F(EventListTest, EventQueuedAgainWhileInformInFlightSurvivesResponse) {
  ASSERT_EQ(add_event(EVENT_BOOT, ""), 0);
  ASSERT_EQ(add_event(EVENT_VALUE_CHANGE, ""), 0);
  build_inform();
  EXPECT_EQ(check_event(), -1) << "everything already carried: no new session";

  // The value changes again before the InformResponse arrives.
  ASSERT_EQ(add_event(EVENT_VALUE_CHANGE, ""), 0);
  // Adding a code that is already listed clears its sent_flag from 1 to 0 instead of appending a
  // second node.
  EXPECT_EQ(sent_flag_of(EVENT_VALUE_CHANGE), 0);

  // EVENT_BOOT still has flag 1 and goes; EVENT_VALUE_CHANGE was reset to 0 and stays for the next
  // Inform.
  EXPECT_EQ(modify_event_list(), 0);  // InformResponse accepted
  const std::vector<Entry> want = {{EVENT_VALUE_CHANGE, ""}};
  EXPECT_EQ(events(), want);
  EXPECT_EQ(check_event(), 0) << "the re-armed event starts the next session";
}

TEST_F(EventListTest, ReArmKeepsOriginalCommandKey) {
  ASSERT_EQ(add_event(EVENT_M_SCHEDULE_INFORM, "k1"), 0);
  build_inform();
  ASSERT_EQ(add_event(EVENT_M_SCHEDULE_INFORM, "k2"), 0);
  const std::vector<Entry> want = {{EVENT_M_SCHEDULE_INFORM, "k1"}};
  EXPECT_EQ(events(), want);
  EXPECT_EQ(sent_flag_of(EVENT_M_SCHEDULE_INFORM), 0);
}

TEST_F(EventListTest, DelEventRemovesOnlyThatCode) {
  ASSERT_EQ(add_event(EVENT_BOOT, ""), 0);
  ASSERT_EQ(add_event(EVENT_M_RETRY_CONNECT, ""), 0);
  ASSERT_EQ(add_event(EVENT_PERIODIC, ""), 0);
  // Deleting a code that is not queued returns -1 and leaves all three nodes in place.
  EXPECT_EQ(del_event(EVENT_CONNECTION_REQUEST), -1);
  EXPECT_EQ(events().size(), 3u);
  EXPECT_EQ(del_event(EVENT_M_RETRY_CONNECT), 0);
  const std::vector<Entry> want = {{EVENT_BOOT, ""}, {EVENT_PERIODIC, ""}};
  EXPECT_EQ(events(), want);
  EXPECT_EQ(del_event(EVENT_M_RETRY_CONNECT), -1);
}

TEST_F(EventListTest, ModifyRemovesOnlyCarriedNodes) {
  ASSERT_EQ(add_event(EVENT_BOOT, ""), 0);
  build_inform();
  ASSERT_EQ(add_event(EVENT_CONNECTION_REQUEST, ""), 0);
  EXPECT_EQ(modify_event_list(), 0);
  const std::vector<Entry> want = {{EVENT_CONNECTION_REQUEST, ""}};
  EXPECT_EQ(events(), want);
}

TEST_F(EventListTest, CheckEventWithoutRetry) {
  EXPECT_EQ(check_event(), -1) << "empty list";
  ASSERT_EQ(add_event(EVENT_BOOT, ""), 0);
  EXPECT_EQ(check_event(), 0);
  build_inform();
  EXPECT_EQ(check_event(), -1) << "only carried nodes";
  ASSERT_EQ(add_event(EVENT_PERIODIC, ""), 0);
  EXPECT_EQ(check_event(), 0) << "one unsent node among carried ones";
}

TEST_F(EventListTest, OverlongCodeAndKeyAreBounded) {
  const std::string code(100, 'C');
  const std::string key(50, 'K');
  ASSERT_EQ(add_event(code.c_str(), key.c_str()), 0);
  const auto got = events();
  ASSERT_EQ(got.size(), 1u);
  // Overlong input is cut, not refused: add_event returns 0 and each field keeps its size minus
  // one characters, leaving room for the terminator.
  EXPECT_EQ(got[0].first, std::string(kEventCodeSize - 1, 'C'));
  EXPECT_EQ(got[0].second, std::string(kCmdKeySize - 1, 'K'));
}

TEST_F(EventListTest, ConcurrentProducersKeepOneNodePerCode) {
  const char *codes[] = {EVENT_PERIODIC, EVENT_VALUE_CHANGE, EVENT_CONNECTION_REQUEST, EVENT_DIAGNOSTICS_COMPLETE};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // The offset t starts each thread at a different code: thread 0 runs 0, 1, 2, 3 and thread
        // 3 runs 3, 0, 1, 2. The threads thus race to insert the same four codes, 800 adds in all.
        add_event(codes[(t + i) % 4], "");
        // Reads the list at i = 0, 50, 100 and 150 while other threads may be adding to it.
        if (i % 50 == 0) check_event();
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(events().size(), 4u);
}

}  // namespace
