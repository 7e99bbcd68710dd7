// Outgoing SOAP envelopes written directly as text, byte for byte as the
// Mini-XML writer renders the same tree (peers see no difference): attributes
// in double quotes in the order given, `& < > "` escaped as entities, an
// element without content as `<name />`, no whitespace between elements.
// Large answers are built here instead of as a tree of nodes. Pure functions
// over the string they append to.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <mxml.h>

#include "transport/cwmp_version.h"

inline constexpr char kNsEnvelope[] = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr char kNsEncoding[] = "http://schemas.xmlsoap.org/soap/encoding/";
inline constexpr char kNsXsi[] = "http://www.w3.org/2001/XMLSchema-instance";
inline constexpr char kNsXsd[] = "http://www.w3.org/2001/XMLSchema";

// The envelope up to the method element's start tag: namespaces (cwmp: that
// of CWMP version `version`, the session's), the header with cwmp:ID `id` (none when
// `id` is null) followed by `extra_header` as given, the body and
// `<cwmp:method>`.
void soap_text_open(std::string &out, cwmp::Version version, const char *id, std::string_view method,
                    std::string_view extra_header = {});
// `</cwmp:method>` and the ends of the body and the envelope.
void soap_text_close(std::string &out, std::string_view method);

// `<name>text</name>`, the text escaped.
void soap_text_element(std::string &out, std::string_view name, std::string_view text);
// `<name>value</name>`.
void soap_text_int_element(std::string &out, std::string_view name, long long value);

// An array whose entries were appended to `out` from `mark` on: puts the start
// tag `<name attributes>` in front of them and the end tag after them, or
// writes `<name attributes />` when there are none. `attributes` is written
// as given (each with its leading space).
void soap_text_wrap(std::string &out, size_t mark, std::string_view name, std::string_view attributes);

// Hands a finished envelope to the message `root` (the declaration node of
// the message being built) as its last part; it is sent as it is, after the
// parts before it. False when it cannot (nothing is added then).
bool soap_attach_text(mxml_node_t *root, std::string &&text);
// The text of a part added by soap_attach_text; null for any other node.
const std::string *soap_attached_text(mxml_node_t *node);
// Moves the text of such a part out of it (the part is left empty); "" for
// any other node.
std::string soap_take_attached_text(mxml_node_t *node);
