// One HTTP download or upload test, timed the way an ACS's throughput test
// wants it: when the TCP open was sent and answered, when the request went
// out, when the first and the last data moved. Plain http:// only (the
// agent's TLS code lives above this library). Every wait is bounded by the
// test's deadline; the body is counted, never kept.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <functional>
#include <string>

namespace linuxdev {

// "http://HOST[:PORT][/PATH]" split; false for any other form, and for a URL
// with spaces, control characters, user information or a port out of range.
// HOST keeps no brackets; PATH defaults to "/".
struct HttpUrl {
  std::string host, port, path;
};
bool parse_http_url(const std::string &url, HttpUrl &out);

// Time in UTC with microseconds, "YYYY-MM-DDTHH:MM:SS.uuuuuu".
std::string utc_micro(const timespec &t);

struct HttpTest {
  std::string url;
  bool upload = false;
  uint64_t upload_length = 0;  // bytes of the PUT body
  int dscp = 0;                // 0..63, into the IP header
  int ethernet_priority = 0;   // 0..7, the socket priority
  std::string bind_address;    // local source address; empty: the kernel's choice
  int timeout_ms = 60000;      // the whole test, name lookup excluded
  int cancel_fd = -1;          // readable: stop now
  // Called at the begin (false: the download's request, the upload's first
  // body byte) and at EOM of a completed transfer (true), to sample interface
  // counters.
  std::function<void(bool end)> mark;
};

struct HttpResult {
  // "Completed" or the standard's error state.
  std::string state;
  bool cancelled = false;
  // Empty until reached.
  std::string tcp_open_request, tcp_open_response, rom, bom, eom;
  // Download: every byte of the response (status line and headers too);
  // upload: the body bytes sent.
  uint64_t test_bytes = 0;
};

HttpResult run_http_test(const HttpTest &test);

}  // namespace linuxdev
