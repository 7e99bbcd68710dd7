// The UDP echo server of an ACS's echo test: it answers the datagrams of one
// source address on its port (with the Echo Plus fields filled in when asked)
// and counts what it received and answered. One thread while enabled, stopped
// by the object's one stop path (its destructor too).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace linuxdev {

struct EchoConfig {
  bool enable = false;
  int port = 1500;
  std::string source;  // the only address answered; empty: none
  std::string ifname;  // the interface to listen on; empty: all
  bool echo_plus = false;
  bool operator==(const EchoConfig &) const = default;
};

struct EchoCounters {
  uint32_t packets_received = 0, packets_responded = 0;
  uint32_t bytes_received = 0, bytes_responded = 0;  // UDP header included
  std::string first, last;  // times of the first and last packet received; empty before one
};

class UdpEchoServer {
 public:
  // `persist` is called from the server's thread with the counters, at most
  // once a second while datagrams come and once when they stop coming.
  explicit UdpEchoServer(std::function<void(const EchoCounters &)> persist = nullptr);
  ~UdpEchoServer();
  UdpEchoServer(const UdpEchoServer &) = delete;
  UdpEchoServer &operator=(const UdpEchoServer &) = delete;

  // Runs the server as `c` says: started, moved to another port or source,
  // or stopped. The counters start from zero when it goes from disabled to
  // enabled. False when the socket cannot be had (the server is then off).
  bool apply(const EchoConfig &c);
  void stop();
  bool running() const;
  EchoCounters counters() const;
  // The port bound (the configured one; useful when 0 let the kernel pick).
  int bound_port() const;

 private:
  // Under control_.
  bool start_thread(const EchoConfig &c);
  void stop_thread();
  // The server's thread.
  void serve(int sock, int wake, EchoConfig c);
  void save();

  std::function<void(const EchoCounters &)> persist_;
  mutable std::mutex control_;  // apply and stop, one at a time
  std::thread thread_;          // under control_
  int wake_ = -1;               // eventfd written to stop the thread; under control_
  mutable std::mutex mu_;       // what the thread and the readers share
  int port_ = 0;
  EchoConfig config_;
  EchoCounters counters_;
};

}  // namespace linuxdev
