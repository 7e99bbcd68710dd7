// The agent behind a real NAT: three network namespaces (the agent's LAN, a
// router masquerading with nftables, the WAN side), over IPv4 and over IPv6,
// private and unique local test addresses inside them only. The WAN side is
// played by the test: a STUN server that also sends the UDP connection
// request, from the address the NAT already lets through, as an ACS with its
// own STUN server does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>

#include "agent_process.h"
#include "connreq/udp.h"
#include "stun_support.h"

using namespace std::chrono_literals;
using stuntest::UdpSocket;
using testsupport::AgentSandbox;
using testsupport::Process;
using testsupport::read_file;

namespace {

constexpr const char *kIp = "/usr/sbin/ip";
constexpr const char *kUser = "acs-cr";
constexpr const char *kPass = "cr-secret";

using testsupport::run_command;

// The addresses of one family in the topology.
struct NatPlan {
  const char *name;
  bool v6;
  const char *lan, *rtr_lan, *rtr_wan, *wan;  // lan -- rtr_lan | rtr_wan -- wan
  int prefix;
};
// Private IPv4 and unique local IPv6 addresses, inside the namespaces only.
constexpr NatPlan kPlans[] = {
    {"Ipv4", false, "10.77.1.2", "10.77.1.1", "10.77.2.1", "10.77.2.2", 24},
    {"Ipv6", true, "fd00:77:1::2", "fd00:77:1::1", "fd00:77:2::1", "fd00:77:2::2", 64},
};

// Three namespaces wired LAN -- router -- WAN with the addresses of `plan`
// and the router masquerading towards the WAN, removed with the object.
class NatTopology {
 public:
  explicit NatTopology(const NatPlan &plan) {
    const std::string tag = std::to_string(getpid());
    lan = "cpe-lan-" + tag;
    rtr = "cpe-rtr-" + tag;
    wan = "cpe-wan-" + tag;
    if (!run_command({kIp, "netns", "add", lan}, &error)) return;
    created_ = 1;
    if (!run_command({kIp, "netns", "add", rtr}, &error)) return;
    created_ = 2;
    if (!run_command({kIp, "netns", "add", wan}, &error)) return;
    created_ = 3;
    const std::string len = "/" + std::to_string(plan.prefix);
    const std::string table = plan.v6 ? "ip6" : "ip";
    // IPv6 addresses without duplicate detection: usable at once.
    const auto addr = [&](const std::string &ns, const char *a, const char *dev) {
      std::vector<std::string> step = {kIp, "-n", ns, "addr", "add", a + len, "dev", dev};
      if (plan.v6) step.push_back("nodad");
      return step;
    };
    const std::vector<std::vector<std::string>> steps = {
        {kIp, "-n", lan, "link", "add", "l0", "type", "veth", "peer", "name", "r1", "netns", rtr},
        {kIp, "-n", wan, "link", "add", "w0", "type", "veth", "peer", "name", "r2", "netns", rtr},
        addr(lan, plan.lan, "l0"),
        addr(rtr, plan.rtr_lan, "r1"),
        addr(rtr, plan.rtr_wan, "r2"),
        addr(wan, plan.wan, "w0"),
        {kIp, "-n", lan, "link", "set", "lo", "up"},
        {kIp, "-n", lan, "link", "set", "l0", "up"},
        {kIp, "-n", rtr, "link", "set", "r1", "up"},
        {kIp, "-n", rtr, "link", "set", "r2", "up"},
        {kIp, "-n", wan, "link", "set", "lo", "up"},
        {kIp, "-n", wan, "link", "set", "w0", "up"},
        {kIp, "-n", lan, "route", "add", "default", "via", plan.rtr_lan},
        {kIp, "netns", "exec", rtr, "sysctl", "-q", "-w",
         plan.v6 ? "net.ipv6.conf.all.forwarding=1" : "net.ipv4.ip_forward=1"},
        {kIp, "netns", "exec", rtr, "nft", "add table " + table + " nat"},
        {kIp, "netns", "exec", rtr, "nft",
         "add chain " + table + " nat post { type nat hook postrouting priority 100 ; }"},
        {kIp, "netns", "exec", rtr, "nft", "add rule " + table + " nat post oifname \"r2\" masquerade"},
    };
    for (const auto &s : steps)
      if (!run_command(s, &error)) return;
    ready_ = true;
  }
  ~NatTopology() {
    const std::string names[3] = {lan, rtr, wan};
    for (int i = 0; i < created_; ++i) run_command({kIp, "netns", "del", names[i]});
  }
  bool ready() const { return ready_; }
  // A UDP socket opened inside `ns` (sockets keep their namespace).
  static int udp_socket_in(const std::string &ns, const char *ip, int port) {
    int fd = -1;
    std::thread t([&] {
      const int nsfd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (nsfd < 0) return;
      if (setns(nsfd, CLONE_NEWNET) == 0) {
        const sockaddr_storage a = stuntest::udp_address(ip, port);
        fd = socket(a.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr *>(&a), stuntest::udp_address_len(a)) != 0) {
          close(fd);
          fd = -1;
        }
      }
      close(nsfd);
    });
    t.join();
    return fd;
  }
  std::string lan, rtr, wan, error;

 private:
  int created_ = 0;
  bool ready_ = false;
};

class NatTest : public ::testing::TestWithParam<NatPlan> {};

TEST_P(NatTest, BindingThroughMasqueradeAndUdpRequestBack) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  if (access("/usr/sbin/nft", X_OK) != 0) GTEST_SKIP() << "nft (Debian nftables) is not installed";
  const NatPlan &plan = GetParam();
  NatTopology net(plan);
  if (!net.ready()) GTEST_SKIP() << "network namespaces or nftables NAT not permitted here: " << net.error;

  const int server_fd = NatTopology::udp_socket_in(net.wan, plan.wan, 3478);
  ASSERT_GE(server_fd, 0);
  AgentSandbox box;
  box.install_model();
  const std::string wan_host = plan.v6 ? std::string("[") + plan.wan + "]" : plan.wan;
  box.store_set("0x300005", "http://" + wan_host + ":9/acs");  // no ACS: this test is about the NAT
  box.store_set("0x300011", "7547", "int");
  box.store_set("0x300012", kUser);
  box.store_set("0x300013", kPass);
  box.store_set("0x300020", "0", "short");
  box.write_stun_conf("", 1, plan.wan, 3478, 30, 3, 2, 30, 50001);
  Process agent(kIp,
                {"netns", "exec", net.lan, CPE_AGENT_PATH, "-F", box.conf_dir(), "-P", box.log_dir(), "-M", "1", "-S",
                 "100000"},
                box.env(), box.root());
  auto log = [&] { return read_file(box.log_dir() + "cpe.log"); };

  // Answer Binding Requests with the address they came from: the NAT's.
  sockaddr_storage from{};
  TR_stun_addr seen{};
  auto serve_one = [&](std::chrono::milliseconds limit) {
    pollfd p{server_fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    unsigned char buf[2048];
    socklen_t fl = sizeof from;
    const ssize_t n = recvfrom(server_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl);
    if (n < 20 || !stun_addr_from_sockaddr(&from, fl, seen)) return false;
    const std::vector<unsigned char> resp = stuntest::binding_response(buf + 4, seen, nullptr);
    return sendto(server_fd, resp.data(), resp.size(), 0, reinterpret_cast<sockaddr *>(&from), fl) ==
           static_cast<ssize_t>(resp.size());
  };
  ASSERT_TRUE(serve_one(20s)) << log() << agent.out();
  const std::string mapped = stun_addr_text(seen);
  const std::string nat_host = plan.v6 ? std::string("[") + plan.rtr_wan + "]" : plan.rtr_wan;
  EXPECT_EQ(mapped, nat_host + ":" + std::to_string(seen.port)) << "the request came through the masquerade";
  // The changed binding is announced with a second request (BINDING-CHANGE).
  ASSERT_TRUE(serve_one(10s)) << log();
  ASSERT_TRUE(agent.wait_until([&] {
    return stuntest::stun_line(box.conf_dir(), 1) == mapped && stuntest::stun_line(box.conf_dir(), 10) == "1";
  }, 10s)) << log();
  EXPECT_NE(log().find("UDP connection request address " + mapped + ", NAT detected 1"), std::string::npos);

  // The UDP connection request goes to the mapped address and reaches the agent.
  const std::string ts = std::to_string(time(nullptr)), id = "77", cn = "natcnonce";
  const std::string req = "GET http://" + mapped + "?ts=" + ts + "&id=" + id + "&un=" + kUser + "&cn=" + cn +
                          "&sig=" + udp_request_signature(ts, id, kUser, cn, kPass) + " HTTP/1.1\r\nHost: " + mapped +
                          "\r\n\r\n";
  ASSERT_EQ(sendto(server_fd, req.data(), req.size(), 0, reinterpret_cast<const sockaddr *>(&from),
                   stuntest::udp_address_len(from)),
            static_cast<ssize_t>(req.size()));
  EXPECT_TRUE(agent.wait_until([&] { return log().find("UDP CON REQ HMAC SHA1 authenticate success!") != std::string::npos; },
                               10s))
      << log();
  agent.stop(15, 5s);
  close(server_fd);
}

INSTANTIATE_TEST_SUITE_P(BothFamilies, NatTest, ::testing::ValuesIn(kPlans),
                         [](const ::testing::TestParamInfo<NatPlan> &p) { return std::string(p.param.name); });

}  // namespace
