#include "transport/httpgen.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "core/agent_conf.h"
#include "core/global_res.h"
#include "core/logger.h"
#include "core/settings.h"
#include "core/xml_layer.h"
#include "transport/auth.h"
#include "transport/httparser.h"
#include "transport/soapgen.h"

namespace {
constexpr LogSite kLogSite{"httpgen", 8};

constexpr const char *kCrlf = "\r\n";
constexpr const char *kLenPlaceholder = "       ";  // seven spaces, closed up later

void gen_http_pkg(std::string &out) {
  out += "POST ";
  out += acs_path;
  out += " HTTP/1.1";
  out += kCrlf;
  out += "Host:";
  if (default_acs_host_flag == 1) {
    out += default_acs_host();
    out += ":80";
  } else {
    out += acs_ip;
  }
  out += kCrlf;
  out += "User-Agent:TR069_AGENT/1.0";
  out += kCrlf;
  out += "Content-Length:";
  out += kLenPlaceholder;
  out += kCrlf;
  out += "Connection:keep-alive";
  out += kCrlf;
  out += "Content-Type:text/xml; charset=utf-8";
  out += kCrlf;
  out += "SOAPAction:";
}

// The cookie lines; the last one is left without its line end.
void gen_cookie_info(std::string &out) {
  if (set_cookie == 1) {
    out += "Cookie2: $Version=\"1\"";
    out += kCrlf;
    out += "Cookie: ";
    bool first = true;
    for (const TR_cookie &c : session_cookie_array) {
      if (c.name[0] == '\0') break;
      if (!first) out += ';';
      first = false;
      out += c.name;
      out += '=';
      out += c.value;
    }
    return;
  }
  out += "Cookie: $Version=\"" + std::to_string(cookie_version) + "\"";
  for (const TR_cookie &c : session_cookie_array) {
    if (c.name[0] == '\0') break;
    out += ';';
    out += c.name;
    out += '=';
    out += c.value;
    if (c.path[0]) out += std::string(";$Path=") + c.path;
    if (c.domain[0]) out += std::string(";$Domain=") + c.domain;
    if (c.port[0]) out += std::string(";$Port=") + c.port;
  }
}

// The Authorization line for the current challenge; false when it cannot be built.
bool gen_auth_line(std::string &out) {
  TR_agent_conf conf;
  if (get_agent_conf(&conf) != 0) {
    LOG(1, "Can't read agent.conf for the authorization\n");
    return false;
  }
  char line[1024];
  if (auth_status == 1) {
    std::string basic(64 + 2 * (std::strlen(conf.acs_username) + std::strlen(conf.acs_password)), '\0');
    if (get_basic_auth_info(basic.data(), basic.size(), conf.acs_username, conf.acs_password) != 0) return false;
    out += basic.c_str();
    return true;
  }
  copy_field(digest_auth.nc, "00000000");
  if (!copy_field(digest_auth.username, conf.acs_username) || !copy_field(digest_auth.password, conf.acs_password)) {
    // A cut credential would only produce a wrong digest.
    LOG(1, "ACS user name or password too long for Digest authentication\n");
    digest_auth.username[0] = '\0';
    digest_auth.password[0] = '\0';
    return false;
  }
  copy_field(digest_auth.algorithm, "MD5");
  ++nonce_count;
  std::snprintf(digest_auth.nc, sizeof digest_auth.nc, "%08x", nonce_count);
  if (get_digest_auth_info(&digest_auth, line, sizeof line) != 0) return false;
  out += line;
  return true;
}

// Serialises the envelope of `tree` into `buf`; the body length, -2 when it
// does not fit, -1 on any other failure.
int xml_to_buf(mxml_node_t *tree, char *buf, int cap) { return soap_serialize(tree, buf, cap); }

// Replaces the Content-Length placeholder by `body_len`, closing up the text.
// Returns the new total length, or -1.
int revise_http_cnt_len(char *buffer, int total_len, int body_len) {
  const std::string_view text(buffer, static_cast<size_t>(total_len));
  const size_t at = text.find(std::string("Content-Length:") + kLenPlaceholder);
  if (at == std::string_view::npos) {
    LOG(1, "revise_http_cnt_len: Can't find the             place of content-length\n");
    return -1;
  }
  const size_t place = at + std::strlen("Content-Length:");
  const std::string digits = std::to_string(body_len);
  const size_t ph = std::strlen(kLenPlaceholder);
  if (digits.size() > ph) return -1;
  std::memcpy(buffer + place, digits.data(), digits.size());
  const size_t tail_from = place + ph;
  std::memmove(buffer + place + digits.size(), buffer + tail_from, static_cast<size_t>(total_len) - tail_from);
  const int new_len = total_len - static_cast<int>(ph - digits.size());
  buffer[new_len] = '\0';
  return new_len;
}

bool has_envelope(mxml_node_t *tree) {
  const char *own = mxmlGetElement(tree);
  if (own && std::strstr(own, "SOAP-ENV:Envelope")) return true;
  return xml_find_element(tree, "SOAP-ENV:Envelope") != nullptr;
}

void delete_tree(mxml_node_t *tree) {
  if (!tree) return;
  if (tree == xmlroot) xmlroot = nullptr;
  mxmlDelete(tree);
}
}  // namespace

// Defined weak so the codecs link on their own (tests, fuzzers); the ACS
// transport's definitions take over when it is linked in.
__attribute__((weak)) char acs_ip[33];
__attribute__((weak)) char acs_path[100];
__attribute__((weak)) int default_acs_host_flag;

unsigned int nonce_count = 0;

std::string default_acs_host() { return settings::get("CPE_DEFAULT_ACS_HOST", "acs.varkel.net"); }

int save_to_sendbuf(mxml_node_t *tree, char *buffer, int size) {
  if (!buffer || size <= 0) return -1;
  buffer[0] = '\0';
  std::string head;
  head.reserve(1024);
  gen_http_pkg(head);
  if (have_cookie_flag == 1) {
    head += kCrlf;
    gen_cookie_info(head);
  }
  head += kCrlf;
  if (auth_status != 0) {
    if (!gen_auth_line(head)) return -1;
    head += kCrlf;
  }
  head += kCrlf;
  const int head_size = static_cast<int>(head.size());
  if (head_size >= size) {
    LOG(1, "HTTP header larger than the buffer\n");
    return -1;
  }
  std::memcpy(buffer, head.data(), head.size());
  buffer[head_size] = '\0';
  LOG(4, "httpheadsize=%d, sendbuf=%s\n", head_size, buffer);

  int body_len = 0;
  const int max_data_len = size - head_size;
  if (!tree || !has_envelope(tree)) {
    delete_tree(tree);
  } else {
    const int n = xml_to_buf(tree, buffer + head_size, max_data_len);
    delete_tree(tree);
    if (n >= 0) {
      body_len = n;
    } else {
      LOG(1, "xmlsize = %d, httpheadsize= %d,max_data_len = %d\n", n, head_size, max_data_len);
      const int code = (n == -2) ? 9004 : 9001;
      mxml_node_t *fault_root = gen_xml_header();
      const bool built = fault_root && gen_method_fault(fault_root, "", code);
      const int m = built ? xml_to_buf(fault_root, buffer + head_size, max_data_len) : -1;
      delete_tree(fault_root);
      if (m < 0) {
        LOG(1, "Can't build the fault message %d\n", code);
        buffer[0] = '\0';
        return -1;
      }
      body_len = m;
    }
  }
  const int total = revise_http_cnt_len(buffer, head_size + body_len, body_len);
  if (total < 0) {
    buffer[0] = '\0';
    return -1;
  }
  LOG(4, "%s\n", buffer);
  return total;
}
