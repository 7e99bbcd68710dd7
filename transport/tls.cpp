#include "transport/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>

#include "core/logger.h"
#include "model/TRF_param.h"

namespace {
constexpr LogSite kLogSite{"tls", 4};

// The length is bounded by kLibBufSize, so a value that fills its buffer without a terminating NUL
// is not read past the end.
std::string lib_value(const char *buf) { return std::string(buf, strnlen(buf, kLibBufSize)); }

bool readable(const std::string &path) { return !path.empty() && access(path.c_str(), R_OK) == 0; }

// Peeks at the newest entry of this thread's OpenSSL error queue and leaves it there, so callers
// clear the queue afterwards. Codes without a reason text are given as a number.
std::string openssl_error_text() {
  const unsigned long e = ERR_peek_last_error();
  if (e == 0) return "no detail";
  const char *r = ERR_reason_error_string(e);
  return r ? r : "error " + std::to_string(e);
}

// SSL_get_error reads this thread's error queue, so the queue must hold
// nothing older than the call it judges. It is nearly always empty already:
// looking costs far less than ERR_clear_error, which resets every slot.
void forget_stale_errors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

int set_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return -1;
  return fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// A deadline already passed gives 0 and not a negative number, which poll-style waits take as "no
// limit". Fractions are cut off: 1.9 ms left gives 1.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// Checks the client certificate and key in a scratch context, so that a pair
// that does not fit never reaches the real one. Empty when it is usable.
std::string client_pair_problem(const TlsSettings &s) {
  if (!readable(s.cert_file)) return "client certificate " + s.cert_file + " missing or unreadable";
  if (!readable(s.key_file)) return "client key " + s.key_file + " missing or unreadable";
  SslCtxPtr scratch(SSL_CTX_new(TLS_client_method()));
  if (!scratch) return "no memory for the client certificate check";
  // Empties the queue first, so that the reason put into the texts below comes from these files
  // and not from an earlier call.
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(scratch.get(), s.cert_file.c_str()) != 1)
    return "client certificate " + s.cert_file + " is not a PEM certificate (" + openssl_error_text() + ")";
  FILE *f = std::fopen(s.key_file.c_str(), "re");
  if (!f) return "client key " + s.key_file + " missing or unreadable";
  // The key is read on its own rather than into the context, so that an unreadable key and a key
  // of another certificate get different messages.
  EVP_PKEY *key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!key) return "client key " + s.key_file + " is not a usable PEM key (" + openssl_error_text() + ")";
  // The certificate is borrowed from the scratch context and must not be freed here; the key is
  // owned and is freed on the next line, before either return.
  const bool match = X509_check_private_key(SSL_CTX_get0_certificate(scratch.get()), key) == 1;
  EVP_PKEY_free(key);
  if (!match) return "client key " + s.key_file + " does not match certificate " + s.cert_file;
  return {};
}

// The stream of an established connection. Every call on ssl_ holds mutex_:
// the session's receive and send threads share one SSL object, which OpenSSL
// does not allow to be used from two threads at once. Waits on the socket
// happen outside the lock.
class TlsStream final : public ByteStream {
 public:
  TlsStream(int fd, SslPtr ssl, std::shared_ptr<TlsClient> client, std::string peer)
      : ByteStream(fd), ssl_(std::move(ssl)), client_(std::move(client)), peer_(std::move(peer)) {}
  // OpenSSL forbids SSL_shutdown after a fatal error, hence the test of failed_; a connection
  // whose handshake never finished has nothing to close either.
  ~TlsStream() override {
    std::lock_guard<std::mutex> l(mutex_);
    // One close_notify, without waiting for the answer (the socket is non-blocking).
    if (!failed_ && SSL_is_init_finished(ssl_.get())) {
      ERR_clear_error();
      SSL_shutdown(ssl_.get());
    }
    ERR_clear_error();
  }

  TlsOutcome handshake(int timeout_ms, std::string *detail);
  long read_some(char *buf, size_t len, int timeout_ms) override;
  using ByteStream::write_all;
  int write_all(const char *data, size_t len, int timeout_s) override;
  SSL *ssl() { return ssl_.get(); }

  // OpenSSL calls this from inside SSL_connect or SSL_read, so the thread already holds the
  // stream's mutex_ and must not lock it again here. The store then locks the client's mutex, so
  // the order is stream first, client second; taking them the other way round could deadlock. With
  // TLS 1.3 sessions arrive after the handshake, so the app data must point to the stream for as
  // long as the SSL object is read.
  static int on_new_session(SSL *ssl, SSL_SESSION *sess) {
    auto *self = static_cast<TlsStream *>(SSL_get_app_data(ssl));
    if (self && SSL_SESSION_is_resumable(sess)) self->client_->store_session(self->peer_, sess);
    return 0;  // the store took a reference of its own
  }

 private:
  std::mutex mutex_;
  SslPtr ssl_;                           // guarded by mutex_
  bool failed_ = false;                  // guarded by mutex_: a fatal error was seen
  std::shared_ptr<TlsClient> client_;    // keeps the context and the session store alive
  const std::string peer_;               // "host:port", the key of the session store
};

// Repeats tls_handshake_step until it finishes, fails or runs out of time. The deadline is fixed
// once, so all round trips share it: with 5000 ms given and 1200 ms used, the next wait gets at
// most 3800 ms.
TlsOutcome TlsStream::handshake(int timeout_ms, std::string *detail) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int step;
    {
      std::lock_guard<std::mutex> l(mutex_);
      step = tls_handshake_step(ssl_.get());
      // The reason is read under the same lock and on the same thread as the failed step, because
      // the OpenSSL error queue belongs to the thread and a later call could overwrite it.
      if (step < 0) {
        failed_ = true;
        return tls_failure_of(ssl_.get(), detail);
      }
    }
    if (step == 1) return TlsOutcome::kOk;
    const int w = stream_wait_fd(fd_, step == 2 ? POLLOUT : POLLIN, remaining_ms(deadline));
    if (w == 0) {
      *detail = "no answer within " + std::to_string(timeout_ms) + " ms";
      return TlsOutcome::kTimeout;
    }
    if (w == -1) {
      *detail = std::strerror(errno);
      return TlsOutcome::kHandshake;
    }
  }
}

// Tries the SSL object before waiting on the socket: decrypted bytes may already be held inside
// it, and the socket would not show as readable for them. Data, a close and errors return at once;
// otherwise it waits within one deadline and tries again.
long TlsStream::read_some(char *buf, size_t len, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool waited = false;
  for (;;) {
    long r;
    {
      std::lock_guard<std::mutex> l(mutex_);
      // The flag may have been set by the writing thread; after a fatal error the SSL object must
      // not be used for more I/O.
      if (failed_) return kStreamError;
      r = tls_read_step(ssl_.get(), buf, len);
      if (r == kStreamError || r == kStreamTruncated) failed_ = true;
    }
    if (r != kStreamNoData && r != kTlsWantWrite) return r;
    // Bytes came in but finished no record: the peer is sending.
    if (waited && r == kStreamNoData) return kStreamNoData;
    const int w = stream_wait_fd(fd_, r == kTlsWantWrite ? POLLOUT : POLLIN, remaining_ms(deadline));
    if (w == 0 || w == -2) return kStreamTimeout;
    if (w < 0) return kStreamError;
    waited = true;
  }
}

int TlsStream::write_all(const char *data, size_t len, int timeout_s) {
  LogBatch::write_now();  // what led to this message is in the log before the peer has it
  constexpr size_t kMaxPiece = 16384;  // one record
  while (len > 0) {
    int n;
    int err = SSL_ERROR_NONE;
    {
      std::lock_guard<std::mutex> l(mutex_);
      if (failed_) return -1;
      forget_stale_errors();
      n = SSL_write(ssl_.get(), data, static_cast<int>(std::min(len, kMaxPiece)));
      if (n <= 0) {
        err = SSL_get_error(ssl_.get(), n);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) failed_ = true;
      }
    }
    if (n > 0) {
      data += n;
      len -= static_cast<size_t>(n);
      continue;
    }
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return -1;
    const int w = stream_wait_fd(fd_, err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, timeout_s * 1000);
    if (w == 0 || w == -2) return -4;
    if (w < 0) return -3;
  }
  return 0;
}

// Identity of a file for the context cache: a changed file builds a new context.
std::string file_stamp(const std::string &path) {
  // Inode, size and modification time to the nanosecond, such as "12/1500/1700000000.25". A
  // replaced file shows up by its inode even if its size is unchanged. A missing file gives "-",
  // so its later appearance changes the stamp too.
  struct stat st {};
  if (path.empty() || stat(path.c_str(), &st) != 0) return "-";
  return std::to_string(st.st_ino) + "/" + std::to_string(st.st_size) + "/" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

// The TLS client cache: the client of the current settings and the key of
// the settings it was made for, one record guarded by its mutex.
struct ClientCache {
  std::mutex mutex;
  std::string key;
  std::shared_ptr<TlsClient> client;
};
ClientCache g_cache;
}  // namespace

TlsSettings tls_settings() {
  return TlsSettings{lib_value(lib_section.ca_cert_path), lib_value(lib_section.client_cert_path), lib_value(lib_section.client_key_path)};
}

const char *tls_outcome_text(TlsOutcome o) {
  switch (o) {
    case TlsOutcome::kOk: return "ok";
    case TlsOutcome::kConfig: return "CA bundle unusable";
    case TlsOutcome::kUnknownCa: return "unknown CA";
    case TlsOutcome::kNameMismatch: return "name mismatch";
    case TlsOutcome::kExpired: return "expired";
    case TlsOutcome::kNotYetValid: return "not yet valid";
    case TlsOutcome::kBadCertificate: return "bad certificate";
    case TlsOutcome::kHandshake: return "handshake failure";
    case TlsOutcome::kTimeout: return "handshake timeout";
  }
  // Reached only by a value outside the enumeration; the switch has no default, so compilers can
  // warn when a new outcome is left out.
  return "handshake failure";
}

// Problems with the CA bundle fail the whole call, while a bad client pair only sets the warning
// and the context is built without it. Both string pointers must be non-null, as they are cleared
// at once.
std::shared_ptr<TlsClient> TlsClient::create(const TlsSettings &s, std::string *error, std::string *warning) {
  // The constructor is private, which rules out std::make_shared.
  std::shared_ptr<TlsClient> c(new TlsClient());
  error->clear();
  warning->clear();
  if (s.ca_file.empty()) {
    *error = "no CA bundle configured (Lib key ca_cert)";
    return nullptr;
  }
  if (!readable(s.ca_file)) {
    *error = "CA bundle " + s.ca_file + " missing or unreadable";
    return nullptr;
  }
  c->ctx_.reset(SSL_CTX_new(TLS_client_method()));
  SSL_CTX *ctx = c->ctx_.get();
  if (!ctx || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    *error = "no TLS context: " + openssl_error_text();
    return nullptr;
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // On a client this makes SSL_connect itself fail when the chain or the expected name does not
  // verify, so no data is exchanged with such a server.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  ERR_clear_error();
  // Only the bundle is trusted, never the system's store.
  if (SSL_CTX_load_verify_locations(ctx, s.ca_file.c_str(), nullptr) != 1) {
    *error = "CA bundle " + s.ca_file + " holds no usable PEM certificate (" + openssl_error_text() + ")";
    ERR_clear_error();
    return nullptr;
  }
  if (!s.cert_file.empty() || !s.key_file.empty()) {
    if (s.cert_file.empty() || s.key_file.empty()) {
      *warning = "a client certificate needs both cl_cert and cl_key: none is presented";
    } else if (std::string why = client_pair_problem(s); !why.empty()) {
      *warning = why + ": no client certificate is presented";
    } else if (SSL_CTX_use_certificate_chain_file(ctx, s.cert_file.c_str()) == 1 &&
               SSL_CTX_use_PrivateKey_file(ctx, s.key_file.c_str(), SSL_FILETYPE_PEM) == 1 &&
               SSL_CTX_check_private_key(ctx) == 1) {
      c->has_client_cert_ = true;
    } else {
      *error = "client certificate " + s.cert_file + " changed while it was loaded";
      ERR_clear_error();
      return nullptr;
    }
  }
  ERR_clear_error();
  // The client flag is needed for OpenSSL to call the new-session callback on this side; the other
  // flag keeps sessions out of its internal cache, leaving sessions_ as the one store.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, TlsStream::on_new_session);
  return c;
}

TlsClient::~TlsClient() = default;

SslSessionPtr TlsClient::session_for(const std::string &peer) {
  std::lock_guard<std::mutex> l(mutex_);
  const auto it = sessions_.find(peer);
  if (it == sessions_.end() || !SSL_SESSION_is_resumable(it->second.get())) return nullptr;
  // A copy for the connection: OpenSSL marks the object a connection used
  // unusable when it ends without close_notify, and a server that issues no
  // ticket on a resumed connection leaves nothing newer to keep.
  return SslSessionPtr(SSL_SESSION_dup(it->second.get()));
}

void TlsClient::store_session(const std::string &peer, SSL_SESSION *s) {
  // A copy: OpenSSL marks the connection's own object unusable when that
  // connection ends without close_notify or with a reset, as HTTP servers
  // end them. A session whose connection failed later is still sound (TLS
  // 1.3 keeps sessions apart from the fate of one connection); one whose
  // handshake failed is dropped (tls_connect).
  SslSessionPtr copy(s ? SSL_SESSION_dup(s) : nullptr);
  // A null session or a failed copy leaves the earlier entry for this peer in place.
  if (!copy) return;
  std::lock_guard<std::mutex> l(mutex_);
  sessions_[peer] = std::move(copy);
}

void TlsClient::forget_session(const std::string &peer) {
  std::lock_guard<std::mutex> l(mutex_);
  sessions_.erase(peer);
}

std::shared_ptr<TlsClient> tls_current_client(std::string *error) {
  const TlsSettings s = tls_settings();
  const std::string key = s.ca_file + "\n" + s.cert_file + "\n" + s.key_file + "\n" + file_stamp(s.ca_file) + "\n" +
                          file_stamp(s.cert_file) + "\n" + file_stamp(s.key_file);
  std::lock_guard<std::mutex> l(g_cache.mutex);
  if (g_cache.client && g_cache.key == key) return g_cache.client;
  std::string warning;
  std::shared_ptr<TlsClient> c = TlsClient::create(s, error, &warning);
  if (!c) return nullptr;
  if (!warning.empty()) LOG(1, "TLS: %s\n", warning.c_str());
  g_cache.client = c;
  g_cache.key = key;
  return c;
}

// Builds a client only to test the settings and drops it; the shared one is not touched.
bool tls_report_settings() {
  std::string error, warning;
  const TlsSettings s = tls_settings();
  const std::shared_ptr<TlsClient> c = TlsClient::create(s, &error, &warning);
  if (!c) LOG(1, "TLS: %s: every https session fails until it is fixed\n", error.c_str());
  // The client pair is checked even when the bundle already failed.
  if (!c && !s.cert_file.empty() && !s.key_file.empty()) warning = client_pair_problem(s);
  if (!warning.empty()) LOG(1, "TLS: %s\n", warning.c_str());
  return c && warning.empty();
}

bool tls_expect_peer(SSL *ssl, const std::string &host) {
  in6_addr ip{};
  X509_VERIFY_PARAM *param = SSL_get0_param(ssl);
  // Subject alternative names only; a wildcard covers one whole label.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // An address literal is matched against the certificate's IP entries, without SNI.
  if (inet_pton(AF_INET, host.c_str(), &ip) == 1 || inet_pton(AF_INET6, host.c_str(), &ip) == 1)
    return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0) == 1;
}

int tls_handshake_step(SSL *ssl) {
  forget_stale_errors();
  const int r = SSL_connect(ssl);
  if (r == 1) return 1;
  switch (SSL_get_error(ssl, r)) {
    case SSL_ERROR_WANT_READ: return 0;
    case SSL_ERROR_WANT_WRITE: return 2;
    default: return -1;
  }
}

long tls_read_step(SSL *ssl, char *buf, size_t len) {
  forget_stale_errors();
  const int n = SSL_read(ssl, buf, static_cast<int>(std::min<size_t>(len, INT_MAX)));
  if (n > 0) return n;
  switch (SSL_get_error(ssl, n)) {
    case SSL_ERROR_WANT_READ: return kStreamNoData;
    case SSL_ERROR_WANT_WRITE: return kTlsWantWrite;
    case SSL_ERROR_ZERO_RETURN: return kStreamClosed;
    case SSL_ERROR_SYSCALL:
      return ERR_peek_error() == 0 && errno == 0 ? kStreamTruncated : kStreamError;
    case SSL_ERROR_SSL:
      if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return kStreamTruncated;
      return kStreamError;
    default: return kStreamError;
  }
}

TlsOutcome tls_failure_of(SSL *ssl, std::string *detail) {
  // Stays X509_V_OK when the handshake failed before or apart from verification, such as on an
  // alert; only then does the error queue supply the detail.
  const long v = SSL_get_verify_result(ssl);
  if (v != X509_V_OK) {
    *detail = X509_verify_cert_error_string(v);
    switch (v) {
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
      case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      case X509_V_ERR_CERT_UNTRUSTED:
        return TlsOutcome::kUnknownCa;
      case X509_V_ERR_HOSTNAME_MISMATCH:
      case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return TlsOutcome::kNameMismatch;
      case X509_V_ERR_CERT_HAS_EXPIRED:
        return TlsOutcome::kExpired;
      case X509_V_ERR_CERT_NOT_YET_VALID:
        return TlsOutcome::kNotYetValid;
      default:
        return TlsOutcome::kBadCertificate;
    }
  }
  *detail = ERR_peek_last_error() != 0 ? openssl_error_text() : "connection closed by the server";
  ERR_clear_error();
  return TlsOutcome::kHandshake;
}

std::unique_ptr<ByteStream> tls_connect(int fd, const std::string &host, int port, int timeout_ms,
                                        TlsConnectInfo *info) {
  TlsConnectInfo local;
  if (!info) info = &local;
  *info = TlsConnectInfo{};
  const std::string peer = host + ":" + std::to_string(port);
  std::string error;
  const std::shared_ptr<TlsClient> client = tls_current_client(&error);
  if (!client) {
    info->outcome = TlsOutcome::kConfig;
    info->detail = error;
    LOG(1, "TLS connection to %s refused: %s\n", peer.c_str(), error.c_str());
    return nullptr;
  }
  SslPtr ssl(SSL_new(client->ctx()));
  const bool ready = ssl && set_nonblocking(fd) == 0 && SSL_set_fd(ssl.get(), fd) == 1 && tls_expect_peer(ssl.get(), host);
  if (!ready) {
    info->outcome = TlsOutcome::kHandshake;
    info->detail = "connection set-up failed: " + openssl_error_text();
    ERR_clear_error();
    LOG(1, "TLS handshake with %s failed: %s (%s)\n", peer.c_str(), tls_outcome_text(info->outcome),
        info->detail.c_str());
    return nullptr;
  }
  if (SslSessionPtr last = client->session_for(peer)) SSL_set_session(ssl.get(), last.get());
  SSL *raw = ssl.get();
  auto stream = std::make_unique<TlsStream>(fd, std::move(ssl), client, peer);
  SSL_set_app_data(raw, stream.get());
  info->outcome = stream->handshake(timeout_ms, &info->detail);
  if (info->outcome != TlsOutcome::kOk) {
    // A stored session that led here is not offered again.
    client->forget_session(peer);
    LOG(1, "TLS handshake with %s failed: %s (%s)\n", peer.c_str(), tls_outcome_text(info->outcome),
        info->detail.c_str());
    return nullptr;
  }
  // The newest resumable session after every handshake, resumed or not (a
  // TLS 1.3 ticket that comes later replaces it through on_new_session).
  if (SSL_SESSION *now = SSL_get_session(raw); now && SSL_SESSION_is_resumable(now)) client->store_session(peer, now);
  info->resumed = SSL_session_reused(raw) == 1;
  info->version = SSL_get_version(raw);
  LOG(4, "TLS connection to %s: %s, %s\n", peer.c_str(), info->version.c_str(),
      info->resumed ? "session resumed" : "full handshake");
  return stream;
}
