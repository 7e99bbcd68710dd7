#include "simgw_state.h"

#include "cpe_build_config.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <atomic>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace simgw {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

timespec boot_time() {
  static const timespec t = [] {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
  }();
  return t;
}
// The device boots when the library is loaded.
[[maybe_unused]] const timespec g_boot = boot_time();

std::string dir_of(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string escape(const std::string &s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else out.push_back(c);
  }
  return out;
}

std::string unescape(const std::string &s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char n = s[++i];
      out.push_back(n == 'n' ? '\n' : n == 't' ? '\t' : n);
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::atomic<bool> g_forked{false};

// Whether anything in one directory may have changed since the last question,
// answered without a path lookup: an inotify watch on the directory, whose
// events the kernel queues before the writer's call returns. Where no watch
// can be had every question answers yes.
class DirWatch {
 public:
  DirWatch() {
    static const bool registered = [] {
      // A child shares the parent's event queue; it must not read from it.
      pthread_atfork(nullptr, nullptr, [] { g_forked.store(true); });
      return true;
    }();
    (void)registered;
  }
  ~DirWatch() { reset(); }
  DirWatch(const DirWatch &) = delete;
  DirWatch &operator=(const DirWatch &) = delete;

  // Once the directory may exist (it was just made), watching it is tried again.
  void retry() { unwatchable_.clear(); }

  bool maybe_changed(const std::string &dir) {
    if (g_forked.exchange(false)) reset();
    if (fd_ < 0 || dir != dir_) {
      reset();
      if (dir != unwatchable_) watch(dir);
      return true;
    }
    bool changed = false;
    alignas(inotify_event) char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return changed;
      if (n <= 0) {
        reset();
        return true;
      }
      changed = true;
      for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        inotify_event ev{};
        std::memcpy(&ev, buf + off, sizeof ev);
        // The directory itself went away or moved: watch its path anew.
        if (ev.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_Q_OVERFLOW)) {
          reset();
          return true;
        }
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
      }
    }
  }

 private:
  void watch(const std::string &dir) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) {
      unwatchable_ = dir;  // out of watches: stat alone, as before any watch
      return;
    }
    constexpr uint32_t kEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE |
                                 IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    if (inotify_add_watch(fd_, dir.c_str(), kEvents) < 0) {
      reset();
      unwatchable_ = dir;  // not tried again for every read
      return;
    }
    dir_ = dir;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    dir_.clear();
  }
  int fd_ = -1;
  std::string dir_;
  std::string unwatchable_;
};

// Batches: a number per outermost batch of a thread (0: none) and the count
// of changes this library made to files, which ends what a batch trusts.
thread_local unsigned t_batch_depth = 0;
thread_local uint64_t t_batch = 0;
std::atomic<uint64_t> g_next_batch{1};
std::atomic<uint64_t> g_own_writes{0};

// The watch of the state directory and the generation it gives.
class StateWatch {
 public:
  uint64_t generation(const std::string &dir, bool fresh) {
    std::lock_guard<std::mutex> guard(mu_);
    const uint64_t batch = current_batch();
    const uint64_t writes = g_own_writes.load();
    if (!fresh && batch != 0 && batch == looked_batch_ && writes == looked_writes_ && dir == looked_dir_)
      return gen_;
    if (watch_.maybe_changed(dir)) ++gen_;
    looked_batch_ = batch;
    looked_writes_ = writes;
    looked_dir_ = dir;
    return gen_;
  }
  void retry() {
    std::lock_guard<std::mutex> guard(mu_);
    watch_.retry();
  }

 private:
  std::mutex mu_;  // guards the members below
  DirWatch watch_;
  uint64_t gen_ = 1;
  uint64_t looked_batch_ = 0;
  uint64_t looked_writes_ = 0;
  std::string looked_dir_;
};

StateWatch &state_watch() {
  static StateWatch w;
  return w;
}

struct Values {
  std::recursive_mutex mu;  // engine helpers nest; guards every member
  CacheMark mark;
  std::string text;       // the file's contents as last read or written
  bool durable = false;   // `text` is this process's last durable write, still the file's
  FileStamp written;      // the file's stamp right after that write
  std::map<std::string, std::string> map;
  uint64_t version = 1;  // see ValuesLock::version
  // The batch whose look `map` already is, and the count of own writes then.
  uint64_t looked_batch = 0;
  uint64_t looked_writes = 0;
};

Values &values() {
  static Values v;
  return v;
}

std::string state_dir_name();

void parse_values(const std::string &text, std::map<std::string, std::string> &map) {
  map.clear();
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) break;
    const std::string_view line(text.data() + pos, eol - pos);
    pos = eol + 1;
    size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    map[unescape(std::string(line.substr(0, tab)))] = unescape(std::string(line.substr(tab + 1)));
  }
}

std::string values_path() { return state_dir_name() + "values.db"; }

void refresh(Values &v, bool fresh) {
  // Every value read comes here: inside a batch nothing is looked at after
  // the batch's first look (nor is the file's path made again); otherwise
  // the watch answers without a look at the file while nothing in the
  // directory changed.
  const uint64_t batch = current_batch();
  const uint64_t writes = g_own_writes.load();
  if (!fresh && batch != 0 && batch == v.looked_batch && writes == v.looked_writes) return;
  v.looked_batch = batch;
  v.looked_writes = writes;
  const std::string dir = state_dir_name();
  const std::string path = dir + "values.db";
  const uint64_t gen = state_generation(dir, fresh);
  if (v.mark.current(path, gen, !fresh)) return;
  const FileStamp now = stamp_file(path.c_str());
  if (v.mark.unchanged(path, now)) {
    v.mark.set(path, now, gen);
    return;
  }
  std::string text;
  if (!(now.exists && read_file(path, text))) text.clear();
  // The same bytes in the same file as written: still this process's write.
  v.durable = v.durable && now == v.written && text == v.text;
  parse_values(text, v.map);
  ++v.version;
  v.text = std::move(text);
  v.mark.set(path, now, gen);
}

}  // namespace

// A library built on this engine names its own state setting.
#ifndef SIMGW_STATE_ENV
#define SIMGW_STATE_ENV "SIMGW_STATE_DIR"
#define SIMGW_STATE_DEFAULT CPE_DEFAULT_SIMGW_STATE_DIR
#endif

namespace {
std::string state_dir_name() {
  // Read from the environment once per batch.
  thread_local uint64_t batch = 0;
  thread_local std::string name;
  const uint64_t now = current_batch();
  if (now != 0 && now == batch) return name;
  const char *e = std::getenv(SIMGW_STATE_ENV);
  std::string d = (e && *e) ? e : SIMGW_STATE_DEFAULT;
  if (d.back() != '/') d.push_back('/');
  batch = now;
  name = d;
  return d;
}
}  // namespace

void begin_batch() {
  if (t_batch_depth++ == 0) t_batch = g_next_batch.fetch_add(1);
}

bool end_batch() {
  if (t_batch_depth == 0 || --t_batch_depth != 0) return false;
  t_batch = 0;
  return true;
}

uint64_t current_batch() { return t_batch; }

void note_own_write() { g_own_writes.fetch_add(1); }

uint64_t state_generation(const std::string &dir, bool fresh) { return state_watch().generation(dir, fresh); }

bool CacheMark::current(const std::string &path, uint64_t gen, bool batch_ok) const {
  if (!have_ || path_ != path) return false;
  if (gen != 0 && gen == gen_) return true;
  return batch_ok && batch_ != 0 && batch_ == current_batch() && own_writes_ == g_own_writes.load();
}

bool CacheMark::unchanged(const std::string &path, const FileStamp &now) const {
  return have_ && settled_ && path_ == path && now == stamp_;
}

void CacheMark::set(const std::string &path, const FileStamp &stamp, uint64_t gen) {
  have_ = true;
  path_ = path;
  stamp_ = stamp;
  settled_ = stamp_settled(stamp);
  gen_ = gen;
  batch_ = current_batch();
  own_writes_ = g_own_writes.load();
}

std::string state_dir() {
  std::string d = state_dir_name();
  make_dirs(d.substr(0, d.size() - 1));
  return d;
}

std::string state_path(const char *name) { return state_dir() + name; }

void make_dirs(const std::string &dir) {
  if (dir.empty() || dir == "/" || dir == ".") return;
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) return;
  make_dirs(dir_of(dir));
  ::mkdir(dir.c_str(), 0755);
}

bool file_exists(const std::string &path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

bool FileCache::read(const std::string &path, std::string &out) { return read_checked(path, 0, out); }

bool FileCache::read_state(const char *name, std::string &out) {
  const std::string dir = state_dir_name();
  const uint64_t gen = state_generation(dir);
  return read_checked(dir + name, gen, out);
}

bool FileCache::read_checked(const std::string &path, uint64_t gen, std::string &out) {
  std::lock_guard<std::mutex> guard(mu_);
  if (!mark_.current(path, gen)) {
    const FileStamp now = stamp_file(path.c_str());
    if (!mark_.unchanged(path, now)) {
      // Read after the stat: contents newer than the stamp only cost a
      // second read next time, never a stale answer.
      ok_ = now.exists && read_file(path, text_);
      if (!ok_) text_.clear();
    }
    mark_.set(path, now, gen);
  }
  out = text_;
  return ok_;
}

bool read_file(const std::string &path, std::string &out) {
  out.clear();
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
}

bool write_file_atomic(const std::string &path, const std::string &data) {
  const std::string tmp = path + ".tmp";
  {
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0) return false;
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        ::unlink(tmp.c_str());
        return false;
      }
      off += static_cast<size_t>(n);
    }
    if (::fsync(fd.get()) != 0) {
      ::unlink(tmp.c_str());
      return false;
    }
  }
  const bool renamed = ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!renamed) ::unlink(tmp.c_str());
  note_own_write();
  return renamed;
}

namespace {
bool write_at_start(int fd, const std::string &data) {
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::pwrite(fd, data.data() + off, data.size() - off, static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return ::ftruncate(fd, static_cast<off_t>(data.size())) == 0;
}
}  // namespace

bool write_file_swapped(const std::string &path, const std::string &data) {
  const std::string spare = path + ".prev";
  Fd kept(::open(spare.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  // The first write (or one after the spare went) makes it; a new file's
  // name and size need the full sync, an old one's contents and size only
  // the data sync.
  const bool made = kept.get() < 0;
  Fd made_fd(made ? ::open(spare.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : -1);
  const int fd = made ? made_fd.get() : kept.get();
  if (fd < 0) return false;
  if (!write_at_start(fd, data) || (made ? ::fsync(fd) : ::fdatasync(fd)) != 0) return false;
  // No file to swap with yet (or a file system without the exchange): the
  // spare becomes the file, and the next write makes a new spare.
  const bool swapped = ::renameat2(AT_FDCWD, spare.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0 ||
                       ::rename(spare.c_str(), path.c_str()) == 0;
  note_own_write();
  return swapped;
}

void log_event(const std::string &line) {
  static std::mutex mu;
  std::lock_guard<std::mutex> guard(mu);
  const std::string path = state_path("device.log");
  time_t now = ::time(nullptr);
  struct tm tmv{};
  gmtime_r(&now, &tmv);
  char stamp[32];
  if (strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tmv) == 0) stamp[0] = '\0';
  std::string text;
  read_file(path, text);
  // A device keeps a bounded log: past 64 KiB only the newest half stays.
  if (text.size() > 64 * 1024) {
    size_t cut = text.find('\n', text.size() - 32 * 1024);
    text = cut == std::string::npos ? std::string() : text.substr(cut + 1);
  }
  text += stamp;
  text += ' ';
  text += line;
  text += '\n';
  write_file_atomic(path, text);
}

std::string identity(const char *key) {
  static const std::map<std::string, std::string> defaults = {
      {"Manufacturer", "Varkel Networks"},   {"ManufacturerOUI", "0A1B2C"},
      {"ProductClass", "SimGW"},             {"SerialNumber", "SG0000000001"},
      {"ModelName", "SimGW-1000"},           {"HardwareVersion", "HW1.0"},
      {"Description", "Simulated home gateway"}};
  static FileCache file;
  std::string text;
  if (file.read_state("identity.conf", text)) {
    const std::string want = std::string(key) + "=";
    size_t pos = 0;
    while (pos < text.size()) {
      size_t eol = text.find('\n', pos);
      std::string line = text.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
      if (line.compare(0, want.size(), want) == 0) return line.substr(want.size());
      if (eol == std::string::npos) break;
      pos = eol + 1;
    }
  }
  auto it = defaults.find(key);
  return it == defaults.end() ? std::string() : it->second;
}

std::string software_version() {
  static FileCache file;
  std::string v;
  if (file.read_state("firmware.version", v) && !v.empty()) return v;
  return "1.0.0";
}

std::string wan_address() {
  const char *e = std::getenv("SIMGW_WAN_ADDR");
  return (e && *e) ? e : "127.0.0.1";
}

int64_t uptime_seconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec - boot_time().tv_sec);
}

ValuesLock::ValuesLock() { values().mu.lock(); }
ValuesLock::~ValuesLock() { values().mu.unlock(); }

std::map<std::string, std::string> &ValuesLock::map() {
  refresh(values(), false);
  return values().map;
}

std::map<std::string, std::string> &ValuesLock::fresh_map() {
  refresh(values(), true);
  ++values().version;
  return values().map;
}

uint64_t ValuesLock::version() const { return values().version; }

bool ValuesLock::save() {
  Values &v = values();
  std::string text;
  for (const auto &[k, val] : v.map) {
    text += escape(k);
    text += '\t';
    text += escape(val);
    text += '\n';
  }
  const std::string dir = state_dir_name();
  const std::string path = dir + "values.db";
  // Nothing new to keep: the file already holds these bytes, written and
  // synced by this process, and nothing touched it since (looked at now).
  if (v.durable && text == v.text && v.mark.current(path, state_generation(dir, true), false)) return true;
  state_dir();  // created here: reads do not create it
  state_watch().retry();
  v.looked_batch = 0;  // whatever becomes of the write, the next read looks
  const bool ok = write_file_swapped(path, text);
  v.durable = ok;
  v.text = std::move(text);
  v.written = stamp_file(path.c_str());
  v.mark.set(path, v.written, 0);
  if (!ok) v.mark.clear();  // whatever the file holds now, read it next time
  return ok;
}

bool ValuesLock::replace(const std::string &text) {
  Values &v = values();
  state_dir();
  v.looked_batch = 0;
  const bool ok = write_file_atomic(values_path(), text);
  v.durable = false;
  v.mark.clear();
  return ok;
}

bool reset_values() {
  ValuesLock lock;
  lock.fresh_map().clear();
  const bool ok = lock.save();
  // A reset device keeps nothing of its old values, not even the previous
  // generation of the file.
  ::unlink((values_path() + ".prev").c_str());
  note_own_write();
  return ok;
}

}  // namespace simgw
