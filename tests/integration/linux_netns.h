// Network namespaces of the Linux library's tests: the agent's own one
// joined by a veth pair to a peer (private addresses only), and the test's
// commands run without a shell.
#pragma once

#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "agent_process.h"

namespace linuxtest {

using namespace std::chrono_literals;

// Commands of the test itself, run without a shell.
inline bool run(const std::vector<std::string> &argv, std::string *out = nullptr) {
  const testsupport::RunResult r =
      testsupport::run_process(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), {}, 20s);
  if (out) *out = r.out + r.err;
  return r.exit_status == 0;
}

inline constexpr const char *kIp = "/usr/sbin/ip";

// The agent's own network namespace joined by a veth pair to a peer one;
// both are removed with the object.
class AgentNetwork {
 public:
  AgentNetwork() {
    const std::string tag = std::to_string(getpid());
    agent = "cpe-lx-" + tag;
    peer = "cpe-lxp-" + tag;
    if (!run({kIp, "netns", "add", agent}, &error)) return;
    made_ = 1;
    if (!run({kIp, "netns", "add", peer}, &error)) return;
    made_ = 2;
    for (const std::vector<std::string> &step : std::vector<std::vector<std::string>>{
             {kIp, "-n", agent, "link", "add", "c0", "type", "veth", "peer", "name", "p0", "netns", peer},
             {kIp, "-n", agent, "addr", "add", "10.78.1.2/24", "dev", "c0"},
             {kIp, "-n", peer, "addr", "add", "10.78.1.1/24", "dev", "p0"},
             {kIp, "-n", agent, "link", "set", "lo", "up"},
             {kIp, "-n", agent, "link", "set", "c0", "up"},
             {kIp, "-n", peer, "link", "set", "p0", "up"}})
      if (!run(step, &error)) return;
    // The carrier comes a moment after both ends are up.
    for (int i = 0; i < 250 && show("link").find("state UP") == std::string::npos; ++i) usleep(20000);
    ready = show("link").find("state UP") != std::string::npos;
    if (!ready) error = "c0 has no carrier: " + show("link");
  }
  ~AgentNetwork() {
    if (made_ >= 2) run({kIp, "netns", "del", peer});
    if (made_ >= 1) run({kIp, "netns", "del", agent});
  }
  // What `ip` says about link c0 of the agent's namespace.
  std::string show(const char *what) {
    std::string out;
    run({kIp, "-n", agent, "-4", what, "show", "dev", "c0"}, &out);
    return out;
  }
  std::vector<std::string> wrap() const { return {kIp, "netns", "exec", agent}; }
  std::string agent, peer, error;
  bool ready = false;

 private:
  int made_ = 0;
};

}  // namespace linuxtest
