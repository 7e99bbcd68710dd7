// The agent's process entry: options, start-up, service threads, then the
// session trigger for the life of the process.
#include <getopt.h>
#include <malloc.h>
#include <pthread.h>
#include <poll.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <mutex>
#include <vector>

#include <mxml.h>
#include <openssl/opensslv.h>

#include "app/init.h"
#include "cpe_build_config.h"
#include "cli/CLI.h"
#include "connreq/conn_req_server.h"
#include "connreq/stun_client.h"
#include "core/agent_clock.h"
#include "core/file_util.h"
#include "core/global_res.h"
#include "core/logger.h"
#include "core/poll_loop.h"
#include "model/TRF_param.h"
#include "rpc/scheduleinform.h"
#include "session/download_scheduler.h"
#include "session/event.h"
#include "session/heartbeat.h"
#include "session/transfer_tasks.h"
#include "session/transfer_worker.h"
#include "tasks/diag_runner.h"

namespace {

constexpr LogSite kLogSite{"cpe_agent", 0};

[[noreturn]] void fail_exit() { exit(255); }

void info(const char *text) { syslog(LOG_USER | LOG_INFO, "%s", text); }

// Termination signals stop the agent through its normal path: every module
// stops, main returns and the process exits as usual (so leak checks of the
// sanitizer build run). A session that does not end within kStopGraceSeconds
// is cut: the process then ends here, never while a state file is written.
constexpr int kStopGraceSeconds = 20;

// The one poll loop (p_loop): the stop signals from start to end, the
// connection-request server and the STUN client between their init and stop.
PollLoop service_loop;

// SIGTERM and SIGINT, blocked in every thread, read from a signalfd by the
// poll loop. The first one stops the agent; after it the loop waits
// kStopGraceSeconds of real time, ended early when main has stopped every
// module and then the loop.
class StopSignals final : public PollSource {
 public:
  explicit StopSignals(const sigset_t &set) : fd_(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK)) {
    if (fd_.get() < 0) LOG(1, "signalfd failed: stop signals are not handled\n");
  }
  void collect(std::vector<pollfd> &fds) override {
    if (fd_.get() >= 0 && grace_end_ == Clock::time_point::max()) fds.push_back({fd_.get(), POLLIN, 0});
  }
  Clock::time_point deadline() const override { return grace_end_; }
  void ready(const pollfd *, size_t, Clock::time_point now) override {
    if (grace_end_ != Clock::time_point::max()) {
      if (now < grace_end_) return;
      std::unique_lock<std::shared_mutex> hold(persist_lock());
      LOG(1, "Agent did not stop within %d s, exiting\n", kStopGraceSeconds);
      exit_logger();
      fflush(nullptr);
      _exit(0);
    }
    signalfd_siginfo info{};
    if (read(fd_.get(), &info, sizeof info) != sizeof info) return;
    const int sig = static_cast<int>(info.ssi_signo);
    LOG(1, "Received signal %d (%s), agent stopping\n", sig, strsignal(sig));
    syslog(LOG_USER | LOG_INFO, "cpe agent stopped by signal %d.\n", sig);
    if (agent_clock::request_stop()) {
      // The device is restarting the agent in place: the signal is sent again
      // and stays pending (blocked in every thread) into the restarted agent,
      // which then stops as asked.
      LOG(1, "Device restart under way: the stop goes to the restarted agent\n");
      kill(getpid(), sig);
    }
    stop_session_trigger();
    grace_end_ = now + std::chrono::seconds(kStopGraceSeconds);
  }

 private:
  UniqueFd fd_;
  Clock::time_point grace_end_ = Clock::time_point::max();
};

// The STUN thread's binding changes go through the notification rules of the
// changed-parameter list, under the tree lock like every local change.
int report_stun_values(const char *names[], int count) {
  std::lock_guard<std::mutex> hold(tree_lock);
  return val_changed(names, count);
}

// Stops every module started by main, in the reverse order of their start.
void stop_modules() {
  stop_schedule_inform();
  if (!wait_session_over(kStopGraceSeconds * 1000)) LOG(1, "Session still running at stop\n");
  stop_stun();
  stop_CRS();
  stop_CLI();
  stop_heartbeat();
  stop_download_scheduler();
  transfer_worker::stop();
  stop_diagnostics();
}

bool store_dir_option(char (&dir)[100], int opt, const char *arg, int longest_name) {
  size_t n = strlen(arg);
  if (n + static_cast<size_t>(longest_name) > static_cast<size_t>(kMaxPathLen)) {
    printf("Option -%c: directory \"%s\" is too long, at most %d characters are allowed\n", opt,
           arg, kMaxPathLen - longest_name);
    return false;
  }
  copy_field(dir, arg);
  return true;
}

void print_usage() {
  printf(
      "Usage: cpe_agent -F CONF_DIR/ [-P LOG_DIR/] [-L LEVEL] [-M MODE] [-S SIZE_KIB]\n"
      "       cpe_agent -h | --help\n"
      "       cpe_agent -V | --version\n"
      "\n"
      "The CWMP (TR-069) agent of the gateway.\n"
      "\n"
      "  -F CONF_DIR/  configuration directory (data models, state files), written\n"
      "                /dir/ with a leading and a trailing slash; mandatory\n"
      "  -P LOG_DIR/   directory of cpe.log, same form (default: CONF_DIR/)\n"
      "  -L LEVEL      log level: 0 silent, 1 failures only ... 4 every message (default 4),\n"
      "                5 also a line per parameter named or answered\n"
      "  -M MODE       log output: 0 standard error, 1 log file, 2 both (default 0)\n"
      "  -S SIZE_KIB   size of cpe.log before it is rotated to cpe.log.bak (default 30)\n"
      "  -h, --help    this text\n"
      "  -V, --version version and build options\n"
      "\n"
      "A start-up failure ends the agent with exit status 255. SIGTERM or SIGINT\n"
      "stops it cleanly (exit status 0). Default paths of this build:\n"
      "  device library     CPE_LIBDEV_PATH=%s\n"
      "  diagnostics        CPE_DIAG_DIR=%s\n"
      "  command queue key  CPE_CLI_KEY_PATH=%s\n"
      "(each environment variable overrides its default)\n",
      CPE_DEFAULT_LIBDEV_PATH, CPE_DEFAULT_DIAG_DIR, CPE_DEFAULT_CLI_KEY_PATH);
}

void print_version() {
  printf("cpe_agent %s\n", CPE_VERSION);
  printf("build: %s, %s, compiler %s, C++ %ld\n", CPE_BUILD_TYPE, CPE_BUILD_OPTIONS, __VERSION__,
         static_cast<long>(__cplusplus));
  printf("libraries: %s, Mini-XML %d.%d\n", OPENSSL_VERSION_TEXT, MXML_MAJOR_VERSION,
         MXML_MINOR_VERSION);
  printf("defaults: CPE_LIBDEV_PATH=%s CPE_DIAG_DIR=%s CPE_CLI_KEY_PATH=%s\n",
         CPE_DEFAULT_LIBDEV_PATH, CPE_DEFAULT_DIAG_DIR, CPE_DEFAULT_CLI_KEY_PATH);
}

}  // namespace

int main(int argc, char *argv[]) {
  // One malloc arena for every thread: per-thread arenas each kept the peak
  // of what their thread once held (a whole-tree answer, a transfer, a
  // diagnostic run), given back to the system and faulted in again.
  mallopt(M_ARENA_MAX, 1);
  def_level = 4;
  log_size = 30;
  log_out_mode = 0;
  log_module = 0;
  memset(agent_paths.conf_dir, 0, sizeof(agent_paths.conf_dir));
  memset(agent_paths.log_dir, 0, sizeof(agent_paths.log_dir));

  // -h and -V answer before anything starts; the others keep their meaning.
  static const option kLongOptions[] = {
      {"help", no_argument, nullptr, 'h'}, {"version", no_argument, nullptr, 'V'}, {}};
  opterr = 0;
  int opt;
  while ((opt = getopt_long(argc, argv, ":F:M:P:L:S:hV", kLongOptions, nullptr)) != -1) {
    switch (opt) {
      case 'h':
        print_usage();
        return 0;
      case 'V':
        print_version();
        return 0;
      case 'F':
        if (!store_dir_option(agent_paths.conf_dir, opt, optarg, longest_conf_file_name())) fail_exit();
        break;
      case 'P':
        if (!store_dir_option(agent_paths.log_dir, opt, optarg, longest_log_file_name())) fail_exit();
        break;
      case 'L':
        def_level = atoi(optarg);
        break;
      case 'M':
        log_out_mode = atoi(optarg);
        break;
      case 'S':
        log_size = atoi(optarg);
        break;
      case ':':
        printf("Option requires a argument\n");
        fail_exit();
      default:
        break;  // unknown options are ignored
    }
  }
  if (agent_paths.log_dir[0] == '\0') copy_field(agent_paths.log_dir, agent_paths.conf_dir);
  // After the options: -h and -V start nothing.
  syslog(LOG_USER | LOG_INFO, "cpe agent starting.\n");

  openlog("Varkel", 0, LOG_USER);

  // Broken connections are reported by send(), not by a fatal signal.
  signal(SIGPIPE, SIG_IGN);
  log_flush_on_crash();
  static sigset_t term_set;
  sigemptyset(&term_set);
  sigaddset(&term_set, SIGTERM);
  sigaddset(&term_set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &term_set, nullptr);
  StopSignals stop_signals(term_set);
  service_loop.add(stop_signals);
  if (!service_loop.start("p_loop")) {
    LOG(1, "Create thread p_loop failed\n");
    fail_exit();
  }

  if (init_cpe() != 0) {
    LOG(1, "Initialize global variables failed\n");
    info("init_cpe fail.\n");
    fail_exit();
  }
  LOG(4, "Initialize global variables success\n");
  info("init_cpe success.\n");

  // Work left by the last run: saved tasks, a pending Download, pending
  // TransferCompletes. Done holding the ACS connection slot, which guards the
  // transfer state; a resumed transfer runs on its worker, never here.
  while (sem_wait(&SEM_CONNECTED) != 0 && errno == EINTR) {
  }
  const int unfinished = init_unfinished_task();
  if (unfinished == 0 || unfinished == 1) {
    LOG(4, "Initialize for unfinished task success\n");
    info("init_unfinished_task success.");
  } else if (unfinished == 2) {
    LOG(4, "Can't get task num\n");
    info("init_unfinished_task can't get task num.\n");
  } else {
    LOG(1, "Initialize for unfinished task failed\n");
    info("init_unfinished_task fail.\n");
    fail_exit();
  }
  if (init_download_phase2() != 0) {
    LOG(1, "Initialize for download phase2 failed\n");
    info("init_download_phase2 fail.\n");
    fail_exit();
  }
  LOG(4, "Initialize for download phase2 success\n");
  info("init_download_phase2 success.\n");
  transfer_worker::start();
  transfer_worker::release_connection_slot();
  if (init_CLI() != 0) {
    LOG(1, "Invoke CLI module failed\n");
    info("init_CLI fail.\n");
    fail_exit();
  }
  LOG(4, "Invoke CLI module success\n");
  info("init_CLI success.\n");
  if (init_CRS(service_loop) != 0) {
    LOG(1, "Invoke init_CRS() failed\n");
    info("init_CRS fail.\n");
    fail_exit();
  }
  LOG(4, "Invoke init_CRS() success\n");
  info("init_CRS success.\n");
  set_stun_value_changed(report_stun_values);
  if (init_stun(service_loop) != 0) {
    LOG(1, "Invoke init_stun() failed\n");
    info("init_stun fail.\n");
    fail_exit();
  }
  LOG(4, "Invoke init_stun() success\n");
  info("init_stun success.\n");
  init_heartbeat();

  // The boot events, then the session trigger for the life of the process.
  if (init_event() != 0) {
    LOG(1, "Invoke event module failed\n");
    info("init_event fail.\n");
    fail_exit();
  }
  LOG(4, "Invoke event module success\n");
  info("init_event success.\n");
  stop_modules();
  service_loop.stop();
  service_loop.remove(stop_signals);
  LOG(4, "Agent stopped\n");
  {
    // No state file is being written when the process goes.
    std::unique_lock<std::shared_mutex> hold(persist_lock());
    exit_logger();
  }
  return 0;
}
