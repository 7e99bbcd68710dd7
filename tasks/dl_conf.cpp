#include "tasks/dl_conf.h"

#include <cstddef>
#include <cstring>
#include <string>

#include "core/byte_order.h"
#include "core/global_res.h"
#include "core/logger.h"
#include "transport/soapgen.h"
#include "devlib/devlib.h"
#include "valmer/valmer.h"

namespace {
constexpr LogSite kLogSite{"dl_conf", 8};

// One byte less than command_key, which also has room for a terminator.
constexpr size_t kKeyBytes = 32;
constexpr size_t kFaultStringBytes = 256;

// One open/close of the store around a group of accesses.
class Store {
 public:
  Store() : h_(open_valmer(0, 0)) {}
  ~Store() { close_valmer(h_); }
  // A copy would close the same handle a second time.
  Store(const Store &) = delete;
  Store &operator=(const Store &) = delete;
  // Returns the bytes actually read, or an empty string on failure or for an empty item. Callers
  // comparing sizes ask for one byte more than they expect, so a 4-byte integer is read with len 5
  // and a longer item fails the size check instead of passing as a cut-off value.
  std::string read(unsigned item, int len) const {
    std::string buf(static_cast<size_t>(len), '\0');
    const int n = read_valmer(h_, item, buf.data(), len, 0);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
  }
  bool write(unsigned item, const void *data, size_t len) const {
    return write_valmer(h_, item, data, static_cast<int>(len), 0) == 0;
  }
  // The terminator is stored too, so "0" takes two bytes; parse_kind cuts the text there.
  bool write_text(unsigned item, const char *text) const { return write(item, text, std::strlen(text) + 1); }

 private:
  int h_;
};

// False means damaged, which differs from nothing pending: "2" is refused, while "-1" and an empty
// item give DL_KIND_NONE.
bool parse_kind(const std::string &text, int *kind) {
  const std::string t(text.c_str());  // up to the first NUL
  if (t.empty() || t == "-1") {
    *kind = DL_KIND_NONE;
    return true;
  }
  if (t == "0" || t == "1") {
    *kind = t[0] - '0';
    return true;
  }
  return false;
}

bool get_int(const std::string &bytes, int32_t *out) {
  if (bytes.size() != sizeof *out) return false;
  *out = load_le32s(bytes.data());
  return true;
}

std::string int_bytes(int32_t v) {
  std::string out(4, '\0');
  store_le32s(out.data(), v);
  return out;
}

// The saved records are the structures' bytes with their integers
// little-endian; the padding between fields is saved as it is.
std::string download_bytes(const TR_download &dl) {
  std::string out(reinterpret_cast<const char *>(&dl), sizeof dl);
  store_le32(out.data() + offsetof(TR_download, file_size), dl.file_size);
  store_le32(out.data() + offsetof(TR_download, delay_seconds), dl.delay_seconds);
  return out;
}

TR_download download_of(const std::string &bytes) {
  TR_download dl;
  std::memcpy(&dl, bytes.data(), sizeof dl);
  dl.file_size = load_le32(bytes.data() + offsetof(TR_download, file_size));
  dl.delay_seconds = load_le32(bytes.data() + offsetof(TR_download, delay_seconds));
  return dl;
}

constexpr size_t kFaultCodeAt = offsetof(TR_tran_comp, fault_struct) + offsetof(TR_fault_struct, fault_code);

std::string tran_comp_bytes(const TR_tran_comp &tc) {
  std::string out(reinterpret_cast<const char *>(&tc), sizeof tc);
  store_le32s(out.data() + kFaultCodeAt, tc.fault_struct.fault_code);
  store_le32(out.data() + offsetof(TR_tran_comp, start_time), tc.start_time);
  store_le32(out.data() + offsetof(TR_tran_comp, complete_time), tc.complete_time);
  return out;
}

TR_tran_comp tran_comp_of(const std::string &bytes) {
  TR_tran_comp tc;
  std::memcpy(&tc, bytes.data(), sizeof tc);
  tc.fault_struct.fault_code = load_le32s(bytes.data() + kFaultCodeAt);
  tc.start_time = load_le32(bytes.data() + offsetof(TR_tran_comp, start_time));
  tc.complete_time = load_le32(bytes.data() + offsetof(TR_tran_comp, complete_time));
  return tc;
}

// The fault string always follows the code: a torn or damaged text can never
// be sent, and an unknown code is reported as an internal error.
void settle_fault(TR_tran_comp *tc) {
  // Code 9005, for example, is not in the accepted set and becomes 9002; its text is then looked
  // up below.
  if (!transfer_fault_code(tc->fault_struct.fault_code)) tc->fault_struct.fault_code = 9002;
  if (tc->fault_struct.fault_code != 0 && get_fault_string(tc->fault_struct.fault_code, tc->fault_struct.fault_string,
                                                           sizeof tc->fault_struct.fault_string) != 0) {
    // Reached when the lookup fails for an accepted code.
    tc->fault_struct.fault_code = 9002;
    get_fault_string(9002, tc->fault_struct.fault_string, sizeof tc->fault_struct.fault_string);
  }
  if (tc->fault_struct.fault_code == 0) tc->fault_struct.fault_string[0] = '\0';
}

// Loads every item whatever the kind; parse_dl_conf then judges only those the kind needs.
dl_conf_items load_items(const Store &s) {
  dl_conf_items it;
  it.kind = s.read(kDlKindItem, 6);
  it.record = s.read(kDlRecordItem, static_cast<int>(sizeof(TR_download)) + 1);
  it.start = s.read(kDlStartItem, 5);
  it.complete = s.read(kDlCompleteItem, 5);
  it.fault_code = s.read(kDlFaultCodeItem, 5);
  it.fault_string = s.read(kDlFaultStringItem, static_cast<int>(kFaultStringBytes) + 1);
  return it;
}

void log_damaged() { LOG(1, "The pending transfer state in %s is damaged; it is discarded\n", agent_paths.dl_conf_path); }
}  // namespace

bool transfer_fault_code(int code) {
  switch (code) {
    case 0:
    case 9001:
    case 9002:
    case 9010:
    case 9011:
    case 9012:
    case 9020:
      return true;
    default:
      return false;
  }
}

int parse_dl_conf(const dl_conf_items &items, TR_download *dl, TR_tran_comp *tc) {
  int kind = DL_KIND_NONE;
  if (!parse_kind(items.kind, &kind)) return DL_KIND_DAMAGED;
  if (kind == DL_KIND_DOWNLOAD) {
    if (items.record.size() != sizeof(TR_download)) return DL_KIND_DAMAGED;
    const TR_download rec = download_of(items.record);
    if (!transfer_record_terminated(rec)) return DL_KIND_DAMAGED;
    if (dl) *dl = rec;
    return kind;
  }
  if (kind == DL_KIND_TRANSFER_COMPLETE) {
    TR_tran_comp rec{};
    int32_t start = 0, complete = 0, code = 0;
    // The key is the first 32 bytes of the item: after a crash between the
    // kind and the key this is still the saved Download's own key.
    if (items.record.size() < kKeyBytes || !get_int(items.start, &start) || !get_int(items.complete, &complete) ||
        !get_int(items.fault_code, &code))
      return DL_KIND_DAMAGED;
    std::memcpy(rec.command_key, items.record.data(), kKeyBytes);
    rec.command_key[kKeyBytes] = '\0';
    rec.start_time = static_cast<uint32_t>(start);
    rec.complete_time = static_cast<uint32_t>(complete);
    rec.fault_struct.fault_code = code;
    settle_fault(&rec);
    if (tc) *tc = rec;
    return kind;
  }
  return kind;
}

bool parse_tran_comp(const std::string &bytes, TR_tran_comp *tc) {
  if (bytes.size() != sizeof(TR_tran_comp)) return false;
  TR_tran_comp rec = tran_comp_of(bytes);
  if (!std::memchr(rec.command_key, '\0', sizeof rec.command_key)) return false;
  settle_fault(&rec);
  if (tc) *tc = rec;
  return true;
}

int write_dl_conf(const char *, int kind, const void *record) {
  Store s;
  if (kind == DL_KIND_DOWNLOAD && record) {
    TR_download dl;
    std::memcpy(&dl, record, sizeof dl);
    const std::string bytes = download_bytes(dl);
    if (!s.write(kDlRecordItem, bytes.data(), bytes.size()) || !s.write_text(kDlKindItem, "0")) return -1;
    set_dl_conf_attempts(0);
    return 0;
  }
  if (kind == DL_KIND_TRANSFER_COMPLETE && record) {
    TR_tran_comp tc;
    std::memcpy(&tc, record, sizeof tc);
    settle_fault(&tc);
    const std::string start = int_bytes(static_cast<int32_t>(tc.start_time));
    const std::string complete = int_bytes(static_cast<int32_t>(tc.complete_time));
    const std::string code = int_bytes(tc.fault_struct.fault_code);
    char key[kKeyBytes] = {};
    std::memcpy(key, tc.command_key, strnlen(tc.command_key, kKeyBytes));
    char text[kFaultStringBytes] = {};
    std::memcpy(text, tc.fault_struct.fault_string, strnlen(tc.fault_struct.fault_string, kFaultStringBytes - 1));
    // Items kind 0 does not use first, then the kind, then the key, which a
    // pending Download's record already begins with.
    const bool ok = s.write(kDlStartItem, start.data(), 4) && s.write(kDlCompleteItem, complete.data(), 4) &&
                    s.write(kDlFaultStringItem, text, sizeof text) && s.write(kDlFaultCodeItem, code.data(), 4) &&
                    s.write_text(kDlKindItem, "1") && s.write(kDlRecordItem, key, sizeof key);
    return ok ? 0 : -1;
  }
  s.write_text(kDlKindItem, kind == DL_KIND_NONE ? "-1" : "");
  LOG(1, "The flag write to dl configure file is not 0 or 1\n");
  return -1;
}

// The caller must know the kind first, for example from flag_dl_conf, because record has to be
// large enough for that kind's structure. With a null record the state is still checked, and reset
// if damaged.
int read_dl_conf(const char *, void *record) {
  Store s;
  TR_download dl{};
  TR_tran_comp tc{};
  const int kind = parse_dl_conf(load_items(s), &dl, &tc);
  if (kind == DL_KIND_DAMAGED) {
    log_damaged();
    s.write_text(kDlKindItem, "-1");
    return -1;
  }
  if (!record) return -1;
  if (kind == DL_KIND_DOWNLOAD) {
    std::memcpy(record, &dl, sizeof dl);
    return 0;
  }
  if (kind == DL_KIND_TRANSFER_COMPLETE) {
    std::memcpy(record, &tc, sizeof tc);
    return 0;
  }
  return -1;
}

int flag_dl_conf(const char *) {
  Store s;
  // Null outputs still give the full check, so a kind of "0" with an incomplete record is not
  // reported as a Download.
  int kind = parse_dl_conf(load_items(s), nullptr, nullptr);
  if (kind == DL_KIND_DAMAGED) {
    log_damaged();
    s.write_text(kDlKindItem, "-1");
    kind = DL_KIND_NONE;
  }
  LOG(4, "The flag read from dl configure file is %d\n", kind);
  return kind;
}

int clear_dl_conf(const char *) {
  Store s;
  // Only the kind changes; the other items keep their old bytes, which are ignored while nothing
  // is pending.
  return s.write_text(kDlKindItem, "-1") ? 0 : -1;
}

bool transfer_slot_busy() { return flag_dl_conf(agent_paths.dl_conf_path) != DL_KIND_NONE; }

int dl_conf_attempts() {
  Store s;
  int32_t n = 0;
  // A missing, wrongly sized or negative count reads as 0.
  return get_int(s.read(kDlAttemptsItem, 5), &n) && n > 0 ? n : 0;
}

void set_dl_conf_attempts(int n) {
  Store s;
  const std::string v = int_bytes(n);
  s.write(kDlAttemptsItem, v.data(), v.size());
}

int write_flash_version(const char *version) {
  if (!version) return -1;
  Store s;
  return s.write_text(kFlashVersionItem, version) ? 0 : -1;
}

std::string read_flash_version() {
  Store s;
  const std::string bytes = s.read(kFlashVersionItem, DEVLIB_TEXT_SIZE);
  return std::string(bytes.c_str());  // up to the first NUL
}

void clear_flash_version() {
  Store s;
  s.write_text(kFlashVersionItem, "");
}

int write_upload_tc(const TR_tran_comp *tc) {
  if (!tc) return -1;
  TR_tran_comp rec = *tc;
  settle_fault(&rec);
  Store s;
  const std::string bytes = tran_comp_bytes(rec);
  return s.write(kUploadTcItem, bytes.data(), bytes.size()) ? 0 : -1;
}

int read_upload_tc(TR_tran_comp *tc) {
  Store s;
  const std::string bytes = s.read(kUploadTcItem, static_cast<int>(sizeof(TR_tran_comp)) + 1);
  // An empty item is the normal case of nothing saved, so it is not logged as damage.
  if (bytes.empty()) return -1;
  if (!parse_tran_comp(bytes, tc)) {
    LOG(1, "The pending upload TransferComplete is damaged; it is discarded\n");
    // Emptied so that the next read finds nothing pending instead of the same damage.
    s.write(kUploadTcItem, "", 0);
    return -1;
  }
  return 0;
}

void clear_upload_tc() {
  Store s;
  s.write(kUploadTcItem, "", 0);
}

namespace {
// The texts of a TR_upload in record order, with their widths.
template <class Rec, class Fn>
void upload_texts(Rec &ul, Fn fn) {
  fn(ul.command_key, sizeof ul.command_key);
  fn(ul.file_type, sizeof ul.file_type);
  fn(ul.url, sizeof ul.url);
  fn(ul.username, sizeof ul.username);
  fn(ul.password, sizeof ul.password);
}
}  // namespace

std::string encode_pending_upload(const TR_upload &ul) {
  std::string out;
  out.reserve(kPendingUploadBytes);
  upload_texts(ul, [&](const char *field, size_t n) { out.append(field, n); });
  char delay[4];
  store_le32s(delay, ul.delay_seconds);
  out.append(delay, sizeof delay);
  return out;
}

bool decode_pending_upload(const std::string &bytes, TR_upload *ul) {
  if (bytes.size() != kPendingUploadBytes) return false;
  TR_upload rec{};
  size_t at = 0;
  upload_texts(rec, [&](char *field, size_t n) {
    std::memcpy(field, bytes.data() + at, n);
    at += n;
  });
  rec.delay_seconds = load_le32s(bytes.data() + at);
  if (!transfer_record_terminated(rec)) return false;
  if (ul) *ul = rec;
  return true;
}

int write_pending_upload(const TR_upload &ul) {
  Store s;
  const std::string bytes = encode_pending_upload(ul);
  return s.write(kPendingUploadItem, bytes.data(), bytes.size()) ? 0 : -1;
}

int read_pending_upload(TR_upload *ul) {
  Store s;
  const std::string bytes = s.read(kPendingUploadItem, static_cast<int>(kPendingUploadBytes) + 1);
  if (bytes.empty()) return -1;
  if (!decode_pending_upload(bytes, ul)) {
    LOG(1, "The pending Upload is damaged; it is discarded\n");
    s.write(kPendingUploadItem, "", 0);
    return -1;
  }
  return 0;
}

void clear_pending_upload() {
  Store s;
  s.write(kPendingUploadItem, "", 0);
}
