// State of the simulated gateway: a directory (SIMGW_STATE_DIR, default
// "/var/lib/simgw/") holding its identity, parameter values, flash contents and
// an event log. Internal to libdev.so.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "file_stamp.h"

#define DEV_API extern "C" __attribute__((visibility("default")))

namespace simgw {

// State directory with a trailing '/', created when missing.
std::string state_dir();
std::string state_path(const char *name);

bool read_file(const std::string &path, std::string &out);
// Writes through a temporary file, fsync and rename: old or new, never half.
bool write_file_atomic(const std::string &path, const std::string &data);
// The same promise for a file written often (values.db): the previous
// generation stays beside it as `<path>.prev`, is written over in place with
// the new contents, synced, and swapped with the file in one rename
// (RENAME_EXCHANGE). No file is created or removed per write: ext4 searches
// its recently freed inodes at each creation, which made the temporary file
// the dearest part of a write.
bool write_file_swapped(const std::string &path, const std::string &data);
bool file_exists(const std::string &path);

// Batches of device calls (the exported call_batch): the calls one thread
// makes between a batch's begin and end are answered from the device's files
// as the batch's first look found them, plus this library's own changes, so
// that a whole-tree answer costs one look at the files instead of one per
// value. A change made before the batch began is always seen. Outside a
// batch every call looks. Batches nest; the outermost end closes one (true).
void begin_batch();
bool end_batch();
// The running batch of the calling thread; 0 outside a batch.
uint64_t current_batch();
// Records a change this library made to a file (written, renamed, removed):
// what a batch looked at before it is looked at again.
void note_own_write();

// Generation of the state directory's contents: an answer differs from every
// earlier one whenever a file in `dir` may have changed in between, told by an
// inotify watch without a look at any file (0 when there is no answer: look).
// Inside a batch the first call looks and the rest repeat its answer, unless
// `fresh` (a writer wants the state as it is now).
uint64_t state_generation(const std::string &dir, bool fresh = false);

// What the cached copy of one file was checked against, and so when the copy
// needs no look at the file. Owned by its cache, under the cache's lock.
class CacheMark {
 public:
  // No look needed: the same file and either the same non-zero generation of
  // its directory, or (with `batch_ok`) a look made in this batch with no own
  // change since.
  bool current(const std::string &path, uint64_t gen, bool batch_ok = true) const;
  // The file is still the one copied: the same stamp, old enough that a
  // change within the file system's clock tick would have shown.
  bool unchanged(const std::string &path, const FileStamp &now) const;
  void set(const std::string &path, const FileStamp &stamp, uint64_t gen);
  void clear() { have_ = false; }

 private:
  bool have_ = false;
  std::string path_;
  FileStamp stamp_;
  bool settled_ = false;
  uint64_t gen_ = 0;
  uint64_t batch_ = 0;
  uint64_t own_writes_ = 0;
};

// The last contents read of one small state file, read again only when it may
// have changed, so a file another process rewrites is seen at the next read.
// Safe from any thread.
class FileCache {
 public:
  // As read_file; `out` gets the contents. One stat, or none when this batch
  // already looked.
  bool read(const std::string &path, std::string &out);
  // The same for a file `name` of the state directory, covered by the
  // directory's watch: no look at all while nothing in the directory changed.
  bool read_state(const char *name, std::string &out);

 private:
  bool read_checked(const std::string &path, uint64_t gen, std::string &out);
  std::mutex mu_;  // guards the members below
  CacheMark mark_;
  bool ok_ = false;
  std::string text_;
};
void make_dirs(const std::string &dir);

// Appends one time-stamped line to the device log (uplog shows it).
void log_event(const std::string &line);

// Identity of the device: defaults, overridden by "identity.conf" lines
// "Key=Value" in the state directory (Manufacturer, ManufacturerOUI,
// ProductClass, SerialNumber, ModelName, HardwareVersion).
std::string identity(const char *key);
// Version of the firmware last written to flash, else the factory version.
std::string software_version();
// WAN address of the gateway (SIMGW_WAN_ADDR, default "127.0.0.1").
std::string wan_address();
// Seconds since this boot of the device (the library's load).
int64_t uptime_seconds();

// Persistent key/value map of the parameter engine ("values.db"). All access is
// under the engine's one mutex, taken by the caller through ValuesLock.
class ValuesLock {
 public:
  ValuesLock();
  ~ValuesLock();
  ValuesLock(const ValuesLock &) = delete;
  ValuesLock &operator=(const ValuesLock &) = delete;
  // Refreshed from the file (as of the batch's look, inside a batch). For
  // reading: changes go through fresh_map.
  std::map<std::string, std::string> &map();
  // Refreshed as the file is now: for a change about to be saved.
  std::map<std::string, std::string> &fresh_map();
  // Changes whenever the map may have changed: read anew from the file, or
  // handed out by fresh_map for a change.
  uint64_t version() const;
  // Makes the map durable (true). A map whose text is what this process last
  // wrote durably, with the file unchanged since, is not written again.
  bool save();
  // Replaces the file with `text` durably; the map is read from it next time.
  bool replace(const std::string &text);
};

// Drops every stored value and instance list (factory defaults).
bool reset_values();

}  // namespace simgw
