// Shared by the parameter functions of the Linux device library.
#pragma once

#include <cstdint>
#include <string>

namespace linuxdev {

// The address this system reaches the ACS from (the source address the
// kernel picks for the ACS URL's host), empty when there is no route.
std::string acs_facing_address();
// The interface carrying that address; empty when unknown.
std::string acs_facing_interface();
// "http://ADDR:PORT/0" on the ACS-facing address (IPv6 in brackets).
std::string connection_request_url();
// The TR-181 path of the ACS-facing IPv4 address, for the Inform.
std::string acs_address_param();

// Starts the thread that reports the system's address and link changes to
// the agent (once; CPE_LINUX_WATCH=0 keeps it off).
void start_watcher();

}  // namespace linuxdev
