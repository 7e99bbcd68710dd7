// The session retry: the standard's table of waits, the policy settings,
// the count and its reset, and the wait the trigger makes.
#include <gtest/gtest.h>
#include <semaphore.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "core/agent_clock.h"
#include "core/event_list.h"
#include "core/global_res.h"
#include "core/logger.h"
#include "core/retry.h"

namespace {

class Retry : public ::testing::Test {
 protected:
  void SetUp() override {
    def_level = 0;
    ASSERT_EQ(init_event_list(), 0);
    sem_init(&SEM_INFORM, 0, 0);
    retry::reset();
    retry::set_policy_source(nullptr);
  }
  void TearDown() override {
    del_event(EVENT_M_RETRY_CONNECT);
    sem_destroy(&SEM_INFORM);
    retry::reset();
    retry::set_policy_source(nullptr);
  }
  static bool retry_queued() {
    bool found = false;
    for_each_event([&](event_list_node &n) { found |= std::strcmp(n.event_code, EVENT_M_RETRY_CONNECT) == 0; });
    return found;
  }
  static int posts() {
    int v = 0;
    sem_getvalue(&SEM_INFORM, &v);
    return v;
  }
  struct Bounds {
    int low, high;
  };
  // Fails `rows.size()` times in a row and checks each wait against its row.
  static void expect_waits(const std::vector<Bounds> &rows) {
    for (size_t i = 0; i < rows.size(); ++i) {
      post_retry();
      const int k = static_cast<int>(i) + 1;
      EXPECT_EQ(retry::failures(), k);
      EXPECT_GE(retry::pending_wait(), rows[i].low) << "failure " << k;
      EXPECT_LE(retry::pending_wait(), rows[i].high) << "failure " << k;
    }
  }
};

// The defaults: 5 s and a multiplier of 2000, the growth stopping at the
// tenth retry and never giving up.
TEST_F(Retry, DefaultWaitsFollowTheTableAndNeverGiveUp) {
  std::vector<Bounds> table = {{5, 10},     {10, 20},    {20, 40},     {40, 80},     {80, 160},
                               {160, 320},  {320, 640},  {640, 1280},  {1280, 2560}, {2560, 5120}};
  for (int extra = 0; extra < 30; ++extra) table.push_back({2560, 5120});
  expect_waits(table);
  EXPECT_TRUE(retry_queued());
  EXPECT_EQ(posts(), 40) << "every failure wakes the trigger";
}

TEST_F(Retry, PolicyFromItsSourceWithOutOfRangeValuesAtTheirDefaults) {
  struct Case {
    retry::Policy policy;
    std::vector<Bounds> waits;
  } cases[] = {
      {{10, 3000}, {{10, 30}, {30, 90}, {90, 270}}},
      {{7, 1000}, {{7, 7}, {7, 7}, {7, 7}}},            // no growth
      {{3, 1500}, {{3, 5}, {4, 7}, {6, 11}}},           // whole seconds inside 3-4.5, 4.5-6.75, 6.75-10.125
      {{0, 2000}, {{5, 10}, {10, 20}}},                 // 0 s is below the range
      {{5, 999}, {{5, 10}, {10, 20}}},                  // a shrinking wait is not allowed
      {{65536, 70000}, {{5, 10}, {10, 20}}},
      {{65535, 1000}, {{65535, 65535}}},
  };
  for (const Case &c : cases) {
    retry::reset();
    retry::set_policy_source([&] { return c.policy; });
    expect_waits(c.waits);
  }
  // Read at each failure: a change counts from the next wait on.
  retry::reset();
  retry::Policy live{5, 2000};
  retry::set_policy_source([&] { return live; });
  expect_waits({{5, 10}});
  live = {100, 1000};
  post_retry();
  EXPECT_EQ(retry::pending_wait(), 100);
}

TEST_F(Retry, AcceptedInformResponseResetsAndResendsCount) {
  post_retry();
  post_retry();
  retry::count_resend();
  EXPECT_EQ(retry::failures(), 3);
  retry::reset();
  EXPECT_EQ(retry::failures(), 0);
  EXPECT_EQ(retry::pending_wait(), 0);
  post_retry();
  EXPECT_EQ(retry::failures(), 1);
  EXPECT_LE(retry::pending_wait(), 10) << "the table starts again";
}

TEST_F(Retry, WaitLeavesTheEventListFreeAndEndsOnStop) {
  retry::set_policy_source([] { return retry::Policy{3600, 1000}; });
  ASSERT_EQ(add_event(EVENT_BOOT, ""), 0);
  post_retry();
  for_each_event([](event_list_node &n) { n.sent_flag = 1; });  // the failed Inform carried both
  EXPECT_EQ(check_event(), 0) << "a retry leads to a session even with everything carried";

  std::atomic<bool> done{false};
  std::thread trigger([&] {
    retry::wait_pending();
    done = true;
  });
  // A producer arriving during the back-off is not held up by it.
  EXPECT_EQ(add_event(EVENT_CONNECTION_REQUEST, ""), 0);
  EXPECT_FALSE(done.load()) << "still in the hour-long back-off";
  agent_clock::request_stop();
  trigger.join();
  agent_clock::clear_stop();
  EXPECT_EQ(retry::pending_wait(), 0) << "waited once";
  retry::wait_pending();  // nothing pending: returns at once
  for_each_event([](event_list_node &n) { n.sent_flag = 1; });
  modify_event_list();
}

TEST(RetryRandom, StaysInItsRangeAndVaries) {
  const int ranges[][2] = {{5, 10}, {10, 20}, {0, 0}, {160, 320}, {9, 3}};
  for (const auto &r : ranges) {
    int lo = INT32_MAX, hi = INT32_MIN;
    for (int i = 0; i < 2000; ++i) {
      const int v = retry::random_between(r[0], r[1]);
      ASSERT_GE(v, r[0]);
      ASSERT_LE(v, std::max(r[0], r[1]));
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    if (r[1] > r[0]) {
      EXPECT_EQ(lo, r[0]) << "reaches its low end";
      EXPECT_EQ(hi, r[1]) << "reaches its high end";
    }
  }
}

}  // namespace
