#include "simgw_base.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "simgw_image.h"
#include "simgw_mgmt.h"
#include "simgw_params.h"
#include "simgw_state.h"
#include "valmer.h"

namespace simgw {

void copy_text(void *buf, size_t size, const std::string &text) {
  if (buf == nullptr || size == 0) return;
  size_t n = std::min(text.size(), size - 1);
  std::memcpy(buf, text.data(), n);
  static_cast<char *>(buf)[n] = '\0';
}

int counter_bump(const char *name) {
  std::string text;
  read_file(state_path(name), text);
  int n = std::atoi(text.c_str()) + 1;
  write_file_atomic(state_path(name), std::to_string(n) + "\n");
  return n;
}

bool write_flash(const char *part, const char *image, int len) {
  if (image == nullptr || len < 0) return false;
  make_dirs(state_dir() + "flash");
  return write_file_atomic(state_dir() + "flash/" + part, std::string(image, static_cast<size_t>(len)));
}

__attribute__((weak)) void on_device_start() {}

}  // namespace simgw

using namespace simgw;

DEV_API int init_valmer(void) {
  // The store is ready when its directory exists; a read proves the file is sane.
  int h = open_valmer(0, 0);
  char probe[4] = {};
  int rc = read_valmer(h, 0x30000a, probe, sizeof probe, 1);
  close_valmer(h);
  if (rc < 0) return -1;
  make_dirs(state_dir() + "flash");
  // A device whose state cannot be kept is not fit to start.
  if (::access((state_dir() + "flash").c_str(), W_OK) != 0) return -1;
  log_event("boot " + std::to_string(counter_bump("boots")));
  on_device_start();
  return 0;
}

// 0 on the very first start of the device, 1 on every later one. The answer is
// fixed for the life of the process so repeated calls agree.
DEV_API int install(void) {
  static const int answer = [] {
    const std::string marker = state_path("installed");
    if (file_exists(marker)) return 1;
    write_file_atomic(marker, "1\n");
    return 0;
  }();
  return answer;
}

DEV_API int upfig(char *buf, int size) {
  if (buf == nullptr || size <= 0) return -1;
  std::string text = export_config();
  if (text.size() >= static_cast<size_t>(size)) return -1;  // never a cut configuration
  copy_text(buf, static_cast<size_t>(size), text);
  return 0;
}

DEV_API int taskwst(const char *image, int length) {
  if (image == nullptr || length < 0 || !simgw_image::check_config(image, static_cast<size_t>(length))) {
    log_event("configuration write refused: not a configuration file");
    return -1;
  }
  std::string text(image, static_cast<size_t>(length));
  if (!write_flash("config.bin", image, length) || !import_config(text)) return -1;
  log_event("configuration written " + std::to_string(length) + " bytes");
  return 0;
}

// Begins (1) or ends (0) a batch of calls on the calling thread: the agent
// wraps each answer in one, so its calls look at the device's files once.
DEV_API int call_batch(int begin) {
  if (begin) begin_batch();
  else if (end_batch()) close_batch_store();
  return 0;
}

DEV_API int paramkey(int mode, void *data, int *) {
  if (data == nullptr) return -1;
  if (mode == 1) {
    std::string key(static_cast<const char *>(data), strnlen(static_cast<const char *>(data), 32));
    return set_param_key(key) ? 0 : -1;
  }
  copy_text(data, 256, param_key());
  return 0;
}
