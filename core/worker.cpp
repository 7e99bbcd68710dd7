#include "core/worker.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/agent_clock.h"

bool Worker::start(const char *name, std::function<void(Worker &)> body) {
  std::lock_guard<std::mutex> hold(lock_);
  if (thread_.joinable()) return false;
  if (!stop_pipe_.open()) return false;
  stop_.store(false);
  std::string thread_name(name ? name : "");
  thread_name.resize(std::min<size_t>(thread_name.size(), 15));
  try {
    thread_ = std::thread([this, body = std::move(body), thread_name] {
      if (!thread_name.empty()) pthread_setname_np(pthread_self(), thread_name.c_str());
      body(*this);
    });
  } catch (const std::system_error &) {
    return false;
  }
  return true;
}

void Worker::stop() {
  std::lock_guard<std::mutex> hold(lock_);
  if (!thread_.joinable()) return;
  stop_.store(true);
  agent_clock::notify();
  stop_pipe_.signal();
  if (interrupt_) interrupt_();
  thread_.join();
}

bool Worker::running() const {
  std::lock_guard<std::mutex> hold(lock_);
  return thread_.joinable();
}

bool Worker::wait(double seconds) {
  return wait(seconds, [] { return false; });
}

bool Worker::wait(double seconds, const std::function<bool()> &wake) {
  const bool clock_running = agent_clock::wait(seconds, [&] { return stop_.load() || wake(); });
  return clock_running && !stop_.load();
}
