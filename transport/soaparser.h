// SOAP parsing of received envelopes: the header fields and the method
// element of each. Runs on the session handler thread.
#pragma once

#include <mxml.h>

#include <string>

#include "transport/acs_session.h"

// The flags of a received header (0 when absent).
struct SoapHeadFlags {
  unsigned short hold_requests;
  unsigned short no_more_requests;
};

// Parses a received body into the session's xmltop and points its
// `received` at the header and method; 0, or -1 when it is no XML.
int get_head_method(cwmp::AcsSession &session, char *text);
// The same over the body as received, filtered in place (no copy of it).
int get_head_method(cwmp::AcsSession &session, std::string &body);
// Reads the received header's cwmp:ID into the session's header_id_val
// (echoed by the answer) and returns the flags.
SoapHeadFlags process_soap_head(cwmp::AcsSession &session);

// The URI bound to the prefix of `node`'s name, looked up from the node
// outwards as XML namespaces scope; "" when unbound.
std::string namespace_of_element(mxml_node_t *node);
