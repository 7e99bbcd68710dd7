// The Linux device library as an ACS sees it, through the real agent and the
// ACS simulator: its profiles give schema-valid sessions whose values are the
// running system's, and interfaces keep their instance numbers across
// restarts.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "agent_process.h"
#include "apache_file_server.h"
#include "cwmp_schema.h"
#include "it_session_support.h"
#include "linux_netns.h"

using namespace std::chrono_literals;
using sessiontest::AcsSim;
using sessiontest::body_of;
using sessiontest::gpv;
using sessiontest::Rec;
using sessiontest::rpc;
using testsupport::AgentSandbox;
using testsupport::Process;

namespace {

// Value of every parameter of one answer, by name.
std::map<std::string, std::string> values_in(const std::string &xml) {
  std::map<std::string, std::string> out;
  const std::regex re("<Name>([^<]*)</Name>\\s*<Value[^>]*>([^<]*)</Value>");
  for (auto it = std::sregex_iterator(xml.begin(), xml.end(), re); it != std::sregex_iterator(); ++it)
    out[(*it)[1].str()] = (*it)[2].str();
  return out;
}

std::set<std::string> system_links() {
  std::set<std::string> out;
  DIR *d = opendir("/sys/class/net");
  if (d == nullptr) return out;
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.') out.insert(e->d_name);
  closedir(d);
  return out;
}

std::string meminfo_kib(const std::string &key) {
  for (const std::string &l : testsupport::split_lines(testsupport::read_file("/proc/meminfo")))
    if (l.rfind(key + ":", 0) == 0) return std::to_string(std::stoull(l.substr(key.size() + 1)));
  return {};
}

uint64_t lo_counter(const char *which) {
  return std::stoull("0" + testsupport::read_file(std::string("/sys/class/net/lo/statistics/") + which));
}

// Sends `total` bytes of UDP datagrams to a port of 127.0.0.1 nobody reads.
void send_on_loopback(size_t total) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(9);  // discard: nothing listens, the bytes still cross lo
  const std::string block(1000, 'x');
  for (size_t sent = 0; sent < total; sent += block.size())
    sendto(fd, block.data(), block.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
  close(fd);
}

struct Profile {
  const char *name;
  bool tr181;
  const char *root;
};

// An agent sandbox running the Linux library on the given profile.
class LinuxAgent : public ::testing::Test {
 protected:
  void configure(bool tr181) {
    box_.env()["CPE_LIBDEV_PATH"] = LINUX_LIBDEV_PATH;
    box_.env()["CPE_LINUX_STATE_DIR"] = box_.state_dir();
    box_.env()["CPE_LINUX_OS_RELEASE"] = box_.root() + "os-release";
    box_.env()["CPE_LINUX_RESOLV_CONF"] = box_.root() + "resolv.conf";
    box_.env()["CPE_LINUX_NTP_CONF"] = box_.root() + "timesyncd.conf";
    testsupport::write_file(box_.root() + "os-release", "NAME=Test\nPRETTY_NAME=\"Test OS 4.2\"\n");
    testsupport::write_file(box_.root() + "resolv.conf",
                            "# test\nsearch example.test\nnameserver 192.0.2.53\nnameserver 2001:db8::53\n");
    testsupport::write_file(box_.root() + "timesyncd.conf", "[Time]\nNTP=ntp1.example.test ntp2.example.test\n");
    box_.install_model("examples/linux/param.xml", "examples/linux/param_tr181.xml");
    box_.store_set("0x30000a", tr181 ? "1" : "0", "short");
    box_.store_set("0x300020", "0", "short");  // no periodic inform
  }

  // One session of the agent: the Inform, then the answer to each request,
  // each checked against the schema. The agent is stopped afterwards.
  // `settled`, when given, is waited for (bounded) before the agent stops.
  std::vector<std::string> session(const std::vector<std::string> &requests,
                                   const std::vector<std::string> &wrap = {},
                                   const std::function<bool()> &settled = nullptr) {
    std::string script = R"([{"type":"inform_response"})";
    for (const std::string &r : requests) script += "," + rpc(r);
    script += R"(,{"type":"empty"}])";
    AcsSim acs({}, "{\"sessions\":[" + script + "]}", wrap);
    EXPECT_GT(acs.port(), 0);
    box_.store_set("0x300005", acs.url());
    std::vector<std::string> cmd = wrap;
    cmd.insert(cmd.end(), {CPE_AGENT_PATH, "-F", box_.conf_dir(), "-P", box_.log_dir(), "-M", "1", "-L", "4"});
    Process agent(cmd[0], std::vector<std::string>(cmd.begin() + 1, cmd.end()), box_.env(), box_.root());
    agent_pid_ = agent.pid();
    const bool done = acs.wait_for([&](const std::vector<Rec> &r) { return r.size() >= requests.size() + 2; }, 60s);
    std::vector<std::string> out;
    if (!done) {
      const std::string log = testsupport::read_file(box_.log_dir() + "cpe.log");
      ADD_FAILURE() << acs.dump() << agent.out().substr(0, 4000) << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
    }
    if (done) {
      const std::vector<Rec> r = acs.records();
      for (size_t i = 0; i < requests.size() + 1; ++i) {
        out.push_back(body_of(r[i == 0 ? 0 : i + 1]));
        EXPECT_SCHEMA_VALID(out.back());
      }
    }
    if (settled) {
      EXPECT_TRUE(agent.wait_until(settled, 60s)) << agent.out().substr(0, 4000);
    }
    agent.stop(SIGKILL, 5s);
    return out;
  }

  AgentSandbox box_;
  pid_t agent_pid_ = 0;
};

class LinuxDevice : public LinuxAgent, public ::testing::WithParamInterface<Profile> {
 protected:
  void SetUp() override { configure(GetParam().tr181); }
  std::string path(const std::string &tail) const { return std::string(GetParam().root) + "." + tail; }
};

class LinuxInterfaces : public LinuxAgent {
 protected:
  void SetUp() override { configure(true); }
};

// The whole tree as the ACS reads it: the system's own figures, the
// resolver's and time service's settings, the agent among the processes.
TEST_P(LinuxDevice, WholeTreeHoldsTheSystemsValues) {
  const uint64_t rx_before = lo_counter("rx_bytes");
  send_on_loopback(200000);
  const std::vector<std::string> got =
      session({gpv({std::string(GetParam().root) + "."}),
               "<cwmp:GetParameterNames><ParameterPath>" + std::string(GetParam().root) +
                   ".</ParameterPath><NextLevel>0</NextLevel></cwmp:GetParameterNames>"});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NE(got[0].find("Test OS 4.2"), std::string::npos) << "SoftwareVersion from os-release in the Inform";
  std::map<std::string, std::string> v = values_in(got[1]);
  ASSERT_FALSE(v.empty());
  EXPECT_EQ(v[path("DeviceInfo.SoftwareVersion")], "Test OS 4.2");
  EXPECT_GT(std::stoul("0" + v[path("DeviceInfo.UpTime")]), 0u);
  EXPECT_EQ(v[path("Time.NTPServer1")], "ntp1.example.test");
  EXPECT_EQ(v[path("Time.NTPServer2")], "ntp2.example.test");
  EXPECT_EQ(v[path("Time.NTPServer3")], "");
  EXPECT_NE(v[path("ManagementServer.ConnectionRequestURL")].find("http://127.0.0.1:"), std::string::npos)
      << "the ACS is on loopback, so the agent is reached there";
  if (!GetParam().tr181) return;

  EXPECT_EQ(v["Device.DeviceInfo.MemoryStatus.Total"], meminfo_kib("MemTotal"));
  EXPECT_EQ(v["Device.DNS.Client.ServerNumberOfEntries"], "2");
  EXPECT_EQ(v["Device.DNS.Client.Server.1.DNSServer"], "192.0.2.53");
  EXPECT_EQ(v["Device.DNS.Client.Server.2.DNSServer"], "2001:db8::53");

  // Every interface of the system, once, under the number its name has.
  std::set<std::string> listed;
  std::string lo_path;
  const std::regex name_re("Device\\.IP\\.Interface\\.([0-9]+)\\.Name");
  for (const auto &[name, value] : v) {
    std::smatch m;
    if (!std::regex_match(name, m, name_re)) continue;
    EXPECT_TRUE(listed.insert(value).second) << value << " listed twice";
    if (value == "lo") lo_path = "Device.IP.Interface." + m[1].str() + ".";
  }
  EXPECT_EQ(listed, system_links());
  ASSERT_FALSE(lo_path.empty());
  EXPECT_EQ(v[lo_path + "Loopback"], "1");
  EXPECT_EQ(v[lo_path + "Status"], "Up");
  EXPECT_EQ(v[lo_path + "IPv4Address.1.IPAddress"], "127.0.0.1");
  EXPECT_EQ(v[lo_path + "IPv4Address.1.SubnetMask"], "255.0.0.0");
  // The counter read at the answer holds the bytes sent before the session,
  // whole: the 64-bit form carries it past 2^32.
  EXPECT_GE(std::stoull("0" + v[lo_path + "Stats.BytesReceived"]), rx_before + 200000);
  EXPECT_GE(std::stoull("0" + v[lo_path + "Stats.PacketsReceived"]), 200u);

  // The agent's own process, with its command name.
  bool found = false;
  for (const auto &[name, value] : v) {
    if (name.find("ProcessStatus.Process.") == std::string::npos || name.size() < 4 ||
        name.compare(name.size() - 4, 4, ".PID") != 0 || value != std::to_string(agent_pid_))
      continue;
    found = true;
    EXPECT_EQ(v[name.substr(0, name.size() - 3) + "Command"], "cpe_agent");
  }
  EXPECT_TRUE(found) << "pid " << agent_pid_ << " not among the processes";
}

// Interface numbers belong to names: one kept from before is kept, and a
// second start gives every interface the number the first gave it.
TEST_F(LinuxInterfaces, NumbersSurviveRestarts) {
  testsupport::write_file(box_.state_dir() + "instances.map", "if 7 lo\n");
  auto numbers = [&] {
    std::map<std::string, std::string> out;
    const std::vector<std::string> got = session({gpv({"Device.IP.Interface."})});
    if (got.size() < 2) return out;
    const std::regex re("Device\\.IP\\.Interface\\.([0-9]+)\\.Name");
    for (const auto &[name, value] : values_in(got[1])) {
      std::smatch m;
      if (std::regex_match(name, m, re)) out[value] = m[1].str();
    }
    return out;
  };
  const std::map<std::string, std::string> first = numbers();
  EXPECT_EQ(first.count("lo") ? first.at("lo") : "", "7");
  EXPECT_EQ(numbers(), first);
}

using linuxtest::AgentNetwork;
using linuxtest::kIp;
using linuxtest::run;

std::string spv(const std::vector<std::pair<std::string, std::string>> &values, const char *type = "xsd:string") {
  std::string body = "<cwmp:SetParameterValues><ParameterList SOAP-ENC:arrayType=\"cwmp:ParameterValueStruct[" +
                     std::to_string(values.size()) + "]\">";
  for (const auto &[name, value] : values)
    body += "<ParameterValueStruct><Name>" + name + "</Name><Value xsi:type=\"" + type + "\">" + value +
            "</Value></ParameterValueStruct>";
  return body + "</ParameterList><ParameterKey>k</ParameterKey></cwmp:SetParameterValues>";
}

class LinuxWrites : public LinuxAgent {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    net_ = std::make_unique<AgentNetwork>();
    if (!net_->ready) GTEST_SKIP() << "network namespaces not permitted here: " << net_->error;
    configure(true);
    box_.env()["CPE_LINUX_IP"] = kIp;
    // The reload of the time service, recorded.
    testsupport::write_file(box_.root() + "ntp-reload.sh",
                            "#!/bin/sh\necho \"$1\" >> '" + box_.root() + "ntp-reloads'\n");
    chmod((box_.root() + "ntp-reload.sh").c_str(), 0755);
    box_.env()["CPE_LINUX_NTP_RELOAD"] = box_.root() + "ntp-reload.sh reload";
    // c0 is interface 5 and its address instance 1, as a run before left them.
    testsupport::write_file(box_.state_dir() + "instances.map", "if 5 c0\na4 5 1 10.78.1.2/24\nn4 5 1\n");
  }
  std::unique_ptr<AgentNetwork> net_;
};

// Enable, AddObject, SetParameterValues and DeleteObject of an address
// change what `ip` reports; a value that cannot apply changes nothing.
TEST_F(LinuxWrites, InterfaceAndAddressWritesReachTheSystem) {
  const std::string c0 = "Device.IP.Interface.5.";
  std::vector<std::string> got =
      session({gpv({c0}), spv({{c0 + "Enable", "0"}}, "xsd:boolean"),
               "<cwmp:AddObject><ObjectName>" + c0 + "IPv4Address.</ObjectName><ParameterKey>a</ParameterKey></cwmp:AddObject>",
               spv({{c0 + "IPv4Address.2.SubnetMask", "255.255.0.0"}, {c0 + "IPv4Address.2.IPAddress", "10.79.3.5"}}),
               spv({{c0 + "IPv4Address.1.IPAddress", "10.78.1.300"}}),
               spv({{c0 + "IPv4Address.1.SubnetMask", "255.0.255.0"}}),
               spv({{"Device.DNS.Client.Server.1.DNSServer", "10.78.1.53"}}),
               spv({{"Device.DNS.Client.Server.2.DNSServer", "ns;reboot"}}),
               spv({{"Device.Time.NTPServer3", "ntp3.example.test"}}),
               spv({{"Device.Time.NTPServer1", "ntp -x"}})},
              net_->wrap());
  ASSERT_EQ(got.size(), 11u);
  std::map<std::string, std::string> v = values_in(got[1]);
  EXPECT_EQ(v[c0 + "Name"], "c0");
  EXPECT_EQ(v[c0 + "Status"], "Up");
  EXPECT_EQ(v[c0 + "IPv4Address.1.IPAddress"], "10.78.1.2");
  EXPECT_EQ(v[c0 + "IPv4Address.1.SubnetMask"], "255.255.255.0");
  EXPECT_NE(got[2].find("<Status>0</Status>"), std::string::npos) << got[2];
  EXPECT_NE(got[3].find("<InstanceNumber>2</InstanceNumber>"), std::string::npos) << got[3];
  EXPECT_NE(got[4].find("SetParameterValuesResponse"), std::string::npos) << got[4];
  EXPECT_NE(got[9].find("SetParameterValuesResponse"), std::string::npos) << got[9];
  for (size_t refused : {5u, 6u, 8u, 10u}) EXPECT_NE(got[refused].find("<FaultCode>9007</FaultCode>"), std::string::npos) << got[refused];
  EXPECT_NE(got[7].find("SetParameterValuesResponse"), std::string::npos) << got[7];

  const std::string link = net_->show("link");
  EXPECT_EQ(link.find("state UP"), std::string::npos) << link;
  EXPECT_EQ(link.find(",UP"), std::string::npos) << link;
  const std::string addrs = net_->show("addr");
  EXPECT_NE(addrs.find("inet 10.79.3.5/16"), std::string::npos) << addrs;
  EXPECT_NE(addrs.find("inet 10.78.1.2/24"), std::string::npos) << "refused values leave the address: " << addrs;
  // The time service's file holds the three servers; its reload ran once.
  EXPECT_NE(testsupport::read_file(box_.root() + "timesyncd.conf")
                .find("NTP=ntp1.example.test ntp2.example.test ntp3.example.test\n"),
            std::string::npos)
      << testsupport::read_file(box_.root() + "timesyncd.conf");
  EXPECT_EQ(testsupport::read_file(box_.root() + "ntp-reloads"), "reload\n");
  EXPECT_EQ(testsupport::read_file(box_.root() + "resolv.conf"),
            "# test\nsearch example.test\nnameserver 10.78.1.53\nnameserver 2001:db8::53\n");

  // A later start: the numbers are kept, the added address is deleted.
  got = session({"<cwmp:DeleteObject><ObjectName>" + c0 + "IPv4Address.2.</ObjectName><ParameterKey>d</ParameterKey></cwmp:DeleteObject>",
                 spv({{c0 + "Enable", "1"}}, "xsd:boolean")},
                net_->wrap());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NE(got[1].find("DeleteObjectResponse"), std::string::npos) << got[1];
  EXPECT_EQ(net_->show("addr").find("10.79.3.5"), std::string::npos) << net_->show("addr");
  EXPECT_NE(net_->show("link").find(",UP"), std::string::npos) << net_->show("link");
}

// Changes made outside the agent reach the ACS: an address added to the
// ACS-facing link gives a "4 VALUE CHANGE" Inform with it, and when that
// link's address is replaced, the Inform carries the new
// ConnectionRequestURL and a connection request to it is answered.
TEST_F(LinuxWrites, SystemChangesAreReportedAndConnectionRequestsFollowTheAddress) {
  if (access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed";
  std::string script;
  for (int i = 0; i < 5; ++i) script += std::string(i ? "," : "") + R"([{"type":"inform_response"},{"type":"empty"}])";
  AcsSim acs({"--host", "10.78.1.1", "--in-namespace"}, "{\"sessions\":[" + script + "]}", {kIp, "netns", "exec", net_->peer});
  ASSERT_GT(acs.port(), 0);
  box_.store_set("0x300005", "http://10.78.1.1:" + std::to_string(acs.port()) + "/acs");
  box_.store_set("0x300011", "7547", "int");
  box_.store_set("0x300012", "cr-user");
  box_.store_set("0x300013", "cr-pass");
  // The address that replaces the first keeps the link's routes.
  ASSERT_TRUE(run({kIp, "netns", "exec", net_->agent, "sysctl", "-q", "-w", "net.ipv4.conf.c0.promote_secondaries=1"}));
  std::vector<std::string> cmd = net_->wrap();
  cmd.insert(cmd.end(), {CPE_AGENT_PATH, "-F", box_.conf_dir(), "-P", box_.log_dir(), "-M", "1", "-L", "4"});
  Process agent(cmd[0], std::vector<std::string>(cmd.begin() + 1, cmd.end()), box_.env(), box_.root());

  // Informs whose events hold `event` and whose body holds `text`.
  auto informs_with = [&](const std::string &event, const std::string &text) {
    size_t n = 0;
    for (const Rec &r : acs.records()) {
      if (r.kind() != "Inform") continue;
      const std::vector<std::string> ev = r.events();
      n += std::find(ev.begin(), ev.end(), event) != ev.end() && body_of(r).find(text) != std::string::npos;
    }
    return n;
  };
  auto diagnose = [&] {
    const std::string log = testsupport::read_file(box_.log_dir() + "cpe.log");
    return acs.dump() + log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
  };
  // At least one: a boot Inform sent again after a failed attempt carries the same.
  ASSERT_TRUE(agent.wait_until([&] { return informs_with("1 BOOT", "http://10.78.1.2:7547/0") >= 1; }, 60s))
      << diagnose();

  ASSERT_TRUE(run({kIp, "-n", net_->agent, "addr", "add", "10.78.4.4/24", "dev", "c0"}));
  EXPECT_TRUE(agent.wait_until(
      [&] { return informs_with("4 VALUE CHANGE", "Device.IP.Interface.5.IPv4Address.2.IPAddress") >= 1; }, 60s))
      << diagnose();

  ASSERT_TRUE(run({kIp, "-n", net_->agent, "addr", "add", "10.78.1.7/24", "dev", "c0"}));
  // The address goes once the session the new one caused is over: a change
  // reported while a "4 VALUE CHANGE" Inform is in flight joins that event.
  // The latest session ended with its empty POST (a count of records would
  // go wrong after an attempt that failed before its empty POST).
  auto settled = [&] {
    const std::vector<Rec> r = acs.records();
    return !r.empty() && r.back().kind() == "empty";
  };
  EXPECT_TRUE(agent.wait_until(
      [&] { return informs_with("4 VALUE CHANGE", "Device.IP.Interface.5.IPv4Address.3.IPAddress") >= 1 && settled(); },
      60s))
      << diagnose();
  ASSERT_TRUE(run({kIp, "-n", net_->agent, "addr", "del", "10.78.1.2/24", "dev", "c0"}));
  // Every Inform carries the URL: the one of the added address may already.
  ASSERT_TRUE(agent.wait_until([&] { return informs_with("4 VALUE CHANGE", "http://10.78.1.7:7547/0") >= 1; }, 60s))
      << diagnose();
  for (const Rec &r : acs.records())
    if (r.kind() == "Inform") EXPECT_SCHEMA_VALID(body_of(r));

  std::string code;
  run({kIp, "netns", "exec", net_->peer, "/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--digest",
       "-u", "cr-user:cr-pass", "--max-time", "10", "http://10.78.1.7:7547/0"},
      &code);
  EXPECT_EQ(code, "200");
  EXPECT_TRUE(agent.wait_until([&] { return informs_with("6 CONNECTION REQUEST", "10.78.1.7") >= 1; }, 60s))
      << diagnose();
  agent.stop(SIGKILL, 5s);
}

// Reboot, FactoryReset and a firmware Download run the configured commands
// with their argument vectors, as a recording script shows.
TEST_F(LinuxAgent, DeviceActionsRunTheConfiguredCommands) {
  configure(true);
  const std::string rec = box_.root() + "commands.rec";
  const std::string script = box_.root() + "record.sh";
  // One line per call: its arguments, each ended by '|'.
  testsupport::write_file(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\"; done >> '" + rec +
                                      "'\necho >> '" + rec + "'\n");
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  box_.env()["CPE_LINUX_REBOOT_CMD"] = script + " reboot --now";
  box_.env()["CPE_LINUX_FACTORY_RESET_CMD"] = script + "\tfactory-reset  -y";
  box_.env()["CPE_LINUX_FIRMWARE_CMD"] = script + " upgrade";
  auto lines = [&] { return testsupport::complete_lines(testsupport::read_file(rec)); };
  auto has_lines = [&](size_t n) { return [&, n] { return lines().size() >= n; }; };

  session({"<cwmp:Reboot><CommandKey>r</CommandKey></cwmp:Reboot>"}, {}, has_lines(1));
  EXPECT_EQ(lines(), (std::vector<std::string>{"reboot|--now|"}));

  session({"<cwmp:FactoryReset></cwmp:FactoryReset>"}, {}, has_lines(3));
  EXPECT_EQ(lines(), (std::vector<std::string>{"reboot|--now|", "factory-reset|-y|", "reboot|--now|"}));

  transfertest::ApacheFileServer files;
  ASSERT_GT(files.port(), 0);
  const std::string image(100000, 'F');
  files.put("/files/fw.img", image);
  session({"<cwmp:Download><CommandKey>fw</CommandKey><FileType>1 Firmware Upgrade Image</FileType><URL>" +
           files.url("/files/fw.img") +
           "</URL><Username></Username><Password></Password><FileSize>100000</FileSize><TargetFileName>"
           "</TargetFileName><DelaySeconds>0</DelaySeconds><SuccessURL></SuccessURL><FailureURL></FailureURL>"
           "</cwmp:Download>"},
          {}, has_lines(5));
  const std::vector<std::string> all = lines();
  ASSERT_EQ(all.size(), 5u);
  const std::string written = box_.state_dir() + "flash/firmware.bin";
  EXPECT_EQ(all[3], "upgrade|" + written + "|");
  EXPECT_EQ(all[4], "reboot|--now|");
  EXPECT_EQ(testsupport::read_file(written), image);
}

INSTANTIATE_TEST_SUITE_P(Profiles, LinuxDevice,
                         ::testing::Values(Profile{"TR181", true, "Device"},
                                           Profile{"TR098", false, "InternetGatewayDevice"}),
                         [](const ::testing::TestParamInfo<Profile> &p) { return std::string(p.param.name); });

}  // namespace
