// The CWMP methods a received envelope may carry, each with its handler, and
// the dispatch of a parsed method element. Runs on the session handler thread.
#pragma once

#include <mxml.h>

#include "transport/acs_session.h"

// Handler of one method: gets the session and the method element
// (FactoryReset gets null), builds its answer under the session's xmlroot
// and returns 0, non-zero on failure.
using RpcHandler = int (*)(cwmp::AcsSession &session, mxml_node_t *method);

struct TR_method_entry {
  const char *name;
  RpcHandler handler;  // null = not supported yet: answered as an unknown method
  bool tree_locked;    // runs under tree_lock
  bool passes_element; // false for FactoryReset
  bool counts_answer;  // adds to cpe_env_num (requests of the ACS, not responses)
};

inline constexpr int METHOD_NUM = 21;
// Filled by set_method_handler at start-up, before the handler thread runs;
// read-only afterwards (no lock).
extern TR_method_entry method_table[METHOD_NUM];

// Installs the handler of a method of the table; 0, or -1 for an unknown name.
int set_method_handler(const char *name, RpcHandler handler);

// True when the table has a handler for `name`.
bool method_handled(const char *name);

// Runs the handler of the session's received method (answers of unknown
// methods with fault 9000); 0, or -1 when the handler failed or there is no
// method element with a method name.
int process_method(cwmp::AcsSession &session);
