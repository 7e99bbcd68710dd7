// Small helpers shared by the RPC handlers that work on the parameter tree.
#pragma once

#include <cstring>
#include <string>

#include <mxml.h>

#include "core/xml_layer.h"
#include "transport/soapgen.h"

namespace treerpc {

// Local name of an element: the part after its namespace prefix.
inline const char *local_name(mxml_node_t *node) {
  const char *full = node ? mxmlGetElement(node) : nullptr;
  if (!full) return "";
  const char *colon = std::strchr(full, ':');
  return colon ? colon + 1 : full;
}

inline bool named(mxml_node_t *node, const char *name) { return std::strcmp(local_name(node), name) == 0; }

// First child element of `parent` with the local name `name`.
inline mxml_node_t *child_named(mxml_node_t *parent, const char *name) {
  for (mxml_node_t *c = xml_first_child_element(parent); c; c = xml_next_sibling_element(c))
    if (named(c, name)) return c;
  return nullptr;
}

inline bool is_instance_name(const char *name) { return name[0] >= '0' && name[0] <= '9'; }
inline bool is_template(const char *name) { return name[0] == '0'; }

inline bool ends_with_dot(const std::string &s) { return !s.empty() && s.back() == '.'; }

// "true"/"1" give 1, "false"/"0" give 0, anything else -1.
inline int parse_flag(const char *text) {
  if (std::strcmp(text, "true") == 0 || std::strcmp(text, "1") == 0) return 1;
  if (std::strcmp(text, "false") == 0 || std::strcmp(text, "0") == 0) return 0;
  return -1;
}

inline mxml_node_t *add_text(mxml_node_t *parent, const char *name, const char *text) {
  mxml_node_t *e = parent ? mxmlNewElement(parent, name) : nullptr;
  if (!e || !mxmlNewOpaque(e, text ? text : "")) return nullptr;
  return e;
}

inline mxml_node_t *add_int(mxml_node_t *parent, const char *name, int value) {
  mxml_node_t *e = parent ? mxmlNewElement(parent, name) : nullptr;
  if (!e || !mxmlNewInteger(e, value)) return nullptr;
  return e;
}

// Keeps xmlroot free of half-built answers: every node put under xmlroot
// after construction is deleted by discard(), and by the destructor unless
// keep() was called.
class AnswerScope {
 public:
  AnswerScope() : mark_(xmlroot ? mxmlGetLastChild(xmlroot) : nullptr) {}
  ~AnswerScope() {
    if (!kept_) discard();
  }
  AnswerScope(const AnswerScope &) = delete;
  AnswerScope &operator=(const AnswerScope &) = delete;
  void keep() { kept_ = true; }
  void discard() {
    if (!xmlroot) return;
    mxml_node_t *n = mark_ ? mxmlGetNextSibling(mark_) : mxmlGetFirstChild(xmlroot);
    while (n) {
      mxml_node_t *next = mxmlGetNextSibling(n);
      mxmlDelete(n);
      n = next;
    }
  }

 private:
  mxml_node_t *mark_;
  bool kept_ = false;
};

}  // namespace treerpc
