#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "core/poll_loop.h"

namespace {

using namespace std::chrono_literals;

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0); }
  ~Pipe() {
    close(fds[0]);
    close(fds[1]);
  }
  void put() const { EXPECT_EQ(write(fds[1], "x", 1), 1); }
  int read_end() const { return fds[0]; }
};

// Waits (bounded) until `done` holds; the loop's thread notifies `cv`.
struct Events {
  std::mutex m;
  std::condition_variable cv;
  bool wait_for(const std::function<bool()> &done) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, 10s, done);
  }
  void note(const std::function<void()> &change) {
    std::lock_guard<std::mutex> l(m);
    change();
    cv.notify_all();
  }
};

// A source on a pipe: counts its calls; drains the pipe unless told to
// leave it readable (then it is called on every turn).
class PipeSource final : public PollSource {
 public:
  PipeSource(Events &events, bool drain) : events_(events), drain_(drain) {}
  void collect(std::vector<pollfd> &fds) override { fds.push_back({pipe.read_end(), POLLIN, 0}); }
  void ready(const pollfd *fds, size_t count, Clock::time_point) override {
    ASSERT_EQ(count, 1u);
    ASSERT_NE(fds[0].revents & POLLIN, 0);
    char c;
    if (drain_) {
      EXPECT_EQ(read(pipe.read_end(), &c, 1), 1);
    }
    events_.note([this] { ++calls; });
  }
  Pipe pipe;
  int calls = 0;  // under events_.m

 private:
  Events &events_;
  bool drain_;
};

// A source without descriptor, due once at `due`.
class TimerSource final : public PollSource {
 public:
  TimerSource(Events &events, Clock::time_point due) : events_(events), due_(due) {}
  void collect(std::vector<pollfd> &) override {}
  Clock::time_point deadline() const override { return due_; }
  void ready(const pollfd *, size_t count, Clock::time_point now) override {
    EXPECT_EQ(count, 0u);
    EXPECT_GE(now, due_);
    due_ = Clock::time_point::max();
    events_.note([this] { ++calls; });
  }
  int calls = 0;  // under events_.m

 private:
  Events &events_;
  Clock::time_point due_;
};

// The task waits on a descriptor of its own with a far deadline; meanwhile
// the same poll serves a source, and the task's descriptor ends its wait.
TEST(PollLoop, SourcesAreServedWhileTheTaskWaits) {
  Events ev;
  PipeSource source(ev, true);
  TimerSource timer(ev, PollSource::Clock::now() + 20ms);
  Pipe own;
  PollLoop loop;  // stopped before the pipes close
  loop.add(source);
  loop.add(timer);
  ASSERT_TRUE(loop.start("t_loop"));
  bool waiting = false, returned = false;
  PollLoop::Wait seen = PollLoop::Wait::kTimeout;
  ASSERT_TRUE(loop.attach([&](PollLoop &l) {
    ev.note([&] { waiting = true; });
    const PollLoop::Wait w = l.wait(own.read_end(), PollSource::Clock::now() + 1h);
    ev.note([&] {
      seen = w;
      returned = true;
    });
  }));
  EXPECT_FALSE(loop.attach([](PollLoop &) {})) << "one task at a time";
  ASSERT_TRUE(ev.wait_for([&] { return waiting; }));
  for (int i = 1; i <= 3; ++i) {
    source.pipe.put();
    ASSERT_TRUE(ev.wait_for([&] { return source.calls == i; })) << "call " << i;
  }
  ASSERT_TRUE(ev.wait_for([&] { return timer.calls == 1; })) << "the deadline calls a source with no descriptor";
  {
    std::lock_guard<std::mutex> l(ev.m);
    EXPECT_FALSE(returned) << "the sources' turns leave the task waiting";
  }
  own.put();
  ASSERT_TRUE(ev.wait_for([&] { return returned; }));
  EXPECT_EQ(seen, PollLoop::Wait::kReady);
  EXPECT_EQ(timer.calls, 1) << "a deadline passed is served once";
  loop.stop();
  loop.remove(source);
  loop.remove(timer);
}

// detach and stop each end a task's wait (kEnd) and return once it returned.
TEST(PollLoop, DetachAndStopEndTheTasksWait) {
  for (const bool by_stop : {false, true}) {
    SCOPED_TRACE(by_stop ? "stop" : "detach");
    Events ev;
    PollLoop loop;
    ASSERT_TRUE(loop.start("t_loop"));
    bool waiting = false;
    std::atomic<bool> returned{false};
    PollLoop::Wait seen = PollLoop::Wait::kTimeout;
    ASSERT_TRUE(loop.attach([&](PollLoop &l) {
      ev.note([&] { waiting = true; });
      seen = l.wait(-1, PollSource::Clock::now() + 1h);
      EXPECT_TRUE(l.ending());
      returned.store(true);
    }));
    ASSERT_TRUE(ev.wait_for([&] { return waiting; }));
    if (by_stop) loop.stop();
    else loop.detach();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(seen, PollLoop::Wait::kEnd);
    if (!by_stop) {
      EXPECT_FALSE(loop.ending()) << "a new task may run";
      EXPECT_TRUE(loop.attach([](PollLoop &) {}));
    }
    loop.stop();
    EXPECT_FALSE(loop.attach([](PollLoop &) {})) << "no task without the loop";
  }
}

// Once remove returns the source is not called again, though its
// descriptor stays readable and the loop keeps turning for another one.
TEST(PollLoop, RemovedSourceIsNotCalledAgain) {
  Events ev;
  PipeSource removed(ev, false);
  PipeSource other(ev, true);
  PollLoop loop;  // stopped before the sources' pipes close
  loop.add(removed);
  loop.add(other);
  ASSERT_TRUE(loop.start("t_loop"));
  removed.pipe.put();  // readable for good: called on every turn
  ASSERT_TRUE(ev.wait_for([&] { return removed.calls >= 3; }));
  loop.remove(removed);
  int calls_at_removal = 0;
  {
    std::lock_guard<std::mutex> l(ev.m);
    calls_at_removal = removed.calls;
  }
  for (int i = 1; i <= 3; ++i) {
    other.pipe.put();
    ASSERT_TRUE(ev.wait_for([&] { return other.calls == i; }));
  }
  std::lock_guard<std::mutex> l(ev.m);
  EXPECT_EQ(removed.calls, calls_at_removal);
}

}  // namespace
