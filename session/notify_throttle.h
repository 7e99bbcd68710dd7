// The active-notification throttle (ManagementServer.DefaultActiveNotificationThrottle):
// a session whose only reason is a value change waits until that many seconds
// have passed since the end of the last session. Changes that come meanwhile
// join the same session, each name once with the value it has then.
#pragma once

namespace notify_throttle {

// The session trigger tells when it starts a session and when the connection
// slot was found free again after one (that session has ended).
void session_starting();
void session_slot_free();

// Seconds still to wait before a session that only reports value changes
// may start: `throttle` less the agent seconds since the last session ended
// (0 when none ended yet, or the throttle has passed).
double remaining(double throttle);

// Called by the trigger before it opens a session: when every unsent event is
// "4 VALUE CHANGE", waits out the throttle; any other event queued meanwhile
// (a connection request, a periodic inform) ends the wait at once.
void wait_turn();

}  // namespace notify_throttle
