// The session the unit tests' messages belong to: one per test program, as
// the handler thread holds one per session.
#pragma once

#include "transport/acs_session.h"

namespace testsupport {
inline cwmp::AcsSession &test_session() {
  static cwmp::AcsSession session;
  return session;
}
}  // namespace testsupport
