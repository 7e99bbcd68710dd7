// Small helpers shared by the RPC handlers that work on the parameter tree.
#pragma once

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include <mxml.h>

#include "core/logger.h"
#include "core/xml_layer.h"
#include "model/TRF_param.h"
#include "transport/soap_text.h"
#include "transport/soapgen.h"
#include "transport/acs_session.h"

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

// Room an answer's entries take, told from the tree alone, so that a large
// answer is reserved once instead of copied again and again as it grows.
// An object's parameters at `path_len` characters of path: `per_param` each
// plus the full name.
inline size_t params_room(const TR_object *obj, size_t path_len, size_t per_param) {
  size_t room = 0;
  for (const TR_param *prm = obj->first_param; prm; prm = prm->next)
    room += per_param + path_len + std::strlen(prm->name);
  return room;
}

// `obj`, its later siblings and everything below them, templates left out
// as the tree walks of the answers leave them out; each object takes
// `per_object` plus its path (nothing when `per_object` is 0).
inline size_t walk_room(const TR_object *obj, size_t prefix_len, size_t per_object, size_t per_param) {
  size_t room = 0;
  for (; obj; obj = obj->next) {
    if (is_template(obj->name)) continue;
    const size_t path_len = prefix_len + std::strlen(obj->name) + 1;
    if (per_object != 0) room += per_object + path_len;
    room += params_room(obj, path_len, per_param) + walk_room(obj->next_layer, path_len, per_object, per_param);
  }
  return room;
}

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

// Opens the text of an answer to the request being served: envelope, header
// with the request's cwmp:ID when it carried one, body, `<cwmp:method>`.
inline void open_answer(cwmp::AcsSession &session, std::string &out, const char *method) {
  soap_text_open(out, session.version, message_id(session), method);
}

// The attributes of a ParameterList of `count` entries of type `entry` (with
// the xsi:type of an array when `typed`).
inline void list_attributes(char (&out)[128], const char *entry, int count, bool typed) {
  std::snprintf(out, sizeof out, "%s SOAP-ENC:arrayType=\"cwmp:%s[%d]\"",
                typed ? " xsi:type=\"SOAP-ENC:Array\"" : "", entry, count);
}

// A ParameterList start tag written before its entries, for `count` of them.
struct OpenedList {
  int count = -1;  // -1: none written
  size_t tag = 0;  // its length
};

// Writes the ParameterList start tag when the count of entries is known
// before them (a request of parameter names, one entry each): finish_answer
// then does not move a large answer's entries to put the tag in front. An
// empty list is written `<ParameterList ... />` by finish_answer instead.
inline OpenedList open_list(std::string &answer, const char *entry, int count, bool typed) {
  if (count <= 0) return {};
  char attributes[128];
  list_attributes(attributes, entry, count, typed);
  const size_t before = answer.size();
  answer += "<ParameterList";
  answer += attributes;
  answer += '>';
  return {count, answer.size() - before};
}

// Ends the answer opened by open_answer for `method`, whose `count` entries
// of type `entry` follow `mark`: wraps them in the ParameterList (with the
// xsi:type of an array when `typed`; its start tag stays when `opened` wrote
// it for this count), closes the envelope and hands the text to the
// session's xmlroot. 0, or -1 when it cannot be handed over.
inline int finish_answer(cwmp::AcsSession &session, std::string &answer, size_t mark, const char *method,
                         const char *entry, int count, bool typed, OpenedList opened = {}) {
  if (opened.count >= 0 && opened.count == count) {
    answer += "</ParameterList>";
  } else {
    if (opened.tag != 0) answer.erase(mark, opened.tag);
    char attributes[128];
    list_attributes(attributes, entry, count, typed);
    soap_text_wrap(answer, mark, "ParameterList", attributes);
  }
  soap_text_close(answer, method);
  return soap_attach_text(session.xmlroot, std::move(answer)) ? 0 : -1;
}

// Runs `build`, which answers `method` under the session's xmlroot; -1 when
// there is no message to answer into or no memory for the answer (a
// whole-tree answer is a large text).
template <typename Build>
int answer_with(cwmp::AcsSession &session, mxml_node_t *method, Build build) {
  if (!session.xmlroot) return -1;
  // A whole-tree walk logs a line per node at level 4: written together.
  LogBatch lines;
  try {
    return build(session, method);
  } catch (const std::bad_alloc &) {
    return -1;
  }
}

// Keeps the session's xmlroot free of half-built answers: every node put
// under it after construction is deleted by discard(), and by the destructor
// unless keep() was called.
class AnswerScope {
 public:
  explicit AnswerScope(cwmp::AcsSession &session)
      : root_(session.xmlroot), mark_(root_ ? mxmlGetLastChild(root_) : nullptr) {}
  ~AnswerScope() {
    if (!kept_) discard();
  }
  AnswerScope(const AnswerScope &) = delete;
  AnswerScope &operator=(const AnswerScope &) = delete;
  void keep() { kept_ = true; }
  void discard() {
    if (!root_) return;
    mxml_node_t *n = mark_ ? mxmlGetNextSibling(mark_) : mxmlGetFirstChild(root_);
    while (n) {
      mxml_node_t *next = mxmlGetNextSibling(n);
      mxmlDelete(n);
      n = next;
    }
  }

 private:
  mxml_node_t *root_;
  mxml_node_t *mark_;
  bool kept_ = false;
};

}  // namespace treerpc
