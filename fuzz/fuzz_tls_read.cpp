// The TLS read path of the transport: the stream tls_connect makes (the
// agent's client context, verification on) over a socket pair, fed by a real
// server whose records the input shapes. One connection serves the whole run,
// so an input costs a few records, not a handshake. Input: a read size, then
// ops, each a byte and its arguments:
//   data      a chunk of application data (length byte, bytes)
//   keyupdate a KeyUpdate, the client asked to answer or not (high bit)
//   ticket    a new session ticket (the agent stores it)
// The wire then goes to the socket in pieces cut by its own bytes, and the
// client reads after each piece: it gets exactly what was sent, in order, and
// the connection lives on. Damaged records and a peer that ends the
// connection are fuzz_tls_handshake's (a handshake per input).
#include <openssl/ssl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "core/logger.h"
#include "model/TRF_param.h"
#include "tests/support/test_pki.h"
#include "transport/tls.h"

namespace {

constexpr const char *kPeer = "fuzz.peer";
SSL_CTX *g_server = nullptr;

constexpr size_t kMaxChunk = 256;
constexpr int kMaxHandshakeMessages = 3;
enum Op : uint8_t { kData, kKeyUpdate, kTicket, kOps };

// One client stream and the server at the other end of its socket pair.
struct Link {
  int client_fd = -1;
  int server_fd = -1;
  SslPtr server;
  BIO *s_out = nullptr;  // what the server sends, before it reaches the socket (owned by server)
  std::unique_ptr<ByteStream> client;

  ~Link() {
    client.reset();  // its close_notify needs the socket: the descriptors go after it
    if (client_fd >= 0) close(client_fd);
    if (server_fd >= 0) close(server_fd);
  }
};

std::unique_ptr<Link> g_link;

// The connection: the server accepts on its end in a thread while the client
// connects as the agent does.
std::unique_ptr<Link> connect_link() {
  auto link = std::make_unique<Link>();
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
  link->client_fd = fds[0];
  link->server_fd = fds[1];
  link->server.reset(SSL_new(g_server));
  if (!link->server || SSL_set_fd(link->server.get(), link->server_fd) != 1) abort();
  int accepted = 0;
  std::thread server([&] { accepted = SSL_accept(link->server.get()); });
  TlsConnectInfo info;
  link->client = tls_connect(link->client_fd, kPeer, 443, 10000, &info);
  if (!link->client) shutdown(link->client_fd, SHUT_RDWR);  // the server's accept ends too
  server.join();
  if (!link->client || accepted != 1) abort();  // a proper server must be accepted
  // From here the harness carries the server's bytes to the socket itself.
  BIO *s_in = BIO_new(BIO_s_mem());
  link->s_out = BIO_new(BIO_s_mem());
  SSL_set_bio(link->server.get(), s_in, link->s_out);
  return link;
}

// Everything the client sent (KeyUpdate answers) is read and dropped.
void drop_client_bytes(int fd) {
  char buf[4096];
  for (int i = 0; i < 64 && recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0; ++i) {
  }
}

struct Reader {
  std::string got;
  long last = kStreamNoData;  // the last result that was not a count
  void reset() {
    got.clear();
    last = kStreamNoData;
  }
  bool ended() const { return last == kStreamClosed || last == kStreamTruncated || last == kStreamError; }
  // Reads what the socket holds, `chunk` bytes at a time.
  void drain(ByteStream &s, size_t chunk) {
    char buf[kMaxChunk];
    for (int i = 0; i < 4096 && !ended(); ++i) {
      const long r = s.read_some(buf, chunk, 0);
      if (r > 0) {
        got.append(buf, static_cast<size_t>(r));
        continue;
      }
      last = r;
      if (r == kStreamTimeout || r == kStreamNoData) return;
    }
  }
};

// The CA bundle stays while the process runs: tls_connect checks it each time.
std::string g_dir;
void remove_pki() {
  for (const char *f : {"main-ca.pem", "peer.pem", "peer.key"}) std::remove((g_dir + f).c_str());
  std::remove(g_dir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  def_level = 0;
  signal(SIGPIPE, SIG_IGN);  // as the agent does: a peer that went away is an error, not the end
  char tmpl[] = "/tmp/cpe_fuzz_tls_XXXXXX";
  if (!mkdtemp(tmpl)) abort();
  g_dir = std::string(tmpl) + "/";
  testpki::TestCa ca(g_dir, "main");
  ca.issue("peer", testpki::CertSpec{kPeer, std::string("DNS:") + kPeer});
  std::atexit(remove_pki);
  std::snprintf(lib_section.ca_cert_path, kLibBufSize, "%s", ca.ca_file().c_str());
  std::string error;
  g_server = SSL_CTX_new(TLS_server_method());
  if (!tls_current_client(&error) || !g_server ||
      SSL_CTX_use_certificate_chain_file(g_server, ca.cert_file("peer").c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(g_server, ca.key_file("peer").c_str(), SSL_FILETYPE_PEM) != 1)
    abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  if (!g_link) g_link = connect_link();
  Link &link = *g_link;
  SSL *server = link.server.get();
  const size_t chunk = 1 + data[0] % kMaxChunk;  // the size of each read
  // Kept across inputs: their capacity is the harness's, not the code's, cost.
  static std::string sent;  // plaintext the server sent
  static Reader reader;
  sent.clear();
  reader.reset();
  size_t at = 1;
  int handshake_messages = 0;  // a few per input: each costs a key derivation
  auto arg = [&] { return at < size ? data[at++] : uint8_t{0}; };
  for (int ops = 0; at < size && ops < 32; ++ops) {
    const uint8_t b = data[at++];
    switch (static_cast<Op>((b & 0x7f) % kOps)) {
      case kData: {
        const size_t n = std::min<size_t>(arg(), size - at);
        if (n > 0 && SSL_write(server, data + at, static_cast<int>(n)) == static_cast<int>(n))
          sent.append(reinterpret_cast<const char *>(data + at), n);
        at += n;
        break;
      }
      case kKeyUpdate:
        if (++handshake_messages > kMaxHandshakeMessages) break;
        SSL_key_update(server, (b & 0x80) ? SSL_KEY_UPDATE_REQUESTED : SSL_KEY_UPDATE_NOT_REQUESTED);
        SSL_do_handshake(server);
        break;
      case kTicket:
        if (++handshake_messages > kMaxHandshakeMessages) break;
        SSL_new_session_ticket(server);
        SSL_do_handshake(server);
        break;
      case kOps:
        break;
    }
  }
  // The server's records, read in place, fed in pieces whose sizes come
  // from the data itself.
  char *wire = nullptr;
  const size_t wire_size = static_cast<size_t>(std::max(0L, BIO_get_mem_data(link.s_out, &wire)));
  for (size_t off = 0; off < wire_size;) {
    const size_t len = std::min<size_t>(1 + static_cast<uint8_t>(wire[off]) % 61, wire_size - off);
    if (send(link.server_fd, wire + off, len, MSG_NOSIGNAL) != static_cast<ssize_t>(len)) abort();
    off += len;
    reader.drain(*link.client, chunk);
  }
  (void)BIO_reset(link.s_out);
  // The client's KeyUpdate answers (a few bytes each) wait in the socket until here.
  drop_client_bytes(link.server_fd);
  // Whole records: nothing lost, nothing made up, and the connection lives on.
  if (reader.got != sent || reader.ended()) abort();
  return 0;
}
