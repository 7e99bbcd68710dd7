// The Linux library's ping and route trace across a router, as an ACS runs
// them through the real agent: three network namespaces (the agent's host, a
// router, a far host) joined by veth pairs, private addresses only. Each round
// requests both tests in one session; "8 DIAGNOSTICS COMPLETE" opens the next,
// which reads the results with GetParameterValues and requests the next round.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent_process.h"
#include "cwmp_schema.h"
#include "it_session_support.h"

using namespace std::chrono_literals;
using sessiontest::AcsSim;
using sessiontest::body_of;
using sessiontest::gpv;
using sessiontest::Rec;
using sessiontest::rpc;
using sessiontest::value_of;
using testsupport::AgentSandbox;
using testsupport::Process;

namespace {

// Builds a small routed network out of namespaces, runs the agent in its host end against a
// scripted ACS simulator, and checks what the agent reports for ping and route trace. The
// fixture's SetUp creates the network and fills the sandbox's environment and store, which have to
// be complete before the agent process starts. run_rounds turns a list of targets into ACS
// sessions and returns the bodies of the read answers, which the first test compares by round
// number. The second test starts its own agent, because it has to send a connection request while
// a ping is running. The Model parameter supplies the parameter names and expected states, so the
// same test bodies serve two data models.
constexpr const char *kIp = "/usr/sbin/ip";

using testsupport::run_command;

// host (10.81.1.2, fd81:1::2) - router (10.81.1.1 | 10.81.2.1) - far
// (10.81.2.2, fd81:2::2). The router answers 10.99.0.0/16 with "network
// unreachable". Removed with the object.
class RoutedNetwork {
 public:
  // Any failed command ends the constructor early with ready still false. It returns instead of
  // throwing, so the destructor still runs and removes what was made up to then.
  RoutedNetwork() {
    // The process id keeps the namespace names of test processes running at the same time apart.
    const std::string tag = std::to_string(getpid());
    host = "cpe-rh-" + tag;
    router = "cpe-rr-" + tag;
    far = "cpe-rf-" + tag;
    for (const std::string *ns : {&host, &router, &far}) {
      if (!run_command({kIp, "netns", "add", *ns}, &error)) return;
      // Recorded only once the add has succeeded, so the destructor never deletes a namespace this
      // object did not create.
      made_.push_back(*ns);
    }
    using Steps = std::vector<std::vector<std::string>>;
    // The order matters: links come before their addresses, and interfaces are up before the
    // default routes, because the kernel refuses a route through a gateway it cannot reach yet.
    // "nodad" skips duplicate address detection, which would otherwise leave the IPv6 addresses
    // tentative for a while. Loopback starts down in a new namespace and is needed in the host,
    // where curl calls the agent on 127.0.0.1.
    const Steps steps = {
        {kIp, "-n", host, "link", "add", "h0", "type", "veth", "peer", "name", "r0", "netns", router},
        {kIp, "-n", far, "link", "add", "f0", "type", "veth", "peer", "name", "r1", "netns", router},
        {kIp, "-n", host, "addr", "add", "10.81.1.2/24", "dev", "h0"},
        {kIp, "-n", router, "addr", "add", "10.81.1.1/24", "dev", "r0"},
        {kIp, "-n", router, "addr", "add", "10.81.2.1/24", "dev", "r1"},
        {kIp, "-n", far, "addr", "add", "10.81.2.2/24", "dev", "f0"},
        {kIp, "-n", host, "-6", "addr", "add", "fd81:1::2/64", "dev", "h0", "nodad"},
        {kIp, "-n", router, "-6", "addr", "add", "fd81:1::1/64", "dev", "r0", "nodad"},
        {kIp, "-n", router, "-6", "addr", "add", "fd81:2::1/64", "dev", "r1", "nodad"},
        {kIp, "-n", far, "-6", "addr", "add", "fd81:2::2/64", "dev", "f0", "nodad"},
        {kIp, "-n", host, "link", "set", "lo", "up"},
        {kIp, "-n", host, "link", "set", "h0", "up"},
        {kIp, "-n", router, "link", "set", "r0", "up"},
        {kIp, "-n", router, "link", "set", "r1", "up"},
        {kIp, "-n", far, "link", "set", "f0", "up"},
        {kIp, "-n", host, "route", "add", "default", "via", "10.81.1.1"},
        {kIp, "-n", far, "route", "add", "default", "via", "10.81.2.1"},
        {kIp, "-n", host, "-6", "route", "add", "default", "via", "fd81:1::1"},
        {kIp, "-n", far, "-6", "route", "add", "default", "via", "fd81:2::1"},
        {kIp, "-n", router, "route", "add", "unreachable", "10.99.0.0/16"},
        // Forwarding, and ICMP errors without the rate limit (a test sends
        // many in a short time).
        sysctl(router, "net.ipv4.ip_forward=1"),
        sysctl(router, "net.ipv6.conf.all.forwarding=1"),
        sysctl(router, "net.ipv4.icmp_ratelimit=0"),
        sysctl(router, "net.ipv6.icmp.ratelimit=0"),
        sysctl(far, "net.ipv4.icmp_ratelimit=0"),
        sysctl(far, "net.ipv6.icmp.ratelimit=0"),
    };
    for (const std::vector<std::string> &s : steps)
      if (!run_command(s, &error)) return;
    // At most 250 waits of 20 ms, about five seconds plus the time the ip commands take. The loop
    // can also end because the count ran out, so the state is asked for once more afterwards.
    for (int i = 0; i < 250 && !reaches(); ++i) usleep(20000);
    ready = reaches();
    if (!ready) error = "the veth pairs have no carrier";
  }
  // Deleting a namespace destroys the veth ends in it, and a veth end takes its peer along, so the
  // links need no removal of their own.
  ~RoutedNetwork() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) run_command({kIp, "netns", "del", *it});
  }
  // Only builds the command; the caller runs it. It has to execute inside the namespace, since
  // these network settings are kept per namespace.
  static std::vector<std::string> sysctl(const std::string &ns, const std::string &setting) {
    return {kIp, "netns", "exec", ns, "sysctl", "-q", "-w", setting};
  }
  // A command prefix: callers append the program and its arguments, or hand it to the simulator.
  std::vector<std::string> in_host() const { return {kIp, "netns", "exec", host}; }
  std::string host, router, far, error;
  bool ready = false;

 private:
  // Every veth end has its carrier (it comes a moment after both ends are up).
  bool reaches() {
    // Each device is paired with its namespace because it is visible only there.
    const std::pair<const std::string *, const char *> ends[] = {{&host, "h0"}, {&router, "r0"}, {&router, "r1"}, {&far, "f0"}};
    for (const auto &[ns, dev] : ends) {
      std::string out;
      // A veth end whose peer is still down shows LOWERLAYERDOWN, not UP, so this text proves both
      // ends. A failed command counts as not up.
      if (!run_command({kIp, "-n", *ns, "link", "show", "dev", dev}, &out) || out.find("state UP") == std::string::npos)
        return false;
    }
    return true;
  }
  std::vector<std::string> made_;
};

// What differs between the data models: object paths, leaf names and the states expected for an
// unreachable target. The tests take these from here and hold no path of their own.
struct Model {
  const char *name;
  bool tr181;
  const char *ping, *trace;  // the objects, with their trailing dot
  const char *hop_address, *hop_error, *hop_times;
  const char *ping_unreachable, *trace_unreachable;  // the profile's "cannot reach" states
  bool unprivileged;  // the host's group may open ICMP datagram sockets
};

// One round: what each test aims at.
struct Round {
  std::string ping_host, trace_host, protocol;  // protocol: TR-181 only
};

// Values go into the XML unescaped, so they must not contain characters such as < or &. The array
// length comes from the list: three entries give "ParameterValueStruct[3]".
std::string spv(const std::vector<std::array<std::string, 3>> &values) {
  std::string body = "<cwmp:SetParameterValues><ParameterList SOAP-ENC:arrayType=\"cwmp:ParameterValueStruct[" +
                     std::to_string(values.size()) + "]\">";
  for (const auto &[name, type, value] : values)
    body += "<ParameterValueStruct><Name>" + name + "</Name><Value xsi:type=\"" + type + "\">" + value +
            "</Value></ParameterValueStruct>";
  return body + "</ParameterList><ParameterKey>ip-diag</ParameterKey></cwmp:SetParameterValues>";
}

// The simulator and the agent are locals of run_rounds or of the test body, so they are destroyed
// before net_ deletes the namespaces they were started in.
class LinuxRouted : public ::testing::TestWithParam<Model> {
 protected:
  // A skip here keeps the test body from running, so the bodies may rely on net_ being ready.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    net_ = std::make_unique<RoutedNetwork>();
    if (!net_->ready) GTEST_SKIP() << "network namespaces not permitted here: " << net_->error;
    if (GetParam().unprivileged) {
      // The range covers all group ids, root's 0 included. A new namespace starts with a range
      // that admits no group, which is what the other model runs with.
      ASSERT_TRUE(run_command(RoutedNetwork::sysctl(net_->host, "net.ipv4.ping_group_range=0 2147483647")));
    }
    // The environment is handed over when the agent process is created, so a test can still change
    // an entry before that, as the second one does with the ping interval.
    box_.env()["CPE_LIBDEV_PATH"] = LINUX_LIBDEV_PATH;
    box_.env()["CPE_LINUX_STATE_DIR"] = box_.state_dir();
    box_.env()["CPE_LINUX_WATCH"] = "0";
    box_.env()["CPE_LINUX_PING_INTERVAL_MS"] = "50";
    // A name that cannot resolve fails at once, whatever resolver the host has.
    box_.env()["RES_OPTIONS"] = "timeout:1 attempts:1";
    box_.install_model("examples/linux/param.xml", "examples/linux/param_tr181.xml");
    // Both model files are installed; this entry selects the one served, 1 for TR-181 and 0 for
    // TR-098.
    box_.store_set("0x30000a", GetParam().tr181 ? "1" : "0", "short");
    // A periodic session would use up one of the scripted sessions and shift the ones after it.
    box_.store_set("0x300020", "0", "short");  // no periodic inform
  }
  // Appends a leaf to the object's path: ping("Host") is "Device.IP.Diagnostics.IPPing.Host" for
  // TR-181. With an empty leaf it is the object itself, which reads everything below it.
  std::string ping(const char *p) const { return std::string(GetParam().ping) + p; }
  std::string trace(const char *p) const { return std::string(GetParam().trace) + p; }
  std::string request(const Round &r) const {
    // The ping's state comes after its other parameters and the trace's state before them, so both
    // orders within one request are covered. That makes 11 entries for TR-098 and 13 for TR-181.
    std::vector<std::array<std::string, 3>> v = {
        {ping("Host"), "xsd:string", r.ping_host},
        {ping("NumberOfRepetitions"), "xsd:unsignedInt", "3"},
        {ping("Timeout"), "xsd:unsignedInt", "3000"},
        {ping("DataBlockSize"), "xsd:unsignedInt", "100"},
        {ping("DSCP"), "xsd:unsignedInt", "8"},
        {ping("DiagnosticsState"), "xsd:string", "Requested"},
        {trace("DiagnosticsState"), "xsd:string", "Requested"},
        {trace("Host"), "xsd:string", r.trace_host},  // after the state: the same request
        {trace("NumberOfTries"), "xsd:unsignedInt", "2"},
        {trace("Timeout"), "xsd:unsignedInt", "3000"},
        {trace("MaxHopCount"), "xsd:unsignedInt", "6"},
    };
    if (GetParam().tr181) {
      v.push_back({ping("ProtocolVersion"), "xsd:string", r.protocol});
      v.push_back({trace("ProtocolVersion"), "xsd:string", r.protocol});
    }
    return rpc(spv(v));
  }

  // Runs the rounds; the answer to the GetParameterValues that follows each
  // round's "8 DIAGNOSTICS COMPLETE", in order.
  std::vector<std::string> run_rounds(const std::vector<Round> &rounds) {
    std::vector<std::vector<std::string>> sessions;
    const std::string read = rpc(gpv({GetParam().ping, GetParam().trace}));
    // N rounds take N + 1 sessions: the first only requests, the last only reads. Three rounds
    // give request 0, read 0 and request 1, read 1 and request 2, read 2. The read goes before the
    // request, which sets both states back to Requested.
    for (size_t i = 0; i <= rounds.size(); ++i) {
      sessions.push_back({R"({"type":"inform_response"})"});
      if (i > 0) sessions.back().push_back(read);
      if (i < rounds.size()) sessions.back().push_back(request(rounds[i]));
      sessions.back().push_back(R"({"type":"empty"})");
    }
    AcsSim acs({}, sessiontest::script(sessions), net_->in_host());
    EXPECT_GT(acs.port(), 0);
    // The URL is known only once the simulator has its port, and the agent must find it in the
    // store when it starts.
    box_.store_set("0x300005", acs.url());
    std::vector<std::string> cmd = net_->in_host();
    cmd.insert(cmd.end(), {CPE_AGENT_PATH, "-F", box_.conf_dir(), "-P", box_.log_dir(), "-M", "1", "-L", "4"});
    // The program started is ip itself, with the agent's path among its arguments. "ip netns exec"
    // replaces itself with that program, so the signal sent by stop() reaches the agent.
    Process agent(cmd[0], std::vector<std::string>(cmd.begin() + 1, cmd.end()), box_.env(), box_.root());
    // The pointers refer to elements of the vector passed in and are valid only as long as it
    // lives.
    const auto answers = [](const std::vector<Rec> &r) {
      std::vector<const Rec *> out;
      for (const Rec &x : r)
        if (x.kind() == "GetParameterValuesResponse") out.push_back(&x);
      return out;
    };
    // The 120 seconds are for all rounds together.
    const bool done = acs.wait_for([&](const std::vector<Rec> &r) { return answers(r).size() >= rounds.size(); }, 120s);
    const std::vector<Rec> r = acs.records();
    // A timeout is recorded but does not end the function: the agent is still stopped and the
    // answers that came are returned, so the caller must check their number. Only the end of the
    // log is shown: 20000 characters start at 12000, and a log of up to 8000 is shown whole.
    if (!done) {
      const std::string log = testsupport::read_file(box_.log_dir() + "cpe.log");
      ADD_FAILURE() << acs.dump() << log.substr(log.size() > 8000 ? log.size() - 8000 : 0)
                    << testsupport::read_file(box_.state_dir() + "device.log");
    }
    const testsupport::RunResult end = agent.stop(SIGKILL, 5s);
    // A thread-sanitizer build of the agent reports on its standard error.
    EXPECT_EQ((end.out + end.err).find("ThreadSanitizer"), std::string::npos) << end.out + end.err;
    std::vector<std::string> out;
    size_t informs = 0;
    for (const Rec &x : r) {
      if (!body_of(x).empty()) EXPECT_SCHEMA_VALID(body_of(x));
      if (x.kind() != "Inform") continue;
      const std::vector<std::string> ev = x.events();
      const bool completed = std::find(ev.begin(), ev.end(), "8 DIAGNOSTICS COMPLETE") != ev.end();
      // The counter is compared before it is raised, so the first Inform must lack the event and
      // every later one must carry it. Four sessions expect false, true, true, true.
      EXPECT_EQ(completed, informs++ > 0) << x.line.substr(0, 400);
    }
    for (const Rec *a : answers(r)) out.push_back(body_of(*a));
    return out;
  }

  AgentSandbox box_;
  std::unique_ptr<RoutedNetwork> net_;
};

// One hop per router, the far host last with its "port unreachable" code;
// every probe answered.
TEST_P(LinuxRouted, PingAndTraceAcrossTheRouterAndTheirFailures) {
  const Model &m = GetParam();
  // The second and third rounds swap their targets, so ping and trace each meet both failures, and
  // each fails beside a test that fails for another reason. Names under .invalid are reserved and
  // never resolve.
  std::vector<Round> rounds = {{"10.81.2.2", "10.81.2.2", "IPv4"},
                               {"no-such-host.invalid", "10.99.0.1", "Any"},
                               {"10.99.0.1", "no-such-host.invalid", "Any"}};
  // Added last, so rounds 1 and 2 keep their indexes for both models; the checks below use them as
  // fixed numbers.
  if (m.tr181) rounds.push_back({"fd81:2::2", "fd81:2::2", "IPv6"});
  const std::vector<std::string> got = run_rounds(rounds);
  // Guards the indexing below, as run_rounds may return fewer answers after a timeout.
  ASSERT_EQ(got.size(), rounds.size());

  // Across the router, IPv4 (and IPv6 for TR-181).
  for (size_t i : m.tr181 ? std::vector<size_t>{0, 3} : std::vector<size_t>{0}) {
    SCOPED_TRACE(rounds[i].ping_host);
    const std::string &v = got[i];
    const bool v6 = i == 3;
    EXPECT_EQ(value_of(v, ping("DiagnosticsState")), "Complete") << v;
    EXPECT_EQ(value_of(v, ping("SuccessCount")), "3");
    EXPECT_EQ(value_of(v, ping("FailureCount")), "0");
    const auto n = [&](const std::string &name) { return std::stoull("0" + value_of(v, name)); };
    EXPECT_LE(n(ping("MinimumResponseTime")), n(ping("AverageResponseTime")));
    EXPECT_LE(n(ping("AverageResponseTime")), n(ping("MaximumResponseTime")));
    if (m.tr181) {
      // This is the agent's own source address, not the target's.
      EXPECT_EQ(value_of(v, ping("IPAddressUsed")), v6 ? "fd81:1::2" : "10.81.1.2");
      EXPECT_GT(n(ping("MinimumResponseTimeDetailed")), 0u) << "a reply takes some microseconds";
      EXPECT_LE(n(ping("MinimumResponseTimeDetailed")), n(ping("AverageResponseTimeDetailed")));
      EXPECT_LE(n(ping("AverageResponseTimeDetailed")), n(ping("MaximumResponseTimeDetailed")));
      EXPECT_EQ(value_of(v, trace("IPAddressUsed")), v6 ? "fd81:1::2" : "10.81.1.2");
    }
    EXPECT_EQ(value_of(v, trace("DiagnosticsState")), "Complete") << v;
    // The trace ends at the far host although MaxHopCount allows 6.
    EXPECT_EQ(value_of(v, trace("RouteHopsNumberOfEntries")), "2");
    // The router answers with the address of its interface facing the host, not the one facing the
    // far side.
    EXPECT_EQ(value_of(v, trace("RouteHops.1.") + m.hop_address), v6 ? "fd81:1::1" : "10.81.1.1");
    EXPECT_EQ(value_of(v, trace("RouteHops.1.") + m.hop_error), "0") << "time exceeded";
    EXPECT_EQ(value_of(v, trace("RouteHops.2.") + m.hop_address), v6 ? "fd81:2::2" : "10.81.2.2");
    // Port unreachable is code 3 in ICMP for IPv4 but code 4 in ICMPv6.
    EXPECT_EQ(value_of(v, trace("RouteHops.2.") + m.hop_error), v6 ? "4" : "3") << "port unreachable";
    EXPECT_EQ(value_of(v, trace("RouteHops.3.") + m.hop_address), "<none>");
    for (const char *hop : {"RouteHops.1.", "RouteHops.2."}) {
      const std::string times = value_of(v, trace(hop) + m.hop_times);
      // NumberOfTries is 2, so the list has two times and a single comma.
      EXPECT_TRUE(std::count(times.begin(), times.end(), ',') == 1) << "one time per try: " << times;
    }
  }
  // The name that does not resolve, the network the router cannot reach.
  EXPECT_EQ(value_of(got[1], ping("DiagnosticsState")), "Error_CannotResolveHostName");
  // The router itself rejects the probe, so its address is the only hop. The state for this
  // differs by model: Error_NoRouteToHost for TR-181, Error_MaxHopCountExceeded for TR-098.
  EXPECT_EQ(value_of(got[1], trace("DiagnosticsState")), m.trace_unreachable);
  EXPECT_EQ(value_of(got[1], trace("RouteHops.1.") + m.hop_address), "10.81.1.1") << "the router said so";
  EXPECT_EQ(value_of(got[1], trace("RouteHops.2.") + m.hop_address), "<none>");
  EXPECT_EQ(value_of(got[1], trace("ResponseTime")), "0");
  EXPECT_EQ(value_of(got[2], ping("DiagnosticsState")), m.ping_unreachable);
  EXPECT_EQ(value_of(got[2], ping("SuccessCount")), "0");
  // All three requested repetitions count as failures.
  EXPECT_EQ(value_of(got[2], ping("FailureCount")), "3");
  EXPECT_EQ(value_of(got[2], trace("DiagnosticsState")), "Error_CannotResolveHostName");
  EXPECT_EQ(value_of(got[2], trace("RouteHopsNumberOfEntries")), "0") << "the last round's hops are gone";

  // Which socket the pings took.
  const std::string device_log = testsupport::read_file(box_.state_dir() + "device.log");
  EXPECT_NE(device_log.find(m.unprivileged ? "through the unprivileged ICMP socket" : "through the raw ICMP socket"),
            std::string::npos)
      << device_log;
}

// A ping in progress holds no session: a connection request is answered and
// its session runs meanwhile; that session's new request stops the running
// ping (nothing of it is kept), and only the new one is reported.
TEST_P(LinuxRouted, ARunningPingHoldsNoSessionAndANewRequestReplacesIt) {
  if (access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed";
  // Replaces the 50 ms from SetUp. At one second apart, the 60 repetitions below last about a
  // minute, long enough for the connection request to arrive in between.
  box_.env()["CPE_LINUX_PING_INTERVAL_MS"] = "1000";
  // Port, user and password must match the curl call below.
  box_.store_set("0x300011", "7547", "int");
  box_.store_set("0x300012", "cr-user");
  box_.store_set("0x300013", "cr-pass");
  const std::string count = ping("NumberOfRepetitions");
  const std::string long_ping = rpc(spv({{ping("Host"), "xsd:string", "10.81.2.2"},
                                         {count, "xsd:unsignedInt", "60"},
                                         {ping("DiagnosticsState"), "xsd:string", "Requested"}}));
  // Target and count differ from the long ping's, so the values read at the end show which of the
  // two was reported.
  const std::string short_ping = rpc(spv({{ping("Host"), "xsd:string", "10.81.1.1"},
                                          {count, "xsd:unsignedInt", "2"},
                                          {ping("DiagnosticsState"), "xsd:string", "Requested"}}));
  const std::string ir = R"({"type":"inform_response"})", empty = R"({"type":"empty"})";
  // The first session starts the long ping, the second, opened by the connection request, replaces
  // it, and the third reads the result.
  AcsSim acs({}, sessiontest::script({{ir, long_ping, empty}, {ir, short_ping, empty}, {ir, rpc(gpv({ping("")})), empty}}),
             net_->in_host());
  ASSERT_GT(acs.port(), 0);
  box_.store_set("0x300005", acs.url());
  std::vector<std::string> cmd = net_->in_host();
  cmd.insert(cmd.end(), {CPE_AGENT_PATH, "-F", box_.conf_dir(), "-P", box_.log_dir(), "-M", "1", "-L", "4"});
  Process agent(cmd[0], std::vector<std::string>(cmd.begin() + 1, cmd.end()), box_.env(), box_.root());
  const auto log = [&] { return testsupport::read_file(box_.log_dir() + "cpe.log"); };
  // The ping starts only after its session, so a connection request sent without this wait could
  // come before there is a running ping to test against.
  ASSERT_TRUE(agent.wait_until([&] { return log().find("Diagnostics run begins") != std::string::npos; }, 60s))
      << acs.dump() << log();
  std::string code;
  // The body is discarded and only the status is printed, so the output is exactly "200". With
  // digest, curl answers the 401 challenge itself and reports the final status. If curl fails, the
  // check on the code fails too.
  run_command({kIp, "netns", "exec", net_->host, "/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
               "--digest", "-u", "cr-user:cr-pass", "--max-time", "10", "http://127.0.0.1:7547/0"},
              &code);
  EXPECT_EQ(code, "200") << "answered while the ping runs";
  const auto informs = [&] {
    std::vector<Rec> out;
    for (const Rec &r : acs.records())
      if (r.kind() == "Inform") out.push_back(r);
    return out;
  };
  const bool done = acs.wait_for(
      [](const std::vector<Rec> &r) {
        return std::count_if(r.begin(), r.end(), [](const Rec &x) { return x.kind() == "GetParameterValuesResponse"; }) > 0;
      },
      60s);
  const testsupport::RunResult end = agent.stop(SIGKILL, 5s);
  ASSERT_TRUE(done) << acs.dump() << log();
  EXPECT_EQ((end.out + end.err).find("ThreadSanitizer"), std::string::npos) << end.out + end.err;
  const std::vector<Rec> in = informs();
  // The replaced ping must not bring a session of its own before the read. The exact count also
  // guards the indexes below.
  ASSERT_EQ(in.size(), 3u) << acs.dump();
  const auto has = [](const Rec &r, const char *event) {
    const std::vector<std::string> ev = r.events();
    return std::find(ev.begin(), ev.end(), event) != ev.end();
  };
  EXPECT_TRUE(has(in[1], "6 CONNECTION REQUEST")) << in[1].line.substr(0, 400);
  EXPECT_FALSE(has(in[1], "8 DIAGNOSTICS COMPLETE")) << "the first ping was still running";
  EXPECT_TRUE(has(in[2], "8 DIAGNOSTICS COMPLETE")) << in[2].line.substr(0, 400);
  const std::vector<Rec> all = acs.records();
  const auto read = std::find_if(all.begin(), all.end(), [](const Rec &x) { return x.kind() == "GetParameterValuesResponse"; });
  ASSERT_NE(read, all.end());
  const std::string v = body_of(*read);
  EXPECT_EQ(value_of(v, ping("DiagnosticsState")), "Complete");
  EXPECT_EQ(value_of(v, ping("Host")), "10.81.1.1");
  EXPECT_EQ(value_of(v, ping("SuccessCount")), "2") << "the replaced ping's results are not kept";
  const std::string device_log = testsupport::read_file(box_.state_dir() + "device.log");
  EXPECT_NE(device_log.find("ping: superseded, nothing kept"), std::string::npos) << device_log;
}

// Each test runs once per model. The pairing also covers both socket kinds: TR-181 runs with the
// raw socket, TR-098 with the unprivileged one. The initializers are positional and must follow
// the field order of Model, and the name becomes part of the test's name, where GoogleTest allows
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Models, LinuxRouted,
    ::testing::Values(Model{"TR181", true, "Device.IP.Diagnostics.IPPing.", "Device.IP.Diagnostics.TraceRoute.",
                            "HostAddress", "ErrorCode", "RTTimes", "Error_NoRouteToHost", "Error_NoRouteToHost", false},
                      Model{"TR098", false, "InternetGatewayDevice.IPPingDiagnostics.",
                            "InternetGatewayDevice.TraceRouteDiagnostics.", "HopHostAddress", "HopErrorCode",
                            "HopRTTimes", "Error_Other", "Error_MaxHopCountExceeded", true}),
    [](const ::testing::TestParamInfo<Model> &p) { return std::string(p.param.name); });

}  // namespace
