// SOAP parsing of received envelopes: the header fields and the method
// element of each. Runs on the session handler thread.
#pragma once

#include <mxml.h>

#include <string>
#include <vector>

// Header element and method element of one received envelope, and the names
// a GetParameterValues asks for when they were read straight from the text
// (the usual form: <string> elements and nothing else); its ParameterNames
// element is then left empty in the tree.
struct soap_pair {
  mxml_node_t *head = nullptr;
  mxml_node_t *method = nullptr;
  bool names_read = false;
  std::vector<const char *> names;  // into name_text
  std::string name_text;            // the names, each ended by a NUL
};

// Session handler thread only (parsed, dispatched and freed there); no lock.
extern mxml_node_t *xmltop;        // tree of the last received envelope
namespace cwmp {
// Header and method of the received envelope (only the first envelope of a
// message is read, so one pair is all there is).
extern soap_pair received;
}  // namespace cwmp
// Answers put into xmlroot since it was last sent. Session handler thread
// only (the dispatcher counts, the handler resets); no lock.
extern unsigned int cpe_env_num;

// The flags of a received header (0 when absent).
struct SoapHeadFlags {
  unsigned short hold_requests;
  unsigned short no_more_requests;
};

// Parses a received body into xmltop and points cwmp::received at its
// header and method; 0, or -1 when it is no XML.
int get_head_method(char *text);
// The same over the body as received, filtered in place (no copy of it).
int get_head_method(std::string &body);
// Reads cwmp:ID into header_id_val (echoed by the answer) and returns the flags.
SoapHeadFlags process_soap_head(mxml_node_t *header);

// Deletes xmltop and clears it and cwmp::received, which points into it.
void delete_xmltop();

// The URI bound to the prefix of `node`'s name, looked up from the node
// outwards as XML namespaces scope; "" when unbound.
std::string namespace_of_element(mxml_node_t *node);
