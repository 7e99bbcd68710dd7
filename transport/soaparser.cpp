#include "transport/soaparser.h"

#include <pthread.h>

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
    if (n > 65535) return 65535;
  }
  return static_cast<unsigned short>(n);
}

std::string g_namespace;    // of the last envelope's method element
std::string g_use_version;  // its UseCWMPVersion header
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

const std::string &cwmp::received_cwmp_namespace() { return g_namespace; }
const std::string &cwmp::received_use_cwmp_version() { return g_use_version; }

mxml_node_t *xmltop = nullptr;
soap_pair cwmp::received;
unsigned int cpe_env_num = 0;

void delete_xmltop() {
  if (xmltop) mxmlDelete(xmltop);
  xmltop = nullptr;
  cwmp::received = soap_pair{};
}

int get_head_method(char *text) {
  if (!text) {
    cwmp::received = soap_pair{};
    g_namespace.clear();
    return -1;
  }
  std::string work;
  try {
    work = text;
  } catch (const std::bad_alloc &) {
    LOG(1, "mxmlloadstring: unable get enough memory\n");
    return -1;
  }
  const int rc = get_head_method(work);
  // Hand the filtered text back: the buffer is the caller's copy of the message.
  if (rc == 0 && work.size() <= std::strlen(text)) std::memcpy(text, work.c_str(), work.size() + 1);
  return rc;
}

int get_head_method(std::string &work) {
  cwmp::received = soap_pair{};
  g_namespace.clear();
  // A tree left from an earlier message would otherwise leak here.
  delete_xmltop();
  try {
    if (work.find("<?xml") == std::string::npos) {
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

  xmltop = xml_load_string(work.c_str());
  if (!xmltop) {
    LOG(1, "mxmlloadstring: unable get enough memory\n");
    return -1;
  }
  mxml_node_t *env = xml_find_element(xmltop, ":Envelope");
  if (!env) return 0;
  mxml_node_t *node = mxmlGetFirstChild(env);
  while (node) {
    if (name_has(node, ":Header")) {
      LOG(4, "Find Header!\n");
      cwmp::received.head = node;
      node = mxmlGetNextSibling(node);
    } else if (name_has(node, ":Body")) {
      LOG(4, "Find Body\n");
      node = mxmlGetFirstChild(node);
    } else if (name_has(node, ":")) {
      cwmp::received.method = node;
      g_namespace = namespace_of_element(node);
      LOG(4, "%s\n", mxmlGetElement(node));
      break;
    } else {
      node = mxmlGetFirstChild(node);
    }
  }
  return 0;
}

SoapHeadFlags process_soap_head(mxml_node_t *header) {
  SoapHeadFlags flags{0, 0};
  std::memset(header_id_val, 0, sizeof header_id_val);
  g_use_version.clear();
  if (!header) {
    have_soap_head = 0;
    return flags;
  }
  have_soap_head = 1;
  LOG(4, "Have SOAP Header\n");
  for (mxml_node_t *c = xml_first_child_element(header); c; c = xml_next_sibling_element(c)) {
    const char *text = xml_get_text(c);
    if (!text || !*text) continue;
    if (name_has(c, ":ID")) {
      if (!copy_field(header_id_val, text)) LOG(1, "cwmp:ID too long, cut\n");
    } else if (name_has(c, ":HoldRequests")) {
      flags.hold_requests = flag_value(text);
    } else if (name_has(c, ":UseCWMPVersion")) {
      g_use_version.assign(text, strnlen(text, 16));
    } else if (name_has(c, ":NoMoreRequests")) {
      flags.no_more_requests = flag_value(text);
    }
  }
  return flags;
}
