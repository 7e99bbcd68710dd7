// Local command interface: the message-queue thread p_CLI through which the
// gateway's own processes report value changes, add and remove instances and
// change the periodic-inform, retry and logger settings.
#pragma once

#include <string>

#include "core/changed_params.h"

inline constexpr int kMqTextSize = 256;     // bytes of text received per message
inline constexpr int kMqProjectId = 0xff;   // ftok project id
inline constexpr int kMaxMqItems = 100;     // names or pairs per command

// Fixed TR-098 paths reported by commands "5", "8" and "9" in both data models.
inline constexpr const char *PARAM_PERIODIC_INTERVAL = "InternetGatewayDevice.ManagementServer.PeriodicInformInterval";
inline constexpr const char *PARAM_PERIODIC_ENABLE = "InternetGatewayDevice.ManagementServer.PeriodicInformEnable";
inline constexpr const char *PARAM_PERIODIC_TIME = "InternetGatewayDevice.ManagementServer.PeriodicInformTime";

// The message as it travels through the queue.
struct cli_msg {
  long mtype;
  char mtext[kMqTextSize];
};

// Reports value changes; caller holds tree_lock. -1, or 0/1/2 after the last
// name whose notification is 0, 1 or 2.
int val_changed(const char *names[], int count);
// Caller holds tree_lock. The device library is not called.
int add_multi_obj(const char *table_path, int instance);
int del_multi_obj(const char *instance_path);

// Applies one command text; caller holds tree_lock. 0, or -1 when refused or failed.
int process_mq(const char *text);

// Starts the command thread p_CLI.
int init_CLI();
// Ends the command thread at the agent's stop: the thread stops and closes
// its port; the queue stays for the next run. 0, or -1 when none ran.
int stop_CLI();

// Path whose ftok key names the queue (CPE_CLI_KEY_PATH, default
// "/etc/Varkel/conf/param.xml"; the file must exist) and the TCP port the
// thread binds (CPE_CLI_PORT, default 1234; 0 takes any free port).
std::string cli_key_path();
int cli_port();
// ftok key of the command queue, -1 when the key path does not exist.
int cli_queue_key();
