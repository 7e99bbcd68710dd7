// SOAP parsing of received envelopes and dispatch of their method to the
// handler of each CWMP method. Runs on the session handler thread.
#pragma once

#include <mxml.h>

// Header element and method element of one received envelope.
struct soap_pair {
  mxml_node_t *head;
  mxml_node_t *method;
};

extern mxml_node_t *xmltop;        // tree of the last received envelope
extern soap_pair p[2];             // pair 0: the envelope; pair 1 stays empty
extern unsigned short hold_req_val;         // HoldRequests of the last message (0 when absent)
extern unsigned short acs_no_more_req_val;  // NoMoreRequests of the last message
extern unsigned int cpe_env_num;   // answers put into xmlroot since it was last sent

// Handler of one method: gets the method element (FactoryReset gets null),
// builds its answer under xmlroot and returns 0, non-zero on failure.
using RpcHandler = int (*)(mxml_node_t *method);

struct TR_method_entry {
  const char *name;
  RpcHandler handler;  // null = not supported yet: answered as an unknown method
  bool tree_locked;    // runs under tree_lock
  bool passes_element; // false for FactoryReset
  bool counts_answer;  // adds to cpe_env_num (requests of the ACS, not responses)
};

inline constexpr int METHOD_NUM = 16;
extern TR_method_entry method_table[METHOD_NUM];

// Installs the handler of a method of the table; 0, or -1 for an unknown name.
int set_method_handler(const char *name, RpcHandler handler);

int get_head_method(char *text);
void process_soap_head(mxml_node_t *header);
int process_method(mxml_node_t *method);

// Deletes xmltop and clears it and the pairs that point into it.
void delete_xmltop();
