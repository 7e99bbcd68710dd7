#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/thread_util.h"

namespace {

int thread_count() {
  int n = 0;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

// Waits, with a bound, until `done` holds.
template <typename F>
bool wait_until(F done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool wait_idle(int n) {
  return wait_until([n] { return idle_reused_threads() == n; });
}

// Jobs that block until released, noting the thread they ran on.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int running = 0;
  std::vector<pthread_t> threads;
};

void *gated_job(void *arg) {
  auto *g = static_cast<Gate *>(arg);
  std::unique_lock<std::mutex> l(g->m);
  g->threads.push_back(pthread_self());
  ++g->running;
  g->cv.notify_all();
  g->cv.wait(l, [g] { return g->open; });
  --g->running;
  g->cv.notify_all();
  return nullptr;
}

void run_gated(Gate &g, int jobs, std::vector<pthread_t> *ids) {
  for (int i = 0; i < jobs; ++i) {
    pthread_t id{};
    ASSERT_TRUE(start_reused_thread(gated_job, &g, &id));
    ids->push_back(id);
  }
  std::unique_lock<std::mutex> l(g.m);
  // Every job runs at once: none waits for another to end.
  ASSERT_TRUE(g.cv.wait_for(l, std::chrono::seconds(10), [&] { return g.running == jobs; }));
  g.open = true;
  g.cv.notify_all();
  ASSERT_TRUE(g.cv.wait_for(l, std::chrono::seconds(10), [&] { return g.running == 0; }));
}

// Finished threads take the next jobs (the caller gets their ids), more jobs
// than idle threads get new ones, and only kIdleReusedThreads stay waiting.
TEST(ReusedThread, FinishedThreadsRunTheNextJobsAndAtMostAFewWait) {
  // Threads left idle by an earlier run in this process take jobs too.
  const int idle_after_first = std::max(idle_reused_threads(), 2);
  Gate first;
  std::vector<pthread_t> first_ids;
  run_gated(first, 2, &first_ids);
  ASSERT_TRUE(wait_idle(idle_after_first));
  // Counted once threads exist: a sanitizer may start its own with the first.
  const int before = thread_count() - idle_after_first;
  EXPECT_EQ(std::set<pthread_t>(first.threads.begin(), first.threads.end()),
            std::set<pthread_t>(first_ids.begin(), first_ids.end()));

  const int many = kIdleReusedThreads + 3;
  Gate second;
  std::vector<pthread_t> second_ids;
  run_gated(second, many, &second_ids);
  EXPECT_EQ(std::set<pthread_t>(second.threads.begin(), second.threads.end()).size(), size_t(many));
  EXPECT_EQ(std::set<pthread_t>(second.threads.begin(), second.threads.end()),
            std::set<pthread_t>(second_ids.begin(), second_ids.end()));
  for (pthread_t t : first.threads)
    EXPECT_NE(std::find(second.threads.begin(), second.threads.end(), t), second.threads.end())
        << "an idle thread was not reused";
  // The threads past the idle limit end.
  ASSERT_TRUE(wait_until([&] { return thread_count() == before + kIdleReusedThreads; }))
      << thread_count() - before << " threads left";
  EXPECT_EQ(idle_reused_threads(), kIdleReusedThreads);
}

}  // namespace
