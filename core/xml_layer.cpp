#include "core/xml_layer.h"

#include <cstring>
#include <string>

#include "core/logger.h"

namespace {
constexpr LogSite kLogSite{"xml_layer", 8};

void log_mxml_error(const char *message) {
  LOG(2, "xml: %s\n", message);
}

// Name given to the container node of a parsed text. It holds no letters so a
// containment search for a real element name never matches it.
constexpr const char *kDocumentName = "#";
}  // namespace

mxml_node_t *xml_find_element(mxml_node_t *top, const char *name_part) {
  if (!top || !name_part) return nullptr;
  for (mxml_node_t *n = mxmlWalkNext(top, top, MXML_DESCEND); n; n = mxmlWalkNext(n, top, MXML_DESCEND)) {
    if (mxmlGetType(n) != MXML_ELEMENT) continue;
    const char *name = mxmlGetElement(n);
    if (name && std::strstr(name, name_part)) return n;
  }
  return nullptr;
}

const char *xml_get_attr(mxml_node_t *node, const char *name_part) {
  if (!node || !name_part || mxmlGetType(node) != MXML_ELEMENT) return nullptr;
  const int count = mxmlElementGetAttrCount(node);
  for (int i = 0; i < count; ++i) {
    const char *name = nullptr;
    const char *value = mxmlElementGetAttrByIndex(node, i, &name);
    if (name && std::strstr(name, name_part)) return value;
  }
  return nullptr;
}

mxml_node_t *xml_load_string(const char *text) {
  if (!text) return nullptr;
  mxmlSetErrorCallback(log_mxml_error);
  XmlDoc doc(mxmlNewElement(MXML_NO_PARENT, kDocumentName));
  if (!doc) return nullptr;
  if (!mxmlLoadString(doc.get(), text, MXML_OPAQUE_CALLBACK)) return nullptr;
  return doc.release();
}

int xml_save_to_buffer(mxml_node_t *node, char *buf, int size) {
  if (!node || !buf || size <= 0) return -1;
  mxmlSetErrorCallback(log_mxml_error);
  // Line wrapping would insert newlines into the output; a SOAP peer wants it verbatim.
  mxmlSetWrapMargin(0);
  int n = mxmlSaveString(node, buf, size, MXML_NO_CALLBACK);
  if (n < 0) return -1;
  if (n >= size) {
    // The library counts a closing newline of its own, which is dropped below,
    // so the markup may still fit: render it whole once to know.
    std::string whole(static_cast<size_t>(n) + 1, '\0');
    if (mxmlSaveString(node, whole.data(), n + 1, MXML_NO_CALLBACK) != n) return -1;
    whole.resize(static_cast<size_t>(n));
    if (!whole.empty() && whole.back() == '\n') whole.pop_back();
    if (whole.size() >= static_cast<size_t>(size)) {
      buf[size - 1] = '\0';
      return -2;
    }
    std::memcpy(buf, whole.c_str(), whole.size() + 1);
    return static_cast<int>(whole.size());
  }
  // The library ends a document with a newline of its own; the caller gets the markup alone.
  if (n > 0 && buf[n - 1] == '\n') buf[--n] = '\0';
  return n;
}

mxml_node_t *xml_first_child_element(mxml_node_t *node) {
  if (!node) return nullptr;
  mxml_node_t *c = mxmlGetFirstChild(node);
  while (c && mxmlGetType(c) != MXML_ELEMENT) c = mxmlGetNextSibling(c);
  return c;
}

mxml_node_t *xml_next_sibling_element(mxml_node_t *node) {
  if (!node) return nullptr;
  mxml_node_t *c = mxmlGetNextSibling(node);
  while (c && mxmlGetType(c) != MXML_ELEMENT) c = mxmlGetNextSibling(c);
  return c;
}

const char *xml_get_text(mxml_node_t *node) {
  if (!node) return "";
  for (mxml_node_t *c = mxmlGetFirstChild(node); c; c = mxmlGetNextSibling(c)) {
    if (mxmlGetType(c) == MXML_OPAQUE) {
      const char *s = mxmlGetOpaque(c);
      return s ? s : "";
    }
    if (mxmlGetType(c) == MXML_TEXT) {
      const char *s = mxmlGetText(c, nullptr);
      return s ? s : "";
    }
  }
  return "";
}
