// The diagnostics this library runs when the agent calls its diagnostic
// function: each runs the tests whose DiagnosticsState is "Requested", and
// stops early when the agent cancels (from another thread).
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "simgw_state.h"

namespace linuxdev {

// Requests of one test kind: a request made while a run goes on cancels the
// run, and the run's results are kept only when no request came since it began.
struct Requests {
  std::atomic<uint64_t> generation{0};
  std::atomic<bool> running{false};
  std::atomic<uint64_t> run_generation{UINT64_MAX};  // the request the running run serves
  int cancel_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  Requests() = default;
  Requests(const Requests &) = delete;
  Requests &operator=(const Requests &) = delete;
  ~Requests() {
    if (cancel_fd >= 0) ::close(cancel_fd);
  }
  void request() {
    ++generation;
    cancel();
  }
  void cancel() const {
    const uint64_t one = 1;
    if (running && cancel_fd >= 0 && ::write(cancel_fd, &one, sizeof one) < 0) simgw::log_event("cancel not signalled");
  }
  void drain() const {
    uint64_t n = 0;
    if (cancel_fd >= 0 && ::read(cancel_fd, &n, sizeof n) < 0) n = 0;
  }
};

// "Device.IP.Interface.N" (a trailing dot allowed) naming an interface the
// system has: its name; empty otherwise.
std::string ifname_of(const std::string &path);
// An IPv4 address of `ifname` (else an IPv6 one) to send from.
std::string source_address(const std::string &ifname);

// HTTP download and upload tests (linux_diag_params.cpp).
void run_transfer_diagnostics();
void cancel_transfer_diagnostics();
// Ping and route trace (linux_ip_diag.cpp).
void run_ip_diagnostics();
void cancel_ip_diagnostics();

}  // namespace linuxdev
