// A scripted HTTP file server on a free loopback port for transfer tests: each
// accepted connection gets the next scripted answer (raw bytes, sent as given,
// then the connection is closed; kSilent keeps it open and unanswered until
// the server ends), and every request is recorded. The port is the listening
// socket's own, so copies of the tests never race for one.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class FakeFileServer {
 public:
  // An answer that is never sent: the connection stays silent until the end.
  static constexpr const char *kSilent = "\x01silent";
  // Prefix of an answer sent one byte every kDripMs (a server that keeps each
  // wait of its client short but never ends), until the client goes away.
  static constexpr const char *kDrip = "\x01drip";
  static constexpr int kDripMs = 200;

  explicit FakeFileServer(std::vector<std::string> answers) : answers_(answers.begin(), answers.end()) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && ::listen(listen_, 8) == 0 &&
        ::getsockname(listen_, reinterpret_cast<sockaddr *>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
    if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) stop_pipe_[0] = stop_pipe_[1] = -1;
    thread_ = std::thread([this] { run(); });
  }
  ~FakeFileServer() {
    if (::write(stop_pipe_[1], "x", 1) != 1) {
      // The pipe is ours and empty: a failed write leaves nothing to stop.
    }
    thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(listen_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
  }
  int port() const { return port_; }
  std::string url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }
  // True once `n` requests came, within `limit`.
  bool wait_requests(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> g(mu_);
    return got_.wait_for(g, limit, [&] { return requests_.size() >= n; });
  }
  // Bytes of drip answers sent so far.
  size_t dripped() {
    std::lock_guard<std::mutex> g(mu_);
    return dripped_;
  }

 private:
  bool wait_readable(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    for (;;) {
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return false;
      if (p[0].revents) return true;
    }
  }
  // The request head and, when it states one, its body.
  std::string read_request(int fd) {
    std::string req;
    char buf[4096];
    for (;;) {
      const size_t head_end = req.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        size_t want = 0;
        const size_t cl = req.find("Content-Length:");
        if (cl != std::string::npos && cl < head_end) want = std::stoul(req.substr(cl + 15));
        if (req.size() >= head_end + 4 + want) return req;
      }
      if (!wait_readable(fd)) return req;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return req;
      req.append(buf, static_cast<size_t>(n));
    }
  }
  void run() {
    for (;;) {
      if (!wait_readable(listen_)) return;
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const std::string req = read_request(fd);
      std::string answer;
      {
        std::lock_guard<std::mutex> g(mu_);
        requests_.push_back(req);
        if (!answers_.empty()) {
          answer = answers_.front();
          answers_.pop_front();
        }
      }
      got_.notify_all();
      if (answer == kSilent) {
        // Held open and unanswered until the server ends; the next connection is served.
        std::lock_guard<std::mutex> g(mu_);
        held_.push_back(fd);
        continue;
      }
      if (answer.rfind(kDrip, 0) == 0) {
        drip(fd, answer.substr(std::strlen(kDrip)));
        ::close(fd);
        continue;
      }
      size_t off = 0;
      while (off < answer.size()) {
        const ssize_t n = ::send(fd, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(fd);
    }
  }
  void drip(int fd, const std::string &answer) {
    for (char c : answer) {
      pollfd p = {stop_pipe_[0], POLLIN, 0};
      if (::poll(&p, 1, kDripMs) != 0) return;  // the server ends
      if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return;  // the client went away
      std::lock_guard<std::mutex> g(mu_);
      ++dripped_;
    }
  }
  int listen_ = -1;
  int port_ = 0;
  int stop_pipe_[2] = {-1, -1};
  std::mutex mu_;
  std::condition_variable got_;
  std::deque<std::string> answers_;
  std::vector<std::string> requests_;
  std::vector<int> held_;  // silent connections
  size_t dripped_ = 0;
  std::thread thread_;
};

}  // namespace testsupport
