// The fixed functions of the Linux device library that differ from the
// simulated gateway's: identity from the firmware, the system log as the
// vendor log, and reboot, factory reset and firmware through the operator's
// configured commands (fixed argument vectors, no shell).
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "linux_params.h"
#include "linux_run.h"
#include "linux_sys.h"
#include "simgw_base.h"
#include "simgw_image.h"
#include "simgw_params.h"
#include "simgw_state.h"

using namespace linuxdev;

namespace {

int identity_into(void *data, size_t size, const char *key) {
  if (data == nullptr) return -1;
  simgw::copy_text(data, size, identity(key));
  return 0;
}

// Runs the configured command `name`; an empty setting does nothing.
int run_configured(const char *name, const char *fallback, const std::string &extra = {}) {
  std::vector<std::string> argv = command_setting(name, fallback);
  if (argv.empty()) {
    simgw::log_event(std::string(name) + " not set: nothing run");
    return 0;
  }
  if (!extra.empty()) argv.push_back(extra);
  const int rc = run_command(argv, 600);
  simgw::log_event(std::string(name) + " " + argv[0] + " exit " + std::to_string(rc));
  return rc == 0 ? 0 : -1;
}

}  // namespace

DEV_API int manu(int, void *data, int *) { return identity_into(data, 65, "Manufacturer"); }
DEV_API int oui(int, void *data, int *) { return identity_into(data, 7, "ManufacturerOUI"); }
DEV_API int class_(int, void *data, int *) __asm__("class");
DEV_API int class_(int, void *data, int *) { return identity_into(data, 65, "ProductClass"); }
DEV_API int serial(int, void *data, int *) { return identity_into(data, 65, "SerialNumber"); }

// The Inform's address parameter is the one the ACS reaches this system at.
DEV_API int wandev(char *buf) {
  if (buf == nullptr) return -1;
  std::string path = setting("CPE_LINUX_WAN_PARAM", "");
  if (path.empty()) path = acs_address_param();
  if (path.empty()) path = "Device.IP.Interface.1.IPv4Address.1.IPAddress";
  if (path.size() >= 104) return -1;
  simgw::copy_text(buf, 104, path);
  return 0;
}

// The system log's newest lines, from a line start.
DEV_API int uplog(char *buf, int size) {
  if (buf == nullptr || size <= 0) return -1;
  std::string text;
  if (!read_tail(setting("CPE_LINUX_SYSLOG", "/var/log/syslog"), static_cast<size_t>(size) - 1, text)) return -1;
  simgw::copy_text(buf, static_cast<size_t>(size), text);
  return 0;
}

DEV_API int downsys(void) {
  const long v = std::strtol(setting("CPE_LINUX_FIRMWARE_MAX", "268435456").c_str(), nullptr, 10);
  return v > 0 && v <= INT32_MAX ? static_cast<int>(v) : 268435456;
}

// Firmware is any non-empty image (the upgrade command checks it); a vendor
// configuration is the engine's own; web content has no place here.
DEV_API int downpar(const char *image, int length, int kind) {
  if (image == nullptr || length <= 0 || length > downsys()) return 0;
  switch (kind) {
    case 0: return 1;
    case 2: return simgw_image::check_config(image, static_cast<size_t>(length)) ? 3 : 0;
    default: return 0;
  }
}

DEV_API int downkil(void) { return 0; }

DEV_API int taskweb(const char *, int) {
  simgw::log_event("web content refused: not kept on this system");
  return -1;
}

// The image is written to the state directory and handed to the upgrade
// command as its last argument.
DEV_API int taskfla(const char *image, int length) {
  if (image == nullptr || length <= 0 || !simgw::write_flash("firmware.bin", image, length)) return -1;
  return run_configured("CPE_LINUX_FIRMWARE_CMD", "/sbin/sysupgrade", simgw::state_dir() + "flash/firmware.bin");
}

DEV_API int taskreb(void) { return run_configured("CPE_LINUX_REBOOT_CMD", "/sbin/reboot"); }

// The agent's own stored values go first; the system's reset follows.
DEV_API int factory_reset(void) {
  simgw::reset_values();
  ::unlink(simgw::state_path("installed").c_str());
  simgw::note_own_write();
  return run_configured("CPE_LINUX_FACTORY_RESET_CMD", "/sbin/firstboot -y");
}

// The agent hands a shell command line here (its firewall rule); no shell
// ever sees it on this system: it is recorded, and the operator's firewall
// keeps the port open.
DEV_API int trcmd(const char *cmd) {
  if (cmd == nullptr) return -1;
  std::string line(cmd, strnlen(cmd, 512));
  for (char &c : line)
    if (c == '\n' || c == '\r') c = ' ';
  simgw::log_event("command not run: " + line);
  return 0;
}
