// Small helpers shared by the unit and integration tests.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "test_paths.h"

namespace testsupport {

void sleep_ms(int ms);
// Polls `pred` every 10 ms until it holds or `limit` passes; its last value.
template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    sleep_ms(10);
  }
  return pred();
}

// A fresh directory under /tmp, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  // The directory with a trailing '/', the form the agent wants.
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + name; }

 private:
  std::string path_;
};

std::string read_file(const std::string &path);
bool write_file(const std::string &path, const std::string &content);
bool file_exists(const std::string &path);
std::vector<std::string> split_lines(const std::string &text);
// The lines that end with a newline: a file another process is still
// appending to may end inside a line, which is left out until it is whole.
std::vector<std::string> complete_lines(const std::string &text);
// Non-overlapping occurrences of `needle` (not empty) in `text`.
size_t count_of(const std::string &text, const std::string &needle);

// Sets an environment variable for the lifetime of the object, restoring the old value.
class ScopedEnv {
 public:
  ScopedEnv(const char *name, const std::string &value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

 private:
  std::string name_;
  std::string old_;
  bool had_old_;
};

}  // namespace testsupport

namespace testsupport {
// A TCP port free on every address a moment ago, below the kernel's range
// for the ports it picks itself.
int free_tcp_port();

// A listening loopback socket on a free port; accept() is left to the test.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener();
  ~Listener();
  Listener(const Listener &) = delete;
  Listener &operator=(const Listener &) = delete;
};
}  // namespace testsupport

namespace testsupport {
// The emulator command that runs this build's programs (qemu-user in a cross
// build, words without spaces), empty in a native build.
std::vector<std::string> target_emulator();
// Shell text that starts `program`, one of this build's programs.
std::string target_command(const std::string &program);
// Replaces the process with this build's `program` (argv[0] `arg0`), through
// the emulator when there is one; returns only when the exec failed.
void exec_target(const std::string &program, const std::vector<std::string> &args);
}  // namespace testsupport
