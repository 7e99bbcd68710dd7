#include "linux_http_diag.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "linux_fd.h"

namespace linuxdev {

namespace {

constexpr size_t kHeadLimit = 16384;  // a response head longer than this is refused
constexpr size_t kPiece = 65536;      // one read or one write of the body
constexpr uint64_t kMaxLength = uint64_t{1} << 48;

timespec now_real() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

int64_t mono_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

enum class Wait { Ready, Timeout, Cancelled, Error };

// The test's deadline and its cancel descriptor, for every wait of one test.
class Waiter {
 public:
  Waiter(int timeout_ms, int cancel_fd) : end_ms_(mono_ms() + std::max(timeout_ms, 0)), cancel_fd_(cancel_fd) {}
  Wait wait(int fd, short events) const {
    pollfd p[2] = {{fd, events, 0}, {cancel_fd_, POLLIN, 0}};
    for (int round = 0; round < 1000000; ++round) {
      const int64_t left = end_ms_ - mono_ms();
      if (left <= 0) return Wait::Timeout;
      const int n = ::poll(p, cancel_fd_ >= 0 ? 2 : 1, static_cast<int>(std::min<int64_t>(left, 60000)));
      if (n < 0 && errno != EINTR) return Wait::Error;
      if (n <= 0) continue;
      if (cancel_fd_ >= 0 && p[1].revents != 0) return Wait::Cancelled;
      if (p[0].revents != 0) return Wait::Ready;
    }
    return Wait::Timeout;
  }

 private:
  int64_t end_ms_;
  int cancel_fd_;
};

// Body framing of a response: a length, chunks, or up to the close.
class Body {
 public:
  enum class Mode { Length, Chunked, Close };
  void start(Mode m, uint64_t length) {
    mode_ = m;
    left_ = length;
    done_ = m == Mode::Length && length == 0;
  }
  void feed(const char *p, size_t n) {
    if (mode_ == Mode::Length) {
      const uint64_t take = std::min<uint64_t>(left_, n);
      left_ -= take;
      over_ = over_ || take < n;
      done_ = left_ == 0;
      return;
    }
    if (mode_ == Mode::Chunked)
      for (size_t i = 0; i < n && !done_ && !bad_; ++i) i += chunk_step(p + i, n - i) - 1;
  }
  bool done() const { return done_; }
  bool bad() const { return bad_ || over_; }
  Mode mode() const { return mode_; }

 private:
  enum class C { Size, Ext, SizeLf, Data, DataCr, DataLf, TrailerStart, TrailerLine, FinalLf };
  // Consumes at least one byte of the chunked framing; how many.
  size_t chunk_step(const char *p, size_t n) {
    const char c = *p;
    switch (state_) {
      case C::Size: {
        const char *hex = "0123456789abcdef";
        const char *at = std::strchr(hex, c | 0x20);
        if (c != '\0' && at != nullptr && ++digits_ <= 12) {
          size_ = size_ * 16 + static_cast<uint64_t>(at - hex);
        } else if (digits_ > 0 && digits_ <= 12 && (c == ';' || c == '\r')) {
          state_ = c == ';' ? C::Ext : C::SizeLf;
        } else {
          bad_ = true;
        }
        return 1;
      }
      case C::Ext:
        if (c == '\r') state_ = C::SizeLf;
        bad_ = ++extra_ > kHeadLimit;
        return 1;
      case C::SizeLf:
        if (c != '\n') bad_ = true;
        state_ = size_ == 0 ? C::TrailerStart : C::Data;
        return 1;
      case C::Data: {
        const size_t take = static_cast<size_t>(std::min<uint64_t>(size_, n));
        size_ -= take;
        if (size_ == 0) state_ = C::DataCr;
        return take;
      }
      case C::DataCr:
        bad_ = c != '\r';
        state_ = C::DataLf;
        return 1;
      case C::DataLf:
        bad_ = c != '\n';
        state_ = C::Size;
        digits_ = 0;
        return 1;
      case C::TrailerStart:
        state_ = c == '\r' ? C::FinalLf : C::TrailerLine;
        bad_ = ++extra_ > kHeadLimit;
        return 1;
      case C::TrailerLine:
        if (c == '\n') state_ = C::TrailerStart;
        bad_ = ++extra_ > kHeadLimit;
        return 1;
      case C::FinalLf:
        bad_ = c != '\n';
        done_ = !bad_;
        return 1;
    }
    return 1;
  }

  Mode mode_ = Mode::Close;
  uint64_t left_ = 0;
  bool done_ = false, bad_ = false, over_ = false;
  C state_ = C::Size;
  uint64_t size_ = 0;
  int digits_ = 0;
  size_t extra_ = 0;
};

// A response head gathered from the bytes as they come; 1xx heads are
// passed over. What follows the final head goes to the body.
class Head {
 public:
  enum class Step { More, Done, Bad };
  Step feed(const char *p, size_t n, Body &body) {
    text_.append(p, n);
    for (int heads = 0; heads < 8; ++heads) {
      const size_t end = text_.find("\r\n\r\n");
      if (end == std::string::npos) return text_.size() > kHeadLimit ? Step::Bad : Step::More;
      if (end + 4 > kHeadLimit || !parse(text_.substr(0, end + 2), body)) return Step::Bad;
      const std::string rest = text_.substr(end + 4);
      text_ = rest;
      if (status_ >= 200) {
        body.feed(text_.data(), text_.size());
        return Step::Done;
      }
    }
    return Step::Bad;
  }
  int status() const { return status_; }

 private:
  static bool lower_is(const std::string &line, size_t colon, const char *name) {
    return colon == std::strlen(name) && strncasecmp(line.c_str(), name, colon) == 0;
  }
  static std::string trimmed(const std::string &s) {
    const size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return {};
    return s.substr(a, s.find_last_not_of(" \t") - a + 1);
  }
  bool parse(const std::string &head, Body &body) {
    // "HTTP/1.x DDD reason"
    if (head.compare(0, 7, "HTTP/1.") != 0 || head.size() < 12 || head[8] != ' ') return false;
    status_ = 0;
    for (size_t i = 9; i < 12; ++i) {
      if (head[i] < '0' || head[i] > '9') return false;
      status_ = status_ * 10 + (head[i] - '0');
    }
    bool chunked = false, have_length = false;
    uint64_t length = 0;
    size_t at = head.find("\r\n") + 2;
    for (int lines = 0; at < head.size() && lines < 200; ++lines) {
      const size_t eol = head.find("\r\n", at);
      const std::string line = head.substr(at, eol - at);
      at = eol + 2;
      const size_t colon = line.find(':');
      if (colon == std::string::npos) return false;
      const std::string value = trimmed(line.substr(colon + 1));
      if (lower_is(line, colon, "content-length")) {
        if (value.empty() || value.size() > 15 || value.find_first_not_of("0123456789") != std::string::npos)
          return false;
        const uint64_t v = std::stoull(value);
        if (have_length && v != length) return false;
        have_length = true;
        length = v;
      } else if (lower_is(line, colon, "transfer-encoding")) {
        const size_t last = value.rfind(',');
        chunked = strcasecmp(trimmed(last == std::string::npos ? value : value.substr(last + 1)).c_str(), "chunked") == 0;
      }
    }
    if (status_ >= 200) {
      if (chunked) body.start(Body::Mode::Chunked, 0);
      else if (have_length && length <= kMaxLength) body.start(Body::Mode::Length, length);
      else if (have_length) return false;
      else body.start(Body::Mode::Close, 0);
    }
    return true;
  }

  std::string text_;
  int status_ = 0;
};

enum class Io { Ok, Timeout, Cancelled, Broken };

Io from_wait(Wait w) {
  switch (w) {
    case Wait::Timeout: return Io::Timeout;
    case Wait::Cancelled: return Io::Cancelled;
    default: return Io::Broken;
  }
}

Io send_all(int fd, const char *p, size_t n, const Waiter &w) {
  for (size_t sent = 0; sent < n;) {
    const ssize_t k = ::send(fd, p + sent, n - sent, MSG_NOSIGNAL);
    if (k > 0) {
      sent += static_cast<size_t>(k);
      continue;
    }
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const Wait r = w.wait(fd, POLLOUT);
      if (r != Wait::Ready) return from_wait(r);
      continue;
    }
    return Io::Broken;
  }
  return Io::Ok;
}

// The standard's state for a test that ended with `io` (not Ok).
std::string failure(Io io, bool upload, bool started) {
  if (io == Io::Timeout) return started ? "Error_Timeout" : "Error_NoResponse";
  if (!started) return "Error_NoResponse";
  return upload ? "Error_NoTransferComplete" : "Error_TransferFailed";
}

std::string connect_failure(int err) {
  return err == ENETUNREACH || err == EHOSTUNREACH ? "Error_NoRouteToHost" : "Error_InitConnectionFailed";
}

std::string host_header(const HttpUrl &u) {
  const std::string host = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  return u.port == "80" ? host : host + ":" + u.port;
}

// DSCP into the IP header, Ethernet priority as the socket's priority
// (values above 6 need CAP_NET_ADMIN: then left at the default).
void mark_socket(int fd, int family, const HttpTest &t) {
  const int tos = (std::clamp(t.dscp, 0, 63)) << 2;
  if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof tos);
  else setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
  const int prio = std::clamp(t.ethernet_priority, 0, 7);
  if (prio != 0) setsockopt(fd, SOL_SOCKET, SO_PRIORITY, &prio, sizeof prio);
}

bool bind_source(int fd, int family, const std::string &addr) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  addrinfo *res = nullptr;
  if (getaddrinfo(addr.c_str(), "0", &hints, &res) != 0) return false;
  const bool ok = ::bind(fd, res->ai_addr, res->ai_addrlen) == 0;
  freeaddrinfo(res);
  return ok;
}

// Reads the response of `fd` until its head is complete (and, with
// `whole_body`, its body), counting every byte into `r.test_bytes` and
// stamping BOM at the first and EOM at the last.
Io read_response(int fd, const Waiter &w, bool whole_body, const HttpTest &t, HttpResult &r, Head &head, Body &body) {
  std::unique_ptr<char[]> buf(new char[kPiece]);
  bool head_done = false;
  for (;;) {
    const Wait got = w.wait(fd, POLLIN);
    if (got != Wait::Ready) return from_wait(got);
    const ssize_t n = ::recv(fd, buf.get(), kPiece, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) return Io::Broken;
    if (n == 0) {
      // The server closed: a close-delimited body ends here.
      if (head_done && body.mode() == Body::Mode::Close) return Io::Ok;
      return Io::Broken;
    }
    const std::string at = utc_micro(now_real());
    if (r.bom.empty() && !t.upload) r.bom = at;
    if (!t.upload) {
      r.eom = at;
      r.test_bytes += static_cast<uint64_t>(n);
    }
    if (head_done) {
      body.feed(buf.get(), static_cast<size_t>(n));
    } else {
      const Head::Step s = head.feed(buf.get(), static_cast<size_t>(n), body);
      if (s == Head::Step::Bad) return Io::Broken;
      head_done = s == Head::Step::Done;
      if (head_done && t.upload) r.eom = at;
    }
    if (body.bad()) return Io::Broken;
    if (head_done && (!whole_body || body.done() || head.status() < 200 || head.status() >= 300)) return Io::Ok;
  }
}

void download(int fd, const HttpUrl &u, const HttpTest &t, const Waiter &w, HttpResult &r) {
  const std::string req = "GET " + u.path + " HTTP/1.1\r\nHost: " + host_header(u) +
                          "\r\nUser-Agent: cpe-agent\r\nAccept: */*\r\nConnection: close\r\n\r\n";
  // Sampled before the request: a fast link has the whole answer waiting by
  // the time the first byte is read.
  if (t.mark) t.mark(false);
  r.rom = utc_micro(now_real());
  Io io = send_all(fd, req.data(), req.size(), w);
  Head head;
  Body body;
  if (io == Io::Ok) io = read_response(fd, w, true, t, r, head, body);
  r.cancelled = io == Io::Cancelled;
  if (io == Io::Broken && head.status() >= 200 && body.mode() == Body::Mode::Length && !body.bad()) {
    r.state = "Error_IncorrectSize";  // closed before Content-Length bytes came
  } else if (io != Io::Ok) {
    r.state = failure(io, false, !r.bom.empty());
  } else if (head.status() != 200) {
    r.state = "Error_TransferFailed";
  } else {
    r.state = "Completed";
    if (t.mark) t.mark(true);
  }
}

void upload(int fd, const HttpUrl &u, const HttpTest &t, const Waiter &w, HttpResult &r) {
  const std::string req = "PUT " + u.path + " HTTP/1.1\r\nHost: " + host_header(u) +
                          "\r\nUser-Agent: cpe-agent\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                          std::to_string(t.upload_length) + "\r\nConnection: close\r\n\r\n";
  r.rom = utc_micro(now_real());
  Io io = send_all(fd, req.data(), req.size(), w);
  if (io == Io::Ok) {
    r.bom = utc_micro(now_real());
    if (t.mark) t.mark(false);
    std::unique_ptr<char[]> piece(new char[kPiece]);
    for (size_t i = 0; i < kPiece; ++i) piece[i] = static_cast<char>('A' + i % 26);
    while (io == Io::Ok && r.test_bytes < t.upload_length) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, t.upload_length - r.test_bytes));
      io = send_all(fd, piece.get(), n, w);
      if (io == Io::Ok) r.test_bytes += n;
    }
  }
  Head head;
  Body body;
  if (io == Io::Ok) io = read_response(fd, w, false, t, r, head, body);
  r.cancelled = io == Io::Cancelled;
  if (io == Io::Broken && r.test_bytes == t.upload_length && !r.bom.empty() && head.status() == 0) {
    r.state = "Error_NoResponse";
  } else if (io != Io::Ok) {
    r.state = failure(io, true, !r.bom.empty());
  } else if (head.status() < 200 || head.status() >= 300) {
    r.state = "Error_NoTransferComplete";
  } else {
    r.state = "Completed";
    if (t.mark) t.mark(true);
  }
}

}  // namespace

bool parse_http_url(const std::string &url, HttpUrl &out) {
  if (url.size() > 2048 || strncasecmp(url.c_str(), "http://", 7) != 0) return false;
  for (const char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
  const std::string rest = url.substr(7);
  const size_t cut = rest.find_first_of("/?#");
  const std::string authority = rest.substr(0, cut);
  std::string path = cut == std::string::npos ? "/" : rest.substr(cut);
  path = path.substr(0, path.find('#'));
  if (path.empty() || path[0] != '/') path = "/" + path;
  if (authority.empty() || authority.find('@') != std::string::npos) return false;
  HttpUrl u;
  std::string port;
  if (authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    u.host = authority.substr(1, close - 1);
    const std::string after = authority.substr(close + 1);
    if (!after.empty() && after[0] != ':') return false;
    if (!after.empty()) port = after.substr(1);
    if (u.host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) return false;
  } else {
    const size_t colon = authority.find(':');
    u.host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
    if (u.host.find_first_of("[]:") != std::string::npos) return false;
  }
  if (u.host.empty()) return false;
  if (port.empty()) port = "80";
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
  const long p = std::stol(port);
  if (p < 1 || p > 65535) return false;
  u.port = std::to_string(p);
  u.path = path;
  out = u;
  return true;
}

std::string utc_micro(const timespec &t) {
  tm parts{};
  const time_t secs = t.tv_sec;
  gmtime_r(&secs, &parts);
  char buf[48];
  const size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &parts);
  std::snprintf(buf + n, sizeof buf - n, ".%06ld", static_cast<long>(t.tv_nsec / 1000));
  return buf;
}

HttpResult run_http_test(const HttpTest &t) {
  HttpResult r;
  HttpUrl u;
  if (!parse_http_url(t.url, u)) {
    r.state = "Error_InitConnectionFailed";
    return r;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  if (getaddrinfo(u.host.c_str(), u.port.c_str(), &hints, &found) != 0 || found == nullptr) {
    r.state = "Error_CannotResolveHostName";
    return r;
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);
  const Waiter w(t.timeout_ms, t.cancel_fd);
  std::string fail = "Error_InitConnectionFailed";
  Fd sock;
  int tries = 0;
  for (const addrinfo *ai = found; ai != nullptr && !sock && tries < 16; ai = ai->ai_next, ++tries) {
    Fd s(::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!s) continue;
    mark_socket(s.get(), ai->ai_family, t);
    if (!t.bind_address.empty() && !bind_source(s.get(), ai->ai_family, t.bind_address)) continue;
    const timespec request = now_real();
    if (::connect(s.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        fail = connect_failure(errno);
        continue;
      }
      const Wait got = w.wait(s.get(), POLLOUT);
      if (got == Wait::Timeout || got == Wait::Cancelled) {
        r.cancelled = got == Wait::Cancelled;
        r.state = "Error_Timeout";
        return r;
      }
      int err = 0;
      socklen_t len = sizeof err;
      if (got != Wait::Ready || getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        fail = connect_failure(err);
        continue;
      }
    }
    r.tcp_open_request = utc_micro(request);
    r.tcp_open_response = utc_micro(now_real());
    sock = std::move(s);
  }
  if (!sock) {
    r.state = fail;
    return r;
  }
  if (t.upload) upload(sock.get(), u, t, w, r);
  else download(sock.get(), u, t, w, r);
  return r;
}

}  // namespace linuxdev
