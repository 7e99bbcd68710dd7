#include "core/logger.h"
#include "core/file_util.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

LogSettings log_settings;

namespace {

// strerror for any thread: log lines come from every thread of the agent.
std::string errno_text(int error) {
  char buf[128];
  return strerror_r(error, buf, sizeof buf);
}

constexpr LogSite kLogSite{"logger", 12};  // set_logger's messages
constexpr LogSite kEntrySite{"logger", 0};  // exit_logger: shown only for all modules

// The open log file. All guarded by mut. The log is written with one write()
// per line and no stdio buffer, so a line is on disk for readers (and
// survives a kill) as soon as logger returns, at the cost of that one system
// call. Its size is counted here rather than asked of the file system before
// every line.
struct LogFile {
  std::mutex mut;
  // Atomic only so that the crash handler may read it without the lock.
  std::atomic<int> log_fd{-1};
  off_t log_bytes = 0;       // size of the open log file as this process wrote it
  time_t text_second = -1;   // the second time_text was last formatted for
  char text_cache[32] = {};  // its text
};
LogFile g_log;

// asctime() text without its newline: "Thu Jan  1 00:00:05 1970". Formatted
// once per second into `cache`: a burst of lines shares one conversion.
const char *cached_time_text(time_t &second, char (&cache)[32]) {
  const time_t now = time(nullptr);
  if (now == second) return cache;
  struct tm tm_now;
  char buf[32] = {0};
  if (localtime_r(&now, &tm_now) == nullptr || asctime_r(&tm_now, buf) == nullptr) {
    cache[0] = '\0';
  } else {
    size_t n = strnlen(buf, sizeof(buf));
    if (n > 0 && buf[n - 1] == '\n') buf[n - 1] = '\0';
    snprintf(cache, sizeof(cache), "%s", buf);
  }
  second = now;
  return cache;
}

const char *time_text() { return cached_time_text(g_log.text_second, g_log.text_cache); }

// Opens log_file_path for appending and learns its size once.
int open_log() {
  const int fd = open(log_file_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  struct stat st;
  g_log.log_bytes = fstat(fd, &st) == 0 ? st.st_size : 0;
  return fd;
}

void close_log() {
  const int fd = g_log.log_fd.exchange(-1);
  if (fd >= 0) close(fd);
}

// The logger's own failures go to standard output: "<time>,logger<tail>\n".
void notice(const char *now, const std::string &tail) {
  printf("%s,logger%s\n", now, tail.c_str());
  fflush(stdout);
}

// Rotation once the counted size is past the limit (strictly): the line that
// finds it so starts the new file. 0, or -1 when the line is not to be written.
// Whether the file, with `pending` more bytes written, is past the limit.
bool past_limit(off_t pending = 0) { return g_log.log_bytes + pending > static_cast<off_t>(log_size.load()) * 1024; }

// The log file was removed under us: a fresh one starts, nothing to rotate
// (the backup stays as it is).
int start_removed_log(const char *now) {
  notice(now, "[71](logger):read log file failure");
  g_log.log_fd = open_log();
  return g_log.log_fd >= 0 ? 0 : -1;
}

int rotate_if_full(const char *now) {
  if (!past_limit()) return 0;
  close_log();
  struct stat st;
  if (stat(log_file_path, &st) != 0 && errno == ENOENT) return start_removed_log(now);
  // The old backup's file becomes the new log: emptied, then swapped with the
  // log in one rename. No file is created or removed (ext4 searches its
  // recently freed inodes at each creation, and writes a file renamed over
  // another out at once); where the swap cannot be made, the backup goes and
  // the log is renamed to it.
  const bool emptied = UniqueFd(open(log_file_bak, O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW)).get() >= 0;
  const bool swapped =
      emptied && renameat2(AT_FDCWD, log_file_path, AT_FDCWD, log_file_bak, RENAME_EXCHANGE) == 0;
  if (!swapped) {
    unlink(log_file_bak);
    if (rename(log_file_path, log_file_bak) != 0) {
      const int error = errno;
      if (error == ENOENT) return start_removed_log(now);
      notice(now, "[81](logger):" + errno_text(error));
      // Keep logging (past the limit) instead of leaving the log closed for good.
      g_log.log_fd = open_log();
      return -1;
    }
  }
  g_log.log_fd = open_log();
  if (g_log.log_fd < 0) {
    fprintf(stderr, "%s, logger[89](logger): %s\n", now, errno_text(errno).c_str());
    return -1;
  }
  return 0;
}

}  // namespace

namespace {

// Writes the pieces in order with as few writev calls as the kernel allows
// (one for a file or a terminal).
void write_all_v(int fd, iovec *iov, int count) {
  while (count > 0) {
    const ssize_t n = writev(fd, iov, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    skip_written(iov, count, static_cast<size_t>(n));
  }
}

// Sends one line, made of `count` pieces (at most 4), to the outputs of `mode`.
void emit(int mode, const iovec *pieces, int count) {
  iovec iov[4];
  size_t size = 0;
  for (int i = 0; i < count; ++i) size += pieces[i].iov_len;
  if (mode == 0 || mode == 2) {
    std::copy(pieces, pieces + count, iov);
    write_all_v(STDERR_FILENO, iov, count);
  }
  if (mode == 1 || mode == 2) {
    std::copy(pieces, pieces + count, iov);
    write_all_v(g_log.log_fd, iov, count);
    g_log.log_bytes += static_cast<off_t>(size);
  }
}

// The line prefix "<time>,<file>[<line>](<function>): " without printf: it is
// the same for every line of a site. 0 when it does not fit `cap`.
size_t put_head(char *out, size_t cap, const char *now, const char *file, int line,
                const char *function) {
  const size_t now_len = std::strlen(now), file_len = std::strlen(file),
               func_len = std::strlen(function);
  // "," "[" up to 11 digits "](" "): "
  if (now_len + file_len + func_len + 20 > cap) return 0;
  char *p = out;
  p = std::copy(now, now + now_len, p);
  *p++ = ',';
  p = std::copy(file, file + file_len, p);
  *p++ = '[';
  p = std::to_chars(p, out + cap, line).ptr;
  *p++ = ']';
  *p++ = '(';
  p = std::copy(function, function + func_len, p);
  *p++ = ')';
  *p++ = ':';
  *p++ = ' ';
  return static_cast<size_t>(p - out);
}

// The same prefix for a site too long for the stack buffer of a line.
std::string long_head(const char *now, const char *file, int line, const char *function) {
  return std::string(now) + "," + file + "[" + std::to_string(line) + "](" + function + "): ";
}

// Common start of a line: the time, the checks of an open log and of
// rotation. The output mode to use, or -1 when logger is to return `*rc`.
int begin_line(const char **now, int *rc) {
  *now = time_text();
  if (g_log.log_fd < 0) {
    notice(*now, "[72](logger):log file has not been open, must initial logger before use LOG(...)");
    *rc = -1;
    return -1;
  }
  if (rotate_if_full(*now) != 0) {
    *rc = -1;
    return -1;
  }
  const int mode = log_out_mode.load();
  if (mode < 0 || mode > 2) {
    fflush(nullptr);
    *rc = 0;
    return -1;
  }
  return mode;
}

// This thread's gathered lines (see LogBatch): the text, where each line ends,
// and the thread's own time text, so that gathering a line takes no lock.
struct Batch {
  int depth = 0;
  std::string text;
  std::vector<size_t> ends;
  time_t second = -1;
  char now[32] = {};
  // A thread or process that ends inside a batch (exit() at start-up) still
  // writes what it gathered.
  ~Batch();
};
thread_local Batch batch;
constexpr size_t kBatchFlushAt = size_t{64} * 1024;
constexpr size_t kBatchLineAlone = size_t{8} * 1024;  // longer lines are not gathered

// What the crash handler may write for this thread: the whole lines gathered
// so far. Plain values apart from the batch, set after each change of it,
// because the handler cannot touch the batch's containers (nor a
// thread-local built and registered on first use).
struct CrashView {
  const char *text = nullptr;
  size_t size = 0;
};
thread_local CrashView crash_view;

void note_gathered(const Batch &b) {
  crash_view.text = b.text.data();
  crash_view.size = b.ends.empty() ? 0 : b.ends.back();
  std::atomic_signal_fence(std::memory_order_release);
}

// Writes the gathered lines with as few writes as rotation allows: a run of
// lines goes out in one piece, and a line that finds the file full (or the log
// closed) is handled as logger would have handled it alone. `line` (`count`
// pieces, at most 3), when given, is one more line after them, not gathered:
// it goes out with the last run. g_log.mut held.
void flush_batch(Batch &b, const iovec *line = nullptr, int count = 0) {
  if (b.ends.empty() && line == nullptr) return;
  int mode = log_out_mode.load();
  size_t run = 0, start = 0;  // first unwritten byte; start of the current line
  const auto write_run = [&](size_t upto, const iovec *more, int more_count) {
    iovec pieces[4];
    int used = 0;
    if (upto > run) pieces[used++] = {b.text.data() + run, upto - run};
    for (int i = 0; i < more_count; ++i) pieces[used++] = more[i];
    if (used > 0 && mode >= 0 && mode <= 2) emit(mode, pieces, used);
    run = upto;
  };
  // Whether the line starting at `start` begins the way logger begins one
  // alone (rotation, the log's checks); false when it is to be dropped.
  const auto begin_here = [&]() {
    if (g_log.log_fd >= 0 && !past_limit(static_cast<off_t>(start - run))) return true;
    write_run(start, nullptr, 0);
    const char *now = nullptr;
    int rc = 0;
    mode = begin_line(&now, &rc);
    return mode >= 0;
  };
  for (const size_t end : b.ends) {
    if (!begin_here()) run = end;  // this line is dropped, as logger would
    start = end;
  }
  if (line != nullptr && !begin_here()) line = nullptr;
  write_run(start, line, line != nullptr ? count : 0);
  b.text.clear();
  b.ends.clear();
  crash_view.size = 0;
}

Batch::~Batch() {
  crash_view.size = 0;
  if (ends.empty()) return;
  std::lock_guard<std::mutex> guard(g_log.mut);
  flush_batch(*this);
}

// Writes what this thread gathered, then one line not gathered, as logger
// would have written them one by one (in one write when no rotation falls
// between them).
void flush_then_write(const iovec *pieces, int count) {
  std::lock_guard<std::mutex> guard(g_log.mut);
  flush_batch(batch, pieces, count);
}

// Sends one line: gathered when a batch is open on this thread (no lock
// needed), else written (g_log.mut held by the caller). A failure (level 1)
// is written at once with what was gathered before it: the lines that lead
// to a failure are the ones a crash after it must not take.
void put_line(int level, int mode, const iovec *pieces, int count) {
  if (batch.depth == 0) {
    emit(mode, pieces, count);
    return;
  }
  size_t size = 0;
  for (int i = 0; i < count; ++i) size += pieces[i].iov_len;
  // A whole message is not worth copying: it goes out from where it is.
  if (size >= kBatchLineAlone) {
    flush_then_write(pieces, count);
    return;
  }
  try {
    for (int i = 0; i < count; ++i)
      batch.text.append(static_cast<const char *>(pieces[i].iov_base), pieces[i].iov_len);
    batch.ends.push_back(batch.text.size());
    note_gathered(batch);
  } catch (const std::bad_alloc &) {
    // No room to gather: this line goes out by itself.
    batch.text.resize(batch.ends.empty() ? 0 : batch.ends.back());
    flush_then_write(pieces, count);
    return;
  }
  if (level <= 1 || batch.text.size() >= kBatchFlushAt) {
    std::lock_guard<std::mutex> guard(g_log.mut);
    flush_batch(batch);
  }
}

// Holds g_log.mut for a line that is written at once; a gathered line needs no lock
// until its batch is written.
class LineLock {
 public:
  LineLock() : held_(batch.depth == 0) {
    if (held_) g_log.mut.lock();
  }
  ~LineLock() {
    if (held_) g_log.mut.unlock();
  }
  LineLock(const LineLock &) = delete;
  LineLock &operator=(const LineLock &) = delete;

 private:
  bool held_;
};

// begin_line for a line that may be gathered: a gathered line only needs its
// time now; the checks run when it is written.
int start_line(const char **now, int *rc) {
  if (batch.depth > 0) {
    *now = cached_time_text(batch.second, batch.now);
    return log_out_mode.load();
  }
  return begin_line(now, rc);
}

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// The crash handler's installation, one record: installed once only (a
// second install would record itself as the action to restore), and the
// actions it replaced, set before it can run.
struct CrashHandler {
  std::once_flag once;
  int rc = 0;
  struct sigaction previous[std::size(kCrashSignals)];
};
CrashHandler g_crash;

// A fatal signal on a thread inside a batch: its gathered lines are written,
// then the signal takes the course it had before (the default, or a handler
// installed earlier): a fault runs again on return, a sent signal is sent again.
void crash_flush(int sig, siginfo_t *info, void *) {
  const int saved = errno;
  std::atomic_signal_fence(std::memory_order_acquire);
  if (crash_view.size > 0) {
    const int mode = log_out_mode.load(std::memory_order_relaxed);
    const int fd = g_log.log_fd.load(std::memory_order_relaxed);
    if ((mode == 1 || mode == 2) && fd >= 0) write_all(fd, crash_view.text, crash_view.size);
    if (mode == 0 || mode == 2) write_all(STDERR_FILENO, crash_view.text, crash_view.size);
    crash_view.size = 0;
  }
  for (size_t i = 0; i < std::size(kCrashSignals); ++i)
    if (kCrashSignals[i] == sig) sigaction(sig, &g_crash.previous[i], nullptr);
  errno = saved;
  if (info == nullptr || info->si_code <= 0) raise(sig);
}

}  // namespace

LogBatch::LogBatch() { ++batch.depth; }

LogBatch::~LogBatch() {
  if (--batch.depth > 0) return;
  std::lock_guard<std::mutex> guard(g_log.mut);
  flush_batch(batch);
}

void LogBatch::write_now() {
  if (batch.ends.empty()) return;  // nothing gathered: called before every wait
  std::lock_guard<std::mutex> guard(g_log.mut);
  flush_batch(batch);
}

int log_flush_on_crash() {
  std::call_once(g_crash.once, [] {
    struct sigaction sa {};
    sa.sa_sigaction = crash_flush;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO;
    for (size_t i = 0; i < std::size(kCrashSignals); ++i)
      if (sigaction(kCrashSignals[i], &sa, &g_crash.previous[i]) != 0) g_crash.rc = -1;
  });
  return g_crash.rc;
}

int vlogger(int level, const char *file, int line, const char *function, const char *format,
            va_list ap) {
  LineLock guard;
  const char *now = nullptr;
  int rc = 0;
  const int mode = start_line(&now, &rc);
  if (mode < 0) return rc;

  // The whole line in one buffer: formatted once when it fits the stack one.
  char small[4096];
  std::string big;
  const size_t head = put_head(small, sizeof small, now, file, line, function);
  size_t size = 0;
  va_list copy;
  if (head > 0) {
    va_copy(copy, ap);
    const int body = vsnprintf(small + head, sizeof small - head, format, copy);
    va_end(copy);
    if (body < 0) return 0;
    size = head + static_cast<size_t>(body);
    if (size < sizeof small) {
      const iovec piece{small, size};
      put_line(level, mode, &piece, 1);
      return 0;
    }
    big.assign(small, head);
  } else {
    big = long_head(now, file, line, function);
    va_copy(copy, ap);
    const int body = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (body < 0) return 0;
    size = big.size() + static_cast<size_t>(body);
  }
  const size_t start = big.size();
  big.resize(size + 1);
  va_copy(copy, ap);
  vsnprintf(big.data() + start, big.size() - start, format, copy);
  va_end(copy);
  const iovec piece{big.data(), size};
  put_line(level, mode, &piece, 1);
  return 0;
}

int logger(int level, const char *file, int line, const char *function, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int rc = vlogger(level, file, line, function, format, ap);
  va_end(ap);
  return rc;
}

int logger_text(int level, const char *file, int line, const char *function, const char *lead,
                const char *text, size_t size) {
  LineLock guard;
  const char *now = nullptr;
  int rc = 0;
  const int mode = start_line(&now, &rc);
  if (mode < 0) return rc;
  char small[512];
  std::string big;
  const size_t lead_len = std::strlen(lead);
  size_t head = lead_len < sizeof small
                    ? put_head(small, sizeof small - lead_len, now, file, line, function)
                    : 0;
  char *start = small;
  if (head > 0) {
    std::copy_n(lead, lead_len, small + head);
    head += lead_len;
  } else {
    big = long_head(now, file, line, function) + lead;
    start = big.data();
    head = big.size();
  }
  char newline[] = "\n";
  const iovec pieces[3] = {{start, head}, {const_cast<char *>(text), size}, {newline, 1}};
  put_line(level, mode, pieces, 3);
  return 0;
}

int init_logger() {
  std::lock_guard<std::mutex> guard(g_log.mut);
  const off_t kept = g_log.log_bytes;
  const int fd = open_log();
  if (fd < 0) {
    g_log.log_bytes = kept;  // the open log, if any, stays in use
    fprintf(stderr, "logger[155](init_logger):Create log file, %s\n", errno_text(errno).c_str());
    return -1;
  }
  const off_t fresh = g_log.log_bytes;
  close_log();
  g_log.log_fd = fd;
  g_log.log_bytes = fresh;
  return 0;
}

int exit_logger() {
  {
    LOG_AT(kEntrySite, 4, "Closed logger\n");
  }
  std::lock_guard<std::mutex> guard(g_log.mut);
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
