// STUN client (TR-111): learns the NAT binding of the UDP connection-request
// port, keeps it open, publishes it in stun.conf and to the ACS, and receives
// UDP connection requests on the same socket.
#pragma once

#include <cstdint>

#include "connreq/stun_conf.h"

// Longest pause after a silent server; the pause doubles up to this.
inline constexpr int kStunMaxPauseSeconds = 3600;

// Seconds between keep-alive requests: the longest period allowed (line 9;
// -1 when none is given), raised to the shortest allowed (line 8); the
// default period when neither gives one. The caller clamps it.
int stun_keepalive_period(const TR_stun_conf &conf);

// Pause that follows `current` (doubled, capped at kStunMaxPauseSeconds).
int next_stun_pause(int current);

// Reports changed parameter names (the changed-parameter list and its
// notification rules live above this layer); returns what val_changed returns.
using stun_value_changed_fn = int (*)(const char *names[], int count);
void set_stun_value_changed(stun_value_changed_fn fn);

// Names of the two published values on the model in use.
const char *stun_addr_param_name(bool tr181_model);
const char *stun_nat_param_name(bool tr181_model);

class PollLoop;

// Runs the STUN client as the task of `loop` (running). 0, or -1 when the
// loop is not running or runs a task already.
int init_stun(PollLoop &loop);
// Ends the client's task and closes its socket. 0, or -1 when none ran.
int stop_stun();
