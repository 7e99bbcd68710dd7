// Process-wide logger: time-stamped lines naming the caller's module, line and
// function, written to cpe.log (one backup generation), standard error, or both.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>

// The logger's settings, one record. The levels and modes are read by every
// thread without a lock and changed at run time by set_logger, hence atomics
// (relaxed: a change only has to show up in later calls); the paths are
// composed by init_conf_path (global_res) before any thread logs.
struct LogSettings {
  std::atomic<int> def_level{4};     // level L is written only when def_level >= L
  std::atomic<int> log_module{0};    // 0 = every module, else only that module number
  std::atomic<int> log_out_mode{0};  // 0 stderr, 1 file, 2 both, other = nothing
  std::atomic<int> log_size{30};     // KiB
  char log_file_path[100] = {};
  char log_file_bak[100] = {};
};
extern LogSettings log_settings;
// The settings by the names the rest of the agent uses.
inline std::atomic<int> &def_level = log_settings.def_level;
inline std::atomic<int> &log_module = log_settings.log_module;
inline std::atomic<int> &log_out_mode = log_settings.log_out_mode;
inline std::atomic<int> &log_size = log_settings.log_size;
inline char (&log_file_path)[100] = log_settings.log_file_path;
inline char (&log_file_bak)[100] = log_settings.log_file_bak;

int logger(int level, const char *file, int line, const char *function, const char *format, ...)
    __attribute__((format(printf, 5, 6)));
// Writes "<prefix><lead><text>\n" as one line, `text` (`size` bytes) taken as
// it is rather than formatted: for whole messages, which would otherwise be
// copied through printf. The same line as logger(..., "%s%s\n", lead, text)
// for a text without NUL bytes.
int logger_text(int level, const char *file, int line, const char *function, const char *lead,
                const char *text, size_t size);
// Lines this thread logs while a LogBatch lives are written together when the
// outermost one ends, at write_now (which every wait of the agent calls
// before it blocks, and every send to a peer), with a failure line (level 1), once 64 KiB have
// gathered, or when the thread or process ends or crashes. Each line stays
// whole, keeps the time it was logged at, and the file rotates between lines
// by the same rule as unbatched ones. Gathering a line takes no lock.
class LogBatch {
 public:
  LogBatch();
  ~LogBatch();
  // Writes what this thread gathered so far, before it blocks.
  static void write_now();
  LogBatch(const LogBatch &) = delete;
  LogBatch &operator=(const LogBatch &) = delete;
};
// Makes SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT write the crashing thread's
// gathered lines before the process ends as the signal would end it.
int log_flush_on_crash();
int vlogger(int level, const char *file, int line, const char *function, const char *format, va_list ap);
int init_logger();
int exit_logger();
int set_logger(int level, int mode, int size, int module);

// Where a message comes from: the source module's name and its module number.
// Module 0 is the process entry, written only when log_module is 0.
struct LogSite {
  const char *name;
  int module;
};

// Level of the lines written once per parameter a request names or an answer
// holds ("string:%s", "get parameter %s value success", ...): one above the
// default, so that a request naming thousands of parameters writes a few
// lines at the default level instead of tens of thousands (-L 5 shows them).
inline constexpr int kLogPerName = 5;

inline bool log_enabled(int level, int module) {
  return def_level >= level && (log_module == 0 || log_module == module);
}

// Each source file defines `static constexpr LogSite kLogSite{"comm", 4};` and logs
// with LOG(level, fmt, ...). Filtering happens here so filtered lines cost nothing.
#define LOG(level, ...) LOG_AT(kLogSite, level, __VA_ARGS__)
// The same with another site, for the few lines a file writes under another
// module's name.
#define LOG_AT(site, level, ...)                                               \
  do {                                                                         \
    if (log_enabled((level), (site).module))                                   \
      logger((level), (site).name, __LINE__, __func__, __VA_ARGS__);           \
  } while (0)
// A whole message as one line: "<lead><text>\n", see logger_text.
#define LOG_TEXT(level, lead, text, size) LOG_TEXT_AT(kLogSite, level, lead, text, size)
#define LOG_TEXT_AT(site, level, lead, text, size)                             \
  do {                                                                         \
    if (log_enabled((level), (site).module))                                   \
      logger_text((level), (site).name, __LINE__, __func__, (lead), (text), (size)); \
  } while (0)
