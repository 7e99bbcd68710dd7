// SOAP parsing of received envelopes: the header fields and the method
// element of each. Runs on the session handler thread.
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

int get_head_method(char *text);
void process_soap_head(mxml_node_t *header);

// Deletes xmltop and clears it and the pairs that point into it.
void delete_xmltop();
