#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/global_res.h"
#include "core/xml_layer.h"
#include "session/cpe_req_list.h"
#include "transport/acs_session.h"
#include "session/soap_fault.h"
#include "session/transfercomplete.h"
#include "transport/soapgen.h"
#include "test_session.h"

namespace {

int g_released = 0;
// Passed to add_req as the release callback so that a test can count how often the list gives up a
// record. It uses free because result allocates with calloc.
void count_release(void *p) {
  ++g_released;
  std::free(p);
}

// The zeroed allocation leaves unset fields empty. The completion time is one day and 61 seconds
// after the epoch, which must print as 1970-01-02T00:01:01Z, while the start time of 0 prints as
// the epoch itself.
TR_tran_comp *result(const char *key, int code, const char *text) {
  auto *tc = static_cast<TR_tran_comp *>(std::calloc(1, sizeof(TR_tran_comp)));
  copy_field(tc->command_key, key);
  tc->fault_struct.fault_code = code;
  copy_field(tc->fault_struct.fault_string, text);
  tc->start_time = 0;
  tc->complete_time = 86400 + 61;
  return tc;
}

class ReqList : public ::testing::Test {
 protected:
  void SetUp() override {
    init_request();
    g_released = 0;
    ASSERT_EQ(init_try_time(), 0);
    set_max_try_time(2);
  }
  void TearDown() override {
    init_request();
    if (testsupport::test_session().xmlroot) mxmlDelete(testsupport::test_session().xmlroot);
    testsupport::test_session().xmlroot = nullptr;
  }
  // A received message whose method element is handed to the handlers.
  mxml_node_t *fault_element(const std::string &detail) {
    doc.reset(xml_load_string(("<Fault>" + detail + "</Fault>").c_str()));
    return xml_find_element(doc.get(), "Fault");
  }
  XmlDoc doc;
};

TEST_F(ReqList, OneRequestPerNameAndTheRecordStaysWithTheCallerWhenRefused) {
  TR_tran_comp *first = result("a", 0, "");
  ASSERT_EQ(add_req(REQ_TRANSFER_COMPLETE, first, count_release), 0);
  TR_tran_comp *second = result("b", 0, "");
  EXPECT_EQ(add_req(REQ_TRANSFER_COMPLETE, second, count_release), 1);
  EXPECT_EQ(g_released, 0) << "a refused record is not released by the list";
  // Freed directly rather than through the callback, so the count of 1 expected after del_req
  // comes from the first record alone.
  std::free(second);
  EXPECT_EQ(count_req_list(&cpe_req_list_head), 1);
  req *node = search_req_node(REQ_TRANSFER_COMPLETE);
  ASSERT_NE(node, nullptr);
  EXPECT_STREQ(static_cast<TR_tran_comp *>(node->req_param_struct)->command_key, "a");
  EXPECT_EQ(search_req_node("Other"), nullptr);
  del_req(node);
  EXPECT_EQ(g_released, 1);
  EXPECT_EQ(count_req_list(&cpe_req_list_head), 0);
  EXPECT_EQ(search_req_node(REQ_TRANSFER_COMPLETE), nullptr);
}

TEST_F(ReqList, SentMarksStepOverRequestsAlreadySent) {
  ASSERT_EQ(add_req(REQ_TRANSFER_COMPLETE, result("a", 0, "")), 0);
  ASSERT_EQ(add_req("Other", nullptr), 0);
  EXPECT_EQ(count_unsent_req(), 2);
  req *a = first_unsent_req();
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a->req_name, REQ_TRANSFER_COMPLETE);
  // The mark hides a request from the unsent searches but leaves it queued. Clearing the marks
  // makes both requests eligible again, so the count returns from 1 to 2.
  a->sent_in_session = 1;
  EXPECT_EQ(count_unsent_req(), 1);
  EXPECT_STREQ(first_unsent_req()->req_name, "Other");
  clear_req_sent_marks();
  EXPECT_EQ(count_unsent_req(), 2);
}

TEST_F(ReqList, TransferCompleteMessage) {
  ASSERT_EQ(add_req(REQ_TRANSFER_COMPLETE, result("key-7", 9010, "Download failure")), 0);
  ASSERT_NE(gen_xml_header(testsupport::test_session()), nullptr);
  ASSERT_EQ(insert_request(testsupport::test_session(), search_req_node(REQ_TRANSFER_COMPLETE)), 0);
  char buf[4096];
  ASSERT_GT(soap_serialize(testsupport::test_session().xmlroot, buf, sizeof buf), 0);
  const std::string text(buf);
  EXPECT_NE(text.find("<cwmp:ID SOAP-ENV:mustUnderstand=\"1\">transfercomplete</cwmp:ID>"), std::string::npos) << text;
  EXPECT_NE(text.find("<cwmp:TransferComplete><CommandKey>key-7</CommandKey><FaultStruct><FaultCode>9010</FaultCode>"
                      "<FaultString>Download failure</FaultString></FaultStruct><StartTime>1970-01-01T00:00:00Z</StartTime>"
                      "<CompleteTime>1970-01-02T00:01:01Z</CompleteTime></cwmp:TransferComplete>"),
            std::string::npos)
      << text;
  ASSERT_EQ(add_req("Other", nullptr), 0);
  EXPECT_EQ(insert_request(testsupport::test_session(), search_req_node("Other")), 0) << "other names write nothing";
}

TEST_F(ReqList, ResponseMustEchoTheIdAndFindTheRequest) {
  ASSERT_EQ(add_req(REQ_TRANSFER_COMPLETE, result("a", 0, "")), 0);
  copy_field(testsupport::test_session().header_id_val, "inform");
  EXPECT_EQ(process_tran_comp_resp(testsupport::test_session(), nullptr), -1);
  EXPECT_EQ(count_req_list(&cpe_req_list_head), 1);
  copy_field(testsupport::test_session().header_id_val, "transfercomplete");
  EXPECT_EQ(process_tran_comp_resp(testsupport::test_session(), nullptr), 0);
  EXPECT_EQ(count_req_list(&cpe_req_list_head), 0);
  copy_field(testsupport::test_session().header_id_val, "transfercomplete");
  EXPECT_EQ(process_tran_comp_resp(testsupport::test_session(), nullptr), -1) << "nothing queued to answer";
}

TEST_F(ReqList, FaultsOnTransferCompleteAndInform) {
  const std::string f8005 = "<detail><cwmp:Fault><FaultCode>8005</FaultCode></cwmp:Fault></detail>";
  ASSERT_EQ(add_req(REQ_TRANSFER_COMPLETE, result("a", 0, "")), 0);
  req *node = search_req_node(REQ_TRANSFER_COMPLETE);
  for (int i = 1; i <= 2; ++i) {
    node->sent_in_session = 1;
    copy_field(testsupport::test_session().header_id_val, "transfercomplete");
    ASSERT_EQ(process_soap_fault(testsupport::test_session(), fault_element(f8005)), 0);
    EXPECT_EQ(node->retry_times, i);
    EXPECT_EQ(node->sent_in_session, 0) << "eligible again in this session";
  }
  copy_field(testsupport::test_session().header_id_val, "transfercomplete");
  EXPECT_EQ(process_soap_fault(testsupport::test_session(), fault_element(f8005)), 0);
  EXPECT_EQ(count_req_list(&cpe_req_list_head), 0) << "dropped at the limit";
  copy_field(testsupport::test_session().header_id_val, "transfercomplete");
  EXPECT_EQ(process_soap_fault(testsupport::test_session(), fault_element(f8005)), -1) << "nothing to retry";

  ASSERT_EQ(add_req(REQ_TRANSFER_COMPLETE, result("b", 0, "")), 0);
  copy_field(testsupport::test_session().header_id_val, "transfercomplete");
  EXPECT_EQ(process_soap_fault(testsupport::test_session(), fault_element("<FaultCode>9002</FaultCode>")), 0);
  EXPECT_EQ(count_req_list(&cpe_req_list_head), 0) << "another fault drops it";

  struct Case {
    const char *id, *detail;
    int resends, rc, resends_after;
  } cases[] = {
      {"inform", "<FaultCode>9002</FaultCode>", 0, 0, 0},
      {"inform", "<FaultCode>8005</FaultCode>", 1, -1, 1},  // 1 + 1 is not below 2: the session fails
      {"other", "<FaultCode>8005</FaultCode>", 0, -1, 0},
      {"inform", "<FaultString>no code</FaultString>", 0, -1, 0},
      {"inform", "<FaultCode></FaultCode>", 0, -1, 0},
      {"inform", "<XFaultCode>8005</XFaultCode>", 0, -1, 0},
  };
  for (const Case &c : cases) {
    copy_field(testsupport::test_session().header_id_val, c.id);
    testsupport::test_session().state.inform_resends = c.resends;
    EXPECT_EQ(process_soap_fault(testsupport::test_session(), fault_element(c.detail)), c.rc) << c.id << " " << c.detail;
    EXPECT_EQ(testsupport::test_session().state.inform_resends, c.resends_after) << c.detail;
  }
  EXPECT_EQ(process_soap_fault(testsupport::test_session(), nullptr), -1);
}

}  // namespace
