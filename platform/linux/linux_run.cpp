/*
 * Runs a program straight from an argument vector and polls for its end against the monotonic
 * clock, so a tool that overruns its time is killed and reaped instead of holding the caller. A
 * second helper builds such a vector for the ip tool, taking its path from the environment through
 * setting().
 */
#include "linux_run.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "linux_sys.h"

extern char **environ;

namespace linuxdev {

int run_command(const std::vector<std::string> &argv, int timeout_s) {
  if (argv.empty() || argv[0].empty()) return -1;
  std::vector<char *> args;
  // The pointers borrow the strings in argv, which must stay unchanged until the spawn call
  // returns; the cast only satisfies its char *const[] parameter.
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // The agent's descriptors are close-on-exec; the child gets only the three above.
  const int rc = argv[0].find('/') == std::string::npos
                     ? posix_spawnp(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ)
                     : posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    int status = 0;
    // WNOHANG returns 0 while the child still runs, which lets the loop check the deadline between
    // polls.
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0) return -1;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec >= timeout_s) {
      kill(pid, SIGKILL);
      // SIGKILL alone would leave a zombie, so the child is collected here as well.
      waitpid(pid, &status, 0);
      return -1;
    }
    const timespec pause{0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

std::vector<std::string> ip_command(std::initializer_list<std::string> args) {
  std::vector<std::string> v{setting("CPE_LINUX_IP", "/sbin/ip")};
  v.insert(v.end(), args.begin(), args.end());
  return v;
}

}  // namespace linuxdev
