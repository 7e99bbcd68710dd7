// Runs one of the system's own tools with a fixed argument vector: no shell,
// no value ever parsed as a command line.
#pragma once

#include <string>
#include <vector>

namespace linuxdev {

// Runs argv[0] (a path, or a name looked up in PATH) with `argv` and waits up
// to `timeout_s` seconds; its exit status, or -1 when it could not run, was
// killed or took too long (then it is killed). Output goes to /dev/null.
int run_command(const std::vector<std::string> &argv, int timeout_s = 30);

// The `ip` tool (CPE_LINUX_IP, default "/sbin/ip").
std::vector<std::string> ip_command(std::initializer_list<std::string> args);

}  // namespace linuxdev
