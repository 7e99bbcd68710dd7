// TLS under the transport: verification outcomes against a test CA made at
// test time (valid, unknown CA, wrong name, IP addresses, expired, not yet
// valid, an old protocol), client certificates, hostile peers, resumption,
// the start-up report, no descriptor left behind by any of them, and reads
// that judge only their own errors.
#include <gtest/gtest.h>
#include <dirent.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "core/logger.h"
#include "model/TRF_param.h"
#include "test_pki.h"
#include "test_support.h"
#include "tls_test_server.h"
#include "transport/byte_stream.h"
#include "transport/comm.h"
#include "transport/tls.h"

using testpki::CertSpec;
using testpki::TestCa;
using testsupport::TempDir;
using tlstest::Peer;
using tlstest::ServerSpec;
using tlstest::TlsTestServer;

namespace {

// OpenSSL writes to sockets with write(): a peer that left must not end the test.
const bool kSigpipeIgnored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

// The agent takes its CA bundle, client certificate and key paths from the process-wide
// `lib_section`, so a test configures the client by rewriting these three buffers before it
// connects. Left-out arguments write empty strings, which also wipes a client certificate set by
// an earlier case.
void set_lib(const std::string &ca, const std::string &cert = "", const std::string &key = "") {
  std::snprintf(lib_section.ca_cert_path, kLibBufSize, "%s", ca.c_str());
  std::snprintf(lib_section.client_cert_path, kLibBufSize, "%s", cert.c_str());
  std::snprintf(lib_section.client_key_path, kLibBufSize, "%s", key.c_str());
}

int open_fds() {
  // The descriptor that `opendir` holds during the scan is counted as well. It is there in both
  // calls a test makes, so only the difference between two counts has a meaning, not the number
  // itself.
  int n = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (dirent *e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Everything a test may judge about one connection. With no stream, or a request that could not be
// written, `reply` stays empty and `last` stays 0.
struct Exchange {
  TlsConnectInfo info;
  std::string reply;
  long last = 0;  // the last read result
};

// Connects to `port` as `host`, sends a request and reads until the end.
Exchange exchange(const std::string &host, int port, int timeout_ms = 3000) {
  Exchange x;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A failed TCP connect is folded into `kHandshake` and `tls_connect` is not called, so `info`
  // has no detail text in that case.
  if (init_socket_http_mode("127.0.0.1", port, &fd) != 0) {
    close(fd);
    x.info.outcome = TlsOutcome::kHandshake;
    return x;
  }
  {
    // The inner scope ends the stream before `close(fd)` below, so the stream's destructor still
    // finds its descriptor open. The descriptor belongs to this function, which closes it whether
    // or not the handshake succeeded.
    std::unique_ptr<ByteStream> s = tls_connect(fd, host, port, timeout_ms, &x.info);
    if (s) {
      const std::string req = "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
      if (s->write_all(req.data(), req.size(), 2) == 0) {
        char buf[1024];
        for (;;) {
          x.last = s->read_some(buf, sizeof buf, timeout_ms);
          // No application data yet is not an end: the loop reads on. This test stands before the
          // one for `<= 0` so that the value cannot be taken for a close, a time-out or an error,
          // which are what end the loop.
          if (x.last == kStreamNoData) continue;
          if (x.last <= 0) break;
          x.reply.append(buf, static_cast<size_t>(x.last));
        }
      }
    }
  }
  close(fd);
  return x;
}

// Each test gets its own directory and two new CAs, of which only `ca` is in the configured
// bundle. Whatever `other` issues is therefore well formed but unknown to the client, and to a
// server that is given `ca` as its client CA.
class Tls : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kSigpipeIgnored);
    def_level = 0;  // the outcomes are checked here, not the log
    ca.issue("localhost", CertSpec{});
    ca.issue("named", CertSpec{"acs.test", "DNS:acs.test"});
    ca.issue("dns-only", CertSpec{"localhost", "DNS:localhost"});
    ca.issue("cn-only", CertSpec{"localhost", ""});
    // The two numbers bound the validity relative to now: both negative gives a certificate
    // already expired, both positive on the next line gives one not valid yet.
    ca.issue("expired", CertSpec{"localhost", "DNS:localhost,IP:127.0.0.1", -30, -1});
    ca.issue("future", CertSpec{"localhost", "DNS:localhost,IP:127.0.0.1", 2, 30});
    ca.issue("client", CertSpec{"cpe-0001", "", -1, 30, true});
    other.issue("foreign", CertSpec{});
    other.issue("other-client", CertSpec{"intruder", "", -1, 30, true});
    set_lib(ca.ca_file());
  }
  // `lib_section` outlives the fixture, while the files it names go with the temporary directory,
  // so the paths are emptied.
  void TearDown() override { set_lib(""); }
  // `name` must be one that `SetUp` had `ca` issue, since only the file paths are passed on here.
  ServerSpec serving(const std::string &name) { return ServerSpec{ca.cert_file(name), ca.key_file(name)}; }

  // Declared first because both CAs are built from `dir.path()`: members are initialised in this
  // order and destroyed in reverse, so the directory also outlives them.
  TempDir dir;
  TestCa ca{dir.path(), "main"};
  TestCa other{dir.path(), "other"};
};

TEST_F(Tls, VerificationOutcomes) {
  struct Case {
    const char *what;
    std::string cert, key, host;
    // 0 leaves the server's highest protocol version alone; the cases about old protocols set a
    // limit below TLS 1.2, which must fail as a handshake and not as a certificate problem.
    int max_version;
    TlsOutcome want;
  } cases[] = {
      {"valid, by name", ca.cert_file("localhost"), ca.key_file("localhost"), "localhost", 0, TlsOutcome::kOk},
      {"valid, IP address SAN", ca.cert_file("localhost"), ca.key_file("localhost"), "127.0.0.1", 0, TlsOutcome::kOk},
      {"issued by another CA", other.cert_file("foreign"), other.key_file("foreign"), "localhost", 0,
       TlsOutcome::kUnknownCa},
      {"other host name", ca.cert_file("named"), ca.key_file("named"), "localhost", 0, TlsOutcome::kNameMismatch},
      {"IP address not among the SANs", ca.cert_file("dns-only"), ca.key_file("dns-only"), "127.0.0.1", 0,
       TlsOutcome::kNameMismatch},
      {"name only in the common name", ca.cert_file("cn-only"), ca.key_file("cn-only"), "localhost", 0,
       TlsOutcome::kNameMismatch},
      {"expired", ca.cert_file("expired"), ca.key_file("expired"), "localhost", 0, TlsOutcome::kExpired},
      {"not yet valid", ca.cert_file("future"), ca.key_file("future"), "localhost", 0, TlsOutcome::kNotYetValid},
      {"TLS 1.0 only", ca.cert_file("localhost"), ca.key_file("localhost"), "localhost", TLS1_VERSION,
       TlsOutcome::kHandshake},
      {"TLS 1.1 only", ca.cert_file("localhost"), ca.key_file("localhost"), "localhost", TLS1_1_VERSION,
       TlsOutcome::kHandshake},
  };
  // Taken before the first server exists and compared after the last one is destroyed, so a
  // descriptor left by either side, in a good or a refused connection, shows up as a difference.
  const int fds = open_fds();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ServerSpec spec{c.cert, c.key};
    spec.max_version = c.max_version;
    // A new server for each case, so that its request count starts at zero and no session from an
    // earlier case can be resumed.
    TlsTestServer server(spec);
    const Exchange x = exchange(c.host, server.port());
    EXPECT_EQ(x.info.outcome, c.want) << tls_outcome_text(x.info.outcome) << ": " << x.info.detail;
    if (c.want == TlsOutcome::kOk) {
      EXPECT_EQ(x.reply.substr(x.reply.size() - 2), "ok");
      EXPECT_EQ(x.last, kStreamClosed) << "ended with close_notify";
      EXPECT_TRUE(x.info.version == "TLSv1.3" || x.info.version == "TLSv1.2") << x.info.version;
    } else {
      EXPECT_TRUE(x.reply.empty());
      // The client judges the certificate before it gives out a stream, so a refused server must
      // not even see the request line.
      EXPECT_EQ(server.requests(), 0) << "no request reaches a refused server";
    }
  }
  EXPECT_EQ(open_fds(), fds);
}

TEST_F(Tls, ClientCertificates) {
  struct Case {
    const char *what;
    std::string cert, key;
    bool accepted;
    const char *subject;
  } cases[] = {
      {"presented", ca.cert_file("client"), ca.key_file("client"), true, "cpe-0001"},
      {"none configured", "", "", false, ""},
      {"from a CA the server does not trust", other.cert_file("other-client"), other.key_file("other-client"), false,
       ""},
      {"key of another certificate: left out", ca.cert_file("client"), ca.key_file("localhost"), false, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    set_lib(ca.ca_file(), c.cert, c.key);
    ServerSpec spec = serving("localhost");
    // Naming a client CA makes the server ask for a certificate. The last case then behaves like
    // the one with none configured, because a certificate without its own key is not presented.
    spec.client_ca = ca.ca_file();
    TlsTestServer server(spec);
    const Exchange x = exchange("localhost", server.port());
    EXPECT_EQ(!x.reply.empty(), c.accepted) << x.info.detail;
    EXPECT_EQ(server.requests(), c.accepted ? 1 : 0);
    if (c.accepted) {
      // Searched for as a part of the text, since the subject may hold more than the common name.
      EXPECT_NE(server.client_subject().find(c.subject), std::string::npos) << server.client_subject();
    }
  }
}

TEST_F(Tls, HostilePeersEndWithinTheirBounds) {
  struct Case {
    const char *what;
    Peer peer;
    TlsOutcome want;
  } cases[] = {
      {"garbage instead of TLS", Peer::kGarbage, TlsOutcome::kHandshake},
      {"closed during the handshake", Peer::kCloseAtOnce, TlsOutcome::kHandshake},
      {"silent", Peer::kSilent, TlsOutcome::kTimeout},
  };
  const int fds = open_fds();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ServerSpec spec = serving("localhost");
    spec.peer = c.peer;
    TlsTestServer server(spec);
    // The time limit is 300 ms instead of the default 3000, so the silent peer costs little time;
    // the garbage and the early close must be noticed as failures, not as a time-out.
    const Exchange x = exchange("localhost", server.port(), 300);
    EXPECT_EQ(x.info.outcome, c.want) << x.info.detail;
  }
  {
    // Half a record after the handshake: the read reports the partial data,
    // then runs into its deadline instead of waiting for the rest.
    ServerSpec spec = serving("localhost");
    spec.peer = Peer::kHalfRecord;
    TlsTestServer server(spec);
    const Exchange x = exchange("localhost", server.port(), 300);
    EXPECT_EQ(x.info.outcome, TlsOutcome::kOk);
    // The half record makes the read return without data, `exchange` reads on, and the next result
    // is the deadline. `last` therefore holds the time-out and not the first, partial read.
    EXPECT_EQ(x.last, kStreamTimeout);
    EXPECT_TRUE(x.reply.empty());
  }
  EXPECT_EQ(open_fds(), fds);
}

TEST_F(Tls, SecondConnectionResumesTheSession) {
  TlsTestServer server(serving("localhost"));
  // `exchange` reads to the end of the reply, which also takes in session tickets that a TLS 1.3
  // server sends after the handshake. Without them the second connection would have nothing to
  // resume.
  const Exchange first = exchange("localhost", server.port());
  const Exchange second = exchange("localhost", server.port());
  ASSERT_EQ(first.info.outcome, TlsOutcome::kOk);
  ASSERT_EQ(second.info.outcome, TlsOutcome::kOk);
  EXPECT_FALSE(first.info.resumed);
  EXPECT_TRUE(second.info.resumed);
  // The server's own count confirms what the client reports: one of the two handshakes was
  // shortened.
  EXPECT_EQ(server.resumed(), 1);
  // A session is kept per server: another name of the same server starts afresh.
  const Exchange by_ip = exchange("127.0.0.1", server.port());
  EXPECT_FALSE(by_ip.info.resumed);
}

TEST_F(Tls, CaBundleProblemsRefuseEveryConnection) {
  TlsTestServer server(serving("localhost"));
  const std::string empty = dir.file("empty.pem");
  const std::string truncated = dir.file("cut.pem");
  testsupport::write_file(empty, "");
  // 200 characters keep the opening line of the PEM block but stop inside its body, so the file
  // looks like a certificate and cannot be parsed.
  testsupport::write_file(truncated, testsupport::read_file(ca.ca_file()).substr(0, 200));
  for (const std::string &bundle : {dir.file("missing.pem"), empty, truncated, std::string()}) {
    SCOPED_TRACE(bundle);
    set_lib(bundle);
    EXPECT_FALSE(tls_report_settings());
    const Exchange x = exchange("localhost", server.port());
    EXPECT_EQ(x.info.outcome, TlsOutcome::kConfig) << x.info.detail;
  }
  // `exchange` does open a TCP connection for each bad bundle, but the client gives up on its
  // settings before a handshake comes about.
  EXPECT_EQ(server.handshakes(), 0);
  // Put right, the next connection works without a restart.
  set_lib(ca.ca_file());
  // The bundle is read anew once the path is good again, so an earlier failure must not be
  // remembered.
  EXPECT_TRUE(tls_report_settings());
  EXPECT_EQ(exchange("localhost", server.port()).info.outcome, TlsOutcome::kOk);
}

TEST_F(Tls, StartupReportNamesAMismatchingKey) {
  std::string error, warning;
  TlsSettings s{ca.ca_file(), ca.cert_file("client"), ca.key_file("localhost")};
  // A key that does not fit is a warning and not an error: the client is still created, but goes
  // without its certificate.
  ASSERT_NE(TlsClient::create(s, &error, &warning), nullptr) << error;
  EXPECT_NE(warning.find("does not match"), std::string::npos) << warning;
  s.key_file = ca.key_file("client");
  const auto c = TlsClient::create(s, &error, &warning);
  ASSERT_NE(c, nullptr);
  // The same string held the mismatch text from the call above, so finding it empty also shows
  // that `create` resets it.
  EXPECT_TRUE(warning.empty()) << warning;
  EXPECT_TRUE(c->has_client_cert());
  // The path is only formed, no file is created there, which gives the unreadable case.
  s.key_file = dir.file("nokey.pem");
  ASSERT_NE(TlsClient::create(s, &error, &warning), nullptr);
  EXPECT_NE(warning.find("unreadable"), std::string::npos) << warning;
}

// Client and server on memory BIOs, the bytes carried between them by hand.
struct MemoryLink {
  SslCtxPtr client_ctx{SSL_CTX_new(TLS_client_method())};
  SslCtxPtr server_ctx{SSL_CTX_new(TLS_server_method())};
  SslPtr client, server;

  // On a failure the constructor returns early and leaves one or both of `client` and `server`
  // null, so a user must check both before the first call. The client context keeps OpenSSL's
  // default of not verifying the peer, hence no CA is loaded.
  MemoryLink(const std::string &cert, const std::string &key) {
    if (!client_ctx || !server_ctx || SSL_CTX_use_certificate_chain_file(server_ctx.get(), cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(server_ctx.get(), key.c_str(), SSL_FILETYPE_PEM) != 1)
      return;
    client.reset(SSL_new(client_ctx.get()));
    server.reset(SSL_new(server_ctx.get()));
    if (!client || !server) return;
    for (SSL *s : {client.get(), server.get()}) {
      BIO *in = BIO_new(BIO_s_mem());
      BIO *out = BIO_new(BIO_s_mem());
      BIO_set_mem_eof_return(in, -1);  // empty means "more later", not the end
      // `SSL_set_bio` takes over both BIOs, the first for reading and the second for writing. They
      // are freed with the `SSL` object and must not be freed here.
      SSL_set_bio(s, in, out);
    }
    SSL_set_connect_state(client.get());
    SSL_set_accept_state(server.get());
  }
  // What `from` wrote goes to `to`; the whole of it.
  static void carry(SSL *from, SSL *to) {
    char buf[4096];
    int n;
    while ((n = BIO_read(SSL_get_wbio(from), buf, sizeof buf)) > 0) BIO_write(SSL_get_rbio(to), buf, n);
  }
  bool handshake() {
    // Each round lets the client step, carries its bytes, lets the server step and carries the
    // answer. Ten rounds are a bound, so that a handshake that makes no progress ends in a failed
    // check instead of a hang.
    for (int i = 0; i < 10; ++i) {
      const int c = tls_handshake_step(client.get());
      carry(client.get(), server.get());
      SSL_do_handshake(server.get());
      carry(server.get(), client.get());
      // Judged only after the bytes were carried, so that an alert the client wrote still reaches
      // the server.
      if (c < 0) return false;
      // The client can be done while the server still has to process its last message, so both
      // sides must have finished.
      if (c == 1 && SSL_is_init_finished(server.get())) break;
    }
    // The server's session tickets follow the handshake: taken in, so that
    // a read after this meets no record at all.
    char buf[1];
    // This read is expected to fail with "want read": it consumes the tickets, finds no
    // application data and must leave the client's input empty. Leftover records would spoil the
    // cases that count on nothing or exactly half a record being there.
    return SSL_is_init_finished(client.get()) && SSL_read(client.get(), buf, 1) <= 0 &&
           SSL_get_error(client.get(), -1) == SSL_ERROR_WANT_READ && BIO_ctrl_pending(SSL_get_rbio(client.get())) == 0;
  }
};

TEST_F(Tls, ReadsJudgeOnlyTheirOwnErrors) {
  // Each case readies the link, then an earlier call's error is left on this
  // thread's queue and the client reads: the read must not take it for its own.
  struct Case {
    const char *what;
    // Returns false when the link could not be brought into the wanted state, which fails the test
    // before the read is judged.
    std::function<bool(MemoryLink &)> ready;
    long want;
  } cases[] = {
      {"nothing sent yet", [](MemoryLink &l) { return l.handshake(); }, kStreamNoData},
      {"half a record sent",
       [](MemoryLink &l) {
         if (!l.handshake() || SSL_write(l.server.get(), "hello", 5) != 5) return false;
         char rec[64];
         const int n = BIO_read(SSL_get_wbio(l.server.get()), rec, sizeof rec);
         // With TLS 1.3 the record for "hello" is 27 bytes: 5 of header, 5 of data, 1 for the type
         // and 16 for the tag. Half of it is 13 bytes, so the client sees a whole header and a
         // body that is still incomplete.
         return n > 8 && BIO_write(SSL_get_rbio(l.client.get()), rec, n / 2) == n / 2;
       },
       kStreamNoData},
      {"a record sent",
       [](MemoryLink &l) {
         if (!l.handshake() || SSL_write(l.server.get(), "hello", 5) != 5) return false;
         MemoryLink::carry(l.server.get(), l.client.get());
         return true;
       },
       5},
      {"bytes that are no record",
       [](MemoryLink &l) {
         // The literal is split because a hex escape takes in as many hex digits as follow, so
         // `abcde` would otherwise become part of the last escape. `sizeof junk - 1` leaves out
         // the closing NUL.
         static const char junk[] = "\x17\x03\x03\x00\x05" "abcde";
         return l.handshake() && BIO_write(SSL_get_rbio(l.client.get()), junk, sizeof junk - 1) > 0;
       },
       kStreamError},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    MemoryLink link(ca.cert_file("localhost"), ca.key_file("localhost"));
    ASSERT_TRUE(link.client && link.server);
    ASSERT_TRUE(c.ready(link));
    // `SSL_get_error` looks at the thread's error queue, so a stale entry can turn a plain "want
    // read" into a fatal error unless the queue is emptied before the read. It is raised after
    // `ready`, whose own handshake needs a clean queue.
    ERR_raise(ERR_LIB_SSL, SSL_R_BAD_PACKET_LENGTH);
    char buf[64];
    EXPECT_EQ(tls_read_step(link.client.get(), buf, sizeof buf), c.want);
    // The next case starts a handshake on this same thread and must not inherit the entry.
    ERR_clear_error();
  }
}

}  // namespace
