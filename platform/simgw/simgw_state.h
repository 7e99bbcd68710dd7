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
// The path of a file only read: the directory is not created (nor looked up)
// for it, since a missing directory reads as a missing file anyway.
std::string state_read_path(const char *name);

bool read_file(const std::string &path, std::string &out);
// Writes through a temporary file, fsync and rename: old or new, never half.
bool write_file_atomic(const std::string &path, const std::string &data);
bool file_exists(const std::string &path);

// The last contents read of one small state file, read again only when its
// stamp differs, so a file another process rewrites is seen at the next read
// at the price of one stat. Safe from any thread.
class FileCache {
 public:
  // As read_file; `out` gets the contents.
  bool read(const std::string &path, std::string &out);

 private:
  std::mutex mu_;  // guards the members below
  bool valid_ = false;
  bool ok_ = false;
  std::string path_;
  FileStamp stamp_;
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
  std::map<std::string, std::string> &map();  // refreshed from the file
  bool save();                                // durable on true
};

// Drops every stored value and instance list (factory defaults).
bool reset_values();

}  // namespace simgw
