// TLS for the agent's client connections (the ACS and file servers) on
// OpenSSL's libssl: the client context of the configured certificate files,
// server verification that cannot be switched off (chain to the CA bundle,
// host name or IP address against the subject alternative names, TLS 1.2 or
// newer), the optional client certificate, and resumption of the last
// session to the same server.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>
#include <string>
#include <map>

#include "transport/byte_stream.h"

struct SslCtxFree {
  void operator()(SSL_CTX *c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL *s) const { SSL_free(s); }
};
struct X509Free {
  void operator()(X509 *x) const { X509_free(x); }
};
struct SslSessionFree {
  void operator()(SSL_SESSION *s) const { SSL_SESSION_free(s); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using SslSessionPtr = std::unique_ptr<SSL_SESSION, SslSessionFree>;

// The certificate files of a configuration (the Lib keys ca_cert, cl_cert, cl_key).
struct TlsSettings {
  std::string ca_file;    // PEM bundle of the CAs trusted for servers
  std::string cert_file;  // client certificate (PEM, may carry its chain); empty: none
  std::string key_file;   // its private key (PEM); empty: none
  bool operator==(const TlsSettings &) const = default;
};

// The settings the data model's Lib section names.
TlsSettings tls_settings();

// Why a TLS connection was refused; the texts name the reason in the log.
enum class TlsOutcome {
  kOk,
  kConfig,          // the CA bundle is missing or unusable
  kUnknownCa,       // the chain does not end at a CA of the bundle
  kNameMismatch,    // the certificate does not name the host of the URL
  kExpired,         // a certificate of the chain has expired
  kNotYetValid,     // a certificate of the chain is not valid yet
  kBadCertificate,  // any other verification failure
  kHandshake,       // no certificate, protocol version, alert, garbage, closed
  kTimeout,         // the handshake did not finish within its deadline
};
const char *tls_outcome_text(TlsOutcome o);

// The client context of one configuration, built once and shared by the
// connections made with it. Its session store keeps the last resumable
// session per server ("host:port"); guarded by its own mutex, since the
// receive thread of a session and a file transfer may touch it.
class TlsClient {
 public:
  // Builds the context: nullptr with `error` set when the CA bundle cannot be
  // used. A client certificate that cannot be loaded or does not match its
  // key is left out (reported in `warning`).
  static std::shared_ptr<TlsClient> create(const TlsSettings &s, std::string *error, std::string *warning);
  ~TlsClient();
  TlsClient(const TlsClient &) = delete;
  TlsClient &operator=(const TlsClient &) = delete;

  SSL_CTX *ctx() const { return ctx_.get(); }
  bool has_client_cert() const { return has_client_cert_; }
  // A new reference to the stored session of `peer`, or null.
  SslSessionPtr session_for(const std::string &peer);
  void store_session(const std::string &peer, SSL_SESSION *s);  // takes a reference of its own
  void forget_session(const std::string &peer);

 private:
  TlsClient() = default;
  SslCtxPtr ctx_;
  bool has_client_cert_ = false;
  std::mutex mutex_;
  std::map<std::string, SslSessionPtr> sessions_;  // guarded by mutex_
};

// The shared client of the current settings: built on first use and again
// when the settings or the files change; a failure is not kept, so a bundle
// that is put right serves the next connection. nullptr with `error` set.
std::shared_ptr<TlsClient> tls_current_client(std::string *error);

// Checks the configured files at start-up and logs what is wrong: a missing
// or unreadable CA bundle, an unreadable client certificate or key, a key
// that does not match its certificate. True when nothing is wrong.
bool tls_report_settings();

// Makes `ssl` check the server for `host` (a name, sent as SNI, or an IPv4
// address) against the subject alternative names. False when it cannot.
bool tls_expect_peer(SSL *ssl, const std::string &host);
// One step of a client handshake on `ssl`: 1 done, 0 wants to read, 2 wants
// to write, -1 failed.
int tls_handshake_step(SSL *ssl);
// One read of plaintext from `ssl`: the count, kStreamClosed on the peer's
// close_notify, kStreamTruncated when the connection ended without one,
// kStreamNoData when more bytes are needed, kTlsWantWrite when it must write
// first, kStreamError on any other failure.
inline constexpr long kTlsWantWrite = -6;
long tls_read_step(SSL *ssl, char *buf, size_t len);
// The outcome of a failed handshake on `ssl` and a detail text.
TlsOutcome tls_failure_of(SSL *ssl, std::string *detail);

struct TlsConnectInfo {
  TlsOutcome outcome = TlsOutcome::kOk;
  std::string detail;
  bool resumed = false;
  std::string version;
};

// TLS over the connected socket `fd` to `host` (a name or an IPv4 address)
// at `port`, finished within `timeout_ms`. The stream, or nullptr with the
// reason in `info` and a log line naming it. The socket is left non-blocking.
// OpenSSL writes to the socket with write(): the process ignores SIGPIPE (the
// agent does from its start).
std::unique_ptr<ByteStream> tls_connect(int fd, const std::string &host, int port, int timeout_ms,
                                        TlsConnectInfo *info);
