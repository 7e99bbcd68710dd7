// The real agent's STUN client against stund and coturn, a silent server and
// a scripted server that spoofs and demands integrity; UDP connection
// requests through the STUN socket sent with the operators' tool; the STUN
// parameters of ManagementServer read and written by the ACS on both models.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "connreq_fixture.h"
#include "stun_support.h"

using namespace std::chrono_literals;
using connreqtest::kPass;
using connreqtest::kUser;
using sessiontest::Rec;
using stuntest::RealStunServer;
using stuntest::UdpSocket;
using testsupport::read_file;

namespace {

class StunTest : public connreqtest::AgentWithAcsTest {
 protected:
  void SetUp() override {
    AgentWithAcsTest::SetUp();
    local_port = stuntest::free_udp_port();
  }
  // Installs the compact models with active notification on the two STUN
  // results, as an ACS sets it (TR-111).
  void install_model_notifying(bool tr181) {
    box.install_model();
    for (const char *file : {"param.xml", "param_tr181.xml"}) {
      std::string text = read_file(box.conf_dir() + file);
      for (const char *name : {"\"UDPConnectionRequestAddress\"", "\"NATDetected\""}) {
        const size_t at = text.find(std::string("name=") + name);
        if (at != std::string::npos) text.insert(at, "noti=\"2\" ");
      }
      testsupport::write_file(box.conf_dir() + file, text);
    }
    if (tr181) box.store_set("0x30000a", "1", "int");
  }
  testsupport::RunResult send_udp(const std::vector<std::string> &opts, const std::string &host = "127.0.0.1") {
    std::vector<std::string> args = opts;
    for (const std::string &a : {host, std::to_string(local_port), std::string(kUser), std::string(kPass)})
      args.push_back(a);
    return testsupport::run_process(UDP_CONN_REQ_PATH, args, {}, 10s);
  }
  // Binding published in stun.conf within the limit.
  bool binding_is(const std::string &addr, const std::string &nat, std::chrono::milliseconds limit = 20s) {
    return agent->wait_until([&] {
      return stuntest::stun_line(box.conf_dir(), 1) == addr && stuntest::stun_line(box.conf_dir(), 10) == nat;
    }, limit);
  }

  int local_port = 0;
};

TEST_F(StunTest, StundBindingAndUdpConnectionRequests) {
  if (!stuntest::have_program("/usr/sbin/stund")) GTEST_SKIP() << "stund (Debian stun-server) is not installed";
  RealStunServer stund(RealStunServer::kStund);
  ASSERT_TRUE(stund.ready()) << stund.output();
  install_model_notifying(false);
  box.write_stun_conf("", 1, "127.0.0.1", stund.port(), 30, 3, 2, 30, local_port);
  start();
  const std::string addr = "127.0.0.1:" + std::to_string(local_port);
  ASSERT_TRUE(binding_is(addr, "0")) << log();
  EXPECT_TRUE(inform_with("InternetGatewayDevice.ManagementServer.UDPConnectionRequestAddress")) << acs->dump();

  // Requests signed in upper and lower case hexadecimal are accepted; a
  // replayed message ID and an older timestamp are refused.
  const std::string accepted = "UDP CON REQ HMAC SHA1 authenticate success!";
  ASSERT_EQ(send_udp({"-t", "1700000000", "-i", "4294967295"}).exit_status, 0);
  ASSERT_TRUE(log_has(accepted)) << log();
  EXPECT_TRUE(inform_with("6 CONNECTION REQUEST")) << acs->dump();
  ASSERT_EQ(send_udp({"-t", "1700000001", "-i", "2", "-l"}).exit_status, 0);
  ASSERT_TRUE(agent->wait_until([&] { return log_count(accepted) == 2; }, 10s)) << log();
  ASSERT_EQ(send_udp({"-t", "1700000002", "-i", "2"}).exit_status, 0);
  EXPECT_TRUE(log_has("refused: Message ID is equal to the recently recevied Message ID!")) << log();
  ASSERT_EQ(send_udp({"-t", "999999999", "-i", "3"}).exit_status, 0);
  EXPECT_TRUE(log_has("refused: Timestamp is older than the last accepted Timestamp!")) << log();
  EXPECT_EQ(log_count(accepted), 2u);

  // Two requests of one second, then both replayed in turn: two sessions.
  const std::string same_id = "refused: Message ID is equal to the recently recevied Message ID!";
  const size_t refused_before = log_count(same_id);
  for (const char *id : {"1001", "1002", "1001", "1002", "1001"})
    ASSERT_EQ(send_udp({"-t", "1797402566", "-i", id}).exit_status, 0) << id;
  ASSERT_TRUE(agent->wait_until([&] { return log_count(same_id) == refused_before + 3; }, 10s)) << log();
  EXPECT_EQ(log_count(accepted), 4u) << log();
  expect_informs_valid();
}

TEST_F(StunTest, CoturnBindingOnTr181Names) {
  if (!stuntest::have_program("/usr/bin/turnserver")) GTEST_SKIP() << "turnserver (Debian coturn) is not installed";
  RealStunServer coturn(RealStunServer::kCoturn);
  ASSERT_TRUE(coturn.ready()) << coturn.output();
  install_model_notifying(true);
  box.write_stun_conf("", 1, "127.0.0.1", coturn.port(), 30, 3, 2, 30, local_port);
  start();
  ASSERT_TRUE(binding_is("127.0.0.1:" + std::to_string(local_port), "0")) << log();
  EXPECT_TRUE(inform_with("Device.ManagementServer.UDPConnectionRequestAddress")) << acs->dump();
  // With the Device. names in use, no message of the run may still carry the parameter under the
  // other root.
  for (const Rec &x : acs->records())
    EXPECT_EQ(sessiontest::body_of(x).find("InternetGatewayDevice.ManagementServer.UDP"), std::string::npos);
  expect_informs_valid();
}

TEST_F(StunTest, SilentServerStunErrorAndPauseSeries) {
  // The socket stays open, so the agent meets plain silence and not the ICMP port-unreachable
  // error that a closed port would cause.
  UdpSocket silent;  // receives the requests and never answers
  box.install_model();
  // One retransmission, one-second waits and a first pause of one second.
  box.write_stun_conf("", 1, "127.0.0.1", silent.port(), 30, 1, 1, 1, local_port);
  start();
  ASSERT_TRUE(log_has("pause 1 seconds")) << log();
  ASSERT_TRUE(log_has("pause 2 seconds")) << log();
  EXPECT_TRUE(inform_with("X 0A1B2C StunError")) << acs->dump();
  // Two requests before the first pause (one retransmission), one after it.
  const std::string l = log();
  // Both offsets and the later counts refer to one snapshot of the log; calling log() again could
  // return a longer text.
  const size_t first = l.find("pause 1 seconds"), second = l.find("pause 2 seconds");
  // Counts the matches that start in [from, to). Stepping on by one character after a match is
  // enough, since the text cannot overlap itself.
  auto requests_in = [&](size_t from, size_t to) {
    size_t n = 0;
    for (size_t at = l.find("Binding Request sent", from); at != std::string::npos && at < to;
         at = l.find("Binding Request sent", at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(requests_in(0, first), 2u) << l;
  EXPECT_EQ(requests_in(first, second), 1u) << l;
  // The datagrams sent earlier are still queued in the socket, so this returns without waiting for
  // a new request.
  EXPECT_FALSE(silent.receive(5s).empty()) << "the requests reach the server";
  EXPECT_EQ(stuntest::stun_line(box.conf_dir(), 1), "") << "nothing recorded";
  expect_informs_valid();
}

// A NUL inside a line of stun.conf damages the file: the client runs on the
// defaults (server: the ACS) instead of a value cut at the NUL.
TEST_F(StunTest, NulInStunConfGivesTheDefaults) {
  using namespace std::string_literals;
  box.install_model();
  testsupport::write_file(box.conf_dir() + "stun.conf",
                          "\n10\n1\n192.0.2.1\0.evil\n3478\n\n\n10\n30\n0\n3\n2\n30\n"s + std::to_string(local_port) +
                              "\n");
  start();
  ASSERT_TRUE(log_has("get stun.conf ERROR! line 4 is damaged or extra")) << log();
  ASSERT_TRUE(log_has("Get STUN info failed, using the defaults")) << log();
  EXPECT_TRUE(log_has("stun host:127.0.0.1, port:" + std::to_string(acs->port()))) << log();
  EXPECT_EQ(log().find("192.0.2.1"), std::string::npos) << log();
}

// A server played by the test: answers with a foreign transaction ID, from a
// foreign port, then asks for integrity and checks it both ways.
TEST_F(StunTest, SpoofedAndUnsignedResponsesChangeNothing) {
  UdpSocket server;
  UdpSocket intruder;
  box.install_model();
  // Long response waits: each step below answers the same outstanding request.
  box.write_stun_conf("", 1, "127.0.0.1", server.port(), 30, 3, 20, 30, local_port, "user", "pass");
  start();
  auto next_request = [&](sockaddr_in &from, TR_stun_msg &req, std::vector<unsigned char> &raw) {
    raw = server.receive(10s, &from);
    if (raw.size() < kStunHeaderSize) return false;
    memcpy(req.id, raw.data() + 4, kStunIdSize);
    return true;
  };
  const auto response = [](const unsigned char *id, uint32_t ip, uint16_t mapped_port, const char *key) {
    return stuntest::binding_response(id, ip, mapped_port, key);
  };
  sockaddr_in agent_addr{};
  TR_stun_msg req;
  std::vector<unsigned char> raw;
  ASSERT_TRUE(next_request(agent_addr, req, raw)) << log();
  // USERNAME carries the configured name.
  EXPECT_NE(std::string(raw.begin(), raw.end()).find("user"), std::string::npos);

  unsigned char other_id[kStunIdSize];
  memcpy(other_id, req.id, kStunIdSize);
  other_id[0] ^= 0xff;
  auto wrong_id = response(other_id, 0x01020304, 1000, nullptr);
  server.send_to(wrong_id.data(), wrong_id.size(), agent_addr);
  auto spoofed = response(req.id, 0x01020304, 1001, nullptr);
  intruder.send_to(spoofed.data(), spoofed.size(), agent_addr);
  ASSERT_TRUE(log_has("id is fail!")) << log();
  ASSERT_TRUE(log_has("not the server, ignored")) << log();

  // 401: every later request carries MESSAGE-INTEGRITY.
  std::vector<unsigned char> err(kStunHeaderSize);
  err[0] = 0x01;
  err[1] = 0x11;
  memcpy(err.data() + 4, req.id, kStunIdSize);
  const unsigned char code[] = {0x00, 0x09, 0x00, 0x04, 0, 0, 4, 1};
  err.insert(err.end(), code, code + sizeof code);
  err[3] = 8;
  server.send_to(err.data(), err.size(), agent_addr);
  ASSERT_TRUE(next_request(agent_addr, req, raw)) << log();
  ASSERT_GE(raw.size(), 24u);
  EXPECT_EQ(raw[raw.size() - 24], 0x00);
  EXPECT_EQ(raw[raw.size() - 23], 0x08) << "MESSAGE-INTEGRITY is the last attribute";
  unsigned char mac[20];
  hmac_sha1(raw.data(), raw.size() - 24, "pass", 4, mac);
  EXPECT_EQ(memcmp(raw.data() + raw.size() - 20, mac, 20), 0);

  auto unsigned_resp = response(req.id, 0x01020304, 1002, nullptr);
  server.send_to(unsigned_resp.data(), unsigned_resp.size(), agent_addr);
  ASSERT_TRUE(log_has("doesn't have msg integrity!")) << log();
  auto bad_key = response(req.id, 0x01020304, 1003, "wrong");
  server.send_to(bad_key.data(), bad_key.size(), agent_addr);
  ASSERT_TRUE(log_has("check HMAC-SHA1 from binding response fail!")) << log();
  EXPECT_EQ(stuntest::stun_line(box.conf_dir(), 1), "") << "nothing recorded from refused responses";

  auto good = response(req.id, 0x01020304, 1004, "pass");
  server.send_to(good.data(), good.size(), agent_addr);
  ASSERT_TRUE(binding_is("1.2.3.4:1004", "1")) << log();
  // The changed binding is announced by a request with BINDING-CHANGE at once.
  ASSERT_TRUE(next_request(agent_addr, req, raw)) << log();
  const std::string text(raw.begin(), raw.end());
  EXPECT_NE(text.find(std::string("\xC0\x02\x00\x00", 4)), std::string::npos) << "BINDING-CHANGE";
  expect_informs_valid();
}

// The local port is held by another program: the client retries the bind,
// and settings written meanwhile (another port) end the retries and are used
// at once.
TEST_F(StunTest, PortTakenUntilNewSettingsNameAnother) {
  UdpSocket server;
  UdpSocket holder(0, "0.0.0.0");
  ASSERT_GT(holder.port(), 0);
  box.install_model();
  box.write_stun_conf("", 1, "127.0.0.1", server.port(), 30, 3, 20, 30, holder.port());
  start();
  ASSERT_TRUE(log_has("Bind STUN socket error!")) << log();
  box.write_stun_conf("", 1, "127.0.0.1", server.port(), 30, 3, 20, 30, local_port);
  sockaddr_in from{};
  ASSERT_FALSE(server.receive(15s, &from).empty()) << log();
  EXPECT_EQ(ntohs(from.sin_port), local_port);
  EXPECT_TRUE(log_has("stun.conf holds new STUN settings, applying them")) << log();
}

// A server played by the test on ::1 answers with an IPv6 XOR-MAPPED-ADDRESS
// that is not the agent's own address: a NAT, and a binding written in
// brackets, announced at once with BINDING-CHANGE.
TEST_F(StunTest, Ipv6XorMappedBindingBehindANat) {
  UdpSocket server(0, "::1");
  ASSERT_GT(server.port(), 0) << "no IPv6 loopback";
  box.install_model();
  box.write_stun_conf("", 1, "::1", server.port(), 30, 3, 20, 30, local_port);
  start();
  sockaddr_storage agent_addr{};
  std::vector<unsigned char> req = server.receive(15s, &agent_addr);
  ASSERT_GE(req.size(), kStunHeaderSize) << log();
  ASSERT_EQ(agent_addr.ss_family, AF_INET6) << "a socket of the server's family";
  EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in6 &>(agent_addr).sin6_port), local_port);
  const TR_stun_addr nat = stuntest::v6_addr("2001:db8:0:1::7", 4444);
  auto mapped = stuntest::binding_response(req.data() + 4, nat, nullptr, kAttrXorMappedAddress);
  server.send_to(mapped.data(), mapped.size(), agent_addr);
  ASSERT_TRUE(binding_is("[2001:db8:0:1::7]:4444", "1")) << log();
  req = server.receive(10s, &agent_addr);
  const std::string text(req.begin(), req.end());
  EXPECT_NE(text.find(std::string("\xC0\x02\x00\x00", 4)), std::string::npos) << "BINDING-CHANGE";
  EXPECT_TRUE(log_has("Binding Request sent to [::1]:" + std::to_string(server.port()))) << log();
  expect_informs_valid();
}

// coturn on ::1: the binding is learned over IPv6, the ACS reads it back
// with GetParameterValues, and a UDP connection request sent over IPv6 to
// it starts a session. The server is written bare on one model and in
// brackets on the other, as an ACS may write STUNServerAddress.
class StunIpv6Test : public StunTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StunIpv6Test, CoturnBindingReadBackAndUdpConnectionRequest) {
  if (!stuntest::have_program("/usr/bin/turnserver")) GTEST_SKIP() << "turnserver (Debian coturn) is not installed";
  const bool tr181 = GetParam();
  const std::string ms = tr181 ? "Device.ManagementServer." : "InternetGatewayDevice.ManagementServer.";
  RealStunServer coturn(RealStunServer::kCoturn, "::1");
  ASSERT_TRUE(coturn.ready()) << coturn.output();
  install_model_notifying(tr181);
  box.write_stun_conf("", 1, tr181 ? "[::1]" : "::1", coturn.port(), 30, 3, 2, 30, local_port);
  const std::vector<std::string> names = {ms + "UDPConnectionRequestAddress", ms + "NATDetected"};
  start("{\"default\": [{\"type\": \"inform_response\"}, " + sessiontest::rpc(sessiontest::gpv(names)) + "]}");
  const std::string binding = "[::1]:" + std::to_string(local_port);
  ASSERT_TRUE(binding_is(binding, "0")) << log();
  EXPECT_TRUE(inform_with(">" + binding + "<")) << "the value-change Inform carries it\n" << acs->dump();

  const auto sent = send_udp({}, "[::1]");
  ASSERT_EQ(sent.exit_status, 0) << sent.err;
  EXPECT_NE(sent.out.find("GET http://" + binding + "?ts="), std::string::npos) << sent.out;
  ASSERT_TRUE(log_has("UDP CON REQ HMAC SHA1 authenticate success!")) << log();
  // The session the request started reads the binding.
  std::string read;
  const auto read_in_requested_session = [&](const std::vector<Rec> &recs) {
    read = sessiontest::first_in_session_with_event(recs, "6 CONNECTION REQUEST", "GetParameterValuesResponse");
    return !read.empty();
  };
  ASSERT_TRUE(acs->wait_for(read_in_requested_session, 20s)) << acs->dump() << log();
  EXPECT_EQ(sessiontest::value_of(read, ms + "UDPConnectionRequestAddress"), binding) << read;
  EXPECT_EQ(sessiontest::value_of(read, ms + "NATDetected"), "0") << read;
  EXPECT_TRUE(log_has("Binding Request sent to [::1]:" + std::to_string(coturn.port()))) << log();
  for (const Rec &r : acs->records())
    if (!sessiontest::body_of(r).empty()) EXPECT_SCHEMA_VALID(sessiontest::body_of(r));
}

INSTANTIATE_TEST_SUITE_P(BothModels, StunIpv6Test, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &p) { return p.param ? "Tr181" : "Tr098"; });

// The STUN settings and results as an ACS sees them: GetParameterValues
// returns what stun.conf holds, the binding included, and a write of the
// server is used by the next Binding Request without a restart.
class StunSettingsTest : public StunTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StunSettingsTest, AcsReadsTheBindingAndMovesTheServer) {
  const bool tr181 = GetParam();
  const std::string ms = tr181 ? "Device.ManagementServer." : "InternetGatewayDevice.ManagementServer.";
  UdpSocket first, second;
  install_model_notifying(tr181);
  box.write_stun_conf("", 1, "127.0.0.1", first.port(), 30, 3, 20, 30, local_port, "stun-user", "stun-pass");
  std::vector<std::string> names;
  for (const char *n : {"UDPConnectionRequestAddress", "NATDetected", "STUNEnable", "STUNServerAddress",
                        "STUNServerPort", "STUNUsername", "STUNPassword", "STUNMaximumKeepAlivePeriod",
                        "STUNMinimumKeepAlivePeriod"})
    names.push_back(ms + n);
  const std::string move =
      "<cwmp:SetParameterValues><ParameterList SOAP-ENC:arrayType=\"cwmp:ParameterValueStruct[2]\">"
      "<ParameterValueStruct><Name>" + ms + "STUNServerAddress</Name><Value xsi:type=\"xsd:string\">127.0.0.1"
      "</Value></ParameterValueStruct><ParameterValueStruct><Name>" + ms + "STUNServerPort</Name>"
      "<Value xsi:type=\"xsd:unsignedInt\">" + std::to_string(second.port()) + "</Value></ParameterValueStruct>"
      "</ParameterList><ParameterKey>stun-move</ParameterKey></cwmp:SetParameterValues>";
  // Boot; the first binding's session reads and moves the server; the new
  // binding's session reads again.
  start("{\"sessions\": [[{\"type\": \"inform_response\"}], [{\"type\": \"inform_response\"}, " +
        sessiontest::rpc(sessiontest::gpv(names)) + ", " + sessiontest::rpc(move) + "], [{\"type\": \"inform_response\"}, " +
        sessiontest::rpc(sessiontest::gpv(names)) + "]]}");
  sockaddr_in agent_addr{};
  std::vector<unsigned char> req = first.receive(15s, &agent_addr);
  ASSERT_GE(req.size(), kStunHeaderSize) << log();
  // Answered once the boot session is over, so the binding has a session of its own.
  ASSERT_TRUE(inform_with("1 BOOT")) << acs->dump();
  ASSERT_TRUE(log_has("Session over")) << log();
  auto mapped = stuntest::binding_response(req.data() + 4, 0xC000020A, 1111, nullptr);  // 192.0.2.10
  first.send_to(mapped.data(), mapped.size(), agent_addr);
  req = first.receive(10s, &agent_addr);  // announces the change (BINDING-CHANGE) at once
  ASSERT_GE(req.size(), kStunHeaderSize) << log();
  mapped = stuntest::binding_response(req.data() + 4, 0xC000020A, 1111, nullptr);
  first.send_to(mapped.data(), mapped.size(), agent_addr);

  const auto responses = [&] {
    std::vector<std::string> out;
    for (const Rec &r : acs->records())
      if (r.kind() == "GetParameterValuesResponse") out.push_back(sessiontest::body_of(r));
    return out;
  };
  ASSERT_TRUE(acs->wait_for([&](const std::vector<Rec> &) { return responses().size() == 1; }, 20s)) << acs->dump();
  const std::string before = responses()[0];
  EXPECT_EQ(sessiontest::value_of(before, ms + "UDPConnectionRequestAddress"), "192.0.2.10:1111") << before;
  EXPECT_EQ(sessiontest::value_of(before, ms + "NATDetected"), "1") << before;
  EXPECT_EQ(sessiontest::value_of(before, ms + "STUNEnable"), "1") << before;
  EXPECT_EQ(sessiontest::value_of(before, ms + "STUNServerAddress"), "127.0.0.1") << before;
  EXPECT_EQ(sessiontest::value_of(before, ms + "STUNServerPort"), std::to_string(first.port())) << before;
  EXPECT_EQ(sessiontest::value_of(before, ms + "STUNUsername"), "stun-user") << before;
  EXPECT_EQ(sessiontest::value_of(before, ms + "STUNPassword"), "") << "never read back";
  EXPECT_EQ(sessiontest::value_of(before, ms + "STUNMaximumKeepAlivePeriod"), "30") << before;
  EXPECT_EQ(sessiontest::value_of(before, ms + "STUNMinimumKeepAlivePeriod"), "10") << before;
  // The value-change Inform carried the binding itself.
  EXPECT_TRUE(inform_with("192.0.2.10:1111")) << acs->dump();

  // The write reaches the running client: its next request goes to the new server.
  req = second.receive(15s, &agent_addr);
  ASSERT_GE(req.size(), kStunHeaderSize) << log();
  EXPECT_EQ(stuntest::stun_line(box.conf_dir(), 5), std::to_string(second.port()));
  EXPECT_EQ(stuntest::stun_line(box.conf_dir(), 7), "stun-pass") << "other settings kept";
  mapped = stuntest::binding_response(req.data() + 4, 0xC6336414, 2222, nullptr);  // 198.51.100.20
  second.send_to(mapped.data(), mapped.size(), agent_addr);
  ASSERT_TRUE(acs->wait_for([&](const std::vector<Rec> &) { return responses().size() == 2; }, 20s)) << acs->dump();
  const std::string after = responses()[1];
  EXPECT_EQ(sessiontest::value_of(after, ms + "UDPConnectionRequestAddress"), "198.51.100.20:2222") << after;
  EXPECT_EQ(sessiontest::value_of(after, ms + "STUNServerPort"), std::to_string(second.port())) << after;
  for (const Rec &r : acs->records()) {
    if (r.kind() == "SetParameterValuesResponse") {
      EXPECT_NE(sessiontest::body_of(r).find("<Status>0</Status>"), std::string::npos);
    }
    if (!sessiontest::body_of(r).empty()) EXPECT_SCHEMA_VALID(sessiontest::body_of(r));
  }
}

INSTANTIATE_TEST_SUITE_P(BothModels, StunSettingsTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &p) { return p.param ? "Tr181" : "Tr098"; });

}  // namespace
