// FactoryReset: queues the reset, which runs when the session ends.
#pragma once

#include "transport/acs_session.h"

// 0 when FactoryResetResponse was written into xmlroot, -1 otherwise (the
// session then ends without an answer).
int process_factoryreset(cwmp::AcsSession &session);
