// The heartbeat grid and the saved form of AutonomousTransferComplete reports.
#include <gtest/gtest.h>

#include "session/autonomous_transfer.h"
#include "session/heartbeat.h"

namespace {

TEST(Heartbeat, NextInstantIsOnTheGridStrictlyAfterNow) {
  struct Case {
    int64_t now, ref;
    uint32_t iv;
    int64_t expected;
  };
  // The result is the smallest ref + k * iv above now, where k may be negative. For now 1000 and
  // ref 5000, 66 steps of 60 back give 1040; for ref -61, 18 steps forward give 1019, since 17
  // reach only 959.
  const Case cases[] = {
      {1000, 1000, 60, 1060},   // on a grid point: the next one
      {1001, 1000, 60, 1060},
      {1059, 1000, 60, 1060},
      {1000, 5000, 60, 1040},   // a reference in the future sets the phase only
      {1000, 940, 60, 1060},
      {1000, -61, 60, 1019},    // before the epoch
      {0, 0, 30, 30},
      {1798000000, 0, 86400, 1798070400},
  };
  for (const Case &c : cases)
    EXPECT_EQ(next_heartbeat(c.now, c.ref, c.iv), c.expected) << c.now << " " << c.ref << " " << c.iv;
}

TEST(Heartbeat, AnIntervalBelowTheMinimumIsRefused) {
  EXPECT_EQ(configure_heartbeat(true, 29, 1000), -1);
  // The interval is checked even when the first argument is false.
  EXPECT_EQ(configure_heartbeat(false, 0, 0), -1);
}

TEST(AutonomousTransfer, SavedReportsRoundTripAndDamageIsRefused) {
  AutonomousTransfer a;
  a.file_type = autonomous_file_type(1);
  // The largest unsigned 32-bit value, which a signed 32-bit conversion on the way to or from text
  // would spoil.
  a.file_size = 4294967295u;
  a.target_file_name = "fw bin";  // blanks survive: fields are tab-separated
  a.transfer_url = "http://[2001:db8::1]/fw";
  a.start_time = 1;
  a.complete_time = 2;
  // Leaves its name and URL unset, so empty fields between tabs are part of the round trip too.
  AutonomousTransfer b;
  b.is_download = false;
  b.file_type = autonomous_file_type(4);
  b.fault_code = 9011;
  const std::string text = encode_autonomous_transfers({a, b});
  std::vector<AutonomousTransfer> back;
  ASSERT_TRUE(decode_autonomous_transfers(text, &back));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].file_type, "1 Firmware Upgrade Image");
  EXPECT_EQ(back[0].file_size, 4294967295u);
  EXPECT_EQ(back[0].target_file_name, "fw bin");
  EXPECT_EQ(back[0].transfer_url, a.transfer_url);
  EXPECT_FALSE(back[1].is_download);
  EXPECT_EQ(back[1].file_type, "4 Vendor Log File");
  EXPECT_EQ(back[1].fault_code, 9011);
  ASSERT_TRUE(decode_autonomous_transfers("", &back));
  EXPECT_TRUE(back.empty());

  // Each record is valid by itself, as the round trip above shows, so it is their number that gets
  // nine refused.
  std::string nine;
  for (int i = 0; i < 9; ++i) nine += encode_autonomous_transfers({a});
  std::string bad_code = encode_autonomous_transfers({b});
  bad_code.replace(bad_code.find("9011"), 4, "1234");  // not a transfer fault
  // The damage in turn: a missing final newline, too few fields, too many records, an unknown
  // fault code, an unknown file type and a negative size. A null output pointer is accepted here,
  // so text can be checked without keeping the records.
  for (const std::string &bad :
       {text.substr(0, text.size() - 1), std::string("2\tx\n"), nine, bad_code,
        std::string("1\t5 Ringer File\t\t\t0\t0\t0\t0\n"), std::string("1\t1 Firmware Upgrade Image\t\t\t-1\t0\t0\t0\n")})
    EXPECT_FALSE(decode_autonomous_transfers(bad, nullptr)) << bad;
  // Numbers just outside the known range, 0 and 5, give an empty string.
  EXPECT_EQ(autonomous_file_type(0), "");
  EXPECT_EQ(autonomous_file_type(5), "");
}

}  // namespace
