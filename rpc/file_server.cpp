#include "rpc/file_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent_clock.h"
#include "core/digest_challenge.h"
#include "core/global_res.h"
#include "core/logger.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/url.h"
#include "transport/byte_stream.h"
#include "transport/comm.h"
#include "transport/tcp_connect.h"
#include "transport/tls.h"
#include "transport/http_frame.h"

namespace {
constexpr LogSite kLogSite{"file_server", 8};
constexpr size_t kMaxHeadBytes = 16384;  // a file server's head never needs more

// A connected descriptor, closed with the object.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket &) = delete;
  Socket &operator=(const Socket &) = delete;
  int *fd() { return &fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

using text::trim_line;

// Copies `value` into a Digest field; false when it does not fit.
template <size_t N>
bool set_field(char (&field)[N], std::string_view value) {
  // One byte stays reserved for the terminator: a field of 257 bytes takes at most 256 characters.
  if (value.size() >= N) return false;
  if (!value.empty()) std::memcpy(field, value.data(), value.size());  // an empty view may have no data
  field[value.size()] = '\0';
  return true;
}

}  // namespace

int transfer_timeout(int def) {
  const int v = settings::get_int("CPE_TRANSFER_TIMEOUT", def);
  // A value outside the range is replaced by def, not clamped: 0 and 601 both give def.
  return (v >= 1 && v <= 600) ? v : def;
}

int transfer_deadline_seconds(uint64_t bytes) {
  const int rate = settings::get_int("CPE_TRANSFER_MIN_RATE", kTransferMinRate);
  const int cap_set = settings::get_int("CPE_TRANSFER_MAX_SECONDS", kTransferMaxSeconds);
  const uint64_t per_second = rate >= 1 && rate <= 1000000000 ? static_cast<uint64_t>(rate) : kTransferMinRate;
  const uint64_t cap = cap_set >= 1 && cap_set <= 86400 ? static_cast<uint64_t>(cap_set) : kTransferMaxSeconds;
  const uint64_t want = kTransferBaseSeconds + (bytes + per_second - 1) / per_second;
  return static_cast<int>(want < cap ? want : cap);
}

bool file_server_scheme_supported(const char *url) {
  return url && url::split(url).scheme != url::Scheme::kOther;
}

int file_server_locate(const char *url, TR_file_server *out) {
  if (!url || !out) return 9002;
  // Cleared before the scheme check, so a caller that gets 9013 finds empty strings and not stale
  // data.
  std::memset(out, 0, sizeof *out);
  if (!file_server_scheme_supported(url)) {
    LOG(1, "Only http and https file servers are supported: %s\n", url);
    return 9013;
  }
  int scheme = 0, no_port = 0;
  if (dev_get_url_ip_path(url, out->host, out->ip, out->port, out->path, sizeof out->path, &scheme, &no_port) != 0)
    return 9002;
  out->tls = scheme == 1 ? 1 : 0;
  return 0;
}

std::string build_get_request(const TR_file_server &fs, const std::string &auth_line) {
  std::string r = std::string("GET ") + fs.path + " HTTP/1.1\r\n";
  r += "Host: " + tcpconn::url_host(fs.host) + "\r\n";
  r += "Accept: */*\r\n";
  r += "User-Agent: Mozilla/4.0\r\n";
  r += "Pragma: no-cache\r\n";
  r += "Cache-Control: no-cache\r\n";
  r += "Connection: close\r\n";
  if (!auth_line.empty()) r += auth_line + "\r\n";
  r += "\r\n";
  if (r.size() > static_cast<size_t>(kGetRequestSize - 1)) return {};
  return r;
}

std::string build_post_request(const TR_file_server &fs, const std::string &auth_line, const std::string &body,
                               bool digest_form) {
  std::string r = std::string("POST ") + fs.path + " HTTP/1.1\r\n";
  r += "Host: " + tcpconn::url_host(fs.host) + "\r\n";
  if (!digest_form) {
    r += "User-Agent: Mozilla/5.0\r\n";
    r += "Connection:keep-alive\r\n";
    r += "Content-Type: text/plain\r\n";
    r += "Content-Length:" + std::to_string(body.size()) + "\r\n";
  } else {
    r += "User-Agent: gSOAP/2.7\r\n";
    r += "Connection:keep-alive\r\n";
    r += "Content-Type: text/plain; charset=utf-8\r\n";
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  if (!auth_line.empty()) r += auth_line + "\r\n";
  r += "\r\n";
  r += body;
  if (r.size() > static_cast<size_t>(kPostRequestSize - 1)) return {};
  return r;
}

AuthScheme challenge_scheme(const std::string &challenge) {
  const std::string_view c = trim_line(challenge);
  if (c.empty()) return AuthScheme::kNone;
  const std::string_view word = c.substr(0, c.find_first_of(" \t"));
  if (text::iequals(word, "Basic")) return AuthScheme::kBasic;
  if (text::iequals(word, "Digest")) return AuthScheme::kDigest;
  return AuthScheme::kOther;
}

int get_digest_param_value(const char *params, TR_digest_auth *au, const char *url, const char *username,
                           const char *password, const char *method) {
  if (!params || !au || !url || !username || !password || !method) return -1;
  std::memset(au, 0, sizeof *au);
  std::vector<digest::Challenge> challenges;
  // The parameters are read as those of one Digest challenge.
  if (!digest::parse_challenges(std::string("Digest ") + params, challenges) || challenges.empty()) return -1;
  for (const auto &[name, value] : challenges.front().params) {
    bool fits = true;
    if (name == "realm") fits = set_field(au->realm, value);
    else if (name == "nonce") fits = set_field(au->nonce, value);
    else if (name == "algorithm") fits = set_field(au->algorithm, value);
    else if (name == "opaque") fits = set_field(au->opaque, value);
    else if (name == "qop") fits = set_field(au->qop, digest::choose_qop(value));
    if (!fits) {
      LOG(1, "Digest challenge value of %s too long\n", name.c_str());
      return -1;
    }
  }
  if (au->nonce[0] == '\0' || au->realm[0] == '\0') return -1;
  // An absent algorithm means MD5; an empty one in the answer would be refused.
  if (au->algorithm[0] == '\0') set_field(au->algorithm, "MD5");
  if (password[0] == '\0') {
    LOG(4, "Password is empty\n");
    return -1;
  }
  char path[kFileUrlSize];
  const url::Parts parts = url::split(url);
  if (parts.scheme == url::Scheme::kOther) {
    LOG(1, "Can't get URI in url in download method.\n");
    return -1;
  }
  if (!set_field(path, parts.path)) return -1;
  if (!set_field(au->cnonce, digest_cnonce()) || !set_field(au->username, username) ||
      !set_field(au->password, password) || !set_field(au->nc, "00000001") || !set_field(au->method, method) ||
      !set_field(au->uri, path))
    return -1;
  return 0;
}

int get_auth_info(const std::string &challenge, std::string *auth_line, const char *url, const char *username,
                  const char *password, const char *method) {
  if (!auth_line || challenge_scheme(challenge) != AuthScheme::kDigest) return -1;
  const std::string_view c = trim_line(challenge);
  const size_t sp = c.find_first_of(" \t");
  const std::string params(sp == std::string_view::npos ? std::string_view() : c.substr(sp + 1));
  auto au = std::make_unique<TR_digest_auth>();
  if (get_digest_param_value(params.c_str(), au.get(), url, username, password, method) != 0) return -1;
  char line[2048];
  if (get_digest_auth_info(au.get(), line, sizeof line) != 0) return -1;
  *auth_line = line;
  // An opaque the server never sent is left out: servers refuse an empty one.
  const std::string empty_opaque = ", opaque=\"\"";
  if (au->opaque[0] == '\0' && auth_line->size() >= empty_opaque.size() &&
      auth_line->compare(auth_line->size() - empty_opaque.size(), empty_opaque.size(), empty_opaque) == 0)
    auth_line->resize(auth_line->size() - empty_opaque.size());
  return 0;
}

struct FsAnswerReader::Impl {
  explicit Impl(size_t max_body) : framer(limits(max_body)) {}
  // A static function, because the framer has no default-built state to adjust later: its limits
  // must be ready in the initializer list.
  static HttpFramerLimits limits(size_t max_body) {
    HttpFramerLimits l;
    l.max_header_bytes = kMaxHeadBytes;
    l.max_body_bytes = max_body;
    return l;
  }
  HttpResponseFramer framer;
  // Set when the head has been copied to the response, so later body blocks do not evaluate it
  // again.
  bool head_taken = false;
};

FsAnswerReader::FsAnswerReader(bool want_body, size_t max_body)
    : impl_(std::make_unique<Impl>(want_body ? max_body : 0)), want_body_(want_body) {}

FsAnswerReader::~FsAnswerReader() = default;

int FsAnswerReader::take(const char *data, size_t len, FsResponse *resp) {
  if (!resp) return FS_BAD;
  HttpResponseFramer &f = impl_->framer;
  // Buffering the body or copying it into the response may run out of memory; the exception
  // becomes a result code here and does not leave through fs_exchange.
  try {
    if (len == 0)
      f.finish();
    else
      f.feed(data, len);  // bytes past the answer are not the file
    // Must stay ahead of the failed() test: one block can carry the head and body bytes together,
    // and a framing or size failure in an unwanted body must not hide a 401 or another status.
    if (f.headers_done() && !impl_->head_taken) {
      impl_->head_taken = true;
      resp->status = f.status();
      if (resp->status == 401) {
        const std::string *c = f.header("WWW-Authenticate");
        if (c) resp->challenge = *c;
      }
      // Only a successful answer's body is wanted; the rest needs only its head.
      if (!want_body_ || resp->status < 200 || resp->status >= 300) return FS_OK;
    }
    if (f.failed()) {
      LOG(1, "File server answer refused: %s\n", f.error().c_str());
      // The size case is recognised by the framer's exact error text; rewording it there would
      // turn FS_TOO_LARGE into FS_BAD.
      return f.error() == "body too large" ? FS_TOO_LARGE : FS_BAD;
    }
    // When the peer has closed and the framer is still not done, the answer is truncated, and a
    // partial file is never reported as FS_OK.
    if (!f.done()) return len == 0 ? FS_BAD : kMore;
    resp->status = f.status();
    resp->body = f.body();
  } catch (const std::bad_alloc &) {
    return FS_NO_MEMORY;
  }
  return FS_OK;
}

namespace {
int past_deadline() {
  LOG(1, "The transfer ran out of its overall time\n");
  return FS_DEADLINE;
}

// One read of at most `ms`, waited in steps so that a stop of the agent is
// seen: kStreamTimeout only once the whole `ms` passed without data.
long read_or_stop(ByteStream &stream, char *buf, size_t size, long ms, bool *stopped) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (agent_clock::stop_requested()) {
      *stopped = true;
      return kStreamTimeout;
    }
    // milliseconds' count is 64-bit, wider than long on 32-bit targets
    const int64_t left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return kStreamTimeout;
    const long n = stream.read_some(buf, size, static_cast<int>(std::min<int64_t>(left, kStopCheckMs)));
    if (n != kStreamTimeout) return n;
  }
}
}  // namespace

int fs_exchange(const TR_file_server &fs, const std::string &request, int timeout_s,
                std::chrono::steady_clock::time_point deadline, bool want_body, size_t max_body, FsResponse *resp) {
  if (!resp) return FS_BAD;
  *resp = FsResponse{};
  // Milliseconds the next wait may take: the per-wait time-out, cut at the deadline.
  const auto wait_ms = [&]() -> long {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::min<long>(static_cast<long>(timeout_s) * 1000, static_cast<long>(left.count()));
  };
  if (wait_ms() <= 0) return past_deadline();
  const int port = std::atoi(fs.port);
  // Every address of the server's name in turn, each with its own time-out.
  Socket sock(tcpconn::connect_host(fs.host, port, kConnectTimeout, nullptr, 0));
  if (!sock.ok()) return FS_CONNECT;
  // Declared after the socket: the stream ends (close_notify) before it closes.
  std::unique_ptr<ByteStream> stream;
  if (wait_ms() <= 0) return past_deadline();
  if (fs.tls)
    stream = tls_connect(*sock.fd(), fs.host, port, static_cast<int>(wait_ms()), nullptr);
  else
    stream = std::make_unique<PlainStream>(*sock.fd());
  if (!stream) return wait_ms() <= 0 ? past_deadline() : FS_CONNECT;
  // write_all counts whole seconds: at least one, at most what is left.
  const long send_s = std::max<long>(1, std::min<long>(timeout_s, (wait_ms() + 999) / 1000));
  if (stream->write_all(request.data(), request.size(), static_cast<int>(send_s)) != 0)
    return wait_ms() <= 0 ? past_deadline() : FS_SEND;

  FsAnswerReader reader(want_body, max_body);
  std::unique_ptr<char[]> block(new (std::nothrow) char[kRecvBlockSize + 1]);
  if (!block) return FS_NO_MEMORY;
  for (;;) {
    const long ms = wait_ms();
    if (ms <= 0) return past_deadline();
    bool stopped = false;
    const long n = read_or_stop(*stream, block.get(), kRecvBlockSize, ms, &stopped);
    if (stopped) {
      LOG(2, "Agent stopping: the transfer is left for the next start\n");
      return FS_STOPPED;
    }
    if (n == kStreamNoData) continue;  // part of a TLS record
    if (n == kStreamTimeout) {
      if (wait_ms() <= 0) return past_deadline();
      LOG(1, "recv timeout\n");
      return FS_TIMEOUT;
    }
    if (n < 0) return FS_RECV;  // an error, or a TLS end without close_notify
    const int rc = reader.take(block.get(), static_cast<size_t>(n), resp);
    if (rc != FsAnswerReader::kMore) return rc;
  }
}
