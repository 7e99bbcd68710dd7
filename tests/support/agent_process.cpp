/*
 * Runs programs as child processes for tests and keeps each agent's files, environment and command
 * queue apart from others. The sandbox fills its environment map in the constructor; Process lays
 * such a map over the inherited environment between fork and exec. The child's two output streams
 * go to files in the Process's own temporary directory, so they can be read while it runs and are
 * gathered into a RunResult once it has ended. A child can be reaped just once, so the reaped flag
 * guards the later waits and signals.
 */
#include "agent_process.h"

#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char **environ;

namespace testsupport {

AgentSandbox::AgentSandbox() {
  // The directories come first because write_stun_conf below opens a file in conf/, and opening a
  // file does not create its directory.
  for (const char *d : {"conf", "log", "gw", "diag"})
    std::filesystem::create_directories(dir_.path() + d);
  env_["CPE_LIBDEV_PATH"] = LIBDEV_PATH;
  env_["VALMER_STORE"] = store_path();
  env_["SIMGW_STATE_DIR"] = state_dir();
  env_["CPE_DIAG_DIR"] = diag_dir();
  env_["CPE_CLI_KEY_PATH"] = conf_dir() + "param.xml";
  // Any free command port: the default one would make agents of suites that
  // run side by side refuse to start.
  // (Built from a char: assigning the one-letter literal trips a false
  // -Wrestrict of g++ 12 at -O3.)
  env_["CPE_CLI_PORT"] = std::string(1, '0');
  // STUN off unless a test turns it on: the default client would send to the
  // ACS's port and report a silent server with sessions of its own.
  write_stun_conf("", 0, "", 3478, 10, 3, 2, 30, 50001);
}

void AgentSandbox::write_stun_conf(const std::string &addr, int enable, const std::string &server, int server_port,
                                   int keepalive, int retransmissions, int response_wait, int first_pause,
                                   int local_port, const std::string &username, const std::string &password) {
  write_file(conf_dir() + "stun.conf",
             addr + "\n10\n" + std::to_string(enable) + "\n" + server + "\n" + std::to_string(server_port) + "\n" +
                 username + "\n" + password + "\n10\n" + std::to_string(keepalive) + "\n0\n" +
                 std::to_string(retransmissions) + "\n" + std::to_string(response_wait) + "\n" +
                 std::to_string(first_pause) + "\n" + std::to_string(local_port) + "\n");
}

bool AgentSandbox::send_command(const std::string &text) {
  // ftok derives the key from an existing file, so this returns false until there is a param.xml,
  // which install_model copies in.
  const key_t key = ftok(env_["CPE_CLI_KEY_PATH"].c_str(), 0xff);
  if (key == -1) return false;
  const int qid = msgget(key, IPC_CREAT | 0600);
  if (qid < 0) return false;
  struct {
    long mtype;
    char mtext[256];
  } msg{};
  // msgsnd rejects a message type below 1.
  msg.mtype = 1;
  // The terminating NUL is sent too, so 255 characters is the longest text that fits.
  if (text.size() >= sizeof msg.mtext) return false;
  std::memcpy(msg.mtext, text.c_str(), text.size() + 1);
  // The length leaves out mtype: a 5-character command is sent as 6 bytes. With flags 0 the call
  // blocks while the queue is full.
  return msgsnd(qid, &msg, text.size() + 1, 0) == 0;
}

// Joins two views of /proc by socket inode: the process's descriptor links give the inodes it
// holds, the kernel's TCP tables give the port of each inode.
std::vector<int> listening_ports(pid_t pid) {
  std::set<unsigned long> mine;
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  // With the error code, a process that has already gone gives an empty loop instead of an
  // exception.
  for (const auto &entry : std::filesystem::directory_iterator(fd_dir, ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), link_ec).string();
    unsigned long inode = 0;
    if (!link_ec && std::sscanf(target.c_str(), "socket:[%lu]", &inode) == 1) mine.insert(inode);
  }
  std::vector<int> out;
  for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(read_file(table));
    std::string line;
    std::getline(lines, line);  // column titles
    while (std::getline(lines, line)) {
      // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout;
      unsigned long inode = 0;
      if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
      const size_t colon = local.rfind(':');
      // State 0A is LISTEN. The port is the hexadecimal part after the last colon: 0100007F:1F90
      // gives 8080.
      if (state == "0A" && mine.count(inode) != 0 && colon != std::string::npos)
        out.push_back(static_cast<int>(std::stoul(local.substr(colon + 1), nullptr, 16)));
    }
  }
  return out;
}

AgentSandbox::~AgentSandbox() {
  key_t key = ftok(env_["CPE_CLI_KEY_PATH"].c_str(), 0xff);
  if (key == -1) return;
  // No IPC_CREAT here, so a queue that was never made is not created just to be removed. The key
  // file still exists, as dir_ is destroyed after this body.
  int qid = msgget(key, 0);
  if (qid >= 0) msgctl(qid, IPC_RMID, nullptr);
}

void AgentSandbox::install_model(const std::string &tr098, const std::string &tr181) {
  std::filesystem::copy_file(std::string(CPE_SOURCE_DIR) + "/" + tr098, conf_dir() + "param.xml",
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(std::string(CPE_SOURCE_DIR) + "/" + tr181,
                             conf_dir() + "param_tr181.xml",
                             std::filesystem::copy_options::overwrite_existing);
}

void AgentSandbox::store_set(const std::string &item_hex, const std::string &value,
                             const std::string &type) {
  std::vector<std::string> args = {"set", item_hex, value};
  if (!type.empty()) args.push_back(type);
  RunResult r = run_process(VALMER_TOOL_PATH, args, env_);
  // A tool that was killed or timed out has exit status -1 and so throws as well.
  if (r.exit_status != 0) throw std::runtime_error("valmer_tool set failed: " + r.err);
}

Process::Process(const std::string &program, const std::vector<std::string> &args,
                 const std::map<std::string, std::string> &env, const std::string &work_dir) {
  std::string out_path = io_.file("stdout");
  std::string err_path = io_.file("stderr");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The parent learns of a failed setup or exec only through exit status 127. A relative program
    // path is resolved after this change of directory.
    if (!work_dir.empty() && chdir(work_dir.c_str()) != 0) _exit(127);
    if (!freopen(out_path.c_str(), "w", stdout) || !freopen(err_path.c_str(), "w", stderr))
      _exit(127);
    setvbuf(stdout, nullptr, _IONBF, 0);
    for (const auto &[k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // _exit skips the exit handlers and stdio buffers that the child copied from the test program.
    _exit(127);
  }
}

Process::~Process() {
  if (pid_ > 0 && !reaped_) {
    // The child is killed and reaped before io_ is destroyed, so it cannot write into a directory
    // being removed.
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
  }
}

bool Process::running() {
  if (reaped_) return false;
  int status;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  reaped_ = true;
  // waitpid hands out the status once, so it is kept for wait(), which may come long after.
  last_status_ = status;
  return false;
}

std::string Process::out() const { return read_file(io_.file("stdout")); }
std::string Process::err() const { return read_file(io_.file("stderr")); }



// Call it only after the child is reaped, when the output is complete. Exit code 3 gives
// exit_status 3 and term_signal 0; death by SIGKILL gives -1 and 9.
RunResult Process::collect(int status, bool timed_out) {
  RunResult r;
  r.timed_out = timed_out;
  if (WIFEXITED(status)) r.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.term_signal = WTERMSIG(status);
  r.out = out();
  r.err = err();
  return r;
}

RunResult Process::wait(std::chrono::milliseconds timeout) {
  bool done = wait_until([this] { return !running(); }, timeout);
  if (!done) {
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    return collect(status, true);
  }
  return collect(last_status_, false);
}

RunResult Process::stop(int sig, std::chrono::milliseconds timeout) {
  // running() is asked first so that a reaped pid, which the system may have reused, is not
  // signalled. A child that ignores `sig` is killed by wait() after the timeout.
  if (running()) kill(pid_, sig);
  return wait(timeout);
}

RunResult run_process(const std::string &program, const std::vector<std::string> &args,
                      const std::map<std::string, std::string> &env,
                      std::chrono::milliseconds timeout) {
  Process p(program, args, env, "");
  return p.wait(timeout);
}

bool run_command(const std::vector<std::string> &argv, std::string *output) {
  if (argv.empty()) return false;
  // execv does not search PATH, so argv[0] must be a path to the program.
  const RunResult r = run_process(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), {});
  if (output) *output = r.out + r.err;
  return r.exit_status == 0;
}

}  // namespace testsupport
