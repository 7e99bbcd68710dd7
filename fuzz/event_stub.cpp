// The event list stands in as a counter: the redirect only has to queue its
// session, and the real list would pull in the timer and the device library.
#include "session/event.h"

#include <cstring>

namespace {
int queued_connection_requests = 0;
}

int init_event_list() {
  queued_connection_requests = 0;
  return 0;
}

int add_event(const char *event_code, const char *) {
  if (event_code && std::strcmp(event_code, EVENT_CONNECTION_REQUEST) == 0) queued_connection_requests = 1;
  return 0;
}

int del_event(const char *event_code) {
  if (event_code && std::strcmp(event_code, EVENT_CONNECTION_REQUEST) == 0) queued_connection_requests = 0;
  return 0;
}
