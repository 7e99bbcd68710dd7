#include "core/poll_loop.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

bool PollLoop::start(const char *name) {
  if (worker_.running()) return false;
  if (!wake_.open()) return false;
  detaching_.store(false);
  return worker_.start(name, [this](Worker &self) { body(self); });
}

void PollLoop::stop() {
  worker_.stop();
  // A task that never got its turn is dropped with the thread.
  std::lock_guard<std::mutex> hold(task_lock_);
  task_ = nullptr;
  task_attached_ = false;
  task_done_.notify_all();
}

void PollLoop::add(PollSource &source) {
  {
    std::lock_guard<std::mutex> hold(sources_lock_);
    sources_.push_back({&source, next_id_++});
  }
  wake();
}

void PollLoop::remove(PollSource &source) {
  std::lock_guard<std::mutex> hold(sources_lock_);
  sources_.erase(std::remove_if(sources_.begin(), sources_.end(), [&](const Entry &e) { return e.source == &source; }),
                 sources_.end());
}

bool PollLoop::attach(Task task) {
  {
    std::lock_guard<std::mutex> hold(task_lock_);
    if (task_attached_ || !worker_.running()) return false;
    task_ = std::move(task);
    task_attached_ = true;
  }
  wake();
  return true;
}

void PollLoop::detach() {
  std::unique_lock<std::mutex> hold(task_lock_);
  if (!task_attached_) return;
  detaching_.store(true);
  wake();
  task_done_.wait(hold, [this] { return !task_attached_; });
  detaching_.store(false);
}

bool PollLoop::ending() const { return worker_.stop_requested() || detaching_.load(); }

PollLoop::Wait PollLoop::wait(int fd, Clock::time_point until) {
  for (;;) {
    if (ending()) return Wait::kEnd;
    if (Clock::now() >= until) return Wait::kTimeout;
    const short revents = turn(fd, until);
    if (fd >= 0 && (revents & (POLLIN | POLLERR | POLLHUP)) != 0) return ending() ? Wait::kEnd : Wait::kReady;
  }
}

void PollLoop::wake() { wake_.signal(); }

short PollLoop::turn(int fd, Clock::time_point until) {
  struct Slice {
    uint64_t id;
    size_t begin;
    size_t count;
  };
  std::vector<pollfd> fds{{worker_.stop_fd(), POLLIN, 0}, {wake_.read_fd(), POLLIN, 0}, {fd, POLLIN, 0}};
  std::vector<Slice> slices;
  {
    std::lock_guard<std::mutex> hold(sources_lock_);
    for (const Entry &e : sources_) {
      const size_t begin = fds.size();
      e.source->collect(fds);
      slices.push_back({e.id, begin, fds.size() - begin});
      until = std::min(until, e.source->deadline());
    }
  }
  int timeout = -1;
  if (const auto start = Clock::now(); until <= start) {
    timeout = 0;
  } else if (until != Clock::time_point::max()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - start).count() + 1;
    timeout = static_cast<int>(std::min<long long>(left, INT_MAX));
  }
  // A negative descriptor is left alone by poll (no task descriptor).
  if (poll(fds.data(), fds.size(), timeout) < 0) {
    if (errno != EINTR) return 0;
    for (pollfd &p : fds) p.revents = 0;
  }
  if (fds[1].revents != 0) wake_.drain();
  if (worker_.stop_requested()) return 0;
  const auto now = Clock::now();
  std::lock_guard<std::mutex> hold(sources_lock_);
  size_t at = 0;  // sources_ keeps its order; removed ones are skipped
  for (const Slice &s : slices) {
    while (at < sources_.size() && sources_[at].id < s.id) ++at;
    if (at == sources_.size() || sources_[at].id != s.id) continue;
    PollSource &source = *sources_[at].source;
    bool due = now >= source.deadline();
    for (size_t i = s.begin; i < s.begin + s.count && !due; ++i) due = fds[i].revents != 0;
    if (due) source.ready(fds.data() + s.begin, s.count, now);
  }
  return fds[2].revents;
}

void PollLoop::body(Worker &self) {
  while (!self.stop_requested()) {
    Task task;
    {
      std::lock_guard<std::mutex> hold(task_lock_);
      if (task_attached_) task = task_;
    }
    if (!task) {
      turn(-1, Clock::time_point::max());
      continue;
    }
    task(*this);
    std::lock_guard<std::mutex> hold(task_lock_);
    task_ = nullptr;
    task_attached_ = false;
    task_done_.notify_all();
  }
}
