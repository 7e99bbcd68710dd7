// Thin layer over Mini-XML with the lookup rules the agent relies on: names are
// matched by containment ("obj" finds "objx", ":Body" finds "soap:Body"), so
// namespace prefixes never matter.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <mxml.h>

// First element strictly below `top`, depth first in document order, whose
// name contains `name_part`. `top` itself is never matched.
mxml_node_t *xml_find_element(mxml_node_t *top, const char *name_part);

// Value of the first attribute of `node`, in the order written, whose name
// contains `name_part`; null when none does or `node` is not an element.
const char *xml_get_attr(mxml_node_t *node, const char *name_part);

// Parses `text` under a fresh document node (so that several top-level nodes,
// a leading comment included, all hang from one tree); every value is kept as
// one opaque string. Null on a parse failure. Release with mxmlDelete/XmlDoc.
mxml_node_t *xml_load_string(const char *text);

// Streams `text` through the parser like xml_load_string (same fresh document
// node, same error reports) without keeping the document: `cb` sees every
// element as it opens and closes, comments, declarations and CDATA once each,
// and a node it does not retain is freed as soon as it closes, so memory stays
// proportional to the depth of the text. `cb` may be null to check the text
// only. False on a parse failure.
bool xml_stream_string(const char *text, mxml_sax_cb_t cb, void *data);

// Serialises `node` (and its subtree) into `buf`, NUL-terminated, without line
// wrapping or a closing newline. Returns the length written, -2 when `buf` is too small, -1 on any other failure.
int xml_save_to_buffer(mxml_node_t *node, char *buf, int size);
// The same appended to `out`, in one pass whatever the size; false on failure
// (`out` may then hold part of the text).
bool xml_append_to_string(mxml_node_t *node, std::string &out);

// Element-only navigation: skips data nodes (text, opaque). Comments and
// declarations are elements in Mini-XML and are returned like any other.
mxml_node_t *xml_first_child_element(mxml_node_t *node);
mxml_node_t *xml_next_sibling_element(mxml_node_t *node);

// Text held by an element (its first opaque/text child); "" when it has none.
const char *xml_get_text(mxml_node_t *node);

// `text` as XML 1.0 allows it in a document: every byte that is a control
// character XML forbids (all below 0x20 but tab, line feed and carriage
// return) and every byte of a malformed UTF-8 sequence (or of U+FFFE/U+FFFF,
// a surrogate or a code point above U+10FFFF) becomes U+FFFD, the
// replacement character. Well-formed text comes back unchanged.
std::string xml_safe_text(const char *text);

// `text` appended to `out` as the Mini-XML writer renders character data and
// attribute values: `& < > "` become entities, every other byte is kept.
void xml_append_escaped(std::string &out, std::string_view text);
// The same for text that comes from the device: made safe as xml_safe_text
// does, then escaped, in one pass.
void xml_append_safe_escaped(std::string &out, const char *text);

// Adds `text` under `parent` as one opaque node, made safe as above; null on
// failure. Every value that comes from the device goes out through it.
mxml_node_t *xml_new_safe_text(mxml_node_t *parent, const char *text);

struct XmlNodeDeleter {
  void operator()(mxml_node_t *node) const {
    if (node) mxmlDelete(node);
  }
};
// Owner of a whole document (or of a detached subtree).
using XmlDoc = std::unique_ptr<mxml_node_t, XmlNodeDeleter>;
