#include "core/xml_layer.h"

#include <stdio_ext.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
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

namespace {
void ignore_sax_event(mxml_node_t *, mxml_sax_event_t, void *) {}
}  // namespace

bool xml_stream_string(const char *text, mxml_sax_cb_t cb, void *data) {
  if (!text) return false;
  mxmlSetErrorCallback(log_mxml_error);
  XmlDoc doc(mxmlNewElement(MXML_NO_PARENT, kDocumentName));
  if (!doc) return false;
  // Without a callback the library would keep the whole document.
  return mxmlSAXLoadString(doc.get(), text, MXML_OPAQUE_CALLBACK, cb ? cb : ignore_sax_event, data) != nullptr;
}

bool xml_append_to_string(mxml_node_t *node, std::string &out) {
  if (!node) return false;
  mxmlSetErrorCallback(log_mxml_error);
  mxmlSetWrapMargin(0);
  // One pass into a stream that grows with the text: a size-bounded buffer
  // would have the library walk a large tree again for every retry.
  char *text = nullptr;
  size_t size = 0;
  FILE *stream = open_memstream(&text, &size);
  if (!stream) return false;
  // The library writes a character at a time; the stream is this thread's alone.
  __fsetlocking(stream, FSETLOCKING_BYCALLER);
  const bool saved = mxmlSaveFile(node, stream, MXML_NO_CALLBACK) == 0;
  const bool closed = std::fclose(stream) == 0;
  std::unique_ptr<char, decltype(&std::free)> owned(text, &std::free);
  if (!saved || !closed || !text) return false;
  // The library ends a document with a newline of its own; the caller gets the markup alone.
  if (size > 0 && text[size - 1] == '\n') --size;
  try {
    out.append(text, size);
  } catch (const std::bad_alloc &) {
    return false;
  }
  return true;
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

namespace {
constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence XML allows at `s` (at most `left`
// bytes), or 0 when it is not one.
size_t allowed_sequence(const unsigned char *s, size_t left) {
  const unsigned char c = s[0];
  if (c < 0x80) return (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') ? 1 : 0;
  size_t len = 0;
  uint32_t cp = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1Fu;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0Fu;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07u;
  } else {
    return 0;
  }
  if (len > left) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((s[i] & 0xC0u) != 0x80u) return 0;
    cp = (cp << 6) | (s[i] & 0x3Fu);
  }
  const uint32_t min = len == 2 ? 0x80u : len == 3 ? 0x800u : 0x10000u;
  if (cp < min || cp > 0x10FFFFu || (cp >= 0xD800u && cp <= 0xDFFFu) || cp == 0xFFFEu || cp == 0xFFFFu) return 0;
  return len;
}

// What the writers do with a byte: kKeep copies it, kEntity writes its
// entity, kCheck (control bytes and non-ASCII) has the sequence checked when
// the text is to be made safe and is copied otherwise.
enum : unsigned char { kKeep = 0, kEntity = 1, kCheck = 2 };
constexpr std::array<unsigned char, 256> kByteClass = [] {
  std::array<unsigned char, 256> t{};
  for (size_t c = 0; c < t.size(); ++c)
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c >= 0x80) t[c] = kCheck;
  for (const char c : {'&', '<', '>', '"'}) t[static_cast<unsigned char>(c)] = kEntity;
  return t;
}();

const char *entity_of(unsigned char c) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    default: return "&quot;";
  }
}

// Appends `n` bytes of `text` to `out`: with `safe`, every byte that is not
// part of an allowed sequence becomes U+FFFD; with `escape`, `& < > "`
// become entities. Runs of bytes kept as they are go in with one append
// (answers of a whole tree are mostly such runs).
void append_text(std::string &out, const char *text, size_t n, bool safe, bool escape) {
  const auto *s = reinterpret_cast<const unsigned char *>(text);
  const unsigned char stop = static_cast<unsigned char>((escape ? kEntity : 0) | (safe ? kCheck : 0));
  size_t i = 0;
  while (i < n) {
    size_t j = i;
    // Eight bytes a step while none of them stops the run.
    while (j + 8 <= n && ((kByteClass[s[j]] | kByteClass[s[j + 1]] | kByteClass[s[j + 2]] | kByteClass[s[j + 3]] |
                           kByteClass[s[j + 4]] | kByteClass[s[j + 5]] | kByteClass[s[j + 6]] | kByteClass[s[j + 7]]) &
                          stop) == 0)
      j += 8;
    while (j < n && (kByteClass[s[j]] & stop) == 0) ++j;
    out.append(text + i, j - i);
    if (j == n) break;
    if (kByteClass[s[j]] == kEntity) {
      out += entity_of(s[j]);
      i = j + 1;
      continue;
    }
    const size_t len = allowed_sequence(s + j, n - j);
    if (len == 0) {
      out += kReplacement;
      i = j + 1;
    } else {
      out.append(text + j, len);
      i = j + len;
    }
  }
}
}  // namespace

std::string xml_safe_text(const char *text) {
  std::string out;
  if (!text) return out;
  const size_t len = std::strlen(text);
  out.reserve(len);
  append_text(out, text, len, true, false);
  return out;
}

void xml_append_escaped(std::string &out, std::string_view text) {
  append_text(out, text.data(), text.size(), false, true);
}

void xml_append_safe_escaped(std::string &out, const char *text) {
  if (text) append_text(out, text, std::strlen(text), true, true);
}

mxml_node_t *xml_new_safe_text(mxml_node_t *parent, const char *text) {
  if (!parent) return nullptr;
  return mxmlNewOpaque(parent, xml_safe_text(text).c_str());
}
