// A TLS server on a free loopback port for the transport's tests and the
// resumption benchmark: OpenSSL in a thread of the test, one behaviour per
// server (a proper HTTPS answer, garbage, a close, silence, half a record).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace tlstest {

enum class Peer {
  kHttps,       // handshake, read the request head, answer `reply`, close_notify
  kGarbage,     // a plain HTTP answer instead of TLS
  kCloseAtOnce, // closes right after accepting: a handshake cut short
  kSilent,      // accepts and says nothing
  kHalfRecord,  // handshake, then the first bytes of an application record and silence
};

struct ServerSpec {
  std::string cert, key;   // server certificate and key (PEM)
  std::string client_ca;   // when set, a client certificate from this CA is required
  int max_version = 0;     // e.g. TLS1_VERSION for an old server; 0: the library's range
  Peer peer = Peer::kHttps;
  std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
};

class TlsTestServer {
 public:
  explicit TlsTestServer(ServerSpec spec) : spec_(std::move(spec)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!spec_.cert.empty()) {
      SSL_CTX_use_certificate_chain_file(ctx_, spec_.cert.c_str());
      SSL_CTX_use_PrivateKey_file(ctx_, spec_.key.c_str(), SSL_FILETYPE_PEM);
    }
    static const unsigned char kSid[] = "tls_test_server";
    SSL_CTX_set_session_id_context(ctx_, kSid, sizeof kSid - 1);
    if (spec_.max_version != 0) {
      SSL_CTX_set_security_level(ctx_, 0);
      SSL_CTX_set_cipher_list(ctx_, "DEFAULT:@SECLEVEL=0");
      SSL_CTX_set_min_proto_version(ctx_, TLS1_VERSION);
      SSL_CTX_set_max_proto_version(ctx_, spec_.max_version);
    }
    if (!spec_.client_ca.empty()) {
      SSL_CTX_load_verify_locations(ctx_, spec_.client_ca.c_str(), nullptr);
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~TlsTestServer() {
    stop_.store(true);
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  TlsTestServer(const TlsTestServer &) = delete;
  TlsTestServer &operator=(const TlsTestServer &) = delete;

  int port() const { return port_; }
  int handshakes() const { return handshakes_.load(); }
  int resumed() const { return resumed_.load(); }
  int requests() const { return requests_.load(); }
  std::string client_subject() {
    std::lock_guard<std::mutex> l(mutex_);
    return client_subject_;
  }

 private:
  void run() {
    while (!stop_.load()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      timeval tv{2, 0};  // a stuck client never holds the server thread long
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      serve(c);
      ::close(c);
      ERR_clear_error();
    }
  }
  void serve(int c) {
    if (spec_.peer == Peer::kCloseAtOnce) return;
    if (spec_.peer == Peer::kGarbage) {
      const char text[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
      (void)!::send(c, text, sizeof text - 1, MSG_NOSIGNAL);
      char sink[512];
      (void)!::recv(c, sink, sizeof sink, 0);
      return;
    }
    if (spec_.peer == Peer::kSilent) {
      char sink[512];
      while (!stop_.load() && ::recv(c, sink, sizeof sink, 0) > 0) {
      }
      return;
    }
    SSL *ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      handshakes_.fetch_add(1);
      if (SSL_session_reused(ssl)) resumed_.fetch_add(1);
      if (X509 *peer = SSL_get1_peer_certificate(ssl)) {
        char name[256];
        X509_NAME_oneline(X509_get_subject_name(peer), name, sizeof name);
        std::lock_guard<std::mutex> l(mutex_);
        client_subject_ = name;
        X509_free(peer);
      }
      if (spec_.peer == Peer::kHalfRecord) {
        const unsigned char head[] = {0x17, 0x03, 0x03, 0x00, 0x40, 1, 2, 3};
        (void)!::send(c, head, sizeof head, MSG_NOSIGNAL);
        char sink[512];
        while (!stop_.load() && ::recv(c, sink, sizeof sink, 0) > 0) {
        }
      } else {
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos) {
          const int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        if (req.find("\r\n\r\n") != std::string::npos) {
          requests_.fetch_add(1);
          SSL_write(ssl, spec_.reply.data(), static_cast<int>(spec_.reply.size()));
          SSL_shutdown(ssl);
        }
      }
    }
    SSL_free(ssl);
  }

  ServerSpec spec_;
  SSL_CTX *ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> handshakes_{0};
  std::atomic<int> resumed_{0};
  std::atomic<int> requests_{0};
  std::mutex mutex_;
  std::string client_subject_;  // guarded by mutex_
  std::thread thread_;          // the only thread that touches ctx_ and the connections
};

}  // namespace tlstest
