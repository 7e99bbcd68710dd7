#include "core/logger.h"
#include "core/thread_util.h"

#include <pthread.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <ctime>

std::atomic<int> def_level{4};
std::atomic<int> log_module{0};
std::atomic<int> log_out_mode{0};
std::atomic<int> log_size{30};

char log_file_path[100];
char log_file_bak[100];

namespace {

// strerror for any thread: log lines come from every thread of the agent.
std::string errno_text(int error) {
  char buf[128];
  return strerror_r(error, buf, sizeof buf);
}

constexpr LogSite kLogSite{"logger", 12};  // set_logger's messages
constexpr LogSite kEntrySite{"logger", 0};  // exit_logger: shown only for all modules

pthread_mutex_t mut = PTHREAD_MUTEX_INITIALIZER;
FILE *log_stream = nullptr;  // guarded by mut

// asctime() text without its newline: "Thu Jan  1 00:00:05 1970".
void time_text(char (&out)[32]) {
  time_t now = time(nullptr);
  struct tm tm_now;
  char buf[32] = {0};
  if (localtime_r(&now, &tm_now) == nullptr || asctime_r(&tm_now, buf) == nullptr) {
    out[0] = '\0';
    return;
  }
  size_t n = strnlen(buf, sizeof(buf));
  if (n > 0 && buf[n - 1] == '\n') buf[n - 1] = '\0';
  snprintf(out, sizeof(out), "%s", buf);
}

FILE *open_log() { return fopen(log_file_path, "ae"); }

void close_log() {
  if (log_stream != nullptr) {
    fclose(log_stream);
    log_stream = nullptr;
  }
}


}  // namespace

int vlogger(int /*level*/, const char *file, int line, const char *function, const char *format,
            va_list ap) {
  MutexLock guard(mut);
  char now[32];
  time_text(now);

  if (log_stream == nullptr) {
    printf("%s,logger[72](logger):log file has not been open, must initial logger before use LOG(...)\n",
           now);
    fflush(stdout);
    return -1;
  }

  struct stat st;
  if (stat(log_file_path, &st) != 0) {
    printf("%s,logger[71](logger):read log file failure\n", now);
    fflush(stdout);
    // The file was removed under us: start a fresh one rather than writing on
    // into an unlinked file nobody can read. No rotation, nothing to rotate.
    FILE *fresh = open_log();
    if (fresh != nullptr) {
      close_log();
      log_stream = fresh;
    }
  } else if (st.st_size > static_cast<off_t>(log_size.load()) * 1024) {
    close_log();
    if (rename(log_file_path, log_file_bak) != 0) {
      printf("%s,logger[81](logger):%s\n", now, errno_text(errno).c_str());
      fflush(stdout);
      // Keep logging (past the limit) instead of leaving the log closed for good.
      log_stream = open_log();
      return -1;
    }
    log_stream = open_log();
    if (log_stream == nullptr) {
      fprintf(stderr, "%s, logger[89](logger): %s\n", now, errno_text(errno).c_str());
      return -1;
    }
  }

  auto write_to = [&](FILE *out) {
    va_list copy;
    va_copy(copy, ap);
    fprintf(out, "%s,%s[%d](%s): ", now, file, line, function);
    vfprintf(out, format, copy);
    va_end(copy);
    fflush(out);
  };
  switch (log_out_mode.load()) {
    case 0:
      write_to(stderr);
      break;
    case 1:
      write_to(log_stream);
      break;
    case 2:
      write_to(stderr);
      write_to(log_stream);
      break;
    default:
      fflush(nullptr);
      break;
  }
  return 0;
}

int logger(int level, const char *file, int line, const char *function, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int rc = vlogger(level, file, line, function, format, ap);
  va_end(ap);
  return rc;
}

int init_logger() {
  MutexLock guard(mut);
  FILE *f = open_log();
  if (f == nullptr) {
    fprintf(stderr, "logger[155](init_logger):Create log file, %s\n", errno_text(errno).c_str());
    return -1;
  }
  close_log();
  log_stream = f;
  return 0;
}

int exit_logger() {
  {
    LOG_AT(kEntrySite, 4, "Closed logger\n");
  }
  MutexLock guard(mut);
  close_log();
  return 0;
}

int set_logger(int level, int mode, int size, int module) {
  LOG(4, "received parameter value\nlevel=%d mode=%d log_size= %d module=%d\n", level, mode, size,
      module);
  def_level = level;
  log_out_mode = mode;
  if (size != 0) log_size = size;
  log_module = module;
  LOG(4, "after modified parameter value\nlevel=%d mode=%d log_size= %d module=%d\n",
      def_level.load(), log_out_mode.load(), log_size.load(), log_module.load());
  return 0;
}
