// Local command interface over a System V message queue.
#include "cli/CLI.h"

#include <mutex>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "core/agent_conf.h"
#include "core/changed_params.h"
#include "core/event_list.h"
#include "core/file_util.h"
#include "core/global_res.h"
#include "core/logger.h"
#include "core/settings.h"
#include "core/worker.h"
#include "model/TRF_param.h"
#include "session/autonomous_transfer.h"
#include "session/event.h"
#include "session/heartbeat.h"

namespace {
constexpr LogSite kLogSite{"CLI", 3};
constexpr long long kMaxLogSizeKib = 1024LL * 1024;  // 1 GiB
constexpr long long kMaxLogModule = 255;
// Message type of stop_CLI's wake-up; the gateway's senders do not use it.
constexpr long kStopMsgType = 0x7fff0cf0;


// ---- Command thread state -------------------------------------------------------

// The command thread. stop() wakes its receive with a message of the
// reserved type (the queue stays: messages sent meanwhile are for the next
// run); it looks at the stop after storing the queue and before each receive,
// so a stop that found no queue yet is seen too.
// One record: the queue the thread reads (-1 while it has none; read whole
// by stop()) and the worker, last so that it is joined first.
struct CommandThread {
  std::atomic<int> qid{-1};
  Worker worker;
};
CommandThread g_cli;

// Settings read once by init_CLI and handed to the thread on the heap, so the thread never depends
// on init_CLI's stack frame.
struct CliConfig {
  std::string key_path;
  int port;
};

// Waits `seconds` of agent time; false when a stop was requested.
bool pause_unless_stopped(int seconds) { return g_cli.worker.wait(seconds); }

bool cli_stopping() { return g_cli.worker.stop_requested(); }

void wake_receive() {
  const int qid = g_cli.qid.load();
  if (qid < 0) return;
  cli_msg wake{};
  wake.mtype = kStopMsgType;
  // A full queue needs no wake-up: the thread is reading it.
  msgsnd(qid, &wake, 1, IPC_NOWAIT);
}

// ftok fails when the key file does not exist, and its -1 must not reach msgget as if it were a
// key. IPC_CREAT opens a queue that already exists, so messages left in it are still received.
int creat_msgq(const std::string &key_path) {
  LOG(4, "filenm:%s\n", key_path.c_str());
  const key_t key = ftok(key_path.c_str(), kMqProjectId);
  const int qid = key == -1 ? -1 : msgget(key, IPC_CREAT | 0600);
  if (qid < 0) {
    LOG(1, "msgget failed.\n");
    return -1;
  }
  return qid;
}

// One message into `text` (NUL-terminated); -1 when the receive failed.
// MSG_NOERROR cuts an over-long message instead of leaving it at the head of
// the queue, where it would fail every later receive.
int read_msg(int qid, char (&text)[kMqTextSize + 1]) {
  cli_msg msg{};
  // Type 0 takes the oldest message of whatever type, so commands queued ahead of a wake-up are
  // still carried out before the thread sees it.
  const ssize_t n = msgrcv(qid, &msg, sizeof msg.mtext, 0, MSG_NOERROR);
  if (n < 0) {
    LOG(1, "msgrcv failed.\n");
    return -1;
  }
  if (msg.mtype == kStopMsgType) {
    // stop_CLI's wake-up; one left over from an earlier run is ignored.
    text[0] = '\0';
    return 1;
  }
  // msgrcv was given the size of mtext, so n is at most 256, and the terminator lands at text[256]
  // at the latest, the last byte of the caller's array.
  std::memcpy(text, msg.mtext, static_cast<size_t>(n));
  text[n] = '\0';
  return 0;
}

void serve(const CliConfig &cfg) {
  LOG(4, "Thread p_CLI is running.\n");
  UniqueFd sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) {
    LOG(1, "Create socket failed.\n");
    return;
  }
  // The bound port keeps a second agent from serving the same queue.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(cfg.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  while (bind(sock.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    LOG(1, "Bind sockfd failed.\n");
    if (!pause_unless_stopped(3)) return;
  }
  if (listen(sock.get(), 1) != 0) {
    LOG(1, "Listen sockfd failed.\n");
    return;
  }
  LOG(4, "listen ok.\n");
  socklen_t len = sizeof addr;
  if (getsockname(sock.get(), reinterpret_cast<sockaddr *>(&addr), &len) == 0)
    LOG(4, "Command port %d\n", ntohs(addr.sin_port));

  int qid = creat_msgq(cfg.key_path);
  if (qid < 0) {
    LOG(1, "Creat message queue failed.\n");
    return;
  }
  g_cli.qid.store(qid);
  while (!cli_stopping()) {
    char text[kMqTextSize + 1] = {};
    const int got = read_msg(qid, text);
    if (got == 1) continue;
    if (got != 0) {
      const int err = errno;
      if (cli_stopping()) break;
      LOG(1, "Read message queue failed.\n");
      if (err == EIDRM || err == EINVAL) {
        // The queue was removed under us: open it again instead of spinning.
        if (!pause_unless_stopped(1)) break;
        qid = creat_msgq(cfg.key_path);
        if (qid < 0) {
          LOG(1, "Creat message queue failed.\n");
          break;
        }
        g_cli.qid.store(qid);
      }
      continue;
    }
    // One command's lines go out together once it is done.
    LogBatch lines;
    LOG(4, "text = %s\n", text);
    int rc;
    {
      std::lock_guard<std::mutex> l(tree_lock);
      rc = process_mq(text);
    }
    if (rc == 0)
      LOG(4, "Invoke process_mq() success\n");
    else
      LOG(1, "Invoke process_mq() failed\n");
  }
}



// ---- Command parsing ------------------------------------------------------------------

// A whole decimal number in [lo, hi], nothing else in the token; anything
// else is refused (a non-number once silently became 0 and switched features off).
bool parse_arg(const std::string &cmd, const std::string &token, long long lo, long long hi, long long &out) {
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would make a
  // good number look bad.
  errno = 0;
  char *end = nullptr;
  const long long v = std::strtoll(token.c_str(), &end, 10);
  // An empty token needs its own test, because strtoll returns 0 for it with end at the
  // terminator. "12x" is refused since end stops at the x. On refusal `out` keeps its old value.
  if (token.empty() || end == nullptr || *end != '\0' || errno == ERANGE || v < lo || v > hi) {
    LOG(1, "Argument \"%s\" of command %s is not a number in [%lld, %lld]: refused\n", token.c_str(), cmd.c_str(),
        lo, hi);
    LOG(1, "Receive wrong MQ string.\n");
    return false;
  }
  out = v;
  return true;
}

// Runs of blanks count as one separator and yield no empty tokens: " 5  300\n" gives "5" and
// "300".
std::vector<std::string> split_tokens(const char *text) {
  std::vector<std::string> tokens;
  std::string_view rest(text);
  while (!rest.empty()) {
    const size_t start = rest.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const size_t end = rest.find_first_of(" \t\r\n");
    tokens.emplace_back(rest.substr(0, end));
    // The last token reaches the end of the text, so `end` is npos and must not be passed to
    // remove_prefix.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return tokens;
}

bool want_args(const std::string &cmd, size_t have, size_t want) {
  if (have == want) return true;
  LOG(1, "Command %s takes %zu argument(s), got %zu: refused\n", cmd.c_str(), want, have);
  return false;
}

int acl_changed() {
  // A gateway process that moved the device wrote the new URL to the store:
  // the next session goes there.
  if (const int taken = take_store_acs_url(); taken == 1)
    LOG(4, "ACS URL taken from the configuration store\n");
  else if (taken < 0)
    LOG(1, "ACS URL of the configuration store not taken: agent.conf unreadable or unwritable\n");
  if (add_event(EVENT_BOOTSTRAP, "") != 0) {
    LOG(1, "Add BOOTSTRAP node in event_list failed\n");
    LOG(1, "call ACL_changed() failed.\n");
    return -1;
  }
  LOG(4, "Add BOOTSTRAP node in event_list success\n");
  LOG(4, "call ACL_changed() success.\n");
  post_inform();
  return 0;
}

// val_changed on one fixed path; posts SEM_INFORM for an active change.
int report_change(const char *path) {
  const char *names[] = {path};
  const int rc = val_changed(names, 1);
  if (rc == -1) {
    LOG(1, "call val_changed() failed.\n");
    return -1;
  }
  if (rc == 2) post_inform();
  return 0;
}

// A parameter node for a parameter path; object paths are not parameters.
TR_param *find_param(const char *name) {
  // param_search returns an untyped pointer, so the trailing '.' is what tells objects from
  // parameters. Without this test an object node would be cast to TR_param.
  const size_t len = std::strlen(name);
  if (len == 0 || name[len - 1] == '.') return nullptr;
  return static_cast<TR_param *>(param_search(name));
}

TR_object *find_object(const char *path) {
  // The mirror of find_param: only a path ending in '.' may be cast to TR_object.
  const size_t len = std::strlen(path);
  if (len == 0 || path[len - 1] != '.') return nullptr;
  return static_cast<TR_object *>(param_search(path));
}
}  // namespace

// ---- Value changes and instances -----------------------------------------------------

int val_changed(const char *names[], int count) {
  int result = 0;
  bool queue_event = false;
  for (int i = 0; i < count; ++i) {
    const char *name = names[i];
    const TR_param *p = name ? find_param(name) : nullptr;
    if (p == nullptr) {
      LOG(1, "Not find %s.\n", name ? name : "(null)");
      return -1;
    }
    switch (p->noti) {
      case 0:
        result = 0;
        queue_event = false;
        LOG(4, "Parameter's notification is 0.Agent willnot notify acs.\n");
        break;
      case 1:
        if (add_changed_param(name) != 0) {
          LOG(1, "Invoke add_changed_param(%s) failed.\n", name);
          return -1;
        }
        LOG(4, "Invoke add_changed_param(%s) success.\n", name);
        result = 1;
        queue_event = true;
        LOG(4, "Parameter's notification is 1. Agent will send this parameter to acs in next inform.\n");
        break;
      // Handled like 1 except for the result: on 2 the callers in this module post SEM_INFORM, on
      // 1 they do not.
      case 2:
        if (add_changed_param(name) != 0) {
          LOG(1, "Invoke add_changed_param(%s) failed\n", name);
          return -1;
        }
        LOG(4, "Invoke add_changed_param(%s) success\n", name);
        result = 2;
        queue_event = true;
        LOG(4, "Parameter's notification is 2.Agent will send this parameter to acs at once.\n");
        break;
      // Other values are only logged; result and queue_event keep what earlier names set.
      default:
        LOG(1, "Wrong notification value(%d) of %s\n", p->noti, name);
        break;
    }
  }
  // One event stands for the whole call, however many names were added to the changed-parameter
  // list.
  if (queue_event) {
    if (add_event(EVENT_VALUE_CHANGE, "") != 0) {
      LOG(1, "Add VALUE CHANGED node in event_list failed\n");
      return -1;
    }
    LOG(4, "Add VALUE CHANGED node in event_list success\n");
  }
  return result;
}

int add_multi_obj(const char *table_path, int instance) {
  TR_object *table = table_path ? find_object(table_path) : nullptr;
  if (table == nullptr) {
    LOG(1, "search object %s failed\n", table_path ? table_path : "(null)");
    return -1;
  }
  // 0 is the template and never reachable; negative numbers name nothing.
  if (instance <= 0) {
    LOG(1, "Instance number %d of %s is not valid\n", instance, table_path);
    return -1;
  }
  if (add_object_tree(instance, table) != 0) {
    LOG(1, "Add obj to parameter tree failed.\n");
    return -1;
  }
  return 0;
}

int del_multi_obj(const char *instance_path) {
  if (instance_path == nullptr) return -1;
  LOG(4, "objname = %s\n", instance_path);
  void *found = param_search(instance_path);
  if (found == nullptr) {
    LOG(1, "search object %s failed\n", instance_path);
    return -1;
  }
  // Only "<table>.<digit>." is taken as an instance path.
  const size_t len = std::strlen(instance_path);
  // For "A.B.3." the length is 6: index 5 and index 3 are dots and index 4 is the digit. In
  // "A.B.12." index 4 is '1' instead of a dot, so it is refused.
  if (len < 3 || instance_path[len - 1] != '.' || instance_path[len - 3] != '.' ||
      instance_path[len - 2] < '0' || instance_path[len - 2] > '9') {
    LOG(1, "object is not a instance of multi object\n");
    return -1;
  }
  // Only now, with the trailing '.', is the node known to be an object.
  auto *instance = static_cast<TR_object *>(found);
  // Dropping the last two characters keeps the table's own dot: "A.B.3." becomes "A.B.", the form
  // in which objects are looked up.
  const std::string table_path(instance_path, len - 2);
  LOG(4, "The path object is %s\n", table_path.c_str());
  auto *table = static_cast<TR_object *>(param_search(table_path.c_str()));
  if (table == nullptr) {
    LOG(1, "Search object %s failed\n", table_path.c_str());
    return -1;
  }
  // The stored attributes go first, while the instance node still exists to be passed along. If
  // this fails, the object stays in the tree.
  if (del_attri_conf(instance_path, instance) != 0) {
    LOG(1, "Del attri.conf failed.\n");
    return -1;
  }
  del_object(table, instance);
  return 0;
}

// ---- Commands ---------------------------------------------------------------------------------

int process_mq(const char *text) {
  const std::vector<std::string> tokens = split_tokens(text ? text : "");
  if (tokens.empty()) {
    LOG(1, "Receive empty MQ string: refused\n");
    return -1;
  }
  const std::string &cmd = tokens[0];
  const size_t nargs = tokens.size() - 1;
  // Parses argument i into `out` within [lo, hi]; false (refused) otherwise.
  auto arg = [&](size_t i, long long lo, long long hi, long long &out) {
    return parse_arg(cmd, tokens[i + 1], lo, hi, out);
  };
  long long v[4] = {};

  if (cmd == "H") {
    // H enable interval initiation-time: the heartbeat policy, whole.
    if (!want_args(cmd, nargs, 3) || !arg(0, 0, 1, v[0]) || !arg(1, 0, UINT32_MAX, v[1]) ||
        !arg(2, 0, INT64_MAX, v[2]))
      return -1;
    return configure_heartbeat(v[0] == 1, static_cast<uint32_t>(v[1]), v[2]);
  }
  if (cmd == "A") {
    // A is_download file_type(1-4) file_size fault_code start complete transfer_url [target_file_name]
    if (nargs != 7 && nargs != 8) {
      LOG(1, "Command A takes 7 or 8 arguments, got %zu: refused\n", nargs);
      return -1;
    }
    AutonomousTransfer t;
    if (!arg(0, 0, 1, v[0]) || !arg(1, 1, 4, v[1]) || !arg(2, 0, UINT32_MAX, v[2]) || !arg(3, 0, 9999, v[3]))
      return -1;
    t.is_download = v[0] == 1;
    t.file_type = autonomous_file_type(static_cast<long>(v[1]));
    t.file_size = static_cast<uint32_t>(v[2]);
    t.fault_code = static_cast<int>(v[3]);
    if (!arg(4, 0, UINT32_MAX, v[0]) || !arg(5, 0, UINT32_MAX, v[1])) return -1;
    t.start_time = static_cast<uint32_t>(v[0]);
    t.complete_time = static_cast<uint32_t>(v[1]);
    t.transfer_url = tokens[7];
    if (nargs == 8) t.target_file_name = tokens[8];
    return queue_autonomous_transfer(t) < 0 ? -1 : 0;
  }
  if (cmd.size() != 1 || cmd[0] < '1' || cmd[0] > '9') {
    LOG(1, "Receive wrong MQ string.\n");
    return 0;
  }
  switch (cmd[0]) {
    case '1':
      if (!want_args(cmd, nargs, 0)) return -1;
      return acl_changed();
    case '2': {
      if (nargs == 0 || nargs > kMaxMqItems) {
        LOG(1, "Command 2 takes 1 to %d names, got %zu: refused\n", kMaxMqItems, nargs);
        return -1;
      }
      std::vector<const char *> names;
      for (size_t i = 1; i < tokens.size(); ++i) names.push_back(tokens[i].c_str());
      const int rc = val_changed(names.data(), static_cast<int>(names.size()));
      if (rc == -1) {
        LOG(1, "call val_changed() failed.\n");
        return -1;
      }
      if (rc == 2) post_inform();
      return 0;
    }
    case '3': {
      if (!want_args(cmd, nargs, 4)) return -1;
      // level 0..4, output mode 0..3 (3: nowhere), size in KiB (0 keeps it), module filter.
      if (!arg(0, 0, 4, v[0]) || !arg(1, 0, 3, v[1]) || !arg(2, 0, kMaxLogSizeKib, v[2]) ||
          !arg(3, 0, kMaxLogModule, v[3]))
        return -1;
      if (set_logger(static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]),
                     static_cast<int>(v[3])) != 0) {
        LOG(1, "call set_logger() failed.\n");
        return -1;
      }
      LOG(4, "call set_logger() success.\n");
      return 0;
    }
    case '4':
      if (!want_args(cmd, nargs, 1) || !arg(0, 0, INT32_MAX, v[0])) return -1;
      set_max_try_time(static_cast<int>(v[0]));
      return 0;
    case '5': {
      if (!want_args(cmd, nargs, 1) || !arg(0, 0, INT32_MAX, v[0])) return -1;
      const auto iv = static_cast<uint32_t>(v[0]);
      // The same value again (an ACS re-applying its settings) is no change.
      if (!set_g_period_iv(iv)) return 0;
      if (iv == 0) LOG(1, "Periodic inform interval is 0: periodic inform is off until a valid interval is set\n");
      return report_change(PARAM_PERIODIC_INTERVAL);
    }
    case '6': {
      if (nargs == 0 || nargs % 2 != 0 || nargs / 2 > kMaxMqItems) {
        LOG(1, "Command 6 takes 1 to %d pairs of path and instance, got %zu argument(s): refused\n", kMaxMqItems,
            nargs);
        return -1;
      }
      std::vector<std::pair<const char *, int>> pairs;
      for (size_t i = 0; i < nargs; i += 2) {
        if (!arg(i + 1, 1, INT32_MAX, v[0])) return -1;
        pairs.emplace_back(tokens[i + 1].c_str(), static_cast<int>(v[0]));
        LOG(4, "name = %s\n", pairs.back().first);
        LOG(4, "instance_num = %d\n", pairs.back().second);
      }
      for (const auto &[path, instance] : pairs) {
        if (add_multi_obj(path, instance) != 0) {
          LOG(1, "Add object %s failed\n", path);
          return -1;
        }
      }
      return 0;
    }
    case '7':
      if (nargs == 0 || nargs > kMaxMqItems) {
        LOG(1, "Command 7 takes 1 to %d paths, got %zu: refused\n", kMaxMqItems, nargs);
        return -1;
      }
      for (size_t i = 1; i < tokens.size(); ++i) {
        if (del_multi_obj(tokens[i].c_str()) != 0) {
          LOG(1, "Del object %s failed\n", tokens[i].c_str());
          return -1;
        }
      }
      return 0;
    case '8':
      if (!want_args(cmd, nargs, 1) || !arg(0, 0, 1, v[0])) return -1;
      if (!set_g_period_enable(static_cast<int>(v[0]))) return 0;
      return report_change(PARAM_PERIODIC_ENABLE);
    case '9':
      if (!want_args(cmd, nargs, 1) || !arg(0, 0, INT32_MAX, v[0])) return -1;
      if (!set_g_period_time(static_cast<int32_t>(v[0]))) return 0;
      set_flag_periodtime_change(1);
      return report_change(PARAM_PERIODIC_TIME);
    default:
      break;
  }
  LOG(1, "Receive wrong MQ string.\n");
  return 0;
}

// ---- Thread ------------------------------------------------------------------------------------

std::string cli_key_path() { return settings::cli_key_path(); }

int cli_port() { return settings::get_int("CPE_CLI_PORT", 1234); }

// Uses the same path and project id as creat_msgq, so a sender using this key reaches the queue
// the thread reads.
int cli_queue_key() { return ftok(cli_key_path().c_str(), kMqProjectId); }

int init_CLI() {
  const CliConfig cfg{cli_key_path(), cli_port()};
  g_cli.worker.set_interrupt(wake_receive);
  if (!g_cli.worker.start("p_CLI", [cfg](Worker &) {
        serve(cfg);
        g_cli.qid.store(-1);
      })) {
    LOG(1, "Create thread p_CLI failed\n");
    return -1;
  }
  return 0;
}

int stop_CLI() {
  if (!g_cli.worker.running()) return -1;
  g_cli.worker.stop();
  return 0;
}
