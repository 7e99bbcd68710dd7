// The fixed functions of the simulated gateway (see simgw_params.cpp for the
// parameter functions). Everything the device does is recorded in its state
// directory so that tests and the demo can see it.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "simgw_base.h"
#include "simgw_image.h"
#include "simgw_mgmt.h"
#include "simgw_params.h"
#include "simgw_state.h"
#include "valmer.h"

using namespace simgw;


DEV_API int manu(int, void *data, int *) {
  copy_text(data, 65, identity("Manufacturer"));
  return data ? 0 : -1;
}
DEV_API int oui(int, void *data, int *) {
  copy_text(data, 7, identity("ManufacturerOUI"));
  return data ? 0 : -1;
}
DEV_API int class_(int, void *data, int *) __asm__("class");
DEV_API int class_(int, void *data, int *) {
  copy_text(data, 65, identity("ProductClass"));
  return data ? 0 : -1;
}
DEV_API int serial(int, void *data, int *) {
  copy_text(data, 65, identity("SerialNumber"));
  return data ? 0 : -1;
}

DEV_API int wandev(char *buf) {
  if (buf == nullptr) return -1;
  const char *e = std::getenv("SIMGW_WAN_PARAM");
  std::string path;
  if (e && *e) path = e;
  else if (store_int(0x30000a, 4) == 1) path = "Device.IP.Interface.1.IPv4Address.1.IPAddress";
  else path = "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANIPConnection.1.ExternalIPAddress";
  if (path.size() >= 104) return -1;
  copy_text(buf, 104, path);
  return 0;
}

DEV_API int uplog(char *buf, int size) {
  if (buf == nullptr || size <= 0) return -1;
  std::string text;
  read_file(state_path("device.log"), text);
  // The newest lines matter most: keep the tail, starting at a line.
  if (text.size() >= static_cast<size_t>(size)) {
    size_t cut = text.find('\n', text.size() - static_cast<size_t>(size) + 1);
    text = cut == std::string::npos ? std::string() : text.substr(cut + 1);
  }
  copy_text(buf, static_cast<size_t>(size), text);
  return 0;
}

DEV_API int downsys(void) {
  const char *e = std::getenv("SIMGW_FLASH_SIZE");
  long v = (e && *e) ? std::strtol(e, nullptr, 10) : 16L * 1024 * 1024;
  if (v <= 0 || v > INT32_MAX) v = 16L * 1024 * 1024;
  return static_cast<int>(v);
}

DEV_API int downpar(const char *image, int length, int kind) {
  if (image == nullptr || length <= 0 || length > downsys()) return 0;
  size_t len = static_cast<size_t>(length);
  switch (kind) {
    case 0: return simgw_image::check("SGFW", image, len) ? 1 : 0;
    case 1: return simgw_image::check("SGWB", image, len) ? 2 : 0;
    case 2: return simgw_image::check_config(image, len) ? 3 : 0;
    default: return 0;
  }
}

DEV_API int downkil(void) {
  log_event("applications stopped for flash write");
  return 0;
}

DEV_API int taskweb(const char *image, int length) {
  if (image == nullptr || length < 0 || !simgw_image::check("SGWB", image, static_cast<size_t>(length))) {
    log_event("web content write refused: bad image");
    return -1;
  }
  if (!write_flash("web.bin", image, length)) return -1;
  log_event("web content written " + std::to_string(length) + " bytes");
  return 0;
}

DEV_API int taskfla(const char *image, int length) {
  std::string version;
  if (image == nullptr || length < 0 || !simgw_image::check("SGFW", image, static_cast<size_t>(length), &version)) {
    log_event("firmware write refused: bad image");
    return -1;
  }
  if (!write_flash("firmware.bin", image, length)) return -1;
  write_file_atomic(state_path("firmware.version"), version);
  log_event("firmware written " + std::to_string(length) + " bytes version " + version);
  // A device whose power fails right after the write (tests cut it here).
  const char *after = std::getenv("SIMGW_AFTER_FLASH");
  if (after && std::strcmp(after, "hang") == 0) {
    for (;;) pause();
  }
  return 0;
}

DEV_API int image_version(const char *image, int length, char *out, int size) {
  std::string version;
  if (image == nullptr || length < 0 || out == nullptr || size <= 0 ||
      !simgw_image::check("SGFW", image, static_cast<size_t>(length), &version))
    return -1;
  copy_text(out, static_cast<size_t>(size), version);
  return 0;
}

// A reboot restarts the agent in place: the same PID, the same arguments and
// environment, the descriptors it marked close-on-exec gone. SIMGW_REBOOT=exit
// ends the process instead, SIMGW_REBOOT=record only records the reboot, and
// SIMGW_REBOOT=hang records it and never returns (a device stuck on its way
// down, for tests that cut the power at that moment). SIMGW_REBOOT_EMULATOR,
// for cross builds tested under qemu-user without binfmt, names the emulator
// command (words separated by spaces) the restart runs the program through.
DEV_API int taskreb(void) {
  log_event("reboot " + std::to_string(counter_bump("reboots")));
  const char *mode = std::getenv("SIMGW_REBOOT");
  if (mode && std::strcmp(mode, "record") == 0) return 0;
  if (mode && std::strcmp(mode, "hang") == 0) {
    for (;;) pause();
  }
  std::fflush(nullptr);
  if (mode && std::strcmp(mode, "exit") == 0) _exit(0);
  std::vector<std::string> args = self_cmdline();
  if (args.empty()) _exit(0);
  std::vector<std::string> words;
  const char *emulator = std::getenv("SIMGW_REBOOT_EMULATOR");
  char self[4096] = {};
  if (emulator && *emulator && readlink("/proc/self/exe", self, sizeof self - 1) > 0) {
    std::istringstream in(emulator);
    for (std::string w; in >> w;) words.push_back(w);
    words.insert(words.end(), {"-0", args[0], self});
    words.insert(words.end(), args.begin() + 1, args.end());
  } else {
    words = args;
  }
  std::vector<char *> argv;
  for (auto &a : words) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv(words == args ? "/proc/self/exe" : argv[0], argv.data());
  // A device that cannot come back up is off: it does not carry on half-rebooted.
  _exit(127);
}

DEV_API int factory_reset(void) {
  reset_values();
  ::unlink(state_path("installed").c_str());
  ::unlink(state_path("firmware.version").c_str());
  ::unlink((state_dir() + "flash/config.bin").c_str());
  ::unlink((state_dir() + "flash/web.bin").c_str());
  note_own_write();
  log_event("factory reset " + std::to_string(counter_bump("factory_resets")));
  return 0;
}

DEV_API int diagnostic(void) {
  int n = complete_diagnostics();
  log_event("diagnostics run, " + std::to_string(n) + " completed");
  return 0;
}

// The command is recorded, never executed: the simulated gateway has no firewall.
// SIMGW_COMMAND_DELAY_MS makes it a slow one (tests).
DEV_API int trcmd(const char *cmd) {
  if (cmd == nullptr) return -1;
  if (const char *delay = std::getenv("SIMGW_COMMAND_DELAY_MS")) {
    const long ms = std::strtol(delay, nullptr, 10);
    if (ms > 0 && ms <= 60000) usleep(static_cast<useconds_t>(ms) * 1000);
  }
  std::string line(cmd, strnlen(cmd, 4096));
  for (char &c : line)
    if (c == '\n' || c == '\r') c = ' ';
  std::string text;
  read_file(state_path("trcmd.log"), text);
  text += line + "\n";
  if (!write_file_atomic(state_path("trcmd.log"), text)) return -1;
  log_event("command recorded: " + line);
  return 0;
}

