#include "transport/soaparser.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "core/global_res.h"
#include "core/logger.h"
#include "core/xml_layer.h"
#include "transport/cwmp_version.h"
#include "transport/soapgen.h"

namespace {
constexpr LogSite kLogSite{"soaparser", 8};

// A substring match, so the peer may choose its own namespace prefix: soap:Header and
// SOAP-ENV:Header both contain ":Header".
bool name_has(mxml_node_t *node, const char *part) {
  const char *name = (mxmlGetType(node) == MXML_ELEMENT) ? mxmlGetElement(node) : nullptr;
  return name && std::strstr(name, part);
}

// Decimal value of a header flag; "true" (xsd:boolean) counts as 1.
unsigned short flag_value(const char *text) {
  std::string_view v(text);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  if (v.substr(0, 4) == "true") return 1;
  long n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') break;
    n = n * 10 + (c - '0');
    // Stops before n can overflow: 70000 returns 65535, while "12x" ends at the x with 12.
    if (n > 65535) return 65535;
  }
  return static_cast<unsigned short>(n);
}

// Whether "<" `mark` `after` ("<!", "<?xml") occurs in `text`, found through
// the rare `mark` (a plain search stops at every '<' of a large message).
bool has_markup(std::string_view text, char mark, std::string_view after) {
  for (size_t q = text.find(mark); q != std::string_view::npos; q = text.find(mark, q + 1))
    if (q > 0 && text[q - 1] == '<' && text.compare(q + 1, after.size(), after) == 0) return true;
  return false;
}

// The content of GetParameterValues' ParameterNames, read without building
// a tree of it: a request naming every parameter holds thousands of names,
// and a node per name was most of the cost of handling it. Only the plain
// form is taken: nothing but <string> or <xsd:string> elements without
// attributes, holding text without references, in a message without
// comments, CDATA or declarations (so that the tags found are tags). `at`
// and `size` give the stretch of `work` the names came from: `out.name_text`
// takes the whole text (the names stay where they are, each ended by a NUL)
// and `work` keeps the rest; false (nothing taken) for any other form, which
// the tree then reads.
bool read_plain_names(std::string &work, soap_pair &out, size_t &at, size_t &size) {
  const std::string_view text(work);
  if (has_markup(text, '!', "")) return false;
  size_t m = text.find(":GetParameterValues");
  if (m == std::string_view::npos) return false;
  m = text.find('>', m);
  if (m == std::string_view::npos || text[m - 1] == '/') return false;
  constexpr std::string_view kOpen = "<ParameterNames";
  constexpr std::string_view kClose = "</ParameterNames>";
  if (text.substr(m + 1, kOpen.size()) != kOpen) return false;
  size_t i = m + 1 + kOpen.size();
  if (i >= text.size() || (text[i] != '>' && text[i] != ' ')) return false;
  i = text.find('>', i);
  if (i == std::string_view::npos || text[i - 1] == '/') return false;
  const size_t begin = i + 1;
  size_t count = 0;
  for (i = begin; text.substr(i, kClose.size()) != kClose; ++count) {
    std::string_view tag;
    for (std::string_view t : {std::string_view("<string>"), std::string_view("<xsd:string>")})
      if (text.substr(i, t.size()) == t) tag = t;
    if (tag.empty()) return false;
    const size_t name = i + tag.size();
    const size_t end = text.find('<', name);
    if (end == std::string_view::npos || text.substr(name, end - name).find('&') != std::string_view::npos)
      return false;
    // The closing tag of the same element: "</" and the opening tag's name.
    if (text.substr(end, 2) != "</" || text.substr(end + 2, tag.size() - 1) != tag.substr(1)) return false;
    i = end + 1 + tag.size();
  }
  at = begin;
  size = i - begin;
  std::string rest;
  rest.reserve(work.size() - size);
  rest.append(text.substr(0, begin)).append(text.substr(i));
  out.names.clear();
  out.names.reserve(count);
  out.name_text = std::move(work);
  work = std::move(rest);
  char *p = out.name_text.data() + at;
  char *const stop = p + size;
  while (p < stop) {
    p = static_cast<char *>(std::memchr(p, '>', static_cast<size_t>(stop - p))) + 1;
    out.names.push_back(p);
    char *lt = static_cast<char *>(std::memchr(p, '<', static_cast<size_t>(stop - p)));
    *lt = '\0';
    p = static_cast<char *>(std::memchr(lt + 1, '>', static_cast<size_t>(stop - lt - 1))) + 1;
  }
  out.names_read = true;
  return true;
}

// The method element the tree holds is the one the names were read for: a
// GetParameterValues whose first child, ParameterNames, was left empty.
bool names_belong_to(mxml_node_t *method) {
  const char *name = method ? mxmlGetElement(method) : nullptr;
  const char *colon = name ? std::strchr(name, ':') : nullptr;
  if (!colon || std::strcmp(colon, ":GetParameterValues") != 0) return false;
  mxml_node_t *list = xml_first_child_element(method);
  return list && std::strcmp(mxmlGetElement(list), "ParameterNames") == 0 && !mxmlGetFirstChild(list);
}

}  // namespace

std::string namespace_of_element(mxml_node_t *node) {
  const char *name = mxmlGetElement(node);
  const char *colon = name ? std::strchr(name, ':') : nullptr;
  const std::string attr =
      colon ? "xmlns:" + std::string(name, static_cast<size_t>(colon - name)) : std::string("xmlns");
  for (mxml_node_t *n = node; n; n = mxmlGetParent(n)) {
    if (mxmlGetType(n) != MXML_ELEMENT) continue;
    if (const char *uri = mxmlElementGetAttr(n, attr.c_str())) return uri;
  }
  return {};
}


int get_head_method(cwmp::AcsSession &session, char *text) {
  if (!text) {
    session.drop_received();
    session.received_namespace.clear();
    return -1;
  }
  std::string work;
  try {
    work = text;
  } catch (const std::bad_alloc &) {
    LOG(1, "mxmlloadstring: unable get enough memory\n");
    return -1;
  }
  const int rc = get_head_method(session, work);
  // Hand the filtered text back: the buffer is the caller's copy of the message.
  if (rc == 0 && work.size() <= std::strlen(text)) std::memcpy(text, work.c_str(), work.size() + 1);
  return rc;
}

namespace {
// Points the session's `received` at the header and the method element of
// its tree's envelope, and notes the method's namespace.
void find_method(cwmp::AcsSession &session) {
  mxml_node_t *env = xml_find_element(session.xmltop, ":Envelope");
  if (!env) return;
  mxml_node_t *node = mxmlGetFirstChild(env);
  while (node) {
    if (name_has(node, ":Header")) {
      LOG(4, "Find Header!\n");
      session.received.head = node;
      node = mxmlGetNextSibling(node);
    } else if (name_has(node, ":Body")) {
      LOG(4, "Find Body\n");
      node = mxmlGetFirstChild(node);
    } else if (name_has(node, ":")) {
      session.received.method = node;
      session.received_namespace = namespace_of_element(node);
      LOG(4, "%s\n", mxmlGetElement(node));
      break;
    } else {
      node = mxmlGetFirstChild(node);
    }
  }
}

// The tree of `work` into the session's xmltop, and its header and method found.
bool parse_tree(cwmp::AcsSession &session, const std::string &work) {
  session.xmltop = xml_load_string(work.c_str());
  if (!session.xmltop) {
    LOG(1, "mxmlloadstring: unable get enough memory\n");
    return false;
  }
  find_method(session);
  return true;
}
}  // namespace

int get_head_method(cwmp::AcsSession &session, std::string &work) {
  // A tree left from an earlier message would otherwise leak here.
  session.drop_received();
  session.received_namespace.clear();
  try {
    if (!has_markup(work, '?', "xml")) {
      const size_t lt = work.find('<');
      if (lt == std::string::npos) {
        LOG(1, "XML FORMAT ERROR: Can't Find <?xml>\n");
        return -1;
      }
      work.replace(0, lt, "<?xml version=\"1.0\" ?>");
    }
  } catch (const std::bad_alloc &) {
    LOG(1, "mxmlloadstring: unable get enough memory\n");
    return -1;
  }
  if (cwmp::strip_blanks_between_tags(work.data()) != 0) {
    LOG(1, "filter() failed.\n");
    return -1;
  }
  work.resize(std::strlen(work.c_str()));

  size_t names_at = 0;
  size_t names_size = 0;
  try {
    read_plain_names(work, session.received, names_at, names_size);
  } catch (const std::bad_alloc &) {
    LOG(1, "mxmlloadstring: unable get enough memory\n");
    return -1;
  }
  if (!parse_tree(session, work)) return -1;
  if (session.received.names_read && !names_belong_to(session.received.method)) {
    // Not the request the names seemed to belong to: the text goes back
    // whole (each NUL stood where a closing tag's '<' was) and the tree reads it.
    std::string whole = std::move(session.received.name_text);
    const auto names = whole.begin() + static_cast<std::ptrdiff_t>(names_at);
    std::replace(names, names + static_cast<std::ptrdiff_t>(names_size), '\0', '<');
    session.drop_received();
    session.received_namespace.clear();
    work = std::move(whole);
    if (!parse_tree(session, work)) return -1;
  }
  return 0;
}

SoapHeadFlags process_soap_head(cwmp::AcsSession &session) {
  SoapHeadFlags flags{0, 0};
  mxml_node_t *header = session.received.head;
  std::memset(session.header_id_val, 0, sizeof session.header_id_val);
  session.received_use_version.clear();
  if (!header) {
    session.have_soap_head = 0;
    return flags;
  }
  session.have_soap_head = 1;
  LOG(4, "Have SOAP Header\n");
  for (mxml_node_t *c = xml_first_child_element(header); c; c = xml_next_sibling_element(c)) {
    const char *text = xml_get_text(c);
    if (!text || !*text) continue;
    if (name_has(c, ":ID")) {
      if (!copy_field(session.header_id_val, text)) LOG(1, "cwmp:ID too long, cut\n");
    } else if (name_has(c, ":HoldRequests")) {
      flags.hold_requests = flag_value(text);
    } else if (name_has(c, ":UseCWMPVersion")) {
      session.received_use_version.assign(text, strnlen(text, 16));
    } else if (name_has(c, ":NoMoreRequests")) {
      flags.no_more_requests = flag_value(text);
    }
  }
  return flags;
}
