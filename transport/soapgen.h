// SOAP envelope generation for every message sent to the ACS, the CWMP fault
// table, and the dateTime and whitespace helpers shared by the RPC code.
#pragma once

#include <cstddef>

#include <string>

#include <mxml.h>

#include "transport/acs_session.h"


struct TR_fault {
  int code;
  char string[260];
};
static_assert(sizeof(TR_fault) == 264, "fault row layout");
inline constexpr int FAULT_NUM = 20;
extern const TR_fault faultstruct[FAULT_NUM];

inline constexpr int kMaxMethodNameLen = 66;
inline constexpr int kTimeBufSize = 21;
// dateTime of a value that is unknown or not to be told (the standard's "unknown time").
inline constexpr char kUnknownTime[] = "0001-01-01T00:00:00Z";

// A new message root (the XML declaration). The first form leaves it to the
// caller; the second makes it the session's message being built (xmlroot),
// in place of one never sent.
mxml_node_t *gen_xml_header();
mxml_node_t *gen_xml_header(cwmp::AcsSession &session);
// An envelope of CWMP version `version` under `parent`.
mxml_node_t *gen_env(mxml_node_t *parent, cwmp::Version version);
// The Header with cwmp:ID `id` under `envelope`; with a null `id` no header
// (the envelope itself is returned).
mxml_node_t *gen_soap_header(mxml_node_t *envelope, const char *id);
// The session's cwmp:ID for the next message, or null when it carries none.
inline const char *message_id(cwmp::AcsSession &session) {
  session.header_id_val[sizeof session.header_id_val - 1] = '\0';
  return session.have_soap_head != 0 ? session.header_id_val : nullptr;
}
mxml_node_t *gen_soap_body(mxml_node_t *envelope);
mxml_node_t *gen_method_name(const char *name, mxml_node_t *body);
// Envelope, header, body and <cwmp:name> of a new envelope of the session's message.
mxml_node_t *gen_soap_frame(cwmp::AcsSession &session, const char *name);
mxml_node_t *gen_soap_fault(mxml_node_t *body);
mxml_node_t *gen_cwmp_fault(mxml_node_t *detail, int code, const char *prefix);
// A whole fault envelope of CWMP version `version` under `root` with cwmp:ID
// `id` (null: none).
mxml_node_t *gen_method_fault(mxml_node_t *root, cwmp::Version version, const char *id, const char *prefix,
                              int code);
// The same into the session's message.
inline mxml_node_t *gen_method_fault(cwmp::AcsSession &session, const char *prefix, int code) {
  return gen_method_fault(session.xmlroot, session.version, message_id(session), prefix, code);
}
mxml_node_t *gen_para_fault(mxml_node_t *fault, const char *method, const char *parameter, int code);

int fault_search(const TR_fault *table, int rows, int code);
// Copies the string of `code` into `out` (`out_size` bytes, at least 260). 0 or -1.
int get_fault_string(int code, char *out, size_t out_size = 260);

// UTC "%Y-%m-%dT%TZ" into `out` (`out_size` bytes, 21 needed). 0 or -1.
int format_time(long seconds, char *out, size_t out_size = kTimeBufSize);
// Seconds since 1970-01-01T00:00:00 of a "%Y-%m-%dT%T" UTC text (32-bit); -1 when it does not match.
int strtimetosec(const char *text);
namespace cwmp {
// The whitespace filter of received envelopes: drops blank character data
// between elements (pretty-printing), in place; values are kept. 0 or -1.
int strip_blanks_between_tags(char *text);
}  // namespace cwmp

// Serialises a message tree as it goes on the wire: the XML declaration line,
// then the elements with no whitespace between them, then one newline. Returns
// the length written (NUL-terminated), -2 when `buf` is too small, -1 otherwise.
int soap_serialize(mxml_node_t *tree, char *buf, int size);
// Largest message serialised (a full standard model's answers are a few MB).
inline constexpr size_t kMaxSoapMessage = 1u << 30;
// The same into a string grown to the message's size; its length, or -1/-2.
int soap_serialize_string(mxml_node_t *tree, std::string &out);
// The same for a tree about to be deleted: an attached envelope that is the
// message's only part is taken out of it and becomes `out` (no copy).
int soap_serialize_consuming(mxml_node_t *tree, std::string &out);
