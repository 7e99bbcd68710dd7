// ScheduleDownload: a Download to be fetched inside one of up to two time
// windows. Accepted requests become the pending Download with their windows
// saved beside it; the session side runs them when a window opens.
// Session handler thread.
#pragma once

#include <mxml.h>
#include "transport/acs_session.h"

int process_schedule_download(cwmp::AcsSession &session, mxml_node_t *method);

// Called after a ScheduleDownload was accepted and saved (installed by the
// session side, which owns the thread that waits for the windows).
using ScheduleStarted = void (*)();
void set_schedule_started_hook(ScheduleStarted fn);
