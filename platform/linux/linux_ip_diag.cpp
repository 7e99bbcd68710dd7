// Ping (IPPing, IPPingDiagnostics) and route trace (TraceRoute,
// TraceRouteDiagnostics) of both Linux profiles. Their parameters are the
// engine's stored values (functions lxd_* in TR-181, lxd98_* in TR-098);
// this file checks the writes, runs the requested tests and stores the
// results with one save, unless a write superseded the run meanwhile.
#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "linux_diag.h"
#include "linux_probe.h"
#include "linux_sys.h"
#include "simgw_params.h"
#include "simgw_state.h"

using namespace linuxdev;

namespace {

struct Model {
  const char *prefix;
  bool tr181;
};
constexpr Model kModels[] = {{"lxd_", true}, {"lxd98_", false}};

enum class Test { kPing, kTrace };
const char *test_prefix(Test t) { return t == Test::kPing ? "ping_" : "trace_"; }

// A test's requests.
struct Run {
  Requests requests;
  // A run goes that no write has superseded yet.
  bool current() const { return requests.running && requests.generation == requests.run_generation; }
};
Run &run_of(Test t) {
  static Run ping, trace;
  return t == Test::kPing ? ping : trace;
}

std::string fn(const Model &m, Test t, const char *name) { return std::string(m.prefix) + test_prefix(t) + name; }
std::string value(const Model &m, Test t, const char *name) {
  return simgw::stored_value(fn(m, t, name).c_str(), nullptr);
}
unsigned number(const Model &m, Test t, const char *name) {
  return static_cast<unsigned>(std::strtoul(value(m, t, name).c_str(), nullptr, 10));
}

bool in_range(const std::string &text, unsigned long lo, unsigned long hi) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long v = std::strtoul(text.c_str(), nullptr, 10);
  return v >= lo && v <= hi;
}

// -2 for a value the test cannot run with.
int check(const Model &m, const std::string &param, const std::string &text) {
  bool ok = true;
  if (param == "count") ok = in_range(text, 1, 65535);
  else if (param == "tries") ok = in_range(text, 1, 3);
  else if (param == "timeout") ok = in_range(text, 1, 3600000);
  else if (param == "size") ok = in_range(text, 1, 65535);
  else if (param == "dscp") ok = in_range(text, 0, 63);
  else if (param == "max_hops") ok = in_range(text, 1, 64);
  else if (param == "protocol") ok = text == "Any" || text == "IPv4" || text == "IPv6";
  else if (param == "interface") ok = text.empty() || !m.tr181 || !ifname_of(text).empty();
  return ok ? 0 : -2;
}

ProbeTarget target(const Model &m, Test t) {
  ProbeTarget p;
  p.host = value(m, t, "host");
  const std::string protocol = m.tr181 ? value(m, t, "protocol") : "Any";
  p.family = protocol == "IPv4" ? AF_INET : protocol == "IPv6" ? AF_INET6 : 0;
  const std::string ifname = ifname_of(value(m, t, "interface"));
  if (!ifname.empty()) p.source = source_address(ifname);
  p.timeout_ms = number(m, t, "timeout");
  p.size = number(m, t, "size");
  p.dscp = number(m, t, "dscp");
  p.cancel_fd = run_of(t).requests.cancel_fd;
  return p;
}

// The state a failed test ends in: the profile's enumeration has no
// "cannot reach" state in TR-098, whose nearest is used.
std::string error_state(ProbeError e, const Model &m, Test t) {
  if (e == ProbeError::kResolve) return "Error_CannotResolveHostName";
  if (m.tr181) return e == ProbeError::kNoRoute ? "Error_NoRouteToHost" : "Error_Internal";
  if (t == Test::kTrace) return "Error_MaxHopCountExceeded";
  return e == ProbeError::kNoRoute ? "Error_Other" : "Error_Internal";
}

unsigned ms_of(uint64_t us) { return static_cast<unsigned>((us + 500) / 1000); }

// Marks the test's run begun; the generation its results belong to.
uint64_t begin(Run &r) {
  const uint64_t generation = r.requests.generation;
  r.requests.run_generation = generation;
  r.requests.drain();
  r.requests.running = true;
  return generation;
}

void store(const Model &m, Test t, Run &r, uint64_t generation, bool cancelled,
           const std::vector<simgw::StoredValue> &values, const std::vector<simgw::StoredList> &lists) {
  r.requests.running = false;
  r.requests.run_generation = UINT64_MAX;
  // A write since the run began (a new request, a changed parameter, a
  // cancellation) has the last word.
  const bool kept =
      !cancelled && simgw::store_values(values, lists, [&] { return r.requests.generation == generation; });
  simgw::log_event(std::string(m.tr181 ? "TR-181 " : "TR-098 ") + (t == Test::kPing ? "ping" : "trace") + ": " +
                   (kept ? values.front().text : "superseded, nothing kept"));
}

simgw::StoredValue text(const Model &m, Test t, const char *name, const std::string &v) { return {fn(m, t, name), {}, v}; }
simgw::StoredValue num(const Model &m, Test t, const char *name, uint64_t v) {
  return text(m, t, name, std::to_string(v));
}

unsigned interval_ms() {
  const long v = std::strtol(setting("CPE_LINUX_PING_INTERVAL_MS", "1000").c_str(), nullptr, 10);
  return static_cast<unsigned>(v >= 0 && v <= 60000 ? v : 1000);
}

void run_ping(const Model &m) {
  constexpr Test t = Test::kPing;
  if (value(m, t, "state") != "Requested") return;
  Run &r = run_of(t);
  const uint64_t generation = begin(r);
  const unsigned count = number(m, t, "count");
  const PingResult p = ping(target(m, t), count, interval_ms());
  uint64_t sum = 0, lo = 0, hi = 0;
  for (uint64_t us : p.rtt_us) {
    sum += us;
    lo = lo == 0 || us < lo ? us : lo;
    hi = us > hi ? us : hi;
  }
  const uint64_t avg = p.rtt_us.empty() ? 0 : sum / p.rtt_us.size();
  const std::string state = p.error == ProbeError::kNone ? "Complete" : error_state(p.error, m, t);
  std::vector<simgw::StoredValue> v = {text(m, t, "state", state),  num(m, t, "success", p.success),
                                       num(m, t, "failure", p.failure), num(m, t, "avg", ms_of(avg)),
                                       num(m, t, "min", ms_of(lo)),    num(m, t, "max", ms_of(hi))};
  if (m.tr181) {
    v.push_back(text(m, t, "used", p.source));
    v.push_back(num(m, t, "avg_us", avg));
    v.push_back(num(m, t, "min_us", lo));
    v.push_back(num(m, t, "max_us", hi));
  }
  if (!p.cancelled)
    simgw::log_event(std::string("ping ") + p.address + " through the " +
                     (p.datagram ? "unprivileged ICMP socket" : "raw ICMP socket") + ": " +
                     std::to_string(p.success) + " of " + std::to_string(count) + " answered");
  store(m, t, r, generation, p.cancelled, v, {});
}

std::string joined(const std::vector<unsigned> &times) {
  std::string out;
  for (unsigned ms : times) {
    if (!out.empty()) out += ',';
    out += std::to_string(ms);
  }
  return out;
}

void run_trace(const Model &m) {
  constexpr Test t = Test::kTrace;
  if (value(m, t, "state") != "Requested") return;
  Run &r = run_of(t);
  const uint64_t generation = begin(r);
  const TraceResult tr = trace_route(target(m, t), number(m, t, "tries"), number(m, t, "max_hops"));
  std::string state = "Complete";
  if (tr.error != ProbeError::kNone) state = error_state(tr.error, m, t);
  else if (!tr.reached) state = "Error_MaxHopCountExceeded";
  std::vector<simgw::StoredValue> v = {text(m, t, "state", state), num(m, t, "response", tr.reached ? tr.response_ms : 0)};
  if (m.tr181) v.push_back(text(m, t, "used", tr.source));
  simgw::StoredList hops{std::string(m.prefix) + "trace_hops", {}};
  const std::string hop = std::string(m.prefix) + "hop_";
  for (size_t i = 0; i < tr.hops.size(); ++i) {
    const int n = static_cast<int>(i + 1);
    const TraceHop &h = tr.hops[i];
    // No reverse lookup: a name server that does not answer would hold the
    // test for its time-outs at every hop.
    v.push_back({hop + "host", {n, 0, 0, 0}, h.address});
    v.push_back({hop + "address", {n, 0, 0, 0}, h.address});
    v.push_back({hop + "error", {n, 0, 0, 0}, std::to_string(h.error_code)});
    v.push_back({hop + "times", {n, 0, 0, 0}, joined(h.rtt_ms)});
    hops.instances.push_back(n);
  }
  store(m, t, r, generation, tr.cancelled, v, {hops});
}

// The model and test a parameter function belongs to, with the parameter's
// short name; false for any other function.
bool owner(const char *func, const Model *&model, Test &test, std::string &param) {
  const std::string f = func;
  for (const Model &m : kModels) {
    for (Test t : {Test::kPing, Test::kTrace}) {
      const std::string p = std::string(m.prefix) + test_prefix(t);
      if (f.compare(0, p.size(), p) != 0) continue;
      model = &m;
      test = t;
      param = f.substr(p.size());
      return true;
    }
  }
  return false;
}

}  // namespace

namespace linuxdev {

void run_ip_diagnostics() {
  for (const Model &m : kModels) {
    run_ping(m);
    run_trace(m);
  }
}

void cancel_ip_diagnostics() {
  run_of(Test::kPing).requests.cancel();
  run_of(Test::kTrace).requests.cancel();
}

}  // namespace linuxdev

// A write to a test's parameters while that test runs stops the run: a new
// request or a cancellation through the state (the engine stores it), any
// other parameter by setting the state to "None".
int simgw::on_diagnostics_write(const char *func, const std::string &text, const int *,
                                const std::function<void(const char *, const std::string &)> &set_sibling) {
  const Model *m = nullptr;
  Test t = Test::kPing;
  std::string param;
  if (!owner(func, m, t, param)) return 0;
  const int rc = check(*m, param, text);
  if (rc != 0) return rc;
  Run &r = run_of(t);
  if (param == "state") {
    r.requests.request();
  } else if (r.current()) {
    r.requests.request();
    set_sibling(fn(*m, t, "state").c_str(), "None");
  }
  return 0;
}
