// What a restart reads back: the pending-transfer items of the configuration
// store (kind, record, times, fault code and text, the upload's record) and
// the task file. Damaged input must give a clean state, never a crash.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/logger.h"
#include "tasks/cpe_task_list.h"
#include "tasks/dl_conf.h"

namespace {
// Takes a piece of at most 255 bytes, its length given by the next input byte.
std::string piece(const uint8_t *&p, const uint8_t *end) {
  if (p >= end) return {};
  size_t n = *p++;
  if (n > static_cast<size_t>(end - p)) n = static_cast<size_t>(end - p);
  std::string out(reinterpret_cast<const char *>(p), n);
  p += n;
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  def_level = 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const uint8_t *p = data + 1;
  const uint8_t *end = data + size;
  if (data[0] & 1) {
    // The task file, byte for byte.
    std::vector<std::string> names;
    const int rc = parse_task_file(p, static_cast<size_t>(end - p), &names);
    if (rc == 0 && names.size() > 5) __builtin_trap();  // one task per kind
    if (rc != 0 && !names.empty()) __builtin_trap();
    return 0;
  }
  dl_conf_items items;
  items.kind = piece(p, end);
  // A whole Download record is longer than one piece: the high bit asks for it.
  if (data[0] & 2) {
    std::string rec(1656, '\0');
    const size_t n = std::min(rec.size(), static_cast<size_t>(end - p));
    std::memcpy(rec.data(), p, n);
    p += n;
    items.record = rec;
  } else {
    items.record = piece(p, end);
  }
  items.start = piece(p, end);
  items.complete = piece(p, end);
  items.fault_code = piece(p, end);
  items.fault_string = piece(p, end);
  TR_download dl{};
  TR_tran_comp tc{};
  const int kind = parse_dl_conf(items, &dl, &tc);
  if (kind == DL_KIND_DOWNLOAD && !transfer_record_terminated(dl)) __builtin_trap();
  if (kind == DL_KIND_TRANSFER_COMPLETE &&
      (!std::memchr(tc.command_key, '\0', sizeof tc.command_key) || !transfer_fault_code(tc.fault_struct.fault_code)))
    __builtin_trap();
  TR_tran_comp up{};
  if (parse_tran_comp(std::string(reinterpret_cast<const char *>(p), static_cast<size_t>(end - p)), &up) &&
      !transfer_fault_code(up.fault_struct.fault_code))
    __builtin_trap();
  return 0;
}
