// TLS handshakes and damaged records with a fuzzed peer over OpenSSL memory
// BIOs, the client set up as the agent sets it up (verification on). A
// handshake per input, so slow; the records of a healthy connection are
// fuzz_tls_read's. Two kinds of peer, chosen by the first byte:
//   raw     the input is all the server ever sends (handshake bytes, alerts,
//           garbage); the client's handshake and reads must fail cleanly;
//   honest  a real server completes the handshake, then sends the input's
//           chunks as application data; the records are cut into fuzzed
//           pieces, one byte may be flipped, and the client reads them.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "core/logger.h"
#include "model/TRF_param.h"
#include "tests/support/test_pki.h"
#include "transport/tls.h"

namespace {

std::shared_ptr<TlsClient> g_client;
SSL_CTX *g_server = nullptr;
constexpr const char *kPeer = "fuzz.peer";

// Moves everything pending in `from` into `to`.
void pump(BIO *from, BIO *to) {
  char buf[4096];
  int n;
  while ((n = BIO_read(from, buf, sizeof buf)) > 0) BIO_write(to, buf, n);
}

struct Client {
  SslPtr ssl;
  BIO *in = nullptr;   // what the server sends (owned by ssl)
  BIO *out = nullptr;  // what the client sends (owned by ssl)
  Client() : ssl(SSL_new(g_client->ctx())) {
    in = BIO_new(BIO_s_mem());
    out = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(in, -1);  // empty means "more later", as a socket would
    SSL_set_bio(ssl.get(), in, out);
    tls_expect_peer(ssl.get(), kPeer);
  }
};

// Reads all the plaintext the client can get from what it has.
size_t drain(SSL *ssl) {
  char buf[1024];
  size_t total = 0;
  for (;;) {
    const long r = tls_read_step(ssl, buf, sizeof buf);
    if (r <= 0) return total;
    total += static_cast<size_t>(r);
  }
}

void raw_peer(const uint8_t *data, size_t size) {
  Client c;
  BIO_write(c.in, data, static_cast<int>(size));
  int step = 0;
  for (int i = 0; i < 64 && (step = tls_handshake_step(c.ssl.get())) == 2; ++i) {
  }
  if (step == 1) drain(c.ssl.get());
  if (step < 0) {
    std::string detail;
    tls_failure_of(c.ssl.get(), &detail);
  }
}

void honest_peer(const uint8_t *data, size_t size) {
  Client c;
  SslPtr server(SSL_new(g_server));
  BIO *s_in = BIO_new(BIO_s_mem());
  BIO *s_out = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(s_in, -1);
  SSL_set_bio(server.get(), s_in, s_out);
  SSL_set_accept_state(server.get());
  bool done = false;
  for (int i = 0; i < 16 && !done; ++i) {
    done = tls_handshake_step(c.ssl.get()) == 1;
    pump(c.out, s_in);
    SSL_do_handshake(server.get());
    pump(s_out, c.in);
  }
  if (!done) abort();  // a proper server must be accepted
  drain(c.ssl.get());  // session tickets
  // Input: [flip position hi, lo, xor] then chunks of [length, bytes...].
  if (size < 3) return;
  const size_t flip_at = (static_cast<size_t>(data[0]) << 8) | data[1];
  const uint8_t flip = data[2];
  size_t sent = 0;
  for (size_t at = 3; at < size;) {
    const size_t n = std::min<size_t>(data[at], size - at - 1);
    if (n > 0 && SSL_write(server.get(), data + at + 1, static_cast<int>(n)) == static_cast<int>(n)) sent += n;
    at += 1 + n;
  }
  std::string wire;
  char buf[4096];
  int n;
  while ((n = BIO_read(s_out, buf, sizeof buf)) > 0) wire.append(buf, static_cast<size_t>(n));
  if (flip != 0 && !wire.empty()) wire[flip_at % wire.size()] = static_cast<char>(wire[flip_at % wire.size()] ^ flip);
  // Fed in pieces whose sizes come from the data itself.
  size_t got = 0;
  for (size_t at = 0; at < wire.size();) {
    const size_t piece = 1 + static_cast<uint8_t>(wire[at]) % 61;
    const size_t len = std::min(piece, wire.size() - at);
    BIO_write(c.in, wire.data() + at, static_cast<int>(len));
    at += len;
    got += drain(c.ssl.get());
  }
  if (got > sent || (flip == 0 && got != sent)) abort();  // plaintext lost or made up
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  def_level = 0;
  char tmpl[] = "/tmp/cpe_fuzz_tls_XXXXXX";
  if (!mkdtemp(tmpl)) abort();
  const std::string dir = std::string(tmpl) + "/";
  testpki::TestCa ca(dir, "main");
  ca.issue("peer", testpki::CertSpec{kPeer, std::string("DNS:") + kPeer});
  std::snprintf(lib_section.ca_cert_path, kLibBufSize, "%s", ca.ca_file().c_str());
  std::string error;
  g_client = tls_current_client(&error);
  g_server = SSL_CTX_new(TLS_server_method());
  if (!g_client || !g_server || SSL_CTX_use_certificate_chain_file(g_server, ca.cert_file("peer").c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(g_server, ca.key_file("peer").c_str(), SSL_FILETYPE_PEM) != 1)
    abort();
  // The certificates are loaded: the files are no longer needed.
  for (const std::string &f : {ca.ca_file(), ca.cert_file("peer"), ca.key_file("peer")}) std::remove(f.c_str());
  std::remove(tmpl);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  if (data[0] & 1)
    honest_peer(data + 1, size - 1);
  else
    raw_peer(data + 1, size - 1);
  ERR_clear_error();
  return 0;
}
