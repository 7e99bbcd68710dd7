#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/global_res.h"
#include "core/xml_layer.h"
#include "transport/soapgen.h"
#include "test_session.h"

namespace {

const std::string kEnvOpen =
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\">";
// The declaration ends with a newline and the message has one more after the closing Envelope tag;
// no whitespace stands between the elements.
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
const std::string kBodyOpen =
    "<SOAP-ENV:Body SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">";

class SoapGen : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::test_session().have_soap_head = 0;
    std::memset(testsupport::test_session().header_id_val, 0, sizeof testsupport::test_session().header_id_val);
    ASSERT_NE(gen_xml_header(testsupport::test_session()), nullptr);
  }
  void TearDown() override {
    if (testsupport::test_session().xmlroot) mxmlDelete(testsupport::test_session().xmlroot);
    testsupport::test_session().xmlroot = nullptr;
  }
  std::string wire() {
    std::string buf(100000, '\0');
    const int n = soap_serialize(testsupport::test_session().xmlroot, buf.data(), static_cast<int>(buf.size()));
    EXPECT_GT(n, 0);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
  }
};

TEST_F(SoapGen, FrameWithHeaderSerialisesByteForByte) {
  testsupport::test_session().have_soap_head = 1;
  copy_field(testsupport::test_session().header_id_val, "1234");
  mxml_node_t *m = gen_soap_frame(testsupport::test_session(), "GetRPCMethodsResponse");
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(mxmlGetElement(m), "cwmp:GetRPCMethodsResponse");
  mxmlNewOpaque(mxmlNewElement(m, "MethodList"), "x");
  EXPECT_EQ(wire(), kDecl + kEnvOpen +
                        "<SOAP-ENV:Header><cwmp:ID SOAP-ENV:mustUnderstand=\"1\">1234</cwmp:ID></SOAP-ENV:Header>" +
                        kBodyOpen +
                        "<cwmp:GetRPCMethodsResponse><MethodList>x</MethodList></cwmp:GetRPCMethodsResponse>"
                        "</SOAP-ENV:Body></SOAP-ENV:Envelope>\n");
}

TEST_F(SoapGen, FrameWithoutHeaderHasNoHeaderElement) {
  mxml_node_t *m = gen_soap_frame(testsupport::test_session(), "Inform");
  ASSERT_NE(m, nullptr);
  mxmlNewOpaque(mxmlNewElement(m, "A"), "1");
  EXPECT_EQ(wire(), kDecl + kEnvOpen + kBodyOpen +
                        "<cwmp:Inform><A>1</A></cwmp:Inform></SOAP-ENV:Body></SOAP-ENV:Envelope>\n");
}

TEST_F(SoapGen, FaultMessageSerialisesByteForByte) {
  ASSERT_NE(gen_method_fault(testsupport::test_session(), "", 9002), nullptr);
  EXPECT_EQ(wire(), kDecl + kEnvOpen + kBodyOpen +
                        "<SOAP-ENV:Fault><faultcode>Client</faultcode><faultstring>CWMP fault</faultstring>"
                        "<detail><cwmp:Fault><FaultCode>9002</FaultCode><FaultString>Internal error</FaultString>"
                        "</cwmp:Fault></detail></SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>\n");
}

TEST_F(SoapGen, MethodNotSupportedCarriesThePrefix) {
  struct Case {
    const char *prefix;
    std::string expected;
  } cases[] = {
      {"Foo", "Foo Method not supported"},
      {nullptr, " Method not supported"},
      // A long name from the ACS is cut so the string stays under 72 characters.
      {"ABCDEFGHIJABCDEFGHIJABCDEFGHIJABCDEFGHIJABCDEFGHIJABCDEFGHIJ",
       "ABCDEFGHIJABCDEFGHIJABCDEFGHIJABCDEFGHIJABCDEFGHIJ Method not supported"},
  };
  for (const Case &c : cases) {
    mxml_node_t *detail = mxmlNewElement(testsupport::test_session().xmlroot, "detail");
    mxml_node_t *f = gen_cwmp_fault(detail, 9000, c.prefix);
    ASSERT_NE(f, nullptr);
    char buf[512];
    ASSERT_GT(xml_save_to_buffer(f, buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), "<cwmp:Fault><FaultCode>9000</FaultCode><FaultString>" + c.expected +
                                    "</FaultString></cwmp:Fault>");
    EXPECT_LT(c.expected.size(), 72u);
  }
}

// Every fault code the agent may send (the standard's 9000-9013 and
// 9020-9021, and the agent's own 9800-9803) goes out with its code and a
// string of its own, the same in a method fault and a parameter fault; any
// other code builds nothing.
TEST_F(SoapGen, EachKnownCodeCarriesItsStringAndOthersAreRefused) {
  cwmp::AcsSession &session = testsupport::test_session();
  std::vector<int> codes;
  for (int c = 9000; c <= 9013; ++c) codes.push_back(c);
  for (int c : {9020, 9021, 9800, 9801, 9802, 9803}) codes.push_back(c);
  std::set<std::string> strings;
  for (const int code : codes) {
    SCOPED_TRACE(code);
    char s[260];
    ASSERT_EQ(get_fault_string(code, s), 0);
    const std::string text = s;
    EXPECT_FALSE(text.empty());
    EXPECT_TRUE(strings.insert(text).second) << "shared with another code: " << text;
    ASSERT_NE(gen_xml_header(session), nullptr);
    ASSERT_NE(gen_method_fault(session, "", code), nullptr);
    // 9000 names the method first (MethodNotSupportedCarriesThePrefix).
    EXPECT_NE(wire().find("<cwmp:Fault><FaultCode>" + std::to_string(code) + "</FaultCode><FaultString>" +
                          (code == 9000 ? " " : "") + text + "</FaultString></cwmp:Fault>"),
              std::string::npos);
    if (code != 9000) {
      mxml_node_t *entry =
          gen_para_fault(mxmlNewElement(session.xmlroot, "cwmp:Fault"), "SetParameterValues", "A.B", code);
      ASSERT_NE(entry, nullptr);
      char buf[512];
      ASSERT_GT(xml_save_to_buffer(entry, buf, sizeof buf), 0);
      EXPECT_NE(std::string(buf).find("<FaultString>" + text + "</FaultString>"), std::string::npos);
    }
  }
  // Texts ACSes and operators know these faults by.
  char s[260];
  ASSERT_EQ(get_fault_string(9008, s), 0);
  EXPECT_STREQ(s, "Attempt to set non_writable parameter");
  ASSERT_EQ(get_fault_string(9803, s), 0);
  EXPECT_STREQ(s, "Not a valid time zone value");
  ASSERT_EQ(get_fault_string(9021, s), 0);
  EXPECT_STREQ(s, "Cancelation of file transfer not permitted in current transfer state");

  ASSERT_NE(gen_xml_header(session), nullptr);
  for (int bad : {8999, 9014, 9019, 9022, 9799, 9804, 0, -1}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(get_fault_string(bad, s), -1);
    EXPECT_EQ(gen_method_fault(session, "", bad), nullptr);
    EXPECT_EQ(gen_cwmp_fault(mxmlNewElement(session.xmlroot, "detail"), bad, "X"), nullptr);
    EXPECT_EQ(gen_para_fault(mxmlNewElement(session.xmlroot, "cwmp:Fault"), "SetParameterValues", "A.B", bad), nullptr);
  }
  // Nothing of a fault message was built for the refused codes.
  EXPECT_EQ(xml_find_element(session.xmlroot, "SOAP-ENV:Envelope"), nullptr);
}

TEST_F(SoapGen, ParameterFaultEntry) {
  mxml_node_t *fault = mxmlNewElement(testsupport::test_session().xmlroot, "cwmp:Fault");
  mxml_node_t *e = gen_para_fault(fault, "SetParameterValues", "Device.X.Y", 9007);
  ASSERT_NE(e, nullptr);
  char buf[512];
  ASSERT_GT(xml_save_to_buffer(e, buf, sizeof buf), 0);
  EXPECT_STREQ(buf,
               "<SetParameterValuesFault><ParameterName>Device.X.Y</ParameterName><FaultCode>9007</FaultCode>"
               "<FaultString>Invalid parameter value</FaultString></SetParameterValuesFault>");
  EXPECT_EQ(gen_para_fault(fault, "SetParameterValues", "Device.X.Y", 9014), nullptr);
  EXPECT_EQ(gen_para_fault(fault, "AddObject", "Device.X.", 9005), nullptr);
}

TEST_F(SoapGen, SerialiseRefusesTooSmallBuffer) {
  ASSERT_NE(gen_soap_frame(testsupport::test_session(), "Inform"), nullptr);
  char small[64];
  EXPECT_EQ(soap_serialize(testsupport::test_session().xmlroot, small, sizeof small), -2);
  EXPECT_EQ(gen_method_name(std::string(67, 'x').c_str(), testsupport::test_session().xmlroot), nullptr);
}

TEST(DateTime, FormatTime) {
  char out[kTimeBufSize];
  ASSERT_EQ(format_time(0, out), 0);
  EXPECT_STREQ(out, "1970-01-01T00:00:00Z");
  ASSERT_EQ(format_time(1235908800, out), 0);
  EXPECT_STREQ(out, "2009-03-01T12:00:00Z");
  // Its own output parses back (the zone letter is read past).
  EXPECT_EQ(strtimetosec(out), 1235908800);
  // The text has 20 characters and needs a 21st byte for the terminator. One byte too few gives -1
  // and an empty string instead of a cut date.
  char small[20];
  EXPECT_EQ(format_time(0, small, sizeof small), -1);
  EXPECT_STREQ(small, "");
}

// The text is read as UTC and its zone is ignored: 23:59:59 with +02:00 gives 946684799, one
// second before 2000-01-01 UTC, with no two hours taken off. The largest 32-bit time is 03:14:07
// on 2038-01-19, so one second later gives INT_MIN. Text that lacks the time part gives -1.
TEST(DateTime, StrTimeToSec) {
  struct Case {
    const char *text;
    int seconds;
  } cases[] = {
      {"1970-01-01T00:00:00", 0},
      {"2001-01-01T00:00:00", 978307200},
      {"2009-03-01T12:00:00", 1235908800},
      {"2000-02-29T00:00:00", 951782400},
      {"1999-12-31T23:59:59.123+02:00", 946684799},  // fraction and zone ignored
      {"2038-01-19T03:14:08", INT_MIN},              // 32-bit arithmetic wraps
      {"garbage", -1},
      {"2009-03-01", -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(strtimetosec(c.text), c.seconds);
  }
}

TEST(Filter, DropsWhitespaceBetweenElements) {
  std::string pretty =
      "junk before\n<?xml version=\"1.0\"?>\n<soap:Envelope>\n  <soap:Header>\n    <cwmp:ID>1</cwmp:ID>\n"
      "  </soap:Header>\n  <soap:Body>\n    <cwmp:GetRPCMethods/>\n  </soap:Body>\n</soap:Envelope>\n trailing";
  ASSERT_EQ(cwmp::strip_blanks_between_tags(pretty.data()), 0);
  EXPECT_STREQ(pretty.c_str(),
               "<?xml version=\"1.0\"?><soap:Envelope><soap:Header><cwmp:ID>1</cwmp:ID></soap:Header>"
               "<soap:Body><cwmp:GetRPCMethods/></soap:Body></soap:Envelope>");

  struct Case {
    const char *in;
    const char *out;
  } cases[] = {
      // Text of a value is kept whole, blanks and all.
      {"<a>x </a>", "<a>x </a>"},
      {"<a> x</a>", "<a> x</a>"},
      {"<a>x\n</a>", "<a>x\n</a>"},
      {"<a> \t\n </a>", "<a> \t\n </a>"},
      {"<a b=\"1>2 \"> v </a>", "<a b=\"1>2 \"> v </a>"},
      {"<a><![CDATA[ <x> ]]>  </a>", "<a><![CDATA[ <x> ]]></a>"},
      {"<a/>", "<a/>"},
      // Blanks between elements are formatting.
      {"<a>\n  <b>1</b>\n  <c/>\n</a>", "<a><b>1</b><c/></a>"},
      {"<a> <!-- c --> </a>", "<a><!-- c --></a>"},
      {"<?xml version=\"1.0\"?>\n<a>\t</a>", "<?xml version=\"1.0\"?><a>\t</a>"},
  };
  for (const Case &c : cases) {
    std::string s = c.in;
    ASSERT_EQ(cwmp::strip_blanks_between_tags(s.data()), 0);
    EXPECT_STREQ(s.c_str(), c.out);
  }
  std::string none = "no markup";
  EXPECT_EQ(cwmp::strip_blanks_between_tags(none.data()), -1);
  std::string open_only = "<a";
  EXPECT_EQ(cwmp::strip_blanks_between_tags(open_only.data()), -1);
}

}  // namespace
