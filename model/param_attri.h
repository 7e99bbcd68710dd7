// Stored notification and access-list attributes: attri.conf (a little-endian
// int32 count followed by 332-byte records; bytes after the counted records
// carry no meaning) and its copy in the configuration store.
// All callers hold `tree_lock`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

struct TR_param;

struct TR_param_attr {
  char name[260];
  int32_t notification;
  char access_list[68];
};
static_assert(sizeof(TR_param_attr) == 332, "attri.conf record layout");
static_assert(offsetof(TR_param_attr, notification) == 260 && offsetof(TR_param_attr, access_list) == 264,
              "attri.conf record layout");

// A record as attri.conf stores it (kAttrRecordBytes bytes, the notification
// little-endian on every host) and back.
constexpr size_t kAttrRecordBytes = sizeof(TR_param_attr);
void encode_attr_record(const TR_param_attr &rec, char *out);
TR_param_attr decode_attr_record(const char *in);
// The whole attri.conf holding `count` records.
std::string attr_file_bytes(int32_t count, const TR_param_attr *records);

struct TR_set_para_attr_struct {
  char name[260];
  int32_t NotificationChange;
  int32_t Notification;
  int32_t AccessListChange;
  char AccessList[68];
};

constexpr int kAttrReadCount = 4;    // read/write the count only
constexpr int kAttrReadRecords = 5;  // read/write the count and the records
constexpr unsigned kAttrStoreItem = 0x300031;
constexpr int kAttrStoreChunk = 1024;

// Arrays returned by read_attr_conf are released with std::free.
struct AttrFree {
  void operator()(TR_param_attr *attr) const { std::free(attr); }
};
using AttrRecords = std::unique_ptr<TR_param_attr[], AttrFree>;

int init_attr();
int read_attr_conf(int kind, int *count, TR_param_attr **records);
int write_attr_conf(int kind, int count, TR_param_attr *records);
int edit_attri_conf(int op, TR_param_attr record, int index);
int param_in_attri_conf(const char *path);
int handle_conf(const char *path, TR_param *node, TR_set_para_attr_struct *change);

// Copies the whole current attri.conf into the configuration store items.
// With `closing` false only the data items are written (used right after creation).
int copy_attr_to_store(bool closing);

// Writes `size` bytes as attri.conf, replacing the file atomically.
int replace_attr_file(const char *data, size_t size);

// Suffix of a damaged attri.conf kept aside at start.
inline constexpr char kAttrDamagedSuffix[] = ".damaged";

// Start-up check of attri.conf (after init_attr): a file that is not a count
// followed by that many sound records (names and access lists terminated,
// notification 0 to 2) is renamed with kAttrDamagedSuffix and replaced by an
// empty one, so the agent starts without stored attributes. 0, or -1 when
// no usable file could be put in place.
int check_attr_file();

// Rewrites attri.conf (and its store copy) with exactly `count` records.
int rewrite_attr_conf(int count, const TR_param_attr *records);

// Forgets every stored attribute, as a factory reset does: an empty
// attri.conf and its store copy. 0 or -1.
int clear_attr_conf();
