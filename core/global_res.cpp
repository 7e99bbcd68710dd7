#include "core/global_res.h"

#include <dirent.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/agent_clock.h"
#include "core/logger.h"

AgentPaths agent_paths;

SessionSemaphores session_semaphores;

void post_inform() {
  sem_post(&SEM_INFORM);
  agent_clock::notify();
}

namespace {
std::atomic<int> max_try_time{0};

constexpr LogSite kClockSite{"global_res", 6};

// File names are appended directly, so the trailing slash is required: "/" alone passes, "" and
// "/etc" do not.
bool is_dir_form(const char *dir) {
  size_t n = strlen(dir);
  return n >= 1 && dir[0] == '/' && dir[n - 1] == '/';
}

bool dir_opens(const char *dir) {
  DIR *d = opendir(dir);
  if (d == nullptr) return false;
  closedir(d);
  return true;
}

// snprintf returns the length the whole text needed, so a result equal to size already means the
// last character was cut.
bool compose(char *out, size_t size, const char *dir, const char *name) {
  int n = snprintf(out, size, "%s%s", dir, name);
  return n >= 0 && static_cast<size_t>(n) < size;
}

}  // namespace

bool copy_field(char *dst, size_t size, const char *src) {
  if (size == 0) return false;
  if (src == nullptr) {
    dst[0] = '\0';
    return true;
  }
  size_t n = strnlen(src, size);
  bool fits = n < size;
  // One byte is kept for the NUL: with size 4, "abcd" gives n = 4, is cut to "abc" and returns
  // false, while "abc" fits.
  if (!fits) n = size - 1;
  memcpy(dst, src, n);
  dst[n] = '\0';
  return fits;
}

int longest_conf_file_name() {
  // 18 characters, so a conf_dir of up to 81 still composes within kMaxPathLen.
  return static_cast<int>(strlen("tasklist_conf.conf"));
}

int longest_log_file_name() { return static_cast<int>(strlen("cpe.log.bak")); }

int init_conf_path() {
  if (!is_dir_form(agent_paths.conf_dir)) {
    printf("the path of configure file directory should be /dir/.\n");
    return -1;
  }
  if (!dir_opens(agent_paths.conf_dir)) {
    printf("can not open directory: %s\n", agent_paths.conf_dir);
    return -1;
  }
  if (!is_dir_form(agent_paths.log_dir)) {
    printf("the path of log file directory should be /dir/.\n");
    return -1;
  }
  if (!dir_opens(agent_paths.log_dir)) {
    printf("can not open directory: %s\n", agent_paths.log_dir);
    return -1;
  }
  bool ok = compose(agent_paths.dl_conf_path, sizeof(agent_paths.dl_conf_path), agent_paths.conf_dir, "dl.conf") &&
            compose(agent_paths.attri_conf_path, sizeof(agent_paths.attri_conf_path), agent_paths.conf_dir, "attri.conf") &&
            compose(log_file_path, sizeof(log_file_path), agent_paths.log_dir, "cpe.log") &&
            compose(log_file_bak, sizeof(log_file_bak), agent_paths.log_dir, "cpe.log.bak") &&
            compose(agent_paths.param_conf_path, 100, agent_paths.conf_dir, "param.xml") &&
            compose(agent_paths.param_conf_path + 100, 100, agent_paths.conf_dir, "param_tr181.xml") &&
            compose(agent_paths.agent_conf_path, sizeof(agent_paths.agent_conf_path), agent_paths.conf_dir, "agent.conf") &&
            compose(agent_paths.fr_conf_path, sizeof(agent_paths.fr_conf_path), agent_paths.conf_dir, "fr.conf") &&
            compose(agent_paths.task_conf_path, sizeof(agent_paths.task_conf_path), agent_paths.conf_dir, "tasklist_conf.conf") &&
            compose(agent_paths.stun_conf_path, sizeof(agent_paths.stun_conf_path), agent_paths.conf_dir, "stun.conf");
  if (!ok) {
    // Refused at option parsing already; kept so no caller can overrun a path.
    printf("the path of a configuration file is longer than %d characters.\n", kMaxPathLen);
    return -1;
  }
  return 0;
}

int init_try_time() { return 0; }  // nothing to set up (kept for the start-up order)

int get_max_try_time() { return max_try_time.load(); }

void set_max_try_time(int value) { max_try_time.store(value); }

int dev_get_cur_time() {
  time_t now = time(nullptr);
  {
    LOG_AT(kClockSite, 4, "current time is %ld\n", static_cast<long>(now));
  }
  return static_cast<int>(now);
}
