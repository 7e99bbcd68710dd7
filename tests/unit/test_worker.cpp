#include <gtest/gtest.h>

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>

#include "core/agent_clock.h"
#include "core/worker.h"

namespace {

// What a body saw, and when it began waiting.
struct Seen {
  std::mutex m;
  std::condition_variable cv;
  bool waiting = false;
  bool ended = false;
  bool wait_result = true;
  bool stop_seen = false;
  std::string name;

  void note_waiting() {
    std::lock_guard<std::mutex> l(m);
    waiting = true;
    cv.notify_all();
  }
  bool wait_for_waiting() {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::seconds(10), [this] { return waiting; });
  }
};

// A pipe whose read end a body blocks on and whose write end wakes it.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(pipe(fds), 0); }
  ~Pipe() {
    close(fds[0]);
    close(fds[1]);
  }
};

struct WaitCase {
  const char *what;
  // Runs the body's wait; returns what the wait said (true: still running).
  std::function<bool(Worker &, Seen &, Pipe &)> wait;
};

// Every way a body may wait ends at stop(), with the stop seen by the body.
TEST(Worker, StopEndsEveryKindOfWait) {
  const WaitCase cases[] = {
      {"agent clock", [](Worker &w, Seen &s, Pipe &) {
         s.note_waiting();
         return w.wait(3600);
       }},
      {"agent clock with a wake condition", [](Worker &w, Seen &s, Pipe &) {
         s.note_waiting();
         return w.wait(3600, [] { return false; });
       }},
      {"poll on the stop descriptor", [](Worker &w, Seen &s, Pipe &) {
         pollfd p{w.stop_fd(), POLLIN, 0};
         s.note_waiting();
         return poll(&p, 1, -1) != 1;
       }},
      {"blocking read ended by the interrupt hook", [](Worker &, Seen &s, Pipe &pipe) {
         char c = 0;
         s.note_waiting();
         return read(pipe.fds[0], &c, 1) != 1;
       }},
  };
  for (const WaitCase &c : cases) {
    SCOPED_TRACE(c.what);
    Seen seen;
    Pipe pipe;
    Worker worker;
    worker.set_interrupt([&pipe] { ASSERT_EQ(write(pipe.fds[1], "x", 1), 1); });
    ASSERT_TRUE(worker.start("test-worker-long-name", [&](Worker &w) {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      const bool result = c.wait(w, seen, pipe);
      std::lock_guard<std::mutex> l(seen.m);
      seen.name = name;
      seen.wait_result = result;
      seen.stop_seen = w.stop_requested();
      seen.ended = true;
    }));
    EXPECT_TRUE(worker.running());
    EXPECT_FALSE(worker.start("again", [](Worker &) {})) << "a running worker starts no second thread";
    ASSERT_TRUE(seen.wait_for_waiting());
    worker.stop();
    EXPECT_FALSE(worker.running());
    std::lock_guard<std::mutex> l(seen.m);
    EXPECT_TRUE(seen.ended) << "stop() returned before the body ended";
    EXPECT_FALSE(seen.wait_result);
    EXPECT_TRUE(seen.stop_seen);
    EXPECT_EQ(seen.name, "test-worker-lon");
  }
}

// A stopped worker starts again with a fresh stop state; stop without a
// running body, or twice, does nothing.
TEST(Worker, StartsAgainAfterStop) {
  Worker worker;
  worker.stop();
  for (int round = 0; round < 2; ++round) {
    Seen seen;
    ASSERT_TRUE(worker.start("again", [&](Worker &w) {
      EXPECT_FALSE(w.stop_requested());
      pollfd p{w.stop_fd(), POLLIN, 0};
      EXPECT_EQ(poll(&p, 1, 0), 0) << "the stop descriptor of an earlier round is not readable";
      seen.note_waiting();
      w.wait(3600);
    }));
    ASSERT_TRUE(seen.wait_for_waiting());
    worker.stop();
    worker.stop();
  }
}

// The process-wide stop ends a worker's waits too (the agent is stopping),
// and a wake condition ends one wait without a stop.
TEST(Worker, AgentStopAndWakeConditionEndWaits) {
  std::mutex m;
  bool woken = false;  // guarded by m; the agent clock notifies after it changes
  Seen seen;
  Seen second;
  Seen ended;
  bool wake_result = false;
  bool after_agent_stop = true;
  Worker worker;
  ASSERT_TRUE(worker.start("waits", [&](Worker &w) {
    seen.note_waiting();
    wake_result = w.wait(3600, [&] {
      std::lock_guard<std::mutex> l(m);
      return woken;
    });
    second.note_waiting();
    after_agent_stop = w.wait(3600);
    ended.note_waiting();
  }));
  ASSERT_TRUE(seen.wait_for_waiting());
  {
    std::lock_guard<std::mutex> l(m);
    woken = true;
  }
  agent_clock::notify();
  ASSERT_TRUE(second.wait_for_waiting());
  agent_clock::request_stop();
  EXPECT_TRUE(ended.wait_for_waiting()) << "the agent's stop did not end the wait";
  worker.stop();
  agent_clock::clear_stop();
  EXPECT_TRUE(wake_result);
  EXPECT_FALSE(after_agent_stop);
}

}  // namespace
