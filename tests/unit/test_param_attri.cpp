/*
 * Exercises the parameter attribute file, a 4-byte little-endian count followed by 332-byte
 * records, and its copy in the valmer store. Tests put exact bytes at agent_paths.attri_conf_path
 * or start from init_attr, call the attribute functions, then compare the raw file, the names from
 * stored_names or the items from store_items. The count, not the file length, decides which
 * records exist, so bytes past the last counted record may stay behind.
 */
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/byte_order.h"
#include "model_test_util.h"
#include "valmer/valmer.h"

using namespace modeltest;
using testsupport::read_file;
using testsupport::write_file;

namespace {

TR_param_attr rec(const char *name, int noti, const char *list = "Subscriber") {
  TR_param_attr r{};
  copy_field(r.name, name);
  r.notification = noti;
  copy_field(r.access_list, list);
  return r;
}

// The count is taken as given instead of from records.size(), so a test can build a file that
// contradicts itself: count 3 with two records gives 4 + 2 * 332 = 668 bytes where 1000 are
// announced.
std::string file_of(int32_t count, const std::vector<TR_param_attr> &records) {
  std::string out(4, '\0');
  store_le32s(out.data(), count);
  for (const TR_param_attr &r : records) {
    char bytes[kAttrRecordBytes];
    encode_attr_record(r, bytes);
    out.append(bytes, sizeof bytes);
  }
  return out;
}

// AttrRecords takes over the array that read_attr_conf hands out. A failed read is only recorded
// by EXPECT, so an empty result means no records only when that check passed.
std::vector<std::string> stored_names() {
  int count = 0;
  TR_param_attr *raw = nullptr;
  EXPECT_EQ(read_attr_conf(kAttrReadRecords, &count, &raw), 0);
  AttrRecords records(raw);
  std::vector<std::string> out;
  for (size_t i = 0; i < static_cast<size_t>(count); ++i) out.emplace_back(records[i].name);
  return out;
}

// Every item of the private store: identifier -> bytes.
std::map<unsigned, std::string> store_items() {
  std::map<unsigned, std::string> items;
  const int h = open_valmer(0, 0);
  // The lambda captures nothing and reaches the map through ctx. Building each string from pointer
  // and length keeps zero bytes, which a 4-byte count of 0 consists of.
  list_valmer(
      h,
      [](unsigned item, const void *data, int len, void *ctx) {
        (*static_cast<std::map<unsigned, std::string> *>(ctx))[item] =
            std::string(static_cast<const char *>(data), static_cast<size_t>(len));
      },
      &items);
  close_valmer(h);
  return items;
}

void clear_store() {
  const int h = open_valmer(0, 0);
  for (const auto &kv : store_items()) delete_valmer(h, kv.first);
  close_valmer(h);
}

class AttrStore : public ModelTest {};

TEST_F(AttrStore, CreationWritesCountAndSingleStoreItem) {
  ASSERT_EQ(init_attr(), 0);
  EXPECT_EQ(read_file(agent_paths.attri_conf_path), std::string(4, '\0'));
  const auto items = store_items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items.at(kAttrStoreItem), std::string(4, '\0'));
  // An existing file is left as it is.
  ASSERT_TRUE(write_file(agent_paths.attri_conf_path, file_of(1, {rec("A.b", 1)})));
  ASSERT_EQ(init_attr(), 0);
  EXPECT_EQ(stored_names(), std::vector<std::string>{"A.b"});
}

TEST_F(AttrStore, StoreCopyIsChunkedAndClosed) {
  // 4 + 7 * 332 = 2328 bytes plus an uncounted tail: 2500 bytes in all.
  std::vector<TR_param_attr> recs;
  for (int i = 0; i < 7; ++i) recs.push_back(rec(("P." + std::to_string(i)).c_str(), 1));
  std::string file = file_of(7, recs) + std::string(172, 'T');
  ASSERT_EQ(file.size(), 2500u);
  ASSERT_TRUE(write_file(agent_paths.attri_conf_path, file));
  ASSERT_EQ(write_attr_conf(kAttrReadRecords, 7, recs.data()), 0);
  // Writing the same seven records back must leave the 172 bytes behind them in place: the file is
  // not cut to the counted length.
  EXPECT_EQ(read_file(agent_paths.attri_conf_path), file);
  const auto items = store_items();
  // The 2500 bytes split into 1024 + 1024 + 452, and an empty fourth item follows the last chunk.
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items.at(0x300031), file.substr(0, 1024));
  EXPECT_EQ(items.at(0x300032), file.substr(1024, 1024));
  EXPECT_EQ(items.at(0x300033), file.substr(2048));
  EXPECT_EQ(items.at(0x300034), "");
}

TEST_F(AttrStore, HandleConfKeepsOneRecordPerNonDefaultParameter) {
  ASSERT_EQ(init_attr(), 0);
  TR_param node{};
  node.access_list = intern_name("Subscriber");
  TR_set_para_attr_struct set2{};
  set2.NotificationChange = 1;
  set2.Notification = 2;
  ASSERT_EQ(handle_conf("IGD.X", &node, &set2), 0);
  EXPECT_EQ(node.noti, 2);
  EXPECT_EQ(stored_names(), std::vector<std::string>{"IGD.X"});

  // Same value again: nothing is written (the store would be refreshed otherwise).
  clear_store();
  const std::string before = read_file(agent_paths.attri_conf_path);
  ASSERT_EQ(handle_conf("IGD.X", &node, &set2), 0);
  EXPECT_EQ(read_file(agent_paths.attri_conf_path), before);
  EXPECT_TRUE(store_items().empty());

  TR_set_para_attr_struct set0 = set2;
  set0.Notification = 0;
  // Notification 0 with the access list still at Subscriber is the default state, so the record is
  // removed rather than stored with 0. Compare IGD.Y below, where an empty list keeps a record at
  // notification 0.
  ASSERT_EQ(handle_conf("IGD.X", &node, &set0), 0);
  EXPECT_TRUE(stored_names().empty());
  // Back to the default when no record exists is fine as well.
  node.noti = 1;
  EXPECT_EQ(handle_conf("IGD.Other", &node, &set0), 0);
  EXPECT_TRUE(stored_names().empty());

  // An access-list change alone stores the record with notification 0.
  TR_param other{};
  other.access_list = intern_name("Subscriber");
  TR_set_para_attr_struct acl{};
  acl.AccessListChange = 1;
  ASSERT_EQ(handle_conf("IGD.Y", &other, &acl), 0);
  EXPECT_STREQ(other.access_list, "");
  int count = 0;
  TR_param_attr *raw = nullptr;
  ASSERT_EQ(read_attr_conf(kAttrReadRecords, &count, &raw), 0);
  AttrRecords records(raw);
  ASSERT_EQ(count, 1);
  EXPECT_STREQ(records[0].name, "IGD.Y");
  EXPECT_EQ(records[0].notification, 0);
  EXPECT_STREQ(records[0].access_list, "");

  // Changing a stored parameter rewrites its record in place.
  set2.AccessListChange = 1;
  copy_field(set2.AccessList, "Subscriber");
  ASSERT_EQ(handle_conf("IGD.Y", &other, &set2), 0);
  EXPECT_EQ(param_in_attri_conf("IGD.Y"), 0);
  ASSERT_EQ(read_attr_conf(kAttrReadRecords, &count, &raw), 0);
  // raw now points to the second array while records still owns the first. The reset releases the
  // old one and takes the new; without it the checks below would read the earlier values.
  records.reset(raw);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(records[0].notification, 2);
  EXPECT_STREQ(records[0].access_list, "Subscriber");
}

TEST_F(AttrStore, DeletionKeepsLengthAndAdditionReusesTheTail) {
  ASSERT_TRUE(write_file(agent_paths.attri_conf_path, file_of(3, {rec("A", 1), rec("B", 2), rec("C", 1)})));
  // Operation 2 removes the record at an index. B and C move up to 0 and 1 and the count drops to
  // 2, while the file keeps its 1000 bytes with a stale third slot.
  ASSERT_EQ(edit_attri_conf(2, TR_param_attr{}, 0), 0);
  EXPECT_EQ(read_file(agent_paths.attri_conf_path).size(), 4u + 3 * 332);
  EXPECT_EQ(stored_names(), (std::vector<std::string>{"B", "C"}));
  EXPECT_EQ(param_in_attri_conf("C"), 1);
  EXPECT_EQ(param_in_attri_conf("A"), -2);
  // The stale copy beyond the count is overwritten, never counted.
  ASSERT_EQ(edit_attri_conf(1, rec("D", 2), 0), 0);
  EXPECT_EQ(stored_names(), (std::vector<std::string>{"B", "C", "D"}));
  EXPECT_EQ(read_file(agent_paths.attri_conf_path).size(), 4u + 3 * 332);
  // Operation 3 rewrites the record at index 2 but keeps its stored name: D is still found there
  // afterwards, not the name passed in.
  ASSERT_EQ(edit_attri_conf(3, rec("ignored", 0, "x"), 2), 0);
  EXPECT_EQ(param_in_attri_conf("D"), 2);
  EXPECT_EQ(edit_attri_conf(3, rec("x", 0), 3), -1);
  EXPECT_EQ(edit_attri_conf(2, rec("x", 0), -1), -1);
  EXPECT_EQ(edit_attri_conf(7, rec("x", 0), 0), -1);
  EXPECT_EQ(write_attr_conf(6, 0, nullptr), -1);
  // Writing the count alone keeps the records behind it.
  ASSERT_EQ(write_attr_conf(kAttrReadCount, 1, nullptr), 0);
  EXPECT_EQ(stored_names(), (std::vector<std::string>{"B"}));
}

TEST_F(AttrStore, DamagedFilesAreReportedNotOverread) {
  const std::string two = file_of(2, {rec("A", 1), rec("B", 1)});
  // 0x7fffffff records of 332 bytes do not fit a 32-bit size, so the last case also guards the
  // length arithmetic, not just the comparison with the file.
  const std::string cases[] = {
      file_of(3, {rec("A", 1), rec("B", 1)}),  // count beyond the records
      two.substr(0, two.size() - 1),           // last record cut short
      std::string(2, '\0'),                    // count itself cut short
      file_of(-1, {}),                         // negative count
      file_of(0x7fffffff, {}),                 // absurd count
  };
  for (const std::string &bytes : cases) {
    ASSERT_TRUE(write_file(agent_paths.attri_conf_path, bytes));
    int count = 0;
    TR_param_attr *raw = nullptr;
    EXPECT_EQ(read_attr_conf(kAttrReadRecords, &count, &raw), -1) << bytes.size();
    EXPECT_EQ(raw, nullptr);
    EXPECT_EQ(param_in_attri_conf("A"), -1) << bytes.size();
    EXPECT_EQ(edit_attri_conf(2, TR_param_attr{}, 0), -1);
  }
  std::remove(agent_paths.attri_conf_path);
  int count = 0;
  EXPECT_EQ(read_attr_conf(kAttrReadCount, &count, nullptr), -1);
  EXPECT_EQ(param_in_attri_conf("A"), -1);
}

TEST_F(AttrStore, DeleteByObjectPath) {
  const std::string file = file_of(4, {rec("InternetGatewayDevice.WANDevice.1.X", 1),
                                       rec("InternetGatewayDevice.WANDevice.11.X", 1),
                                       rec("InternetGatewayDevice.WANDevice.1.WANConnectionDevice.2.Y", 2),
                                       rec("InternetGatewayDevice.Services.X.1.Y", 2)});
  ASSERT_TRUE(write_file(agent_paths.attri_conf_path, file));
  // Nothing of the TR-181 tree matches: the file is not touched.
  ASSERT_EQ(del_attri_conf("Device.Services.X.1.", nullptr), 0);
  // Device.Services.X.1. does occur inside the fourth name, after InternetGateway, so a match must
  // begin at the first character; a plain substring search would delete that record.
  EXPECT_EQ(read_file(agent_paths.attri_conf_path), file);
  // The trailing dot is part of the match: WANDevice.1. takes the first and third record, deeper
  // levels included, but not WANDevice.11.
  ASSERT_EQ(del_attri_conf("InternetGatewayDevice.WANDevice.1.", nullptr), 0);
  EXPECT_EQ(stored_names(), (std::vector<std::string>{"InternetGatewayDevice.WANDevice.11.X",
                                                      "InternetGatewayDevice.Services.X.1.Y"}));
  // This deletion shortens the file to 4 + 2 * 332 = 668 bytes, unlike edit_attri_conf, which
  // leaves the old length.
  EXPECT_EQ(read_file(agent_paths.attri_conf_path).size(), 4u + 2 * 332);
  // An unreadable file counts as holding no records.
  ASSERT_TRUE(write_file(agent_paths.attri_conf_path, std::string(1, '\0')));
  EXPECT_EQ(del_attri_conf("InternetGatewayDevice.WANDevice.11.", nullptr), 0);
  EXPECT_EQ(read_file(agent_paths.attri_conf_path), std::string(1, '\0'));
}

}  // namespace
