// Starts the real cpe_agent for integration tests, with its own configuration
// directory, configuration store, simulated-gateway state and diagnostics dir.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "test_support.h"

namespace testsupport {

// Result of a finished process.
struct RunResult {
  int exit_status = -1;  // exit code, or -1 when killed by a signal or timed out
  int term_signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
};

// A sandbox for one agent: directories and the environment that points the
// agent, the store and the simulated gateway at them.
class AgentSandbox {
 public:
  AgentSandbox();
  // Removes the agent's command queue: System V queues outlive the processes.
  ~AgentSandbox();
  const std::string &root() const { return dir_.path(); }
  std::string conf_dir() const { return dir_.path() + "conf/"; }
  std::string log_dir() const { return dir_.path() + "log/"; }
  std::string state_dir() const { return dir_.path() + "gw/"; }
  std::string diag_dir() const { return dir_.path() + "diag/"; }
  std::string store_path() const { return dir_.path() + "valmer.db"; }
  // The environment every process of this sandbox runs with (on top of the caller's).
  std::map<std::string, std::string> &env() { return env_; }
  // Copies a data-model pair from examples/ into the configuration directory.
  void install_model(const std::string &tr098 = "examples/param.xml",
                     const std::string &tr181 = "examples/param_tr181.xml");
  // Writes a configuration-store item with the bundled valmer_tool; `type` is
  // "text", "int" or "short", empty for the tool's default for that item.
  // Writes stun.conf (the sandbox starts with STUN switched off).
  void write_stun_conf(const std::string &addr, int enable, const std::string &server, int server_port,
                       int keepalive, int retransmissions, int response_wait, int first_pause, int local_port,
                       const std::string &username = "", const std::string &password = "");
  void store_set(const std::string &item_hex, const std::string &value,
                 const std::string &type = "");
  // Sends one local command to the agent's message queue the way the
  // gateway's own processes do (the queue is made if the agent has not yet).
  // False when the queue cannot be reached or the text does not fit.
  bool send_command(const std::string &text);

 private:
  TempDir dir_;
  std::map<std::string, std::string> env_;
};

// Local ports of the listening TCP sockets (IPv4 and IPv6) that process
// `pid` holds open: shows a descriptor that survived an exec.
std::vector<int> listening_ports(pid_t pid);

// A running process whose standard output and error go to files.
class Process {
 public:
  Process(const std::string &program, const std::vector<std::string> &args,
          const std::map<std::string, std::string> &env, const std::string &work_dir);
  ~Process();
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  std::string out() const;
  std::string err() const;
  // Polls `predicate` until it holds or the timeout passes.
  template <typename Pred>
  bool wait_until(Pred predicate, std::chrono::milliseconds timeout) {
    return testsupport::wait_until(predicate, timeout);
  }
  // Waits for the process to end; kills it after the timeout.
  RunResult wait(std::chrono::milliseconds timeout);
  // Sends `sig` and waits for the end.
  RunResult stop(int sig, std::chrono::milliseconds timeout);

 private:
  RunResult collect(int status, bool timed_out);
  pid_t pid_ = -1;
  bool reaped_ = false;
  int last_status_ = 0;
  TempDir io_;
};

// Runs a program to its end with the given environment (bounded by `timeout`).
RunResult run_process(const std::string &program, const std::vector<std::string> &args,
                      const std::map<std::string, std::string> &env,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Runs `argv` (program first, no extra environment, 20 s at most): true when
// it exits 0; `output` (may be null) gets what it printed on both streams.
bool run_command(const std::vector<std::string> &argv, std::string *output = nullptr);

}  // namespace testsupport
