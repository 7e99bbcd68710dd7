// Connection request server: a source of the agent's poll loop that accepts
// the ACS's HTTP GETs on the connection-request port, checks their Digest
// answer and starts a session with "6 CONNECTION REQUEST".
#pragma once

#include <string>

class PollLoop;

// Runs the firewall command and opens the listener, then adds the server to
// `loop` (running), which serves it (and retries a port that was taken). 0,
// or -1 when the loop is not running or the server is in a loop already.
int init_CRS(PollLoop &loop);
// Takes the server out of its loop and closes its sockets. 0, or -1 when it
// was in none.
int stop_CRS();

// The firewall command opened for the port before listening.
std::string crs_firewall_command(int port);

// Settings: seconds a client may take to send its whole header
// (CPE_CRS_TIMEOUT, default 5), WAN interface of the firewall command
// (CPE_CRS_WAN_IF, default "eth1").
int crs_timeout_seconds();
std::string crs_wan_interface();

// Seconds a challenge's nonce may be answered (CPE_CRS_NONCE_LIFETIME,
// default 60, 5 to 3600), and the most sessions connection requests may
// start in a minute (CPE_CRS_RATE_LIMIT, default 30; 0 for no limit).
int crs_nonce_lifetime_seconds();
int crs_rate_limit();
