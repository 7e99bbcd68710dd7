// The Linux library's HTTP throughput test against a scripted local server
// (every ending the standard names a state for), and its UDP echo server
// against a test client.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "linux_http_diag.h"
#include "linux_udp_echo.h"
#include "test_support.h"

using linuxdev::EchoConfig;
using linuxdev::EchoCounters;
using linuxdev::HttpResult;
using linuxdev::HttpTest;
using linuxdev::HttpUrl;
using linuxdev::UdpEchoServer;

namespace {

// A socket bound to `addr` (IPv4 or IPv6) and `port` (0: any free one).
int loopback_socket(int type, const char *addr = "127.0.0.1", int port = 0) {
  // Both address views share this storage, which is large enough for either family. If addr parses
  // as neither, len stays 0 and the function returns -1 without opening a socket.
  sockaddr_storage a{};
  socklen_t len = 0;
  auto &a4 = reinterpret_cast<sockaddr_in &>(a);
  auto &a6 = reinterpret_cast<sockaddr_in6 &>(a);
  if (inet_pton(AF_INET, addr, &a4.sin_addr) == 1) {
    a4.sin_family = AF_INET;
    a4.sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof a4;
  } else if (inet_pton(AF_INET6, addr, &a6.sin6_addr) == 1) {
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof a6;
  }
  const int fd = len != 0 ? socket(a.ss_family, type | SOCK_CLOEXEC, 0) : -1;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

int port_of(int fd) {
  sockaddr_storage a{};
  // Asks the kernel for the port, which is how a caller learns the number picked for port 0.
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 &>(a).sin6_port
                                       : reinterpret_cast<sockaddr_in &>(a).sin_port);
}

// Reads what is there within `ms`; false at the peer's close or the bound.
bool read_some(int fd, std::string &into, int ms) {
  pollfd p{fd, POLLIN, 0};
  // A quiet interval, a poll error and the peer's close all give false, so a caller that has to
  // tell them apart needs a check of its own.
  if (poll(&p, 1, ms) <= 0) return false;
  char buf[65536];
  const ssize_t n = recv(fd, buf, sizeof buf, 0);
  if (n <= 0) return false;
  into.append(buf, static_cast<size_t>(n));
  return true;
}

// One connection served by a script: what the server sends, in pieces, once
// the request (head and `body_expected` bytes) is in, and whether it then
// waits for the client to go instead of closing.
struct Script {
  // Each piece goes out with its own send call, which lets a case choose where the answer is
  // split.
  std::vector<std::string> pieces;
  size_t body_expected = 0;
  bool hold = false;      // keep the connection open after the pieces
  bool no_accept = false; // never accept (listen only)
};

// Serves exactly one connection on a thread of its own. The test thread sees the outcome through
// answered_ and request_, which are guarded by mu_ and announced through cv_, while stop_ tells
// the serving thread to give up early.
class ScriptedServer {
 public:
  explicit ScriptedServer(Script s, std::string host = "127.0.0.1") : script_(std::move(s)), host_(std::move(host)) {
    fd_ = loopback_socket(SOCK_STREAM, host_.c_str());
    // Listening starts before the thread does, so a client may connect as soon as the constructor
    // returns; the kernel queues the connection until it is accepted.
    listen(fd_, 4);
    port_ = port_of(fd_);
    stop_ = eventfd(0, EFD_CLOEXEC);
    // The thread starts in the constructor body, when the mutex, the condition variable and the
    // flags declared after thread_ are already initialised.
    if (!script_.no_accept) thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    const uint64_t one = 1;
    // The order matters: signal, join, then close. Closing the descriptors first would pull them
    // away from a thread that still polls them.
    if (write(stop_, &one, sizeof one) < 0) ADD_FAILURE() << "stop not signalled";
    if (thread_.joinable()) thread_.join();
    close(fd_);
    close(stop_);
  }
  std::string url(const std::string &path = "/file") const {
    const std::string host = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
    return "http://" + host + ":" + std::to_string(port_) + path;
  }
  int port() const { return port_; }
  // True once the script's pieces are sent (bounded wait).
  bool answered() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return answered_; });
  }
  // The request as it came, once the connection is over.
  std::string request() {
    std::unique_lock<std::mutex> lock(mu_);
    // If the connection is not over within 30 seconds the wait just ends and the text returned is
    // empty, so the caller's comparison fails instead of hanging.
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return done_; });
    return request_;
  }

 private:
  bool stopped() const {
    // The eventfd is polled but not read, so once signalled it stays readable for each later
    // check.
    pollfd p{stop_, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }
  void serve() {
    pollfd p[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
    // Reports an empty request when no client comes within 30 seconds or the test ends first, so
    // that a waiting request() is released.
    if (poll(p, 2, 30000) <= 0 || p[1].revents != 0) return finish("");
    const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    const int one = 1;
    // Small pieces leave at once instead of being gathered into larger segments, which the case
    // with the head split at every byte relies on.
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string req;
    // Reads until the blank line and body_expected further bytes are in. Each pass waits at most
    // 100 ms. Without a complete head the loop gives up at the first failed read after pass 300;
    // with a head but a short body it goes on to the bound of 10000 passes.
    for (int i = 0; i < 10000 && !stopped(); ++i) {
      const size_t head = req.find("\r\n\r\n");
      if (head != std::string::npos && req.size() >= head + 4 + script_.body_expected) break;
      if (!read_some(c, req, 100) && req.find("\r\n\r\n") == std::string::npos && i > 300) break;
    }
    for (const std::string &piece : script_.pieces)
      if (send(c, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) break;
    {
      std::lock_guard<std::mutex> lock(mu_);
      answered_ = true;
      cv_.notify_all();
    }
    // Held: until the client goes or the test ends.
    for (int i = 0; script_.hold && i < 3000 && !stopped(); ++i) {
      std::string more;
      pollfd q{c, POLLIN, 0};
      if (poll(&q, 1, 10) > 0 && !read_some(c, more, 0)) break;
    }
    // Closed before finish, so that request() returns only when the connection is really over.
    close(c);
    finish(req);
  }
  void finish(const std::string &req) {
    std::lock_guard<std::mutex> lock(mu_);
    request_ = req;
    done_ = true;
    cv_.notify_all();
  }

  Script script_;
  std::string host_;
  int fd_ = -1, stop_ = -1, port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false, answered_ = false;
  std::string request_;
};

std::string ok_head(size_t length) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n";
}

// Each test time is set and the times follow the order of the exchange.
void expect_ordered(const HttpResult &r) {
  // The length follows from the format: 10 characters of date, "T", 8 of time, a dot and 6 digits
  // of microseconds make 26.
  for (const std::string *t : {&r.tcp_open_request, &r.tcp_open_response, &r.rom, &r.bom, &r.eom})
    EXPECT_EQ(t->size(), 26u) << *t;
  // The fixed-width UTC form sorts as text the way the times do.
  EXPECT_LE(r.tcp_open_request, r.tcp_open_response);
  EXPECT_LE(r.tcp_open_response, r.rom);
  EXPECT_LE(r.rom, r.bom);
  EXPECT_LE(r.bom, r.eom);
}

HttpResult download(const std::string &url, int timeout_ms = 20000, int cancel_fd = -1) {
  HttpTest t;
  t.url = url;
  t.timeout_ms = timeout_ms;
  t.cancel_fd = cancel_fd;
  return linuxdev::run_http_test(t);
}

// With hold set, the server does not close after the pieces. A case marked so must reach its state
// from the bytes alone, not from the end of the connection.
struct DownloadCase {
  const char *name;
  std::vector<std::string> pieces;
  const char *state;
  bool hold = false;
};

TEST(HttpDiagnostics, DownloadEndingsGiveTheStandardsStates) {
  const std::string body(150000, 'b');
  std::vector<std::string> bytewise;  // the head one byte at a time
  for (char c : ok_head(body.size())) bytewise.emplace_back(1, c);
  bytewise.push_back(body);
  // In the chunked case "A;x=1" announces 10 bytes and carries an extension to be skipped, and the
  // trailer follows the zero chunk. A missing length is valid when the close marks the end, but
  // 500 of 1000 announced bytes are an incorrect size, and broken or conflicting framing is a
  // failed transfer.
  const std::vector<DownloadCase> cases = {
      {"length", {ok_head(body.size()), body}, "Completed"},
      {"head split at every byte", bytewise, "Completed"},
      {"chunked", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "5\r\nhello\r\n", "A;x=1\r\n0123456789\r\n",
                   "0\r\nX-Trailer: 1\r\n\r\n"},
       "Completed", true},
      {"up to the close", {"HTTP/1.0 200 OK\r\n\r\n", body}, "Completed"},
      {"interim answer first", {"HTTP/1.1 100 Continue\r\n\r\n", ok_head(5), "hello"}, "Completed"},
      {"body cut short", {ok_head(1000), std::string(500, 'x')}, "Error_IncorrectSize"},
      {"not found", {"HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nno\n"}, "Error_TransferFailed"},
      {"redirect not followed", {"HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n"}, "Error_TransferFailed"},
      {"bad chunk", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"}, "Error_TransferFailed", true},
      {"chunks cut short", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc"}, "Error_TransferFailed"},
      {"two lengths", {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\nabcd"}, "Error_TransferFailed"},
      {"head too long", {"HTTP/1.1 200 OK\r\nX: " + std::string(20000, 'h') + "\r\n\r\n"}, "Error_TransferFailed"},
      {"closed unanswered", {}, "Error_NoResponse"},
      {"garbage", {"SSH-2.0-x\r\n\r\n"}, "Error_TransferFailed"},
  };
  for (const DownloadCase &c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    s.pieces = c.pieces;
    s.hold = c.hold;
    ScriptedServer server(s);
    const HttpResult r = download(server.url("/files/a.bin?x=1"));
    EXPECT_EQ(r.state, c.state);
    EXPECT_FALSE(r.cancelled);
    const std::string req = server.request();
    EXPECT_EQ(req.rfind("GET /files/a.bin?x=1 HTTP/1.1\r\n", 0), 0u) << req;
    EXPECT_NE(req.find("\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"), std::string::npos) << req;
    // Times and byte counts are compared for finished transfers only.
    if (r.state != "Completed") continue;
    expect_ordered(r);
    // Every byte of the answer counts, head included.
    size_t sent = 0;
    // For the chunked case the sum takes in size lines and the trailer, and for the interim answer
    // both heads.
    for (const std::string &p : c.pieces) sent += p.size();
    EXPECT_EQ(r.test_bytes, sent);
  }
}

// An IPv6 server (with DSCP and a priority set on the way).
TEST(HttpDiagnostics, DownloadOverIpv6) {
  // Binds a socket to ::1 just to find out whether the host has IPv6 loopback, and skips the test
  // where it has not.
  const int probe = loopback_socket(SOCK_STREAM, "::1");
  if (probe < 0) GTEST_SKIP() << "no IPv6 loopback here";
  close(probe);
  Script s;
  s.pieces = {ok_head(3), "abc"};
  ScriptedServer server(s, "::1");
  HttpTest t;
  t.url = server.url("/v6");
  t.dscp = 46;
  t.ethernet_priority = 5;
  const HttpResult r = linuxdev::run_http_test(t);
  EXPECT_EQ(r.state, "Completed");
  const std::string req = server.request();
  EXPECT_NE(req.find("\r\nHost: [::1]:" + std::to_string(server.port()) + "\r\n"), std::string::npos) << req;
  EXPECT_EQ(r.test_bytes, ok_head(3).size() + 3);
}

TEST(HttpDiagnostics, SilenceEndsAtTheDeadline) {
  struct Case {
    const char *name;
    std::vector<std::string> pieces;
    const char *state;
  };
  // The server holds the connection, so the 300 ms bound is what ends the test. The state depends
  // on how far the answer got: nothing received is a missing response, a started body is a
  // timeout.
  for (const Case &c : std::vector<Case>{{"no answer", {}, "Error_NoResponse"},
                                         {"stalls in the body", {ok_head(100), "half"}, "Error_Timeout"}}) {
    SCOPED_TRACE(c.name);
    Script s;
    s.pieces = c.pieces;
    s.hold = true;
    ScriptedServer server(s);
    EXPECT_EQ(download(server.url(), 300).state, c.state);
  }
}

TEST(HttpDiagnostics, ConnectionFailuresAndNamesThatDoNotResolve) {
  // A port bound and not listening refuses.
  const int closed = loopback_socket(SOCK_STREAM);
  ASSERT_GE(closed, 0);
  EXPECT_EQ(download("http://127.0.0.1:" + std::to_string(port_of(closed)) + "/x").state, "Error_InitConnectionFailed");
  close(closed);
  // The top-level name "invalid" is reserved and is not meant to resolve anywhere.
  EXPECT_EQ(download("http://no-such-host.invalid/x").state, "Error_CannotResolveHostName");
  EXPECT_EQ(download("ftp://127.0.0.1/x").state, "Error_InitConnectionFailed");
}

TEST(HttpDiagnostics, CancelStopsARunningTest) {
  Script s;
  s.pieces = {ok_head(1000), "part"};
  s.hold = true;
  ScriptedServer server(s);
  const int cancel = eventfd(0, EFD_CLOEXEC);
  HttpTest t;
  t.url = server.url();
  t.cancel_fd = cancel;
  // Cancelled as the request goes out: the test waits inside the answer.
  t.mark = [&](bool) {
    const uint64_t one = 1;
    EXPECT_EQ(write(cancel, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  };
  const HttpResult r = linuxdev::run_http_test(t);
  EXPECT_TRUE(r.cancelled);
  EXPECT_NE(r.state, "Completed");
  close(cancel);
}

// The server's side of one upload: the whole body read, then `answer`.
struct UploadCase {
  const char *name;
  uint64_t length;
  const char *answer;  // empty: closed without one
  const char *state;
};

TEST(HttpDiagnostics, UploadSendsTheFileLengthAndWaitsForTheAnswer) {
  const std::vector<UploadCase> cases = {
      {"stored", 300000, "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n", "Completed"},
      {"empty file", 0, "HTTP/1.1 204 No Content\r\n\r\n", "Completed"},
      {"refused", 1000, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", "Error_NoTransferComplete"},
      {"no answer", 1000, "", "Error_NoResponse"},
  };
  for (const UploadCase &c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    s.body_expected = static_cast<size_t>(c.length);
    // An empty answer leaves the list of pieces empty, so the server reads the upload and closes
    // without a word.
    if (*c.answer != '\0') s.pieces = {c.answer};
    ScriptedServer server(s);
    HttpTest t;
    t.url = server.url("/output/123");
    t.upload = true;
    t.upload_length = c.length;
    // Records the hook's calls in order: a finished upload gives one with false and then one with
    // true.
    std::vector<bool> marks;
    t.mark = [&](bool end) { marks.push_back(end); };
    const HttpResult r = linuxdev::run_http_test(t);
    EXPECT_EQ(r.state, c.state);
    const std::string req = server.request();
    const size_t head = req.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos) << req;
    EXPECT_EQ(req.rfind("PUT /output/123 HTTP/1.1\r\n", 0), 0u) << req;
    EXPECT_NE(req.find("\r\nContent-Length: " + std::to_string(c.length) + "\r\n"), std::string::npos) << req;
    // The blank line takes 4 bytes, so what is left behind it must be exactly the announced
    // length.
    EXPECT_EQ(req.size() - head - 4, c.length);
    // An upload counts the body alone, unlike a download, where the head is included. It holds for
    // refused and unanswered uploads too, since the body has gone out by then.
    EXPECT_EQ(r.test_bytes, c.length);
    if (r.state != "Completed") continue;
    expect_ordered(r);
    EXPECT_EQ(marks, (std::vector<bool>{false, true}));
  }
}

TEST(HttpDiagnostics, UrlsOtherThanPlainHttpAreRefused) {
  struct Case {
    const char *url;
    bool ok;
    const char *host, *port, *path;
  };
  for (const Case &c : std::vector<Case>{
           {"http://example.test/f", true, "example.test", "80", "/f"},
           {"HTTP://example.test:8080", true, "example.test", "8080", "/"},
           {"http://[2001:db8::1]:81/a?b#frag", true, "2001:db8::1", "81", "/a?b"},
           {"http://h?q=1", true, "h", "80", "/?q=1"},
           {"https://example.test/f", false},
           {"http://user:pw@example.test/f", false},
           {"http://example.test:0/", false},
           {"http://example.test:65536/", false},
           {"http://example.test:80x/", false},
           {"http:///f", false},
           {"http://[::1/f", false},
           {"http://a b/", false},
           {"http://a/\r\nX: y", false},
           {"http://a:1:2/", false},
       }) {
    SCOPED_TRACE(c.url);
    HttpUrl u;
    ASSERT_EQ(linuxdev::parse_http_url(c.url, u), c.ok);
    // Refused cases leave host, port and path as null pointers, which must not reach the
    // comparisons below.
    if (!c.ok) continue;
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.port, c.port);
    EXPECT_EQ(u.path, c.path);
  }
  // Nanoseconds are cut, not rounded: 123456789 gives .123456.
  EXPECT_EQ(linuxdev::utc_micro(timespec{1207753265, 123456789}), "2008-04-09T15:01:05.123456");
}

// --- through the library's functions -----------------------------------------

// The Linux library loaded with its diagnostics files in a temporary directory.
class LinuxLibrary {
 public:
  LinuxLibrary() {
    // The variables are set before dlopen, so they are in place whether the library reads them
    // while loading or later.
    setenv("CPE_DIAG_DIR", dir_.path().c_str(), 1);
    setenv("CPE_LINUX_STATE_DIR", dir_.path().c_str(), 1);
    setenv("CPE_LINUX_DIAG_TIMEOUT", "60", 1);
    lib_ = dlopen(LINUX_LIBDEV_PATH, RTLD_NOW | RTLD_LOCAL);
  }
  ~LinuxLibrary() {
    if (lib_) dlclose(lib_);
  }
  bool loaded() const { return lib_ != nullptr; }
  int write_text(const char *fn, const std::string &v) {
    // The buffer starts zeroed and at most 255 characters are copied, so the text stays terminated
    // and a longer one is cut.
    char buf[256] = {};
    v.copy(buf, sizeof buf - 1);
    return param(fn)(1, buf, loc_);
  }
  int write_number(const char *fn, int32_t v) { return param(fn)(1, &v, loc_); }
  std::string read_text(const char *fn) {
    char buf[256] = {};
    // First argument 0 reads and 1 writes. A failed read gives a marker text, so it cannot be
    // mistaken for an empty value.
    return param(fn)(0, buf, loc_) == 0 ? buf : "<failed>";
  }
  int call(const char *fn) {
    auto f = reinterpret_cast<int (*)()>(dlsym(lib_, fn));
    // The value -100 stands for a function the library does not export; param gives the same
    // through a substitute function, so a misspelt name fails a comparison instead of calling a
    // null pointer.
    return f ? f() : -100;
  }

 private:
  using Param = int (*)(int, void *, int *);
  Param param(const char *fn) {
    auto f = reinterpret_cast<Param>(dlsym(lib_, fn));
    return f ? f : [](int, void *, int *) { return -100; };
  }
  testsupport::TempDir dir_;
  void *lib_ = nullptr;
  int loc_[4] = {};
};

// A write made while a download runs stops it: a new request keeps
// "Requested" for its own run, a changed setting or "Canceled" leave "None",
// the agent's stop keeps nothing; none lets the stopped run write results.
TEST(LinuxLibraryDiagnostics, WritesDuringARunStopIt) {
  // One loaded library serves all cases, so the state of one run carries over to the next. Each
  // case therefore sets the URL and the request again.
  LinuxLibrary lib;
  ASSERT_TRUE(lib.loaded()) << dlerror();
  struct Case {
    const char *name;
    std::function<int(LinuxLibrary &)> action;
    int action_rc;
    const char *state;
  };
  const std::vector<Case> cases = {
      {"new request", [](LinuxLibrary &l) { return l.write_text("lx_dl_state", "Requested"); }, 2, "Requested"},
      {"changed setting", [](LinuxLibrary &l) { return l.write_number("lx_dl_dscp", 8); }, 0, "None"},
      {"canceled", [](LinuxLibrary &l) { return l.write_text("lx_dl_state", "Canceled"); }, 0, "None"},
      {"agent stop", [](LinuxLibrary &l) { return l.call("diagnostic_cancel"); }, 0, "Requested"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    s.pieces = {ok_head(1000), "part"};
    s.hold = true;
    ScriptedServer server(s);
    ASSERT_EQ(lib.write_text("lx_dl_url", server.url()), 0);
    ASSERT_EQ(lib.write_text("lx_dl_state", "Requested"), 2);
    // The run blocks inside the library, so it needs its own thread. The future from std::async
    // waits in its destructor, which keeps lib and server alive until the run is over even if an
    // assertion leaves the loop body early.
    auto run = std::async(std::launch::async, [&] { return lib.call("diagnostic"); });
    // Waits until the first part of the body is sent, so the action falls into the middle of the
    // transfer.
    ASSERT_TRUE(server.answered());
    EXPECT_EQ(c.action(lib), c.action_rc);
    // A run not stopped would wait for its deadline, then write Error_Timeout.
    ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(run.get(), 0);
    // After a new request or the agent's stop the state is still "Requested", so the run that was
    // stopped must not have overwritten it.
    EXPECT_EQ(lib.read_text("lx_dl_state"), c.state);
    EXPECT_EQ(lib.read_text("lx_dl_bom"), "0001-01-01T00:00:00Z") << "no results of the stopped run";
  }
  // Refused outright: a state other than the two a write may give.
  EXPECT_EQ(lib.write_text("lx_dl_state", "None"), -2);
  EXPECT_EQ(lib.write_text("lx_dl_state", "Completed"), -2);
}

// --- UDP echo ---------------------------------------------------------------

// A client socket on `addr` that sends one datagram to the server and waits
// (bounded) for its echo.
class EchoClient {
 public:
  explicit EchoClient(const char *addr) : fd_(loopback_socket(SOCK_DGRAM, addr)) {}
  ~EchoClient() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // The destination is fixed to IPv4 loopback; the address given to the constructor decides only
  // which source the server sees.
  void send_to(int port, const std::string &data) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
  }
  // The next datagram within `ms`; empty when none came.
  std::string receive(int ms = 10000) const {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return {};
    // No UDP datagram is larger than this buffer, so an echo is not cut when it is compared.
    char buf[65536];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  int fd_;
};

// Reads a 32-bit number in network byte order at a byte offset. The copy avoids an unaligned
// access, and the caller must make sure that at + 4 bytes exist.
uint32_t field32(const std::string &d, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, d.data() + at, 4);
  return ntohl(v);
}

EchoConfig echo_on(int port, const char *source = "127.0.0.1") {
  EchoConfig c;
  c.enable = true;
  c.port = port;
  c.source = source;
  return c;
}

TEST(UdpEcho, AnswersOnlyItsSourceAndCountsWhatItAnswered) {
  // Declared outside the server's block because the callback uses them while the server is being
  // stopped; they have to outlive it.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<EchoCounters> saved;
  {
    UdpEchoServer server([&](const EchoCounters &c) {
      std::lock_guard<std::mutex> lock(mu);
      saved.push_back(c);
      cv.notify_all();
    });
    ASSERT_TRUE(server.apply(echo_on(0)));
    ASSERT_TRUE(server.running());
    const int port = server.bound_port();
    ASSERT_GT(port, 0);

    EchoClient stranger("127.0.0.2"), client("127.0.0.1");
    ASSERT_TRUE(stranger.ok() && client.ok());
    stranger.send_to(port, "not yours");
    const std::vector<std::string> sent = {"one", std::string(1200, 'x'), "three"};
    for (const std::string &d : sent) {
      client.send_to(port, d);
      // Waiting for each echo before sending the next also proves that the server has dealt with
      // what was sent earlier.
      EXPECT_EQ(client.receive(), d);
    }
    // Datagrams are served in order: the stranger's went first, unanswered.
    EXPECT_EQ(stranger.receive(0), "");
    const EchoCounters c = server.counters();
    // The stranger's datagram is missing from the received count as well, not just from the
    // answered one.
    EXPECT_EQ(c.packets_received, 3u);
    EXPECT_EQ(c.packets_responded, 3u);
    // Each datagram counts with its 8-byte UDP header: 11 + 1208 + 13 = 1232 bytes.
    const uint32_t bytes = (3 + 8) + (1200 + 8) + (5 + 8);
    EXPECT_EQ(c.bytes_received, bytes);
    EXPECT_EQ(c.bytes_responded, bytes);
    EXPECT_EQ(c.first.size(), 26u);
    EXPECT_LE(c.first, c.last);

    // Echo Plus: the server's sequence number and failure count are filled in.
    EchoConfig plus = echo_on(port);
    plus.echo_plus = true;
    ASSERT_TRUE(server.apply(plus));
    std::string probe(24, '\0');
    // The last byte of the first big-endian 32-bit field, so the field reads 7. It must come back
    // unchanged.
    probe[3] = 7;  // TestGenSN
    client.send_to(port, probe);
    const std::string reply = client.receive();
    ASSERT_EQ(reply.size(), probe.size());
    EXPECT_EQ(field32(reply, 0), 7u);
    // The number in the reply counts the datagrams answered before this one; the total below
    // therefore becomes 4.
    EXPECT_EQ(field32(reply, 4), 3u) << "three answered before";
    EXPECT_EQ(field32(reply, 16), 0u);
    EXPECT_EQ(server.counters().packets_responded, 4u) << "a changed setting keeps the counts";

    // Disabled, then enabled again: the counts start over.
    ASSERT_TRUE(server.apply(EchoConfig{}));
    EXPECT_FALSE(server.running());
    ASSERT_TRUE(server.apply(echo_on(port)));
    EXPECT_EQ(server.counters().packets_received, 0u);
    client.send_to(port, "again");
    EXPECT_EQ(client.receive(), "again");
  }
  // The stop saved the last counts.
  std::unique_lock<std::mutex> lock(mu);
  // The predicate is tested before any waiting, so a save made before this point is not missed.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !saved.empty(); }));
  // Just "again" was answered after the restart, so the last save shows 1 and not the 4 from
  // before.
  EXPECT_EQ(saved.back().packets_responded, 1u);
}

TEST(UdpEcho, APortInUseKeepsTheServerThatRuns) {
  UdpEchoServer server;
  ASSERT_TRUE(server.apply(echo_on(0)));
  const int port = server.bound_port();
  // Giving the server its own port as an explicit setting must work, although that port is already
  // bound by the server itself.
  ASSERT_TRUE(server.apply(echo_on(port)));
  // Bound to the wildcard address, the socket conflicts with a server on whichever local address
  // it picks.
  const int taken = loopback_socket(SOCK_DGRAM, "0.0.0.0");
  ASSERT_GE(taken, 0);
  // A refused setting has to leave the old socket in place; the checks below find the same port
  // and a working echo.
  EXPECT_FALSE(server.apply(echo_on(port_of(taken))));
  EXPECT_TRUE(server.running());
  EXPECT_EQ(server.bound_port(), port);
  EchoClient client("127.0.0.1");
  client.send_to(port, "still here");
  EXPECT_EQ(client.receive(), "still here");
  close(taken);
  // Without a source address nobody is answered: no socket at all.
  ASSERT_TRUE(server.apply(echo_on(port, "")));
  EXPECT_FALSE(server.running());
}

}  // namespace
