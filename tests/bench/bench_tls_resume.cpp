// What TLS session resumption saves a periodic Inform: one connection to a
// loopback HTTPS server per iteration (connect, handshake, a request, the
// answer, close), with the stored session offered (resumed) or dropped
// before each connection (full handshake). CPU time is the client thread's,
// the agent's side; "resumed" is the share of connections the server resumed.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "core/logger.h"
#include "model/TRF_param.h"
#include "test_pki.h"
#include "test_support.h"
#include "tls_test_server.h"
#include "transport/comm.h"
#include "transport/tls.h"

namespace {

struct Fixture {
  testsupport::TempDir dir;
  testpki::TestCa ca{dir.path(), "bench"};
  std::unique_ptr<tlstest::TlsTestServer> server;
  Fixture() {
    signal(SIGPIPE, SIG_IGN);
    def_level = 0;
    ca.issue("localhost", testpki::CertSpec{});
    std::snprintf(lib_section.ca_cert_path, kLibBufSize, "%s", ca.ca_file().c_str());
    server = std::make_unique<tlstest::TlsTestServer>(
        tlstest::ServerSpec{ca.cert_file("localhost"), ca.key_file("localhost")});
  }
};

Fixture &fixture() {
  static Fixture f;
  return f;
}

// One connection: false when it did not complete.
bool one_session(int port, bool *resumed) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool ok = false;
  if (init_socket_http_mode("127.0.0.1", port, &fd) == 0) {
    TlsConnectInfo info;
    std::unique_ptr<ByteStream> s = tls_connect(fd, "localhost", port, 5000, &info);
    static const std::string req = "POST /acs HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n";
    if (s && s->write_all(req.data(), req.size(), 5) == 0) {
      char buf[512];
      long n;
      while ((n = s->read_some(buf, sizeof buf, 5000)) > 0 || n == kStreamNoData) {
      }
      ok = n == kStreamClosed;
      *resumed = info.resumed;
    }
  }
  close(fd);
  return ok;
}

void run(benchmark::State &state, bool resume) {
  Fixture &f = fixture();
  const int port = f.server->port();
  const std::string peer = "localhost:" + std::to_string(port);
  std::string error;
  std::shared_ptr<TlsClient> client = tls_current_client(&error);
  if (!client) {
    state.SkipWithError(error.c_str());
    return;
  }
  bool resumed = false;
  one_session(port, &resumed);  // the first session of the run is always full
  long n = 0, reused = 0;
  for (auto _ : state) {
    if (!resume) client->forget_session(peer);
    if (!one_session(port, &resumed)) {
      state.SkipWithError("connection failed");
      return;
    }
    ++n;
    reused += resumed ? 1 : 0;
  }
  state.counters["resumed"] = n ? static_cast<double>(reused) / static_cast<double>(n) : 0.0;
}

void BM_TlsSessionFullHandshake(benchmark::State &state) { run(state, false); }
void BM_TlsSessionResumed(benchmark::State &state) { run(state, true); }

BENCHMARK(BM_TlsSessionFullHandshake)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_TlsSessionResumed)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
