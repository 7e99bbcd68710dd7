// The agent's one poll loop: a Worker whose single poll watches the
// descriptors of every source attached to it (the stop signals, the
// connection-request server's sockets, the STUN socket) and calls each
// source when one of its descriptors is ready or its deadline came. Besides
// the sources it runs at most one task: a body written as a sequence of
// steps (the STUN client) whose every wait is a turn of this same poll, so
// the sources are served while the task waits. Source calls and the task's
// steps are short and never wait for a peer; a step that does block (a name
// lookup) holds the whole loop for its time.
#pragma once

#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "core/file_util.h"
#include "core/worker.h"

class PollSource {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~PollSource() = default;
  // Appends the descriptors the source waits on (none is allowed).
  virtual void collect(std::vector<pollfd> &fds) = 0;
  // When the source is to be called though none of its descriptors is
  // ready; time_point::max() for never.
  virtual Clock::time_point deadline() const { return Clock::time_point::max(); }
  // Called on the loop thread after a poll in which one of its entries (the
  // `count` it appended, revents set) became ready or its deadline passed.
  virtual void ready(const pollfd *fds, size_t count, Clock::time_point now) = 0;
};

class PollLoop {
 public:
  using Clock = PollSource::Clock;
  using Task = std::function<void(PollLoop &)>;
  enum class Wait { kReady, kTimeout, kEnd };

  PollLoop() = default;
  ~PollLoop() { stop(); }
  PollLoop(const PollLoop &) = delete;
  PollLoop &operator=(const PollLoop &) = delete;

  // Starts the loop's thread named `name`. False when it runs already or
  // no thread could be made.
  bool start(const char *name);
  // Ends the task's waits (kEnd), lets the task return and joins the
  // thread. Sources stay attached but are no longer called.
  void stop();
  bool running() const { return worker_.running(); }

  // Any thread. The source is called from the next turn on, until remove.
  void add(PollSource &source);
  // Any thread, never from a source's own call. Once it returns the loop
  // does not call the source again (a call under way has ended).
  void remove(PollSource &source);

  // Any thread: the task runs on the loop thread from the next turn. False
  // when the loop is not running or runs a task already.
  bool attach(Task task);
  // Ends the task's waits (kEnd) and returns once the task returned; at
  // once when none runs.
  void detach();

  // The task's side, on the loop thread: serves the sources until `fd` (when
  // not -1) is readable (kReady), `until` passed (kTimeout), or the task is
  // detached or the loop stopped (kEnd).
  Wait wait(int fd, Clock::time_point until);
  // True once the task is to return (detach or stop).
  bool ending() const;

 private:
  struct Entry {
    PollSource *source;
    uint64_t id;
  };
  // One poll over the sources, `fd` beside them; its revents.
  short turn(int fd, Clock::time_point until);
  void wake();
  void body(Worker &self);

  std::mutex sources_lock_;  // held while the sources are asked and called, never across the poll
  std::vector<Entry> sources_;
  uint64_t next_id_ = 1;

  std::mutex task_lock_;
  std::condition_variable task_done_;
  Task task_;
  bool task_attached_ = false;
  std::atomic<bool> detaching_{false};

  WakePipe wake_;
  Worker worker_;  // last: stopped before the state its thread uses goes
};
