// Stored attributes: attri.conf and its copy in the configuration store.
#include "model/param_attri.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "core/byte_order.h"
#include "core/file_util.h"
#include "core/global_res.h"
#include "core/logger.h"
#include "model/TRF_param.h"
#include "valmer/valmer.h"

namespace {
constexpr LogSite kLogSite{"param_attri", 8};
// The in-memory struct is also the on-disk record, so changing a field or the padding of
// TR_param_attr changes the file format.
constexpr size_t kRecSize = sizeof(TR_param_attr);
constexpr size_t kCountSize = sizeof(int32_t);


// Whole contents of attri.conf; false when it cannot be opened or read.
bool slurp(std::string &out) {
  UniqueFile f = open_file(agent_paths.attri_conf_path, "rb");
  if (!f) return false;
  std::string data;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f.get())) > 0) data.append(chunk, n);
  if (std::ferror(f.get())) return false;
  out.swap(data);
  return true;
}

int32_t count_of(const std::string &data) { return load_le32s(data.data()); }

TR_param_attr record_at(const std::string &data, size_t i) {
  return decode_attr_record(data.data() + kCountSize + kRecSize * i);
}

// Ties the store handle to a scope. Copying is deleted because two copies would close the same
// handle twice.
struct StoreHandle {
  int h;
  StoreHandle() : h(open_valmer(0, 0)) {}
  ~StoreHandle() { close_valmer(h); }
  StoreHandle(const StoreHandle &) = delete;
  StoreHandle &operator=(const StoreHandle &) = delete;
};

}  // namespace

void encode_attr_record(const TR_param_attr &rec, char *out) {
  std::memcpy(out, rec.name, sizeof rec.name);
  store_le32s(out + offsetof(TR_param_attr, notification), rec.notification);
  std::memcpy(out + offsetof(TR_param_attr, access_list), rec.access_list, sizeof rec.access_list);
}

TR_param_attr decode_attr_record(const char *in) {
  TR_param_attr rec;
  std::memcpy(rec.name, in, sizeof rec.name);
  rec.notification = load_le32s(in + offsetof(TR_param_attr, notification));
  std::memcpy(rec.access_list, in + offsetof(TR_param_attr, access_list), sizeof rec.access_list);
  return rec;
}

std::string attr_file_bytes(int32_t count, const TR_param_attr *records) {
  std::string data(kCountSize + kRecSize * static_cast<size_t>(count), '\0');
  store_le32s(data.data(), count);
  for (size_t i = 0; i < static_cast<size_t>(count); ++i) encode_attr_record(records[i], data.data() + kCountSize + kRecSize * i);
  return data;
}

int replace_attr_file(const char *data, size_t size) {
  if (!write_file_atomic(agent_paths.attri_conf_path, data, size)) {
    LOG(1, "Can't open %s\n", agent_paths.attri_conf_path);
    return -1;
  }
  return 0;
}

int copy_attr_to_store(bool closing) {
  std::string data;
  if (!slurp(data)) {
    LOG(1, "Can't open %s\n", agent_paths.attri_conf_path);
    return -1;
  }
  StoreHandle store;
  unsigned item = kAttrStoreItem;
  for (size_t off = 0; off < data.size(); off += kAttrStoreChunk, ++item) {
    const size_t len = std::min(data.size() - off, static_cast<size_t>(kAttrStoreChunk));
    write_valmer(store.h, item, data.data() + off, static_cast<int>(len), 0);
  }
  if (closing) {
    static const char kNone = 0;
    write_valmer(store.h, item, &kNone, 0, 0x100);
  }
  return 0;
}

int init_attr() {
  struct stat st {};
  if (stat(agent_paths.attri_conf_path, &st) == 0) {
    LOG(4, "The file: %s has been created.\n", agent_paths.attri_conf_path);
    return 0;
  }
  LOG(4, "The configure file %s doesn't exit, create it\n", agent_paths.attri_conf_path);
  const std::string empty = attr_file_bytes(0, nullptr);
  if (!write_file_atomic(agent_paths.attri_conf_path, empty.data(), empty.size())) {
    LOG(1, "Can't initialize attri.conf file\n");
    return -1;
  }
  return copy_attr_to_store(false);
}

namespace {

// Why `data` is not a sound attri.conf, or null when it is.
const char *attr_file_damage(const std::string &data) {
  if (data.size() < kCountSize) return "shorter than its count";
  const int32_t n = count_of(data);
  if (n < 0) return "negative count";
  if ((data.size() - kCountSize) / kRecSize < static_cast<size_t>(n)) return "count above the records present";
  for (int32_t i = 0; i < n; ++i) {
    const TR_param_attr rec = record_at(data, static_cast<size_t>(i));
    if (strnlen(rec.name, sizeof rec.name) == sizeof rec.name || rec.name[0] == '\0') return "record without a name";
    if (strnlen(rec.access_list, sizeof rec.access_list) == sizeof rec.access_list)
      return "record with an unterminated access list";
    if (rec.notification < 0 || rec.notification > 2) return "record with a notification out of range";
  }
  return nullptr;
}

}  // namespace

int check_attr_file() {
  std::string data;
  const bool readable = slurp(data);
  const char *damage = readable ? attr_file_damage(data) : "unreadable";
  if (!damage) return 0;
  const std::string aside = std::string(agent_paths.attri_conf_path) + kAttrDamagedSuffix;
  // The damaged file is kept for a look later; the agent goes on without it.
  if (std::rename(agent_paths.attri_conf_path, aside.c_str()) != 0) {
    LOG(1, "attri.conf is damaged (%s) and cannot be renamed to %s: %s\n", damage, aside.c_str(),
        std::strerror(errno));
  } else {
    LOG(1, "attri.conf is damaged (%s): kept as %s, starting without stored attributes\n", damage, aside.c_str());
  }
  return clear_attr_conf();
}

int rewrite_attr_conf(int count, const TR_param_attr *records) {
  if (count < 0 || (count > 0 && !records)) return -1;
  std::string data;
  try {
    data = attr_file_bytes(count, records);
  } catch (const std::bad_alloc &) {
    LOG(1, "doesn't have enough memory foe malloc!\n");
    return -1;
  }
  if (replace_attr_file(data.data(), data.size()) != 0) return -1;
  return copy_attr_to_store(true);
}

int clear_attr_conf() { return rewrite_attr_conf(0, nullptr); }

int read_attr_conf(int kind, int *count, TR_param_attr **records) {
  std::string data;
  if (!slurp(data)) {
    LOG(1, "open attr_conf file failed\n");
    return -1;
  }
  if (data.size() < kCountSize) {
    LOG(1, "Can not read the number of attributes form the config file\n");
    return -1;
  }
  const int32_t n = count_of(data);
  if (n < 0) {
    LOG(1, "Can not read the number of attributes form the config file\n");
    return -1;
  }
  if (count) *count = n;
  if (kind != kAttrReadRecords) return 0;
  if (records) *records = nullptr;
  if (n == 0) return 0;
  // A count beyond the records present is a damaged file: report it before
  // sizing anything by it.
  if ((data.size() - kCountSize) / kRecSize < static_cast<size_t>(n)) {
    LOG(1, "Can not read attribute form attr_conf\n");
    return -1;
  }
  const size_t bytes = kRecSize * static_cast<size_t>(n);
  LOG(4, "malloc attr_array_tmp :%d\n", static_cast<int>(bytes));
  AttrRecords array(static_cast<TR_param_attr *>(std::malloc(bytes)));
  if (!array) {
    LOG(1, "malloc space for TR_param_attr failed\n ");
    return -1;
  }
  for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
    array[i] = record_at(data, i);
    array[i].name[sizeof array[i].name - 1] = '\0';
    array[i].access_list[sizeof array[i].access_list - 1] = '\0';
  }
  if (records) *records = array.release();
  return 0;
}

int write_attr_conf(int kind, int count, TR_param_attr *records) {
  if (kind != kAttrReadCount && kind != kAttrReadRecords) return -1;
  if (count < 0 || (kind == kAttrReadRecords && count > 0 && !records)) return -1;
  std::string data;
  if (!slurp(data)) {
    LOG(1, "Can't open %s\n", agent_paths.attri_conf_path);
    return -1;
  }
  // Overlay the new count (and records) on the old bytes: whatever lies
  // beyond them is kept, as an in-place rewrite would keep it.
  try {
    const size_t need = kCountSize + (kind == kAttrReadRecords ? kRecSize * static_cast<size_t>(count) : 0);
    if (data.size() < need) data.resize(need, '\0');
  } catch (const std::bad_alloc &) {
    LOG(1, "Can't write the first item into attri.conf file\n");
    return -1;
  }
  store_le32s(data.data(), count);
  if (kind == kAttrReadRecords)
    for (size_t i = 0; i < static_cast<size_t>(count); ++i)
      encode_attr_record(records[i], data.data() + kCountSize + kRecSize * i);
  if (!write_file_atomic(agent_paths.attri_conf_path, data.data(), data.size())) {
    LOG(1, "%s", kind == kAttrReadRecords ? "Can't write  parameters and attributes into attri.conf\n"
                                          : "Can't write the first item into attri.conf file\n");
    return -1;
  }
  return copy_attr_to_store(true);
}

int edit_attri_conf(int op, TR_param_attr record, int index) {
  switch (op) {
    case 1: {
      int count = 0;
      if (read_attr_conf(kAttrReadCount, &count, nullptr) != 0) {
        LOG(1, "Cann't read the count\n");
        return -1;
      }
      std::string data;
      if (!slurp(data)) {
        LOG(1, "Fault code = %d\n", 8101);
        return -1;
      }
      // The new record goes right after the counted ones; stale bytes there
      // (left by an earlier deletion) are overwritten, never counted.
      try {
        const size_t at = kCountSize + kRecSize * static_cast<size_t>(count);
        if (data.size() < at + kRecSize) data.resize(at + kRecSize, '\0');
        store_le32s(data.data(), count + 1);
        encode_attr_record(record, data.data() + at);
      } catch (const std::bad_alloc &) {
        LOG(1, "Can't add parameter and attributes into attri.conf\n");
        return -1;
      }
      if (!write_file_atomic(agent_paths.attri_conf_path, data.data(), data.size())) {
        LOG(1, "Can't add parameter and attributes into attri.conf\n");
        return -1;
      }
      LOG(4, "Add parameter and attributes successfully\n");
      return copy_attr_to_store(true);
    }
    case 2:
    case 3: {
      int count = 0;
      TR_param_attr *raw = nullptr;
      if (read_attr_conf(kAttrReadRecords, &count, &raw) != 0) {
        LOG(1, "Cann't read the attri.conf\n");
        return -1;
      }
      AttrRecords array(raw);
      int result = 0;
      if (index < 0 || index >= count) {
        LOG(1, "attri.conf has no record %d\n", index);
        result = -1;
      } else if (op == 2) {
        for (auto i = static_cast<size_t>(index); i + 1 < static_cast<size_t>(count); ++i) array[i] = array[i + 1];
        if (write_attr_conf(kAttrReadRecords, count - 1, array.get()) != 0) {
          LOG(1, "Cann't write attri.conf\n");
          result = -1;
        } else {
          LOG(4, "Delete parameter's notification in attri.conf successfully\n");
        }
      } else {
        TR_param_attr &changed = array[static_cast<size_t>(index)];
        changed.notification = record.notification;
        copy_field(changed.access_list, record.access_list);
        if (write_attr_conf(kAttrReadRecords, count, array.get()) != 0) {
          LOG(1, "Change element in attri.conf fail.\n");
          result = -1;
        }
      }
      LOG(4, "free attr_conf_array:%d\n", count);
      return result;
    }
    default:
      LOG(1, "Invalid operation!\n");
      return -1;
  }
}

int param_in_attri_conf(const char *path) {
  std::string data;
  if (!slurp(data)) {
    LOG(1, "Can't open %s \n", agent_paths.attri_conf_path);
    return -1;
  }
  LOG(4, "Open %s successfully\n", agent_paths.attri_conf_path);
  if (data.size() < kCountSize || count_of(data) < 0) {
    LOG(1, "Can't read \"num\" from %s\n", agent_paths.attri_conf_path);
    return -1;
  }
  const int32_t n = count_of(data);
  LOG(4, "attr_conf_num = %d\n", n);
  if ((data.size() - kCountSize) / kRecSize < static_cast<size_t>(n)) {
    LOG(1, "Can't read initial parameters and attributes from attri.conf\n");
    return -1;
  }
  for (int32_t i = 0; i < n; ++i) {
    const char *name = data.data() + kCountSize + kRecSize * static_cast<size_t>(i);
    const size_t len = strnlen(name, sizeof(TR_param_attr::name));
    if (len == std::strlen(path) && std::memcmp(name, path, len) == 0) {
      LOG(4, "Parameter: %s is in attri.conf\n", path);
      return i;
    }
  }
  LOG(4, "Parameter: %s is not in attri.conf\n", path);
  return -2;
}

int handle_conf(const char *path, TR_param *node, TR_set_para_attr_struct *change) {
  bool non_default = false;
  bool back_to_default = false;
  bool list_changed = false;
  if (change->NotificationChange == 1) {
    const int32_t v = change->Notification;
    // Compared with the node's present value: 0 to 2 asks for a record, 2 to 0 asks for its
    // removal, and 2 to 2 asks for nothing.
    if (v != node->noti) {
      if (v != 0)
        non_default = true;
      else
        back_to_default = true;
    }
    node->noti = v;
  }
  if (change->AccessListChange == 1) {
    char requested[kAccessListSize];
    // Brought into a buffer of the node's size limit first, so the comparison sees the text in the
    // form in which it would be stored.
    copy_field(requested, change->AccessList);
    if (std::strcmp(requested, node->access_list) != 0) list_changed = true;
    if (!set_interned(node->access_list, requested)) return -1;
  }

  // Takes precedence over back_to_default: if the level drops to 0 while the list changes, the
  // record is kept with notification 0 and the new list.
  if (non_default || list_changed) {
    const int index = param_in_attri_conf(path);
    if (index == -1) {
      LOG(1, "Find out failed.\n");
      return -1;
    }
    TR_param_attr rec{};
    copy_field(rec.name, path);
    // Both attributes come from the updated node, so changing one of them writes the current value
    // of the other too.
    rec.notification = node->noti;
    copy_field(rec.access_list, node->access_list);
    if (index == -2) {
      LOG(4, "Parameter isnot in the attr.conf.\n");
      if (edit_attri_conf(1, rec, 0) != 0) {
        LOG(1, "Add new element to attri.conf failed.\n");
        return -1;
      }
      LOG(4, "Add element to attr_conf ok.\n");
      return 0;
    }
    LOG(4, "Find out parameter in the attr.conf.\n");
    if (edit_attri_conf(3, rec, index) != 0) return -1;
    LOG(4, "Change element in attr_conf ok.\n");
    return 0;
  }
  if (back_to_default) {
    const int index = param_in_attri_conf(path);
    if (index == -1) {
      LOG(1, "Find out failed.\n");
      return -1;
    }
    // A missing record already stands for the default, so there is nothing to delete.
    if (index == -2) {
      LOG(4, "Parameter isnot in the attr.conf.\n");
      return 0;
    }
    TR_param_attr rec{};
    if (edit_attri_conf(2, rec, index) != 0) {
      LOG(1, "Del element in attri.conf fail.\n");
      return -1;
    }
    LOG(4, "Del element in attr_conf ok\n");
  }
  return 0;
}
