// Parameters of the HTTP download and upload tests and of the UDP echo
// server, kept in the diagnostics state files (both profiles name the same
// lx_dl_*, lx_ul_* and lx_echo_* functions), and the runs of the two tests.
#include <arpa/inet.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

#include "linux_diag.h"
#include "linux_diag_files.h"
#include "linux_http_diag.h"
#include "linux_map.h"
#include "linux_sys.h"
#include "linux_udp_echo.h"
#include "simgw_base.h"
#include "simgw_state.h"

using namespace linuxdev;

namespace {

constexpr size_t kText = 256;     // char[256] of the records, NUL included
constexpr int kRefused = -2;      // 9007
constexpr int kRunDiagnostic = 2; // queue the diagnostics task

// What a line holds and how a write of it is checked.
enum class Kind : char {
  State,      // DiagnosticsState: "Requested", or "Canceled" (kept as "None")
  Interface,  // empty or an IP.Interface path
  Url,        // an http:// URL
  Number,     // a number in [lo, hi]
  Address,    // empty or an IP address
  Time,       // a result time (read only)
  Count,      // a result count (read only)
};

struct Field {
  DiagFile file;
  int line;
  Kind kind;
  int64_t lo, hi;
};

std::string text_arg(const void *data) {
  const char *s = static_cast<const char *>(data);
  return std::string(s, strnlen(s, 4096));
}

bool valid_address(const std::string &v) {
  in_addr a4{};
  in6_addr a6{};
  return inet_pton(AF_INET, v.c_str(), &a4) == 1 || inet_pton(AF_INET6, v.c_str(), &a6) == 1;
}

int64_t number_of(const std::string &line) {
  if (line.empty() || line.size() > 18 || line.find_first_not_of("-0123456789") != std::string::npos) return 0;
  return std::stoll(line);
}

Requests &requests(DiagFile f) {
  static Requests download, upload;
  return f == DiagFile::Download ? download : upload;
}

// --- the UDP echo server ----------------------------------------------------

void persist_counters(const EchoCounters &c) {
  edit_diag_file(DiagFile::Echo, [&](std::vector<std::string> &l) {
    l[echo::PacketsReceived] = std::to_string(c.packets_received);
    l[echo::PacketsResponded] = std::to_string(c.packets_responded);
    l[echo::BytesReceived] = std::to_string(c.bytes_received);
    l[echo::BytesResponded] = std::to_string(c.bytes_responded);
    l[echo::First] = c.first.empty() ? kTimeZero : c.first;
    l[echo::Last] = c.last.empty() ? kTimeZero : c.last;
    return true;
  });
}

// One server for the library's life; its destructor stops it at unload.
UdpEchoServer &echo_server() {
  static UdpEchoServer server(persist_counters);
  return server;
}

EchoConfig echo_config(const std::vector<std::string> &l) {
  EchoConfig c;
  c.enable = l[echo::Enable] == "1";
  c.port = static_cast<int>(number_of(l[echo::Port]));
  c.source = l[echo::Source];
  c.ifname = ifname_of(l[echo::Interface]);
  c.echo_plus = l[echo::PlusEnabled] == "1";
  return c;
}

// The echo file's lines with the running server's counters.
std::vector<std::string> echo_lines() {
  std::vector<std::string> l = read_diag_file(DiagFile::Echo);
  if (l[echo::Enable] != "1") return l;
  const EchoCounters c = echo_server().counters();
  l[echo::PacketsReceived] = std::to_string(c.packets_received);
  l[echo::PacketsResponded] = std::to_string(c.packets_responded);
  l[echo::BytesReceived] = std::to_string(c.bytes_received);
  l[echo::BytesResponded] = std::to_string(c.bytes_responded);
  if (!c.first.empty()) l[echo::First] = c.first;
  if (!c.last.empty()) l[echo::Last] = c.last;
  return l;
}

// --- reads and writes -------------------------------------------------------

int read_field(const Field &f, void *data) {
  const std::vector<std::string> l = f.file == DiagFile::Echo ? echo_lines() : read_diag_file(f.file);
  const std::string &v = l[static_cast<size_t>(f.line)];
  if (f.kind == Kind::Number || f.kind == Kind::Count) {
    const auto n = static_cast<int32_t>(static_cast<uint32_t>(number_of(v)));
    std::memcpy(data, &n, sizeof n);
    return 0;
  }
  std::string text = v;
  // The file's times are UTC; the idle one is the standard's unknown time.
  if (f.kind == Kind::Time) text = v == kTimeZero ? "0001-01-01T00:00:00Z" : v + "Z";
  simgw::copy_text(data, kText, text);
  return 0;
}

// The written value as the line's text; kRefused when it cannot be one.
int checked_value(const Field &f, const void *data, std::string &out) {
  if (f.kind == Kind::Number) {
    int32_t n = 0;
    std::memcpy(&n, data, sizeof n);
    // Unsigned parameters arrive as their bits.
    const int64_t v = f.lo >= 0 ? int64_t{static_cast<uint32_t>(n)} : int64_t{n};
    if (v < f.lo || v > f.hi) return kRefused;
    out = std::to_string(v);
    return 0;
  }
  out = text_arg(data);
  if (out.size() >= kText) return kRefused;
  switch (f.kind) {
    case Kind::State:
      // A cancellation leaves the idle state.
      if (out == "Canceled") {
        out = "None";
        return 0;
      }
      return out == "Requested" ? 0 : kRefused;
    case Kind::Interface: return out.empty() || !ifname_of(out).empty() ? 0 : kRefused;
    case Kind::Url: {
      HttpUrl u;
      return parse_http_url(out, u) ? 0 : kRefused;
    }
    case Kind::Address: return out.empty() || valid_address(out) ? 0 : kRefused;
    default: return -1;
  }
}

int write_field(const Field &f, const void *data) {
  if (f.kind == Kind::Time || f.kind == Kind::Count) return -1;
  std::string value;
  const int rc = checked_value(f, data, value);
  if (rc != 0) return rc;
  std::vector<std::string> before;
  bool voided = false;
  const bool written = edit_diag_file(f.file, [&](std::vector<std::string> &l) {
    before = l;
    // Enabling the echo server clears its counters and times.
    if (f.file == DiagFile::Echo && f.line == echo::Enable && value == "1" && l[echo::Enable] != "1")
      for (int i = echo::PacketsReceived; i <= echo::Last; ++i) l[static_cast<size_t>(i)] = diag_default(DiagFile::Echo, i);
    l[static_cast<size_t>(f.line)] = value;
    if (f.file == DiagFile::Echo || f.kind == Kind::State) return true;
    // A changed test setting voids the last results and stops a run that
    // uses the old ones, unless a request made since waits for its run.
    const Requests &req = requests(f.file);
    const bool running_own = req.running && req.generation == req.run_generation;
    voided = l[dl::State] != "Requested" || running_own;
    if (voided) l[dl::State] = "None";
    return true;
  });
  if (!written) return -1;
  if (f.kind == Kind::State || voided) requests(f.file).request();
  if (f.kind == Kind::State) return value == "Requested" ? kRunDiagnostic : 0;
  if (f.file != DiagFile::Echo) return 0;
  if (echo_server().apply(echo_config(read_diag_file(DiagFile::Echo)))) return 0;
  // The server cannot have this setting (the port is taken): the file says what runs.
  edit_diag_file(DiagFile::Echo, [&](std::vector<std::string> &l) {
    l[static_cast<size_t>(f.line)] = before[static_cast<size_t>(f.line)];
    return true;
  });
  simgw::log_event("UDP echo server: cannot listen on port " + before[echo::Port]);
  return -1;
}

int field_call(const Field &f, int mode, void *data) {
  if (data == nullptr) return -1;
  if (mode == 0) return read_field(f, data);
  return mode == 1 ? write_field(f, data) : -1;
}

// --- the runs -----------------------------------------------------------------

int timeout_ms() {
  const long s = std::strtol(setting("CPE_LINUX_DIAG_TIMEOUT", "60").c_str(), nullptr, 10);
  return static_cast<int>(s > 0 && s <= 3600 ? s : 60) * 1000;
}

void run_one(DiagFile f) {
  const bool up = f == DiagFile::Upload;
  std::vector<std::string> l = read_diag_file(f);
  if (l[dl::State] != "Requested") return;
  Requests &req = requests(f);
  req.running = true;
  const uint64_t generation = req.generation;
  req.run_generation = generation;
  req.drain();

  HttpTest t;
  t.url = l[dl::Url];
  t.upload = up;
  t.upload_length = up ? static_cast<uint64_t>(number_of(l[ul::Length])) : 0;
  t.dscp = static_cast<int>(number_of(l[dl::Dscp]));
  t.ethernet_priority = static_cast<int>(number_of(l[dl::Priority]));
  t.timeout_ms = timeout_ms();
  t.cancel_fd = req.cancel_fd;
  const std::string ifname = ifname_of(l[dl::Interface]);
  uint64_t at_begin = 0, at_end = 0;
  if (!ifname.empty()) {
    t.bind_address = source_address(ifname);
    // The interface's own counter between BOM and EOM.
    const char *counter = up ? "tx_bytes" : "rx_bytes";
    t.mark = [&, counter](bool end) { (end ? at_end : at_begin) = link_counter(ifname, counter); };
  }
  const HttpResult r = run_http_test(t);
  req.running = false;
  req.run_generation = UINT64_MAX;

  edit_diag_file(f, [&](std::vector<std::string> &out) {
    // A request made since the run began has the last word.
    if (req.generation != generation || r.cancelled || out[dl::State] != "Requested") return false;
    const bool ok = r.state == "Completed";
    auto time_or_zero = [&](const std::string &v) { return ok && !v.empty() ? v : std::string(kTimeZero); };
    const uint64_t total = ifname.empty() ? r.test_bytes : at_end - at_begin;
    auto at = [&](int u, int d) { return static_cast<size_t>(up ? u : d); };
    out[dl::State] = r.state;
    out[at(ul::Rom, dl::Rom)] = time_or_zero(r.rom);
    out[at(ul::Bom, dl::Bom)] = time_or_zero(r.bom);
    out[at(ul::Eom, dl::Eom)] = time_or_zero(r.eom);
    out[at(ul::TcpRequest, dl::TcpRequest)] = time_or_zero(r.tcp_open_request);
    out[at(ul::TcpResponse, dl::TcpResponse)] = time_or_zero(r.tcp_open_response);
    // The records hold int: larger counts stop at its top.
    auto count = [&](uint64_t v) { return std::to_string(ok ? std::min<uint64_t>(v, INT32_MAX) : 0); };
    if (up) {
      out[ul::TotalSent] = count(total);
    } else {
      out[dl::TestBytes] = count(r.test_bytes);
      out[dl::TotalReceived] = count(total);
    }
    return true;
  });
  simgw::log_event(std::string(up ? "upload" : "download") + " test: " + r.state);
}

}  // namespace

namespace linuxdev {

// "Device.IP.Interface.N" (a trailing dot allowed) naming an interface the
// system has: its name; empty otherwise.
std::string ifname_of(const std::string &path) {
  static const std::string kPrefix = "Device.IP.Interface.";
  if (path.compare(0, kPrefix.size(), kPrefix) != 0) return {};
  std::string n = path.substr(kPrefix.size());
  if (!n.empty() && n.back() == '.') n.pop_back();
  if (n.empty() || n.size() > 6 || n.find_first_not_of("0123456789") != std::string::npos) return {};
  return interface_name(std::stoi(n));
}

// An IPv4 address of `ifname` (else an IPv6 one) to send from.
std::string source_address(const std::string &ifname) {
  std::string v6;
  for (const Address &a : addresses()) {
    if (a.ifname != ifname) continue;
    if (!a.v6) return a.addr;
    if (v6.empty() && a.addr.rfind("fe80", 0) != 0) v6 = a.addr;
  }
  return v6;
}

void run_transfer_diagnostics() {
  run_one(DiagFile::Download);
  run_one(DiagFile::Upload);
}

void cancel_transfer_diagnostics() {
  requests(DiagFile::Download).cancel();
  requests(DiagFile::Upload).cancel();
}

}  // namespace linuxdev

#define LX_FIELD(name, file, line, kind, lo, hi)                      \
  DEV_API int name(int m, void *d, int *) {                           \
    static constexpr Field f{file, line, kind, lo, hi};               \
    return field_call(f, m, d);                                       \
  }

LX_FIELD(lx_dl_state, DiagFile::Download, dl::State, Kind::State, 0, 0)
LX_FIELD(lx_dl_interface, DiagFile::Download, dl::Interface, Kind::Interface, 0, 0)
LX_FIELD(lx_dl_url, DiagFile::Download, dl::Url, Kind::Url, 0, 0)
LX_FIELD(lx_dl_dscp, DiagFile::Download, dl::Dscp, Kind::Number, 0, 63)
LX_FIELD(lx_dl_priority, DiagFile::Download, dl::Priority, Kind::Number, 0, 7)
LX_FIELD(lx_dl_rom, DiagFile::Download, dl::Rom, Kind::Time, 0, 0)
LX_FIELD(lx_dl_bom, DiagFile::Download, dl::Bom, Kind::Time, 0, 0)
LX_FIELD(lx_dl_eom, DiagFile::Download, dl::Eom, Kind::Time, 0, 0)
LX_FIELD(lx_dl_test_bytes, DiagFile::Download, dl::TestBytes, Kind::Count, 0, 0)
LX_FIELD(lx_dl_total_bytes, DiagFile::Download, dl::TotalReceived, Kind::Count, 0, 0)
LX_FIELD(lx_dl_tcp_request, DiagFile::Download, dl::TcpRequest, Kind::Time, 0, 0)
LX_FIELD(lx_dl_tcp_response, DiagFile::Download, dl::TcpResponse, Kind::Time, 0, 0)

LX_FIELD(lx_ul_state, DiagFile::Upload, ul::State, Kind::State, 0, 0)
LX_FIELD(lx_ul_interface, DiagFile::Upload, ul::Interface, Kind::Interface, 0, 0)
LX_FIELD(lx_ul_url, DiagFile::Upload, ul::Url, Kind::Url, 0, 0)
LX_FIELD(lx_ul_dscp, DiagFile::Upload, ul::Dscp, Kind::Number, 0, 63)
LX_FIELD(lx_ul_priority, DiagFile::Upload, ul::Priority, Kind::Number, 0, 7)
LX_FIELD(lx_ul_length, DiagFile::Upload, ul::Length, Kind::Number, 0, INT32_MAX)
LX_FIELD(lx_ul_rom, DiagFile::Upload, ul::Rom, Kind::Time, 0, 0)
LX_FIELD(lx_ul_bom, DiagFile::Upload, ul::Bom, Kind::Time, 0, 0)
LX_FIELD(lx_ul_eom, DiagFile::Upload, ul::Eom, Kind::Time, 0, 0)
LX_FIELD(lx_ul_total_bytes, DiagFile::Upload, ul::TotalSent, Kind::Count, 0, 0)
LX_FIELD(lx_ul_tcp_request, DiagFile::Upload, ul::TcpRequest, Kind::Time, 0, 0)
LX_FIELD(lx_ul_tcp_response, DiagFile::Upload, ul::TcpResponse, Kind::Time, 0, 0)

LX_FIELD(lx_echo_enable, DiagFile::Echo, echo::Enable, Kind::Number, 0, 1)
LX_FIELD(lx_echo_interface, DiagFile::Echo, echo::Interface, Kind::Interface, 0, 0)
LX_FIELD(lx_echo_port, DiagFile::Echo, echo::Port, Kind::Number, 1, 65535)
LX_FIELD(lx_echo_source, DiagFile::Echo, echo::Source, Kind::Address, 0, 0)
LX_FIELD(lx_echo_plus, DiagFile::Echo, echo::PlusEnabled, Kind::Number, 0, 1)
LX_FIELD(lx_echo_plus_supported, DiagFile::Echo, echo::PlusSupported, Kind::Count, 0, 0)
LX_FIELD(lx_echo_packets_received, DiagFile::Echo, echo::PacketsReceived, Kind::Count, 0, 0)
LX_FIELD(lx_echo_packets_responded, DiagFile::Echo, echo::PacketsResponded, Kind::Count, 0, 0)
LX_FIELD(lx_echo_bytes_received, DiagFile::Echo, echo::BytesReceived, Kind::Count, 0, 0)
LX_FIELD(lx_echo_bytes_responded, DiagFile::Echo, echo::BytesResponded, Kind::Count, 0, 0)
LX_FIELD(lx_echo_first, DiagFile::Echo, echo::First, Kind::Time, 0, 0)
LX_FIELD(lx_echo_last, DiagFile::Echo, echo::Last, Kind::Time, 0, 0)
#undef LX_FIELD

// The transports the tests speak.
DEV_API int lx_http_transport(int m, void *d, int *) {
  if (m != 0 || d == nullptr) return -1;
  simgw::copy_text(d, kText, "HTTP");
  return 0;
}
