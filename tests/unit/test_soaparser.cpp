#include <gtest/gtest.h>

#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/global_res.h"
#include "core/xml_layer.h"
#include "model/TRF_param.h"
#include "rpc/method_table.h"
#include "transport/soaparser.h"
#include "transport/soapgen.h"
#include "test_session.h"

namespace {

// Answers are compared byte for byte, so the order of the namespaces and the single blanks between
// them matter. An answer carries the SOAP-ENV prefix even when the request used another one.
const std::string kEnvOpen =
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\">";

// Written by stub_handler. SetUp does not reset lock_state, so it means something only once calls
// shows that the stub has run.
int calls = 0;
std::string seen_method;
int lock_state = 0;  // trylock result seen inside the handler

int stub_handler(cwmp::AcsSession &, mxml_node_t *method) {
  ++calls;
  seen_method = method ? mxmlGetElement(method) : "(null)";
  lock_state = tree_lock.try_lock() ? 0 : EBUSY;
  if (lock_state == 0) tree_lock.unlock();
  return 0;
}
int failing_handler(cwmp::AcsSession &, mxml_node_t *) { return 1; }

class SoapParser : public ::testing::Test {
 protected:
  void SetUp() override {
    calls = 0;
    seen_method.clear();
    testsupport::test_session().cpe_env_num = 0;
    testsupport::test_session().have_soap_head = 0;
    std::memcpy(saved_table, method_table, sizeof saved_table);
  }
  void TearDown() override {
    std::memcpy(method_table, saved_table, sizeof saved_table);
    testsupport::test_session().drop_received();
    if (testsupport::test_session().xmlroot) mxmlDelete(testsupport::test_session().xmlroot);
    testsupport::test_session().xmlroot = nullptr;
  }
  // Parses `text` like the session handler does and dispatches pair 0.
  int handle(std::string text) {
    if (get_head_method(testsupport::test_session(), text.data()) != 0) return -100;
    gen_xml_header(testsupport::test_session());
    flags = process_soap_head(testsupport::test_session());
    return process_method(testsupport::test_session());
  }
  TR_method_entry saved_table[METHOD_NUM];
  SoapHeadFlags flags{9, 9};
  std::string answer() {
    std::string buf(20000, '\0');
    const int n = soap_serialize(testsupport::test_session().xmlroot, buf.data(), static_cast<int>(buf.size()));
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
  }
};

TEST_F(SoapParser, UnknownMethodWithOtherPrefixGetsFault9000) {
  ASSERT_EQ(handle("<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                   "<soap:Body><cwmp:Foo><A>1</A></cwmp:Foo></soap:Body></soap:Envelope>"),
            0);
  EXPECT_EQ(testsupport::test_session().cpe_env_num, 1u);
  EXPECT_EQ(testsupport::test_session().have_soap_head, 0);
  EXPECT_EQ(answer(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + kEnvOpen +
                          "<SOAP-ENV:Body SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
                          "<SOAP-ENV:Fault><faultcode>Client</faultcode><faultstring>CWMP fault</faultstring>"
                          "<detail><cwmp:Fault><FaultCode>9000</FaultCode>"
                          "<FaultString>Foo Method not supported</FaultString></cwmp:Fault></detail>"
                          "</SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>\n");
}

TEST_F(SoapParser, HeaderValuesAreReadAndTheIdEchoed) {
  ASSERT_EQ(handle("<?xml version=\"1.0\"?>\n<SOAP-ENV:Envelope>\n <SOAP-ENV:Header>\n"
                   "  <cwmp:ID SOAP-ENV:mustUnderstand=\"1\">1234</cwmp:ID>\n"
                   "  <cwmp:HoldRequests>1</cwmp:HoldRequests>\n  <cwmp:NoMoreRequests>1</cwmp:NoMoreRequests>\n"
                   " </SOAP-ENV:Header>\n <SOAP-ENV:Body>\n  <cwmp:Foo/>\n </SOAP-ENV:Body>\n</SOAP-ENV:Envelope>\n"),
            0);
  EXPECT_STREQ(testsupport::test_session().header_id_val, "1234");
  EXPECT_EQ(flags.hold_requests, 1);
  EXPECT_EQ(flags.no_more_requests, 1);
  EXPECT_EQ(testsupport::test_session().have_soap_head, 1);
  const std::string a = answer();
  EXPECT_NE(a.find(kEnvOpen + "<SOAP-ENV:Header><cwmp:ID SOAP-ENV:mustUnderstand=\"1\">1234</cwmp:ID>"
                              "</SOAP-ENV:Header><SOAP-ENV:Body"),
            std::string::npos)
      << a;

  // The next message without header clears the values and is answered without one.
  ASSERT_EQ(handle("<SOAP-ENV:Envelope><SOAP-ENV:Body><cwmp:Foo/></SOAP-ENV:Body></SOAP-ENV:Envelope>"), 0);
  EXPECT_EQ(testsupport::test_session().have_soap_head, 0);
  EXPECT_EQ(flags.hold_requests, 0);
  EXPECT_EQ(flags.no_more_requests, 0);
  EXPECT_STREQ(testsupport::test_session().header_id_val, "");
  EXPECT_EQ(answer().find("Header"), std::string::npos);
}

TEST_F(SoapParser, OnlyTheFirstMethodOfTheBodyIsHandled) {
  const std::string body =
      "<SOAP-ENV:Envelope><SOAP-ENV:Body><cwmp:GetRPCMethods></cwmp:GetRPCMethods>"
      "<cwmp:Reboot><CommandKey>k</CommandKey></cwmp:Reboot></SOAP-ENV:Body></SOAP-ENV:Envelope>";
  // Not built: answered as an unknown method.
  ASSERT_EQ(set_method_handler("GetRPCMethods", nullptr), 0);
  ASSERT_EQ(handle(body), 0);
  EXPECT_NE(answer().find("<FaultString>GetRPCMethods Method not supported</FaultString>"), std::string::npos);
  EXPECT_EQ(answer().find("Reboot"), std::string::npos);

  ASSERT_EQ(set_method_handler("GetRPCMethods", stub_handler), 0);
  ASSERT_EQ(set_method_handler("Reboot", stub_handler), 0);
  testsupport::test_session().cpe_env_num = 0;
  ASSERT_EQ(handle(body), 0);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen_method, "cwmp:GetRPCMethods");
  EXPECT_EQ(testsupport::test_session().cpe_env_num, 1u);
}

TEST_F(SoapParser, TreeLockAndAnswerCountFollowTheTable) {
  struct Case {
    const char *method;
    bool locked;
    unsigned counted;
    const char *seen;
  } cases[] = {
      {"GetParameterValues", true, 1, "cwmp:GetParameterValues"},
      {"AddObject", true, 1, "cwmp:AddObject"},
      {"Download", false, 1, "cwmp:Download"},
      {"InformResponse", false, 0, "cwmp:InformResponse"},
      {"TransferCompleteResponse", false, 0, "cwmp:TransferCompleteResponse"},
      {"Fault", false, 0, "cwmp:Fault"},
      {"FactoryReset", false, 1, "(null)"},  // its response is an answer like any other
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.method);
    ASSERT_EQ(set_method_handler(c.method, stub_handler), 0);
    calls = 0;
    testsupport::test_session().cpe_env_num = 0;
    ASSERT_EQ(handle(std::string("<e:Envelope><e:Body><cwmp:") + c.method + "/></e:Body></e:Envelope>"), 0);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen_method, c.seen);
    EXPECT_EQ(lock_state == EBUSY, c.locked);
    EXPECT_EQ(testsupport::test_session().cpe_env_num, c.counted);
  }
  EXPECT_EQ(set_method_handler("NoSuchMethod", stub_handler), -1);

  // A failing handler gives -1, counts nothing and leaves the lock free.
  ASSERT_EQ(set_method_handler("SetParameterValues", failing_handler), 0);
  testsupport::test_session().cpe_env_num = 0;
  EXPECT_EQ(handle("<e:Envelope><e:Body><cwmp:SetParameterValues/></e:Body></e:Envelope>"), -1);
  EXPECT_EQ(testsupport::test_session().cpe_env_num, 0u);
  ASSERT_TRUE(tree_lock.try_lock());
  tree_lock.unlock();
}

TEST_F(SoapParser, MalformedAndEmptyBodies) {
  std::string no_markup = "HTTP body without markup";
  EXPECT_EQ(get_head_method(testsupport::test_session(), no_markup.data()), -1);
  std::string broken = "<a><b></a>";
  EXPECT_EQ(get_head_method(testsupport::test_session(), broken.data()), -1);

  // No envelope, or an envelope without method: parsed, empty pair, dispatch fails.
  for (const char *text : {"<html><body>hi</body></html>", "<s:Envelope><s:Body></s:Body></s:Envelope>",
                           "<s:Envelope><s:Header><cwmp:ID>1</cwmp:ID></s:Header></s:Envelope>"}) {
    SCOPED_TRACE(text);
    std::string t = text;
    ASSERT_EQ(get_head_method(testsupport::test_session(), t.data()), 0);
    EXPECT_EQ(testsupport::test_session().received.method, nullptr);
    EXPECT_EQ(process_method(testsupport::test_session()), -1);
  }
}

// GetParameterValues' names come straight from the text in the plain form
// (the tree's ParameterNames is then left empty); every other form, and a
// method that only looks like it, is read from the tree whole.
TEST_F(SoapParser, PlainNameListsAreReadWithoutTheirTree) {
  const std::string list = "<ParameterNames SOAP-ENC:arrayType=\"xsd:string[2]\"><string>A.B</string>"
                           "<xsd:string>A.C </xsd:string></ParameterNames>";
  const struct {
    const char *what;
    std::string method;
    std::string list;
    bool read;
  } cases[] = {
      {"plain", "cwmp:GetParameterValues", list, true},
      {"no list", "cwmp:GetParameterValues", "", false},
      {"a mismatched closing tag", "cwmp:GetParameterValues",
       "<ParameterNames><string>A.B</xsd:string></ParameterNames>", false},
      {"another method of a longer name", "cwmp:GetParameterValuesSoon", list, false},
      {"another method", "cwmp:GetParameterAttributes", list, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = kEnvOpen + "<SOAP-ENV:Body><" + c.method + ">" + c.list + "</" + c.method +
                       "></SOAP-ENV:Body></SOAP-ENV:Envelope>";
    const int rc = get_head_method(testsupport::test_session(), text.data());
    if (std::string(c.what) == "a mismatched closing tag") {
      EXPECT_EQ(rc, -1);
      continue;
    }
    ASSERT_EQ(rc, 0);
    ASSERT_NE(testsupport::test_session().received.method, nullptr);
    EXPECT_STREQ(mxmlGetElement(testsupport::test_session().received.method), c.method.c_str());
    EXPECT_EQ(testsupport::test_session().received.names_read, c.read);
    mxml_node_t *names = xml_first_child_element(testsupport::test_session().received.method);
    if (c.read) {
      ASSERT_EQ(testsupport::test_session().received.names.size(), 2u);
      EXPECT_STREQ(testsupport::test_session().received.names[0], "A.B");
      EXPECT_STREQ(testsupport::test_session().received.names[1], "A.C ");
      ASSERT_NE(names, nullptr);
      EXPECT_EQ(mxmlGetFirstChild(names), nullptr);
    } else if (!c.list.empty()) {
      ASSERT_NE(names, nullptr);
      EXPECT_STREQ(xml_get_text(xml_first_child_element(names)), "A.B");
    }
  }
}

}  // namespace
