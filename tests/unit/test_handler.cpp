// The session handler's packing of messages: the answers to the ACS and the
// CPE's own requests never go out in more envelopes per message than the
// MaxEnvelopes of the InformResponse.
#include <gtest/gtest.h>
#include <poll.h>
#include <semaphore.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/agent_conf.h"
#include "core/global_res.h"
#include "core/logger.h"
#include "cwmp_schema.h"
#include "session/cpe_req_list.h"
#include "session/handler.h"
#include "session/transfercomplete.h"
#include "soap_dispatch.h"
#include "test_support.h"
#include "transport/comm.h"
#include "transport/soaparser.h"
#include "transport/soapgen.h"
#include "test_session.h"

namespace {

std::string envelope(const std::string &body) {
  return "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\"><SOAP-ENV:Header><cwmp:ID "
         "SOAP-ENV:mustUnderstand=\"1\">7</cwmp:ID></SOAP-ENV:Header><SOAP-ENV:Body>" +
         body + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

size_t count_of(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Each envelope of a message, whole.
std::vector<std::string> envelopes_of(const std::string &message) {
  const std::string open = "<SOAP-ENV:Envelope", close = "</SOAP-ENV:Envelope>";
  std::vector<std::string> out;
  for (size_t at = message.find(open); at != std::string::npos; at = message.find(open, at + 1)) {
    const size_t end = message.find(close, at);
    if (end == std::string::npos) break;
    out.push_back(message.substr(at, end + close.size() - at));
  }
  return out;
}

class HandlerPacking : public ::testing::Test {
 protected:
  void SetUp() override {
    log_out_mode = 3;  // the handler logs; keep the output quiet
    // The session's connection goes to a loopback peer that reads what was sent.
    ASSERT_EQ(sem_init(&SEM_CONNECTED, 0, 1), 0);
    copy_field(agent_paths.agent_conf_path, dir.file("agent.conf").c_str());
    TR_agent_conf conf{};
    copy_field(conf.acs_url, ("http://127.0.0.1:" + std::to_string(listener.port) + "/acs").c_str());
    copy_field(conf.period_time, "0000-00-00T00:00:00");
    ASSERT_EQ(set_agent_conf(&conf), 0);
    ASSERT_EQ(start_comm(testsupport::test_session().connection), 0);
    peer = accept(listener.fd, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    testsupport::test_session().acs_http.auth_status = 0;
    init_request();
    testsupport::test_session().state = SessionState{};
  }
  void TearDown() override {
    end_comm(testsupport::test_session().connection);
    if (peer >= 0) close(peer);
    init_request();
    testsupport::test_session().drop_received();
    if (testsupport::test_session().xmlroot) mxmlDelete(testsupport::test_session().xmlroot);
    testsupport::test_session().xmlroot = nullptr;
    testsupport::test_session().state = SessionState{};
    log_out_mode = 0;
  }
  // Queues the CPE's TransferComplete.
  static void queue_transfer_complete() {
    auto *tc = static_cast<TR_tran_comp *>(std::calloc(1, sizeof(TR_tran_comp)));
    copy_field(tc->command_key, "k");
    ASSERT_EQ(add_req(REQ_TRANSFER_COMPLETE, tc), 0);
  }
  // The messages written to the connection so far, in order (each whole:
  // the handler's writes end before it returns).
  std::vector<std::string> sent_messages() const {
    std::string bytes;
    char chunk[4096];
    pollfd p{peer, POLLIN, 0};
    while (poll(&p, 1, 0) == 1) {
      const ssize_t n = recv(peer, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      bytes.append(chunk, static_cast<size_t>(n));
    }
    std::vector<std::string> out;
    while (!bytes.empty()) {
      const size_t head_end = bytes.find("\r\n\r\n");
      const size_t length_at = bytes.find("Content-Length:");
      if (head_end == std::string::npos || length_at == std::string::npos || length_at > head_end) {
        ADD_FAILURE() << "not an HTTP request: " << bytes;
        break;
      }
      const size_t total = head_end + 4 + std::stoul(bytes.substr(length_at + 15));
      out.push_back(bytes.substr(0, total));
      bytes.erase(0, total);
    }
    return out;
  }
  testsupport::TempDir dir;
  testsupport::Listener listener;
  int peer = -1;
};

// An ACS request answered while a TransferComplete waits: with MaxEnvelopes 1
// the answer and the request leave in two messages, with 2 in one.
TEST_F(HandlerPacking, NoMessageCarriesMoreEnvelopesThanMaxEnvelopes) {
  struct Case {
    int max_envelopes;
    std::vector<size_t> envelopes_per_message;
  };
  for (const Case &c : {Case{1, {1, 1}}, Case{2, {2}}, Case{5, {2}}}) {
    SCOPED_TRACE("MaxEnvelopes " + std::to_string(c.max_envelopes));
    queue_transfer_complete();
    testsupport::test_session().state.inform_flag = 1;
    testsupport::test_session().state.ACS_MAX_ENVELOPES = c.max_envelopes;
    ASSERT_EQ(testsupport::dispatch_envelope(envelope("<cwmp:GetRPCMethods/>")), 0);
    ASSERT_EQ(testsupport::test_session().cpe_env_num, 1u);
    testsupport::test_session().state.req_num = count_unsent_req();
    ASSERT_EQ(testsupport::test_session().state.req_num, 1);

    ASSERT_EQ(handle_hold_req(testsupport::test_session()), 0);

    const std::vector<std::string> sent = sent_messages();
    ASSERT_EQ(sent.size(), c.envelopes_per_message.size());
    size_t answers = 0, requests = 0;
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(count_of(sent[i], "<SOAP-ENV:Envelope"), c.envelopes_per_message[i]) << sent[i];
      answers += count_of(sent[i], "<cwmp:GetRPCMethodsResponse>");
      requests += count_of(sent[i], "<cwmp:TransferComplete>");
      for (const std::string &env : envelopes_of(sent[i])) EXPECT_SCHEMA_VALID(env);
    }
    EXPECT_EQ(answers, 1u);
    EXPECT_EQ(requests, 1u);
    EXPECT_EQ(testsupport::test_session().state.req_num, 0);
    // Sent once per session: the request stays queued for its response.
    EXPECT_EQ(count_unsent_req(), 0);
    EXPECT_NE(search_req_node(REQ_TRANSFER_COMPLETE), nullptr);
    init_request();
  }
}

}  // namespace
