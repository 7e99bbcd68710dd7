#include "transport/soap_text.h"

#include <cstdio>
#include <new>
#include <string>

#include "core/xml_layer.h"
#include "transport/cwmp_version.h"

namespace {
// Mini-XML calls this when the custom node is deleted, so deleting the message tree also frees the
// text.
void destroy_text(void *text) { delete static_cast<std::string *>(text); }
}  // namespace

void soap_text_open(std::string &out, cwmp::Version version, const char *id, std::string_view method,
                    std::string_view extra_header) {
  out += "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"";
  out += kNsEnvelope;
  out += "\" xmlns:SOAP-ENC=\"";
  out += kNsEncoding;
  out += "\" xmlns:xsi=\"";
  out += kNsXsi;
  out += "\" xmlns:xsd=\"";
  out += kNsXsd;
  out += "\" xmlns:cwmp=\"";
  out += cwmp::namespace_of(version);
  out += "\">";
  if (id) {
    out += "<SOAP-ENV:Header><cwmp:ID SOAP-ENV:mustUnderstand=\"1\">";
    xml_append_escaped(out, id);
    out += "</cwmp:ID>";
    out += extra_header;
    out += "</SOAP-ENV:Header>";
  }
  out += "<SOAP-ENV:Body SOAP-ENV:encodingStyle=\"";
  out += kNsEncoding;
  out += "\"><cwmp:";
  out += method;
  out += '>';
}

void soap_text_close(std::string &out, std::string_view method) {
  out += "</cwmp:";
  out += method;
  out += "></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

void soap_text_element(std::string &out, std::string_view name, std::string_view text) {
  out += '<';
  out += name;
  out += '>';
  xml_append_escaped(out, text);
  out += "</";
  out += name;
  out += '>';
}

void soap_text_int_element(std::string &out, std::string_view name, long long value) {
  // The longest value, -9223372036854775808, takes 20 characters and a NUL.
  char digits[24];
  const int n = std::snprintf(digits, sizeof digits, "%lld", value);
  out += '<';
  out += name;
  out += '>';
  out.append(digits, static_cast<size_t>(n));
  out += "</";
  out += name;
  out += '>';
}

// `mark` is the size of `out` before the first entry. With "AB" in `out` and mark 2, appending
// "xy" and wrapping gives AB, the start tag, xy, the end tag. Wrap inner arrays before outer ones,
// as the insertion shifts later marks.
void soap_text_wrap(std::string &out, size_t mark, std::string_view name, std::string_view attributes) {
  if (mark >= out.size()) {
    out += '<';
    out += name;
    out += attributes;
    out += " />";
    return;
  }
  std::string start;
  start.reserve(name.size() + attributes.size() + 2);
  start += '<';
  start += name;
  start += attributes;
  start += '>';
  // Entries go in first so the count of the start tag is known: one move of
  // the entries inside the same buffer instead of a second copy of them.
  out.insert(mark, start);
  out += "</";
  out += name;
  out += '>';
}

bool soap_attach_text(mxml_node_t *root, std::string &&text) {
  if (!root) return false;
  std::string *owned = nullptr;
  try {
    owned = new std::string(std::move(text));
  } catch (const std::bad_alloc &) {
    return false;
  }
  // From here on the caller's string has been moved from, even if the node cannot be made.
  if (!mxmlNewCustom(root, owned, destroy_text)) {
    delete owned;
    return false;
  }
  return true;
}

const std::string *soap_attached_text(mxml_node_t *node) {
  if (!node || mxmlGetType(node) != MXML_CUSTOM) return nullptr;
  return static_cast<const std::string *>(mxmlGetCustom(node));
}

std::string soap_take_attached_text(mxml_node_t *node) {
  if (!node || mxmlGetType(node) != MXML_CUSTOM) return {};
  // The part owns the string (soap_attach_text made it); only its contents go.
  return std::move(*static_cast<std::string *>(const_cast<void *>(mxmlGetCustom(node))));
}
