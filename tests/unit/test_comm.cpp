#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/agent_conf.h"
#include "core/file_util.h"
#include "core/global_res.h"
#include "core/retry.h"
#include "session/event.h"
#include "test_support.h"
#include "transport/byte_stream.h"
#include "transport/comm.h"
#include "transport/httparser.h"
#include "transport/tcp_connect.h"
#include "test_session.h"

using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {

struct Parsed {
  int rc = -2;
  char host[kAcsHostSize] = {};
  char ip[kAcsIpSize] = {};
  char port[kHttpPortSize] = {};
  char path[kAcsPathSize] = {};
  int scheme = 9;
  int no_port = 9;
};

Parsed parse(const std::string &url) {
  TR_agent_conf conf{};
  copy_field(conf.acs_url, url.c_str());
  Parsed p;
  p.rc = dev_get_acs_ip_path(&conf, p.host, p.ip, p.port, p.path, &p.scheme, &p.no_port);
  return p;
}

TEST(AcsUrl, AcceptedForms) {
  struct Case {
    std::string url, ip, port, path;
    int scheme, no_port;
  } cases[] = {
      {"http://localhost:7547/cwmp", "127.0.0.1", "7547", "/cwmp", 0, 0},
      {"localhost", "127.0.0.1", "443", "/", -1, 1},
      {"https://127.0.0.1/acs", "127.0.0.1", "443", "/acs", 1, 1},
      {"http://127.0.0.1", "127.0.0.1", "80", "/", 0, 1},
      {"http://127.0.0.1:8080/a/b?c=d", "127.0.0.1", "8080", "/a/b?c=d", 0, 0},
      // append, not operator+: GCC 12 at -O3 reports a false overlap (-Wrestrict) there.
      {std::string("http://127.0.0.1/").append(98, 'p'), "127.0.0.1", "80", std::string("/").append(98, 'p'), 0, 1},
      {"http://[::1]:7547/cwmp", "::1", "7547", "/cwmp", 0, 0},
      {"https://[0:0::1]/acs", "::1", "443", "/acs", 1, 1},
  };
  for (const Case &c : cases) {
    const Parsed p = parse(c.url);
    ASSERT_EQ(p.rc, 0) << c.url;
    EXPECT_STREQ(p.ip, c.ip.c_str()) << c.url;
    EXPECT_STREQ(p.port, c.port.c_str()) << c.url;
    EXPECT_STREQ(p.path, c.path.c_str()) << c.url;
    EXPECT_EQ(p.scheme, c.scheme) << c.url;
    EXPECT_EQ(p.no_port, c.no_port) << c.url;
  }
  EXPECT_STREQ(parse("http://localhost:7547/cwmp").host, "localhost");
  EXPECT_STREQ(parse("http://[::1]:7547/cwmp").host, "::1") << "the literal without its brackets";
}

TEST(AcsUrl, RefusedWithoutTouchingTheFields) {
  const std::string refused[] = {
      "",
      "http://127.0.0.1/" + std::string(99, 'p'),                   // path of 100 characters
      "http://127.0.0.1/" + std::string(111, 'x'),                  // 128 characters in all
      "http://" + std::string(120, 'h') + "/",                      // host that does not resolve
      "http://127.0.0.1:abc/acs", "http://127.0.0.1:0/acs", "http://127.0.0.1:70000/acs", "http://:80/acs",
      "http://no-such-host.invalid/acs", "http://[::1/acs", "http://[zz::1]/acs", "http://[127.0.0.1]/acs",
  };
  for (const std::string &url : refused) {
    Parsed p;
    std::memset(p.path, 'Z', sizeof p.path - 1);
    TR_agent_conf conf{};
    copy_field(conf.acs_url, url.c_str());
    EXPECT_EQ(dev_get_acs_ip_path(&conf, p.host, p.ip, p.port, p.path, &p.scheme, &p.no_port), -1) << url;
    EXPECT_EQ(p.path[0], 'Z') << "path untouched for " << url;
  }
}

TEST(AcsUrl, DefaultTestAcsIsRecognisedExactly) {
  ScopedEnv host("CPE_DEFAULT_ACS_HOST", "127.0.0.1");
  EXPECT_EQ(parse("http://127.0.0.1/cpe.php").rc, 0);
  EXPECT_TRUE(is_default_acs_url("http://127.0.0.1/cpe.php"));
  EXPECT_EQ(parse("http://127.0.0.1/cpe.php2").rc, 0);
  EXPECT_FALSE(is_default_acs_url("http://127.0.0.1/cpe.php2"));
  EXPECT_EQ(parse("http://127.0.0.1:80/cpe.php").rc, 0);
  EXPECT_FALSE(is_default_acs_url("http://127.0.0.1:80/cpe.php"));
}

using testsupport::Listener;

TEST(AcsConnect, SchemesAndRefusals) {
  Listener l;
  int s = -1;
  int mode = 7, no_port = 0;
  int scheme = 1;
  ASSERT_EQ(connect_auth("127.0.0.1", l.port, &s, &scheme, &mode, &no_port), 0);
  EXPECT_GE(s, 0);
  EXPECT_EQ(mode, 1) << "TLS follows on the connected socket";
  close(s);
  s = -1;
  scheme = 2;
  EXPECT_EQ(connect_auth("127.0.0.1", l.port, &s, &scheme, &mode, &no_port), -1);
  EXPECT_EQ(s, -1);
  scheme = 0;
  char ip[kAcsIpSize] = {};
  ASSERT_EQ(connect_auth("127.0.0.1", l.port, &s, &scheme, &mode, &no_port, ip), 0);
  EXPECT_EQ(mode, 0);
  EXPECT_STREQ(ip, "127.0.0.1") << "the address connected to";
  close(s);

  const int closed_port = testsupport::free_tcp_port();
  EXPECT_EQ(connect_auth("127.0.0.1", closed_port, &s, &scheme, &mode, &no_port), -1);
  EXPECT_EQ(s, -1);
}

// A TCP socket bound to the loopback address of `family` on `port` (0: any
// free one), or none when that address and port are taken.
UniqueFd bound_loopback(int family, int port) {
  UniqueFd fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto *a = reinterpret_cast<sockaddr_in *>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a;
  } else {
    auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a;
    const int one = 1;
    setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  }
  if (fd.get() < 0 || bind(fd.get(), reinterpret_cast<sockaddr *>(&ss), len) != 0) return UniqueFd();
  return fd;
}

int local_port(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0) return -1;
  return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                                        : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
}

// Every address is tried in the given order, each failure moving on to the
// next: a name answering ::1 and then 127.0.0.1 where only the IPv4 side
// listens (and the reverse) ends on the address that listens.
TEST(AcsConnect, EveryAddressInTurn) {
  for (const bool v4_listens : {true, false}) {
    SCOPED_TRACE(v4_listens ? "IPv4 listens" : "IPv6 listens");
    const int family = v4_listens ? AF_INET : AF_INET6;
    // The other family's address on the same port is held bound without
    // listening, so it refuses: nothing else running can listen there, and
    // a connect cannot meet itself by taking that port as its own.
    UniqueFd listener, refuser;
    int port = -1;
    for (int attempt = 0; attempt < 50 && refuser.get() < 0; ++attempt) {
      listener = bound_loopback(family, 0);
      ASSERT_GE(listener.get(), 0);
      port = local_port(listener.get());
      refuser = bound_loopback(v4_listens ? AF_INET6 : AF_INET, port);
    }
    ASSERT_GE(refuser.get(), 0) << "no port free on both loopback addresses";
    ASSERT_EQ(listen(listener.get(), 4), 0);
    std::vector<tcpconn::Address> addrs = tcpconn::resolve("::1", port);
    const std::vector<tcpconn::Address> v4 = tcpconn::resolve("127.0.0.1", port);
    ASSERT_EQ(addrs.size(), 1u);
    ASSERT_EQ(v4.size(), 1u);
    if (!v4_listens) addrs.insert(addrs.begin(), v4.front());  // the one that refuses comes first
    else addrs.push_back(v4.front());
    size_t used = 9;
    const int fd = tcpconn::connect_first(addrs, 5, &used);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(used, 1u);
    EXPECT_EQ(tcpconn::numeric(addrs[used]), v4_listens ? "127.0.0.1" : "::1");
    close(fd);
    EXPECT_EQ(tcpconn::connect_first({addrs.front()}, 5, &used), -1) << "nothing listens there";
    // Addresses kept from an earlier lookup for another port go to the one
    // asked for, still each in turn.
    for (tcpconn::Address &a : addrs) a = tcpconn::resolve(tcpconn::numeric(a), port == 1 ? 2 : 1).front();
    char ip[64] = {};
    UniqueFd kept(tcpconn::connect_addresses(addrs, port, 5, ip, sizeof ip));
    ASSERT_GE(kept.get(), 0);
    EXPECT_STREQ(ip, v4_listens ? "127.0.0.1" : "::1");
  }
  EXPECT_TRUE(tcpconn::resolve("no-such-host.invalid", 80).empty());
  EXPECT_EQ(tcpconn::url_host("::1"), "[::1]");
  EXPECT_EQ(tcpconn::url_host("acs.example"), "acs.example");
}

TEST(AcsSocket, SendReceiveCloseAndTimeout) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  EXPECT_EQ(sock_send(&sv[0], "hello", 1), 0);
  char buf[9];
  std::memset(buf, 'X', sizeof buf);
  EXPECT_EQ(sock_recv(&sv[1], buf, 3, 1), 3);
  EXPECT_STREQ(buf, "hel") << "at most size bytes, NUL-terminated";
  EXPECT_EQ(sock_recv(&sv[1], buf, 8, 1), 2);
  EXPECT_STREQ(buf, "lo");
  EXPECT_EQ(sock_recv(&sv[1], buf, 8, 1), -4) << "nothing within the time-out";
  close(sv[0]);
  EXPECT_EQ(sock_recv(&sv[1], buf, 8, 1), 0) << "peer closed";
  // Writing to a closed peer fails instead of raising SIGPIPE.
  EXPECT_EQ(sock_send(&sv[1], "x", 1), -1);
  close(sv[1]);
}

// A write larger than the socket takes goes on as the peer reads (a head and
// a body arrive as one message, in order, whatever pieces the socket took),
// and ends with the time-out (not blocked for good) once the peer stops
// reading.
TEST(AcsSocket, LargeWriteFollowsTheReaderAndTimesOutWhenItStops) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  const int small = 4096;
  ASSERT_EQ(setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  const std::string head = "POST /acs HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n";
  std::string big(size_t{1} << 20, 'b');
  for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>('a' + i % 26);
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    while (got.size() < head.size() + big.size()) {
      const ssize_t n = recv(sv[1], buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  });
  PlainStream stream(sv[0]);
  EXPECT_EQ(stream.write_all(head.data(), head.size(), big.data(), big.size(), 5), 0);
  reader.join();
  EXPECT_TRUE(got == head + big) << got.size() << " bytes arrived";
  // Nobody reads now: the socket fills and the write gives up after 1 s.
  EXPECT_EQ(stream.write_all(big.data(), big.size(), 1), -4);
  close(sv[0]);
  close(sv[1]);
}

// The session's connection against a loopback peer: requests written, each
// response read framed whole, and the connection slot freed exactly once.
class Transport : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(init_event_list(), 0);
    ASSERT_EQ(init_try_time(), 0);
    set_max_try_time(3);
    sem_init(&SEM_INFORM, 0, 0);
    sem_init(&SEM_CONNECTED, 0, 1);
    copy_field(agent_paths.agent_conf_path, dir.file("agent.conf").c_str());
  }
  void set_url(const std::string &url) {
    TR_agent_conf conf{};
    copy_field(conf.acs_url, url.c_str());
    copy_field(conf.period_time, "0000-00-00T00:00:00");
    conf.max_try_time = 3;
    ASSERT_EQ(set_agent_conf(&conf), 0);
  }
  static int connected_value() {
    int v = -1;
    sem_getvalue(&SEM_CONNECTED, &v);
    return v;
  }
  // Starts a session towards `l` and returns the accepted peer (-1 on failure).
  int open_session(const Listener &l) {
    set_url("http://127.0.0.1:" + std::to_string(l.port) + "/acs");
    if (start_comm(testsupport::test_session().connection) != 0) return -1;
    return accept(l.fd, nullptr, nullptr);
  }
  // What the handler does at its end: the slot comes free once, and a second
  // end (a failed reconnect already ended it) frees nothing more.
  static void end_session() {
    EXPECT_EQ(connected_value(), 0) << "held until the session ends";
    end_comm(testsupport::test_session().connection);
    EXPECT_EQ(connected_value(), 1);
    EXPECT_EQ(testsupport::test_session().connection.sockfd, -1);
    end_comm(testsupport::test_session().connection);
    EXPECT_EQ(connected_value(), 1);
  }
  // The next response of the connection; null when it ended instead.
  static std::unique_ptr<HttpResponse> read_response() {
    std::unique_ptr<HttpResponse> r;
    const int got = comm_read_response(testsupport::test_session().connection, r);
    EXPECT_EQ(got == 1, r != nullptr);
    return r;
  }
  TempDir dir;
};

TEST_F(Transport, PeerClosingEndsTheSessionAndFreesTheSlot) {
  Listener l;
  set_url("http://127.0.0.1:" + std::to_string(l.port) + "/acs");
  ASSERT_EQ(start_comm(testsupport::test_session().connection), 0);
  EXPECT_EQ(connected_value(), 0);
  const int peer = accept(l.fd, nullptr, nullptr);
  ASSERT_GE(peer, 0);

  ASSERT_EQ(comm_send(testsupport::test_session().connection, "POST /acs HTTP/1.1\r\n\r\n"), 0);
  char got[64] = {};
  ASSERT_GT(recv(peer, got, sizeof got - 1, 0), 0);
  EXPECT_STREQ(got, "POST /acs HTTP/1.1\r\n\r\n");

  ASSERT_EQ(send(peer, "HTTP/1.1 204 No Content\r\n\r\n", 27, 0), 27);
  std::unique_ptr<HttpResponse> in = read_response();
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->status, 204);
  EXPECT_TRUE(in->fields.empty());
  EXPECT_TRUE(in->keep_alive);

  close(peer);
  EXPECT_EQ(read_response(), nullptr) << "a closed connection is told as the end";
  EXPECT_EQ(comm_send(testsupport::test_session().connection, "POST /acs HTTP/1.1\r\n\r\n"), -1) << "nothing is written on an ended connection";
  end_session();
}

// A response that closes its connection is the last one read on it, and a
// request is not written after it.
TEST_F(Transport, ResponseThatClosesIsTheLastOfItsConnection) {
  Listener l;
  const int peer = open_session(l);
  ASSERT_GE(peer, 0);
  const std::string closing = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n";
  ASSERT_EQ(send(peer, closing.data(), closing.size(), 0), static_cast<ssize_t>(closing.size()));
  std::unique_ptr<HttpResponse> in = read_response();
  ASSERT_NE(in, nullptr);
  EXPECT_FALSE(in->keep_alive);
  EXPECT_EQ(read_response(), nullptr) << "the bytes after it are not a response of this session";
  EXPECT_EQ(comm_send(testsupport::test_session().connection, "POST /acs HTTP/1.1\r\n\r\n"), -1);
  end_session();
  close(peer);
}

// Each response reaches the handler whole and alone, however the peer cut it
// and whatever followed it on the connection.
TEST_F(Transport, ResponsesAreFramedBeforeTheHandlerSeesThem) {
  Listener l;
  const int peer = open_session(l);
  ASSERT_GE(peer, 0);
  const std::string xml = "<?xml version=\"1.0\"?><a/>";
  const std::string chunked = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "5\r\n<?xml\r\n14\r\n version=\"1.0\"?><a/>\r\n0\r\n\r\n";
  const std::string with_len = "HTTP/1.1 200 OK\r\nX-Odd: <?xml\r\nContent-Length: 25\r\n\r\n" + xml;
  // Two responses in one segment, then one in two segments.
  const std::string first = chunked + with_len.substr(0, 20);
  ASSERT_EQ(send(peer, first.data(), first.size(), 0), static_cast<ssize_t>(first.size()));
  std::unique_ptr<HttpResponse> in = read_response();
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->status, 200);
  EXPECT_EQ(in->body, xml) << "the chunks joined, their framing gone";
  ASSERT_NE(in->header("Content-Type"), nullptr);
  EXPECT_EQ(*in->header("Content-Type"), "text/xml");
  const std::string rest = with_len.substr(20) + "TRAILING";
  ASSERT_EQ(send(peer, rest.data(), rest.size(), 0), static_cast<ssize_t>(rest.size()));
  in = read_response();
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->body, xml) << "no byte of the next message";
  ASSERT_NE(in->header("X-Odd"), nullptr);
  EXPECT_EQ(*in->header("X-Odd"), "<?xml");
  // Bytes that never become a response end the connection like a close.
  close(peer);
  EXPECT_EQ(read_response(), nullptr);
  end_session();
}

// A peer that trickles a response is cut off at the response deadline, not
// kept for as long as each byte comes within the idle time-out.
TEST_F(Transport, TricklingResponseEndsAtItsDeadline) {
  ScopedEnv deadline("CPE_RESPONSE_DEADLINE_MS", "300");
  Listener l;
  const int peer = open_session(l);
  ASSERT_GE(peer, 0);
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
    send(peer, head.data(), head.size(), MSG_NOSIGNAL);
    // Bounded: 200 bytes at most, one every 20 ms, far below the idle time-out.
    for (int i = 0; i < 200 && !stop.load(); ++i) {
      if (send(peer, "x", 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::unique_ptr<HttpResponse> in = read_response();
  stop.store(true);
  trickle.join();
  EXPECT_EQ(in, nullptr) << "no partial response is delivered";
  end_session();
  close(peer);
}

// A reconnect inside the session keeps the connection slot: no other session
// can start in between.
TEST_F(Transport, ReconnectKeepsTheSlotAndGoesToTheGivenUrl) {
  Listener a;
  Listener b;
  set_url("http://127.0.0.1:" + std::to_string(a.port) + "/acs");
  ASSERT_EQ(start_comm(testsupport::test_session().connection), 0);
  const int pa = accept(a.fd, nullptr, nullptr);
  ASSERT_GE(pa, 0);
  const std::string to = "http://127.0.0.1:" + std::to_string(b.port) + "/moved";
  ASSERT_EQ(comm_reconnect(testsupport::test_session().connection, to.c_str()), 0);
  EXPECT_EQ(connected_value(), 0) << "the slot stayed with the session";
  const int pb = accept(b.fd, nullptr, nullptr);
  ASSERT_GE(pb, 0);
  EXPECT_STREQ(testsupport::test_session().connection.acs_path, "/moved");
  EXPECT_EQ(acs_target(testsupport::test_session().connection).host, "127.0.0.1:" + std::to_string(b.port));
  TR_agent_conf conf{};
  ASSERT_EQ(get_agent_conf(&conf), 0);
  EXPECT_STREQ(conf.acs_url, ("http://127.0.0.1:" + std::to_string(a.port) + "/acs").c_str()) << "configured URL kept";
  char probe = 0;
  EXPECT_EQ(recv(pa, &probe, 1, 0), 0) << "the first connection was closed";
  end_session();
  close(pa);
  close(pb);
}

TEST(AcsUrl, RedirectTargetsMustBeUsable) {
  struct Case {
    const char *url;
    bool ok;
  } cases[] = {
      {"http://127.0.0.1:7547/acs", true},
      {"http://acs.example:8080", true},
      {"http://host:0/x", false},
      {"http://host:65536/x", false},
      {"http://host:/x", false},
      {"http:///x", false},
      {"https://host/x", true},
      {"https://host:8443/acs", true},
      {"ftp://host/x", false},
      {"/relative", false},
      {"http://ho st/x", false},
      {"http://host/x y", false},
      {"", false},
      {"http://[::1]:7547/acs", true},
      {"https://[2001:db8::1]/acs", true},
      {"http://[::1]x/acs", false},
      {"http://[not-an-address]/acs", false},
      {"http://[127.0.0.1]/acs", false},
      {"http://::1/acs", false},
  };
  for (const Case &c : cases) EXPECT_EQ(acs_url_usable(c.url), c.ok) << c.url;
  EXPECT_FALSE(acs_url_usable(("http://h/" + std::string(120, 'p')).c_str()));
  EXPECT_FALSE(acs_url_usable(nullptr));
}

// sock_recv of exactly the size asked for: the terminator goes right after
// the data, inside the size + 1 bytes the caller provides, never past them.
TEST(SockRecv, FullSizeReceiveTerminatesInsideTheBuffer) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  constexpr int kSize = 64;
  const std::string data(kSize, 'd');
  ASSERT_EQ(send(sv[1], data.data(), data.size(), 0), kSize);
  std::string buf(kSize + 2, '#');  // size + 1 usable, one canary byte past it
  int fd = sv[0];
  EXPECT_EQ(sock_recv(&fd, buf.data(), kSize, 1), kSize);
  EXPECT_EQ(buf[kSize], '\0');
  EXPECT_EQ(buf[kSize + 1], '#') << "nothing written past size + 1";
  EXPECT_EQ(std::string(buf.data()), data);
  close(sv[0]);
  close(sv[1]);
}

// The addresses the URL check resolved are the ones connected to: a name is
// looked up once a session.
TEST_F(Transport, SessionConnectsToTheAddressesOfItsUrlCheck) {
  Listener l;
  set_url("http://localhost:" + std::to_string(l.port) + "/acs");
  AcsConnection &conn = testsupport::test_session().connection;
  ASSERT_EQ(start_comm(conn), 0);
  ASSERT_FALSE(conn.addrs.empty());
  EXPECT_EQ(conn.host, "localhost");
  EXPECT_STREQ(conn.acs_ip, "127.0.0.1");
  const UniqueFd peer(accept(l.fd, nullptr, nullptr));
  EXPECT_GE(peer.get(), 0);
  end_session();
}

TEST_F(Transport, ConnectFailureSchedulesARetryAndFreesTheSlot) {
  set_url("http://127.0.0.1:" + std::to_string(testsupport::free_tcp_port()) + "/acs");
  retry::reset();
  EXPECT_EQ(start_comm(testsupport::test_session().connection), -1);
  EXPECT_EQ(connected_value(), 1);
  EXPECT_EQ(retry::failures(), 1);
  set_url("https://127.0.0.1/acs");
  EXPECT_EQ(start_comm(testsupport::test_session().connection), -1) << "no server, no CA bundle: retried like any failure";
  EXPECT_EQ(retry::failures(), 2);
  set_url("");
  EXPECT_EQ(start_comm(testsupport::test_session().connection), -1);
  EXPECT_EQ(connected_value(), 1);
  retry::reset();
}

}  // namespace
