/*
 * Exercises both halves of the Inform exchange. InformArgs fills a TR_inform_info from vectors,
 * lets gen_inform_argument append the argument XML to a string and compares the text.
 * InformResponse queues events, marks them as sent, hands process_inform_resp a parsed answer and
 * then looks at the event list, the retry count and the session state. These three outlive a
 * single test, so fixtures and loops reset what they touch.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cli/CLI.h"
#include "core/global_res.h"
#include "core/retry.h"
#include "core/xml_layer.h"
#include "session/event.h"
#include "session/inform.h"
#include "transport/acs_session.h"
#include "transport/soapgen.h"
#include "test_session.h"

namespace {

// The value field holds either text or the four raw bytes of an int32_t, and a given text wins
// over v. That is why type 'd' can be tested both as a number of seconds and as a finished date.
ParameterValueStruct entry(const char *name, char type, int32_t v, const char *text = nullptr) {
  ParameterValueStruct p{};
  copy_field(p.name, name);
  p.type = type;
  if (text)
    copy_field(p.value, text);
  else
    std::memcpy(p.value, &v, sizeof v);
  return p;
}

class InformArgs : public ::testing::Test {
 protected:
  void TearDown() override {
    // A tree left in the session would leak, and the cleared pointer keeps the next test from
    // deleting it again.
    if (testsupport::test_session().xmlroot) mxmlDelete(testsupport::test_session().xmlroot);
    testsupport::test_session().xmlroot = nullptr;
  }
  // The serialised argument list for the given events and values; "" on failure.
  std::string build(std::vector<TR_event_struct> events, std::vector<ParameterValueStruct> params, int retry = 0) {
    TR_inform_info info{};
    copy_field(info.Manufacturer, "Maker");
    copy_field(info.OUI, "00AA11");
    copy_field(info.ProductClass, "GW");
    copy_field(info.SerialNumber, "S1");
    // The lists point straight into the vectors' storage, which stays valid because the by-value
    // parameters live until this function returns.
    info.event._ptr = events.data();
    info.event._size = static_cast<int>(events.size());
    info.para_list._ptr = params.data();
    info.para_list._size = static_cast<int>(params.size());
    info.RetryCount = retry;
    // The opening tag is written here and gen_inform_argument appends behind it, so the result
    // shows that existing text is kept.
    std::string method = "<cwmp:Inform>";
    if (gen_inform_argument(&info, method) != 0) return "";
    return method + "</cwmp:Inform>";
  }
};

TEST_F(InformArgs, OrderAndValueFormatting) {
  // The numbers show the conversions: -1 under 'u' is the bit pattern of 4294967295, and 86400
  // seconds under 'd' is exactly one day after the epoch, 1970-01-02T00:00:00Z. A date given as
  // text just gains the "Z".
  const std::string text =
      build({{"0 BOOTSTRAP", ""}, {"M Reboot", "key"}},
            {entry("A.s", 's', 0, "text"), entry("A.b", 'b', 1), entry("A.i", 'i', -5), entry("A.u", 'u', -1),
             entry("A.d", 'd', 86400), entry("A.dt", 'd', 0, "2024-02-03T04:05:06"),
             entry("A.B", 'B', 0, "AAEC")},
            2);
  ASSERT_FALSE(text.empty());
  // The prefix stops at CurrentTime because the clock value differs from run to run; the rest is
  // searched for piece by piece.
  const std::string expected_prefix =
      "<cwmp:Inform><DeviceId><Manufacturer>Maker</Manufacturer><OUI>00AA11</OUI><ProductClass>GW</ProductClass>"
      "<SerialNumber>S1</SerialNumber></DeviceId><Event xsi:type=\"SOAP-ENC:Array\" "
      "SOAP-ENC:arrayType=\"cwmp:EventStruct[2]\"><EventStruct><EventCode>0 BOOTSTRAP</EventCode><CommandKey />"
      "</EventStruct><EventStruct><EventCode>M Reboot</EventCode><CommandKey>key</CommandKey>"
      "</EventStruct></Event><MaxEnvelopes>1</MaxEnvelopes><CurrentTime>";
  EXPECT_EQ(text.substr(0, expected_prefix.size()), expected_prefix) << text;
  EXPECT_NE(text.find("</CurrentTime><RetryCount>2</RetryCount><ParameterList xsi:type=\"SOAP-ENC:Array\" "
                      "SOAP-ENC:arrayType=\"cwmp:ParameterValueStruct[7]\">"),
            std::string::npos)
      << text;
  for (const char *part : {"<Name>A.s</Name><Value xsi:type=\"xsd:string\">text</Value>",
                           "<Name>A.b</Name><Value xsi:type=\"xsd:boolean\">1</Value>",
                           "<Name>A.i</Name><Value xsi:type=\"xsd:int\">-5</Value>",
                           "<Name>A.u</Name><Value xsi:type=\"xsd:unsignedInt\">4294967295</Value>",
                           "<Name>A.d</Name><Value xsi:type=\"xsd:dateTime\">1970-01-02T00:00:00Z</Value>",
                           "<Name>A.dt</Name><Value xsi:type=\"xsd:dateTime\">2024-02-03T04:05:06Z</Value>",
                           "<Name>A.B</Name><Value xsi:type=\"xsd:base64Binary\">AAEC</Value>"})
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
}

// Device texts go out escaped and made safe; an empty text is an element
// without content, as the tree writer rendered it.
TEST_F(InformArgs, DeviceTextsEscapedAndMadeSafe) {
  // The double quote is escaped and the apostrophe is not. The control byte 0x01 and the lone
  // UTF-8 lead byte 0xC3 each turn into U+FFFD, bytes EF BF BD, while the tab passes. The literals
  // are split after the hex escapes since a following "b" would be read as one more hex digit.
  const struct {
    ParameterValueStruct param;
    const char *expected;
  } cases[] = {
      {entry("A.<&>\"'", 's', 0, "v<&>\"'"),
       "<Name>A.&lt;&amp;&gt;&quot;'</Name><Value xsi:type=\"xsd:string\">v&lt;&amp;&gt;&quot;'</Value>"},
      {entry("A.e", 's', 0, ""), "<Name>A.e</Name><Value xsi:type=\"xsd:string\" />"},
      {entry("", 'B', 0, ""), "<Name /><Value xsi:type=\"xsd:base64Binary\" />"},
      {entry("A.c", 's', 0, "a\x01" "b\tc\xc3"),
       "<Name>A.c</Name><Value xsi:type=\"xsd:string\">a\xef\xbf\xbd" "b\tc\xef\xbf\xbd</Value>"},
  };
  for (const auto &c : cases) {
    const std::string text = build({{"1 BOOT", "k&<"}}, {c.param});
    EXPECT_NE(text.find(std::string("<ParameterValueStruct>") + c.expected + "</ParameterValueStruct>"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("<CommandKey>k&amp;&lt;</CommandKey>"), std::string::npos) << text;
  }
}

TEST_F(InformArgs, TypeOutsideTheTableFailsTheList) {
  // The valid first entry must not come out alone: one unknown type makes the whole call fail. An
  // empty list, in contrast, is a valid array of size 0.
  EXPECT_EQ(build({}, {entry("A.s", 's', 0, "x"), entry("A.x", 'x', 0, "AAAA")}), "");
  EXPECT_NE(build({}, {}).find("cwmp:ParameterValueStruct[0]"), std::string::npos);
}

class InformResponse : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(init_event_list(), 0);
    ASSERT_EQ(init_changed_param_name_list(), 0);
    ASSERT_EQ(init_try_time(), 0);
  }
  void TearDown() override { clear_events(); }
  // Removes every queued event through the list's own deletion.
  static void clear_events() {
    // The codes are copied first and deleted afterwards, so the list is not changed while
    // for_each_event walks it.
    std::vector<std::string> codes;
    for_each_event([&](event_list_node &n) { codes.emplace_back(n.event_code); });
    for (const std::string &c : codes) del_event(c.c_str());
  }
  mxml_node_t *method(const std::string &inner) {
    // The fixture's doc owns the parsed tree, so a returned node is valid until the next call of
    // method or the end of the test.
    doc.reset(xml_load_string(("<cwmp:InformResponse>" + inner + "</cwmp:InformResponse>").c_str()));
    return xml_find_element(doc.get(), "InformResponse");
  }
  static int events() {
    int n = 0;
    for_each_event([&](event_list_node &) { ++n; });
    return n;
  }
  XmlDoc doc;
};

TEST_F(InformResponse, MaxEnvelopesAndAcknowledgement) {
  // Values below 1 and a missing element both give one envelope. An element that is present but
  // empty is an error: the call returns -1, leaves 0 envelopes, and neither the events nor the
  // retry count are touched.
  struct Case {
    const char *inner;
    int rc, envelopes;
  } cases[] = {
      {"<MaxEnvelopes>5</MaxEnvelopes>", 0, 5},
      {"<MaxEnvelopes>0</MaxEnvelopes>", 0, 1},
      {"", 0, 1},
      {"<MaxEnvelopes>-3</MaxEnvelopes>", 0, 1},
      {"<MaxEnvelopes></MaxEnvelopes>", -1, 0},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(add_event(EVENT_BOOT, ""), 0);
    for_each_event([](event_list_node &n) { n.sent_flag = 1; });
    ASSERT_EQ(add_event(EVENT_PERIODIC, ""), 0);  // queued after the Inform: kept
    retry::reset();
    // Two resends make the count 2, so a success, which brings it to 0, can be told from a
    // failure, which leaves it alone.
    retry::count_resend();
    retry::count_resend();
    testsupport::test_session().state.inform_flag = 0;
    // The answer counts as an acknowledgement only while this id is set. A success clears it, so
    // it is set anew for each case.
    copy_field(testsupport::test_session().header_id_val, "inform");
    EXPECT_EQ(process_inform_resp(testsupport::test_session(), method(c.inner)), c.rc) << c.inner;
    EXPECT_EQ(testsupport::test_session().state.ACS_MAX_ENVELOPES, c.envelopes) << c.inner;
    if (c.rc == 0) {
      EXPECT_EQ(retry::failures(), 0);
      EXPECT_EQ(testsupport::test_session().state.inform_flag, 1);
      EXPECT_EQ(events(), 1) << "only the acknowledged event goes";
      EXPECT_STREQ(testsupport::test_session().header_id_val, "");
    } else {
      EXPECT_EQ(retry::failures(), 2);
      EXPECT_EQ(events(), 2);
    }
    // A kept event would otherwise add to the count of the next case.
    clear_events();
  }
}

TEST_F(InformResponse, WithoutTheEchoedIdNothingIsAcknowledged) {
  ASSERT_EQ(add_event(EVENT_BOOT, ""), 0);
  // The event is marked as sent and the answer is well formed, so the empty id is the one reason
  // left for the refusal.
  for_each_event([](event_list_node &n) { n.sent_flag = 1; });
  testsupport::test_session().header_id_val[0] = '\0';
  EXPECT_EQ(process_inform_resp(testsupport::test_session(), method("<MaxEnvelopes>1</MaxEnvelopes>")), -1);
  EXPECT_EQ(events(), 1);
  // With the id back in place, the missing method element alone must cause the failure.
  copy_field(testsupport::test_session().header_id_val, "inform");
  EXPECT_EQ(process_inform_resp(testsupport::test_session(), nullptr), -1);
}

}  // namespace
