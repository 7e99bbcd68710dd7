// Reboot: records the CommandKey for the "M Reboot" event of the next boot and
// queues the reboot to run when the session ends.
#pragma once

#include <mxml.h>
#include "transport/acs_session.h"

// 0 when RebootResponse or a 9002 fault was written into xmlroot, -1 otherwise.
int process_reboot(cwmp::AcsSession &session, mxml_node_t *method);
