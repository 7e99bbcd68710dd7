/*
 * Builds outgoing SOAP messages as mxml trees and renders them as text, with helpers for fault
 * codes, times and the whitespace of received text. The builders nest: each takes the node above
 * and returns the one to fill next, so session.xmlroot must be set before a frame or fault is
 * built in a session. A null from one step stops the chain, while nodes already created stay in
 * their parent's tree and are freed with it. The serialisers recognise a root named ?xml, write
 * its declaration themselves and copy children with attached text as they stand.
 */
#include "transport/soapgen.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <string_view>

#include "core/global_res.h"
#include "core/logger.h"
#include "core/xml_layer.h"
#include "transport/cwmp_version.h"
#include "transport/soap_text.h"

namespace {
constexpr LogSite kLogSite{"soapgen", 8};

// A fault string with the method name in front stays under this length.
constexpr size_t kMaxFaultStringLen = 71;

// Returns the element, not its text node; a null text becomes an empty value. On failure the
// element may already hang under the parent and goes when that tree is deleted.
mxml_node_t *new_text_element(mxml_node_t *parent, const char *name, const char *text) {
  mxml_node_t *e = mxmlNewElement(parent, name);
  if (!e) return nullptr;
  if (!mxmlNewOpaque(e, text ? text : "")) return nullptr;
  return e;
}

mxml_node_t *new_int_element(mxml_node_t *parent, const char *name, int value) {
  mxml_node_t *e = mxmlNewElement(parent, name);
  if (!e) return nullptr;
  if (!mxmlNewInteger(e, value)) return nullptr;
  return e;
}

// Appends `s` at `pos` of `buf`; false when it (and the NUL) does not fit.
bool put(char *buf, int size, int &pos, std::string_view s) {
  // The comparison keeps one byte for the NUL: with size 10 and pos 4, five characters fit and six
  // do not. pos must not exceed size, or the difference would turn into a huge unsigned number.
  if (static_cast<size_t>(size - pos) <= s.size()) return false;
  std::memcpy(buf + pos, s.data(), s.size());
  pos += static_cast<int>(s.size());
  buf[pos] = '\0';
  return true;
}
}  // namespace


// The position of a row matters, because fault_search computes it from the code and does not read
// the table: 9000 to 9013 are rows 0 to 13, 9800 to 9803 rows 14 to 17, 9020 and 9021 rows 18 and
// 19. A new code needs its row, a larger FAULT_NUM and a matching range there.
const TR_fault faultstruct[FAULT_NUM] = {
    {9000, "Method not supported"},
    {9001, "Request denied"},
    {9002, "Internal error"},
    {9003, "Invalid arguments"},
    {9004, "Resources exceeded"},
    {9005, "Invalid parameter name"},
    {9006, "Invalid parameter type"},
    {9007, "Invalid parameter value"},
    {9008, "Attempt to set non_writable parameter"},
    {9009, "notification request rejected"},
    {9010, "Download failure"},
    {9011, "Upload failure"},
    {9012, "File Transfer server authentication failure"},
    {9013, "Unsupported protocol for file transfer"},
    {9800, "Unknow method in envelop"},
    {9801, "Too many envelopes"},
    {9802, "String too long"},
    {9803, "Not a valid time zone value"},
    // Codes of later CWMP versions, after the rows whose places are fixed.
    {9020, "Download failure: unable to complete download within specified time windows"},
    {9021, "Cancelation of file transfer not permitted in current transfer state"},
};

// The element name doubles as a marker: the serialisers compare the root's name with ?xml to
// decide whether a declaration line has to be written.
mxml_node_t *gen_xml_header() {
  mxml_node_t *root = mxmlNewElement(MXML_NO_PARENT, "?xml");
  if (!root) {
    LOG(1, "Create xml header failed\n");
    return nullptr;
  }
  mxmlElementSetAttr(root, "version", "1.0");
  mxmlElementSetAttr(root, "encoding", "UTF-8");
  return root;
}

mxml_node_t *gen_xml_header(cwmp::AcsSession &session) {
  // The new root is made before the old message is dropped, so a failed allocation leaves the
  // session's message as it was.
  mxml_node_t *root = gen_xml_header();
  if (!root) return nullptr;
  // A document still held here was never sent: replacing it must not leak it.
  session.drop_message();
  session.xmlroot = root;
  return root;
}

mxml_node_t *gen_env(mxml_node_t *parent, cwmp::Version version) {
  // Refused here because mxml takes a null parent as "no parent" and would build a detached tree
  // that no message owns.
  if (!parent) return nullptr;
  mxml_node_t *env = mxmlNewElement(parent, "SOAP-ENV:Envelope");
  if (!env) {
    LOG(1, "Create SOAP envelope failed\n");
    return nullptr;
  }
  mxmlElementSetAttr(env, "xmlns:SOAP-ENV", kNsEnvelope);
  mxmlElementSetAttr(env, "xmlns:SOAP-ENC", kNsEncoding);
  mxmlElementSetAttr(env, "xmlns:xsi", kNsXsi);
  mxmlElementSetAttr(env, "xmlns:xsd", kNsXsd);
  // The cwmp prefix of the ID, method and fault elements below resolves through this binding, so
  // the version chosen here applies to the whole envelope.
  mxmlElementSetAttr(env, "xmlns:cwmp", cwmp::namespace_of(version));
  return env;
}

mxml_node_t *gen_soap_header(mxml_node_t *envelope, const char *id_text) {
  if (!envelope) return nullptr;
  // No ID is not a failure, hence the non-null envelope. Callers may only test the result for
  // null, not add children to it as if it were a header.
  if (!id_text) return envelope;
  mxml_node_t *header = mxmlNewElement(envelope, "SOAP-ENV:Header");
  if (!header) {
    LOG(1, "Create SOAP header failed\n");
    return nullptr;
  }
  mxml_node_t *id = mxmlNewElement(header, "cwmp:ID");
  if (!id) {
    LOG(1, "Create cwmp:ID failed\n");
    return nullptr;
  }
  mxmlElementSetAttr(id, "SOAP-ENV:mustUnderstand", "1");
  if (!mxmlNewOpaque(id, id_text)) {
    LOG(1, "Create cwmp:ID text failed\n");
    return nullptr;
  }
  return header;
}

mxml_node_t *gen_soap_body(mxml_node_t *envelope) {
  if (!envelope) return nullptr;
  mxml_node_t *body = mxmlNewElement(envelope, "SOAP-ENV:Body");
  if (!body) {
    LOG(1, "Create SOAP body failed\n");
    return nullptr;
  }
  mxmlElementSetAttr(body, "SOAP-ENV:encodingStyle", kNsEncoding);
  return body;
}

mxml_node_t *gen_method_name(const char *name, mxml_node_t *body) {
  // The null tests must come before strlen. The limit counts the bare name, so with the five
  // characters of "cwmp:" the element name reaches at most 71.
  if (!name || !body || std::strlen(name) > static_cast<size_t>(kMaxMethodNameLen)) {
    LOG(1, "Invalid method name\n");
    return nullptr;
  }
  const std::string full = std::string("cwmp:") + name;
  mxml_node_t *m = mxmlNewElement(body, full.c_str());
  if (!m) LOG(1, "Create method element failed\n");
  return m;
}

// Returns the method element, to which the caller adds the arguments. When a step fails, the parts
// already built stay under session.xmlroot, so the message must not be sent in that state.
mxml_node_t *gen_soap_frame(cwmp::AcsSession &session, const char *name) {
  mxml_node_t *env = gen_env(session.xmlroot, session.version);
  if (!env) {
    LOG(1, "Generate soap envelope failed\n");
    return nullptr;
  }
  if (!gen_soap_header(env, message_id(session))) return nullptr;
  mxml_node_t *body = gen_soap_body(env);
  if (!body) return nullptr;
  mxml_node_t *method = gen_method_name(name, body);
  if (!method) return nullptr;
  LOG(4, "Generate soap frame success\n");
  return method;
}

int fault_search(const TR_fault *table, int rows, int code) {
  int row = -1;
  if (code >= 9000 && code <= 9013) row = code - 9000;
  if (code >= 9800 && code <= 9803) row = code - 9800 + 14;
  if (code >= 9020 && code <= 9021) row = code - 9020 + 18;
  // The row is computed, for example 9801 - 9800 + 14 = 15 and 9021 - 9020 + 18 = 19. The check
  // against rows keeps a shorter table from being indexed past its end.
  if (row < 0 || !table || row >= rows) {
    LOG(4, "Not find the value you want\n");
    return -1;
  }
  return row;
}

int get_fault_string(int code, char *out, size_t out_size) {
  const int row = fault_search(faultstruct, FAULT_NUM, code);
  if (row < 0 || !out) return -1;
  return copy_field(out, out_size, faultstruct[row].string) ? 0 : -1;
}

// Returns the detail element rather than the Fault, since gen_cwmp_fault puts the CWMP part there.
// A null body is passed through as null, which lets gen_method_fault nest the calls.
mxml_node_t *gen_soap_fault(mxml_node_t *body) {
  if (!body) return nullptr;
  mxml_node_t *fault = mxmlNewElement(body, "SOAP-ENV:Fault");
  if (!fault || !new_text_element(fault, "faultcode", "Client") ||
      !new_text_element(fault, "faultstring", "CWMP fault")) {
    LOG(1, "Create SOAP fault failed\n");
    return nullptr;
  }
  mxml_node_t *detail = mxmlNewElement(fault, "detail");
  if (!detail) LOG(1, "Create fault detail failed\n");
  return detail;
}

mxml_node_t *gen_cwmp_fault(mxml_node_t *detail, int code, const char *prefix) {
  const int row = fault_search(faultstruct, FAULT_NUM, code);
  if (row < 0) {
    LOG(4, "Can't find your fault code value\n");
    return nullptr;
  }
  if (!detail) return nullptr;
  std::string text = faultstruct[row].string;
  if (code == 9000) {
    // The prefix is a method name taken from the ACS: cut it to keep the string short.
    std::string p = prefix ? prefix : "";
    // "Method not supported" has 20 characters, so 71 - 20 - 1 leaves 50 for the prefix and one
    // for the space. The subtraction is unsigned: a text of more than 70 characters in that row
    // would wrap it and lift the limit.
    const size_t room = kMaxFaultStringLen - text.size() - 1;
    if (p.size() > room) p.resize(room);
    text = p + " " + text;
  }
  mxml_node_t *fault = mxmlNewElement(detail, "cwmp:Fault");
  if (!fault || !new_int_element(fault, "FaultCode", code) ||
      !new_text_element(fault, "FaultString", text.c_str())) {
    LOG(1, "Create cwmp fault failed\n");
    return nullptr;
  }
  return fault;
}

mxml_node_t *gen_method_fault(mxml_node_t *root, cwmp::Version version, const char *id, const char *prefix,
                              int code) {
  // Checked before anything is created, so an unknown code adds no half-built envelope to the
  // root.
  if (fault_search(faultstruct, FAULT_NUM, code) < 0) {
    LOG(4, "Can't find your fault code value\n");
    return nullptr;
  }
  mxml_node_t *env = gen_env(root, version);
  if (!env || !gen_soap_header(env, id)) return nullptr;
  mxml_node_t *detail = gen_soap_fault(gen_soap_body(env));
  if (!detail) return nullptr;
  return gen_cwmp_fault(detail, code, prefix);
}

// Adds one entry per rejected parameter under the cwmp:Fault element, so it may be called
// repeatedly on the same node. The code is the parameter's own and may differ from the one in the
// enclosing fault.
mxml_node_t *gen_para_fault(mxml_node_t *fault, const char *method, const char *parameter, int code) {
  const int row = fault_search(faultstruct, FAULT_NUM, code);
  if (row < 0) {
    LOG(1, "Can't find your fault code: %d\n", code);
    return nullptr;
  }
  if (!fault || !method || std::strcmp(method, "SetParameterValues") != 0) {
    LOG(1, "No parameter fault for this method\n");
    return nullptr;
  }
  mxml_node_t *entry = mxmlNewElement(fault, "SetParameterValuesFault");
  if (!entry || !new_text_element(entry, "ParameterName", parameter) || !new_int_element(entry, "FaultCode", code) ||
      !new_text_element(entry, "FaultString", faultstruct[row].string)) {
    LOG(1, "Create parameter fault failed\n");
    return nullptr;
  }
  return entry;
}

int format_time(long seconds, char *out, size_t out_size) {
  if (!out || out_size == 0) return -1;
  out[0] = '\0';
  const time_t t = static_cast<time_t>(seconds);
  struct tm tmv;
  // strftime returns 0 when the text and its NUL do not fit and then leaves the buffer undefined,
  // so it is emptied again below. Second 0 gives 1970-01-01T00:00:00Z, 20 characters plus the NUL.
  if (!gmtime_r(&t, &tmv) || std::strftime(out, out_size, "%Y-%m-%dT%TZ", &tmv) == 0) {
    out[0] = '\0';
    LOG(1, "Don't copy any string to buffer\n");
    return -1;
  }
  return 0;
}

int strtimetosec(const char *text) {
  if (!text) return -1;
  struct tm tmv;
  std::memset(&tmv, 0, sizeof tmv);
  // strptime only has to match up to the seconds; what follows, such as a final Z, is not read.
  if (!strptime(text, "%Y-%m-%dT%T", &tmv)) {
    LOG(1, "strptime error\n");
    return -1;
  }
  long long year = static_cast<long long>(tmv.tm_year) + 1900;
  long long mon = static_cast<long long>(tmv.tm_mon) + 1;
  // Counts the year from March, so that January and February become months 11 and 12 of the year
  // before and a leap day falls at the very end.
  if (mon > 2) {
    mon -= 2;
  } else {
    mon += 10;
    year -= 1;
  }
  // 1970-01-01 becomes month 11 of 1969: 492 - 19 + 4 leap days, 4037 / 12 = 336 days of months, 1
  // day and 718685 days of years make 719499, so the result is day 0. The integer divisions must
  // stay separate, as each one rounds down by itself.
  const long long days = year / 4 - year / 100 + year / 400 + 367 * mon / 12 + tmv.tm_mday + 365 * year - 719499;
  const long long secs = ((days * 24 + tmv.tm_hour) * 60 + tmv.tm_min) * 60 + tmv.tm_sec;
  // Wraps like the 32-bit arithmetic it stands for.
  return static_cast<int>(static_cast<unsigned int>(static_cast<unsigned long long>(secs)));
}

namespace {

// Accepts negative char values, as UTF-8 bytes can be, which isspace must not be given.
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Only a plain start or end tag matters to the filter; kOther takes the rest, including
// self-closed elements and markup that never ends.
enum class Markup { kStart, kEnd, kOther };

// End (one past) of the markup that opens at `s[i]` ('<'), and its kind.
// Quoted attribute values may hold '>'; comments, CDATA sections and
// processing instructions end with their own closers.
size_t markup_end(std::string_view s, size_t i, Markup &kind) {
  kind = Markup::kOther;
  auto closed_by = [&](std::string_view closer) {
    const size_t at = s.find(closer, i);
    return at == std::string_view::npos ? s.size() : at + closer.size();
  };
  const char second = i + 1 < s.size() ? s[i + 1] : '\0';
  if (second == '!' || second == '?') {
    // compare() shortens its range at the end of the text, so a cut-off opener simply does not
    // match.
    if (s.compare(i, 4, "<!--") == 0) return closed_by("-->");
    if (s.compare(i, 9, "<![CDATA[") == 0) return closed_by("]]>");
    if (second == '?') return closed_by("?>");
    return closed_by(">");
  }
  // Holds the quote character that is open, or 0. In <a b="x>y"> the first '>' is skipped because
  // the quote is still open.
  char quote = 0;
  for (size_t j = i + 1; j < s.size(); ++j) {
    const char c = s[j];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      // The character before '>' tells <a/> from <a>; the self-closed form stays kOther, since no
      // content follows it.
      if (second == '/') kind = Markup::kEnd;
      else if (s[j - 1] != '/') kind = Markup::kStart;
      return j + 1;
    }
  }
  // An unclosed tag swallows the rest, so the caller's loop still moves forward and ends.
  return s.size();
}

}  // namespace

// Turns "<a>\n <b> </b>\n</a>" into "<a><b> </b></a>": the blank inside b stands between a start
// tag and its end tag and is a value. Anything before the first '<' or after the last '>' is cut;
// without such a pair the text is emptied and -1 returned.
int cwmp::strip_blanks_between_tags(char *text) {
  if (!text) return -1;
  const std::string_view all(text);
  const size_t first = all.find('<');
  const size_t last = all.rfind('>');
  if (first == std::string_view::npos || last == std::string_view::npos || last < first) {
    text[0] = '\0';
    return -1;
  }
  const std::string_view s = all.substr(first, last - first + 1);
  // Done in place: what is kept moves towards the front, never past what is
  // still to be read, and a stretch kept whole (a compact message is one)
  // is moved once.
  char *out = text;
  size_t kept_from = 0;  // start in `s` of the kept stretch not yet moved
  // Moves the pending stretch up to `from` and skips to `to`. `out` never passes kept_from, so the
  // bytes still to be scanned are unchanged; source and target can overlap, hence memmove.
  auto drop = [&](size_t from, size_t to) {
    std::memmove(out, s.data() + kept_from, from - kept_from);
    out += from - kept_from;
    kept_from = to;
  };
  // Character data is dropped only when it is blank and stands between
  // elements (pretty-printing); the content of an element that holds text
  // alone, blanks included, is a value and is kept whole.
  Markup previous = Markup::kOther;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '<') {
      i = markup_end(s, i, previous);
      continue;
    }
    size_t next = s.find('<', i);
    if (next == std::string_view::npos) next = s.size();
    bool blank = true;
    for (size_t k = i; k < next && blank; ++k) blank = is_blank(s[k]);
    if (blank) {
      Markup following = Markup::kOther;
      // Looks ahead only for the kind of the next markup; the position is ignored, as the loop
      // parses that markup itself.
      if (previous == Markup::kStart && next < s.size()) markup_end(s, next, following);
      if (!(previous == Markup::kStart && following == Markup::kEnd)) drop(i, next);
    }
    i = next;
  }
  // Skips nothing, but moves the last kept stretch, which no later blank would flush.
  drop(s.size(), s.size());
  // The result is never longer than the stretch it was taken from.
  if (out == text || out[-1] != '>') *out++ = '>';
  *out = '\0';
  return 0;
}

int soap_serialize(mxml_node_t *tree, char *buf, int size) {
  if (!tree || !buf || size <= 0) return -1;
  buf[0] = '\0';
  int pos = 0;
  const char *name = mxmlGetElement(tree);
  if (name && std::strcmp(name, "?xml") == 0) {
    // The declaration is written here: the library would end it with ">" and no newline.
    if (!put(buf, size, pos, "<?xml")) return -2;
    const int count = mxmlElementGetAttrCount(tree);
    for (int i = 0; i < count; ++i) {
      const char *an = nullptr;
      const char *av = mxmlElementGetAttrByIndex(tree, i, &an);
      if (!an || !av) return -1;
      // Values are written without escaping, which suits the plain version and encoding set by
      // gen_xml_header.
      if (!put(buf, size, pos, " ") || !put(buf, size, pos, an) || !put(buf, size, pos, "=\"") ||
          !put(buf, size, pos, av) || !put(buf, size, pos, "\""))
        return -2;
    }
    if (!put(buf, size, pos, "?>\n")) return -2;
    for (mxml_node_t *c = mxmlGetFirstChild(tree); c; c = mxmlGetNextSibling(c)) {
      // Such a child stands for text that is already rendered, so it is copied byte for byte and
      // not walked as a tree.
      if (const std::string *text = soap_attached_text(c)) {
        if (!put(buf, size, pos, *text)) {
          buf[0] = '\0';
          return -2;
        }
        continue;
      }
      const int n = xml_save_to_buffer(c, buf + pos, size - pos);
      if (n < 0) {
        buf[0] = '\0';
        return n;
      }
      pos += n;
    }
  } else {
    const int n = xml_save_to_buffer(tree, buf, size);
    if (n < 0) return n;
    pos = n;
  }
  // The buffer needs room for this newline and the NUL, which the returned length does not count.
  if (!put(buf, size, pos, "\n")) {
    buf[0] = '\0';
    return -2;
  }
  return pos;
}

namespace {
// The declaration is written here: the library would end it with ">" and no newline.
bool append_declaration(mxml_node_t *tree, std::string &out) {
  out += "<?xml";
  const int count = mxmlElementGetAttrCount(tree);
  for (int i = 0; i < count; ++i) {
    const char *an = nullptr;
    const char *av = mxmlElementGetAttrByIndex(tree, i, &an);
    // Leaves a partial declaration in `out`; both callers discard it on false.
    if (!an || !av) return false;
    out.append(" ").append(an).append("=\"").append(av).append("\"");
  }
  out += "?>\n";
  return true;
}

// The message is its declaration and one attached envelope.
bool declaration_and_envelope(mxml_node_t *tree) {
  const char *name = tree ? mxmlGetElement(tree) : nullptr;
  mxml_node_t *only = tree ? mxmlGetFirstChild(tree) : nullptr;
  return name && std::strcmp(name, "?xml") == 0 && only && !mxmlGetNextSibling(only) && soap_attached_text(only);
}
}  // namespace

// Once the envelope's text has been taken, the tree no longer holds it, even if -2 follows, so a
// failed call cannot be repeated on the same tree. Trees of another shape go through
// soap_serialize_string and stay intact.
int soap_serialize_consuming(mxml_node_t *tree, std::string &out) {
  if (!declaration_and_envelope(tree)) return soap_serialize_string(tree, out);
  out.clear();
  try {
    std::string head;
    // Built before the text is taken, so a failure here leaves the tree whole.
    if (!append_declaration(tree, head)) return -1;
    // The envelope's own buffer becomes the message: the declaration goes in
    // front within its room, no second copy of a large answer is made.
    std::string text = soap_take_attached_text(mxmlGetFirstChild(tree));
    // The 1 stands for the closing newline; checking first avoids growing a string that would be
    // refused anyway.
    if (text.size() + head.size() + 1 >= kMaxSoapMessage || text.size() > static_cast<size_t>(INT32_MAX)) return -2;
    text.insert(0, head);
    text += '\n';
    out = std::move(text);
  } catch (const std::bad_alloc &) {
    out.clear();
    out.shrink_to_fit();
    return -2;
  }
  if (out.size() > static_cast<size_t>(INT32_MAX)) {
    out.clear();
    return -2;
  }
  return static_cast<int>(out.size());
}

int soap_serialize_string(mxml_node_t *tree, std::string &out) {
  // Serialised once, into a string that grows with the message: memory stays
  // proportional to the message and a large answer is not rendered again.
  out.clear();
  if (!tree) return -1;
  bool ok = true;
  try {
    const char *name = mxmlGetElement(tree);
    if (name && std::strcmp(name, "?xml") == 0) {
      size_t attached = 0;
      for (mxml_node_t *c = mxmlGetFirstChild(tree); c; c = mxmlGetNextSibling(c))
        if (const std::string *text = soap_attached_text(c)) attached += text->size();
      // Tested before reserve(), so an oversized answer is refused without asking for its memory.
      if (attached >= kMaxSoapMessage) return -2;
      // The 64 spare bytes cover the 39 of the declaration from gen_xml_header and the final
      // newline; children without attached text may still make the string grow.
      out.reserve(attached + 64);
      ok = append_declaration(tree, out);
      for (mxml_node_t *c = mxmlGetFirstChild(tree); c && ok; c = mxmlGetNextSibling(c)) {
        if (const std::string *text = soap_attached_text(c)) out += *text;
        else ok = xml_append_to_string(c, out);
      }
    } else {
      ok = xml_append_to_string(tree, out);
    }
    out += '\n';
  } catch (const std::bad_alloc &) {
    // A message this process cannot hold is answered like one too large.
    out.clear();
    out.shrink_to_fit();
    return -2;
  }
  if (!ok) {
    out.clear();
    return -1;
  }
  if (out.size() >= kMaxSoapMessage || out.size() > static_cast<size_t>(INT32_MAX)) {
    out.clear();
    return -2;
  }
  return static_cast<int>(out.size());
}
