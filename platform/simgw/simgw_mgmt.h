// How the simulated gateway reaches the agent it runs in, as the gateway's own
// configuration process would: the configuration store, agent.conf in the
// agent's configuration directory, and the agent's local command queue.
#pragma once

#include <string>
#include <vector>

namespace simgw {

// Arguments of this process as started (from /proc/self/cmdline).
std::vector<std::string> self_cmdline();

// agent.conf of the running agent: CPE_CONF_DIR, else the -F argument of this
// process; empty when neither is known.
std::string agent_conf_path();
// Line `line` (1 to 13) of agent.conf; empty when absent.
std::string agent_conf_line(int line);
// Replaces one line when agent.conf exists (the agent creates it at start).
bool set_agent_conf_line(int line, const std::string &value);
// stun.conf beside agent.conf: the STUN client's settings and results, which
// it reads again when the file changes.
std::string stun_conf_path();
std::string stun_conf_line(int line);  // 1 to 14; empty when absent
bool set_stun_conf_line(int line, const std::string &value);

// Sends one text command to the agent's local command queue (key from
// CPE_CLI_KEY_PATH, default "/etc/Varkel/conf/param.xml", project id 0xff).
// False when no agent queue exists.
bool send_cli(const std::string &text);

// The store is reached through a handle per call, or inside a batch through
// one handle per batch, which the batch's end closes here.
void close_batch_store();
std::string store_text(unsigned int item, int len);
bool store_set_text(unsigned int item, const std::string &value);
int store_int(unsigned int item, int len);
bool store_set_int(unsigned int item, int value, int len);

// The address this gateway sends from towards the host of `url` (the first
// address of the name that has a route, as the agent's connection takes
// them): its numeric text and family; empty when none is reachable.
struct LocalAddress {
  std::string text;
  int family = 0;
};
LocalAddress local_address_towards(const std::string &url);

}  // namespace simgw
