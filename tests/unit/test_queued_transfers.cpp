// The saved pending Upload and the list of queued transfers read back from
// the store as a restarted agent reads it, with CancelTransfer's rules.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/global_res.h"
#include "core/logger.h"
#include "tasks/cpe_task_list.h"
#include "tasks/dl_conf.h"
#include "tasks/queued_transfers.h"
#include "tasks/scheduled_download.h"
#include "test_support.h"
#include "valmer/valmer.h"

using testsupport::ScopedEnv;

namespace {

TR_upload make_upload(const char *key, int32_t delay = 0) {
  TR_upload ul{};
  copy_field(ul.command_key, key);
  copy_field(ul.file_type, "1 Vendor Configuration File");
  copy_field(ul.url, "http://[2001:db8::1]:8080/up");
  copy_field(ul.username, "u");
  copy_field(ul.password, "p");
  ul.delay_seconds = delay;
  return ul;
}

TR_download make_download(const char *key, const char *type) {
  TR_download dl{};
  copy_field(dl.command_key, key);
  copy_field(dl.file_type, type);
  copy_field(dl.url, "http://127.0.0.1/fw");
  copy_field(dl.target_file_name, "fw.bin");
  dl.file_size = 4096;
  return dl;
}

TEST(PendingUpload, EncodedLayoutIsFixedAndRoundTrips) {
  const TR_upload ul = make_upload("key-1", 0x01020304);
  const std::string bytes = encode_pending_upload(ul);
  ASSERT_EQ(bytes.size(), kPendingUploadBytes);
  // Texts at their full widths, then the delay least significant byte first,
  // whatever the byte order of the machine that wrote it.
  EXPECT_EQ(std::string(bytes.c_str()), "key-1");
  EXPECT_EQ(std::string(bytes.c_str() + 33), "1 Vendor Configuration File");
  EXPECT_EQ(std::string(bytes.c_str() + 33 + 65), "http://[2001:db8::1]:8080/up");
  EXPECT_EQ(bytes.substr(869), std::string("\x04\x03\x02\x01", 4));
  TR_upload back{};
  ASSERT_TRUE(decode_pending_upload(bytes, &back));
  EXPECT_EQ(std::memcmp(&back, &ul, sizeof ul), 0);

  std::string unterminated = bytes;
  std::memset(unterminated.data() + 33, 'x', 65);  // the file type runs into the URL
  std::string negative = encode_pending_upload(make_upload("k", -1));
  TR_upload neg{};
  ASSERT_TRUE(decode_pending_upload(negative, &neg));
  EXPECT_EQ(neg.delay_seconds, -1);
  for (const std::string &bad : {std::string(), bytes.substr(1), bytes + "x", unterminated})
    EXPECT_FALSE(decode_pending_upload(bad, nullptr)) << bad.size();
}

class QueuedTransferState : public ::testing::Test {
 protected:
  void SetUp() override {
    def_level = 0;
    copy_field(agent_paths.dl_conf_path, dir_.file("dl.conf").c_str());
    ASSERT_EQ(init_task_list(), 0);
    set_upload_running(false);
  }
  void TearDown() override { init_task_list(); }
  // As the Download and Upload methods queue them.
  void queue_download(const TR_download &dl) {
    auto *rec = static_cast<TR_download *>(std::calloc(1, sizeof(TR_download)));
    *rec = dl;
    ASSERT_EQ(add_task_list(TASK_TRF_DOWNLOAD, rec), 0);
  }
  void queue_upload(const TR_upload &ul) {
    ASSERT_EQ(write_pending_upload(ul), 0);
    auto *rec = static_cast<TR_upload *>(std::calloc(1, sizeof(TR_upload)));
    *rec = ul;
    ASSERT_EQ(add_task_list(TASK_TRF_UPLOAD, rec), 0);
  }
  testsupport::TempDir dir_;
  ScopedEnv store_{"VALMER_STORE", dir_.file("valmer.db")};
};

TEST_F(QueuedTransferState, ListedFromTheStoreWithTheirStates) {
  EXPECT_TRUE(queued_transfers().empty());
  queue_download(make_download("dl", "3"));
  queue_upload(make_upload("ul"));
  init_task_list();  // a restart: only the store is left

  std::vector<QueuedTransfer> q = queued_transfers();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].command_key, "dl");
  EXPECT_TRUE(q[0].is_download);
  EXPECT_EQ(q[0].state, kTransferNotStarted);
  EXPECT_EQ(q[0].file_type, "3 Vendor Configuration File") << "the short form is listed in its long form";
  EXPECT_EQ(q[0].file_size, 4096u);
  EXPECT_EQ(q[0].target_file_name, "fw.bin");
  EXPECT_EQ(q[1].command_key, "ul");
  EXPECT_FALSE(q[1].is_download);
  EXPECT_EQ(q[1].file_type, "1 Vendor Configuration File");
  EXPECT_EQ(q[1].state, kTransferNotStarted);

  // A fetch that has started, even one a restart cut short, is in progress;
  // so is an Upload whose task is running.
  set_dl_conf_attempts(1);
  set_upload_running(true);
  q = queued_transfers();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].state, kTransferInProgress);
  EXPECT_EQ(q[1].state, kTransferInProgress);

  // Finished: the Download's outcome waits for the ACS, no longer queued.
  TR_tran_comp tc{};
  copy_field(tc.command_key, "dl");
  tc.fault_struct.fault_code = 0;
  ASSERT_EQ(write_dl_conf(agent_paths.dl_conf_path, DL_KIND_TRANSFER_COMPLETE, &tc), 0);
  clear_pending_upload();
  EXPECT_TRUE(queued_transfers().empty());
}

TEST_F(QueuedTransferState, CancelRemovesOnlyWhatHasNotStarted) {
  queue_download(make_download("same", "1"));
  queue_upload(make_upload("same"));
  set_dl_conf_attempts(1);
  // One of the two has started: nothing is removed.
  EXPECT_EQ(cancel_transfer("same"), 9021);
  EXPECT_EQ(queued_transfers().size(), 2u);
  EXPECT_EQ(count_task_list(&cpe_task_list_head), 2);
  EXPECT_EQ(cancel_transfer("other"), 9021);
  EXPECT_EQ(cancel_transfer(""), 9021);

  set_dl_conf_attempts(0);
  EXPECT_EQ(cancel_transfer("same"), 0);
  EXPECT_TRUE(queued_transfers().empty());
  EXPECT_EQ(count_task_list(&cpe_task_list_head), 0) << "neither task runs";
  EXPECT_EQ(flag_dl_conf(agent_paths.dl_conf_path), DL_KIND_NONE);
  TR_upload gone{};
  EXPECT_EQ(read_pending_upload(&gone), -1);
  EXPECT_EQ(cancel_transfer("same"), 9021) << "cancelled once";

  // A finished transfer whose TransferComplete waits cannot be cancelled.
  TR_tran_comp tc{};
  copy_field(tc.command_key, "done");
  ASSERT_EQ(write_upload_tc(&tc), 0);
  EXPECT_EQ(cancel_transfer("done"), 9021);
  TR_tran_comp still{};
  EXPECT_EQ(read_upload_tc(&still), 0);
}

TEST_F(QueuedTransferState, ADamagedPendingUploadIsDiscarded) {
  queue_upload(make_upload("ul"));
  const std::string junk(kPendingUploadBytes, 'x');
  // Texts without an end, straight into the store.
  const int h = open_valmer(0, 0);
  ASSERT_EQ(write_valmer(h, kPendingUploadItem, junk.data(), static_cast<int>(junk.size()), 0), 0);
  close_valmer(h);
  EXPECT_TRUE(queued_transfers().empty());
  TR_upload ul{};
  EXPECT_EQ(read_pending_upload(&ul), -1);
}

}  // namespace

namespace {

TEST(ScheduledDownload, SavedWindowsRoundTripAndDamageIsRefused) {
  const std::vector<TimeWindow> two = {{100, 200}, {300, 4000000000}};
  std::vector<TimeWindow> back;
  ASSERT_TRUE(decode_windows(encode_windows(two), &back));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1].start, 300);
  EXPECT_EQ(back[1].end, 4000000000);
  ASSERT_TRUE(decode_windows("", &back));
  EXPECT_TRUE(back.empty());
  for (const char *bad : {"100", "100 200 300", "200 100", "100 200 150 300", "1 2 3 4 5 6", "a b", "-1 5", "1  2"})
    EXPECT_FALSE(decode_windows(bad, nullptr)) << bad;
}

}  // namespace
