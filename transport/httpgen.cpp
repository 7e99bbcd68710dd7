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
#include "transport/comm.h"
#include "transport/soap_text.h"
#include "transport/soapgen.h"

namespace {
constexpr LogSite kLogSite{"httpgen", 8};

constexpr const char *kCrlf = "\r\n";

void gen_http_pkg(std::string &out, const TR_http_target &target) {
  out += "POST ";
  out += target.path;
  out += " HTTP/1.1";
  out += kCrlf;
  out += "Host:";
  out += target.host;
  out += kCrlf;
  out += "User-Agent:TR069_AGENT/1.0";
  out += kCrlf;
  out += "Content-Length:";  // the value follows once the body is known
}

// The cookie lines (RFC 6265 "Cookie: a=1; b=2", or the Set-Cookie2 form with
// its attributes), each ended by CRLF.
void gen_cookie_info(std::string &out, const TR_http_client &client) {
  // The kind of cookie header seen last decides the form of the whole line, whichever kind the
  // stored cookies came from.
  if (client.set_cookie == 1) {
    out += "Cookie: ";
    bool first = true;
    for (const TR_cookie &c : client.session_cookie_array) {
      if (!first) out += "; ";
      first = false;
      out += c.name;
      out += '=';
      out += c.value;
    }
    out += kCrlf;
    return;
  }
  // With version 1 and a cookie a=1 of path /, this gives Cookie: $Version="1";a=1;$Path=/ and
  // attributes that are empty are left out.
  out += "Cookie: $Version=\"" + std::to_string(client.cookie_version) + "\"";
  for (const TR_cookie &c : client.session_cookie_array) {
    out += ';';
    out += c.name;
    out += '=';
    out += c.value;
    if (!c.path.empty()) out += ";$Path=" + c.path;
    if (!c.domain.empty()) out += ";$Domain=" + c.domain;
    if (!c.port.empty()) out += ";$Port=" + c.port;
  }
  out += kCrlf;
}

// The Authorization line for the recorded challenge; false when it cannot be built.
bool gen_auth_line(std::string &out, TR_http_client &client, const char *username, const char *password) {
  const char *user = username ? username : "";
  const char *pass = password ? password : "";
  if (client.auth_status == 1) {
    // Base64 turns 3 bytes into 4, so twice the credential lengths covers it and the 64 covers the
    // fixed text. Unused bytes stay NUL, which is why the result is appended through c_str().
    std::string basic(64 + 2 * (std::strlen(user) + std::strlen(pass)), '\0');
    if (get_basic_auth_info(basic.data(), basic.size(), user, pass) != 0) return false;
    out += basic.c_str();
    return true;
  }
  TR_digest_auth &d = client.digest_auth;
  copy_field(d.nc, "00000000");
  if (!copy_field(d.username, user) || !copy_field(d.password, pass)) {
    // A cut credential would only produce a wrong digest.
    LOG(1, "ACS user name or password too long for Digest authentication\n");
    d.username[0] = '\0';
    d.password[0] = '\0';
    return false;
  }
  copy_field(d.algorithm, "MD5");
  // Raised before it is formatted: from a count of 0 the request carries 00000001, and the
  // sixteenth 00000010, since nc is hexadecimal. It stays raised if the digest then fails.
  ++client.nonce_count;
  std::snprintf(d.nc, sizeof d.nc, "%08x", client.nonce_count);
  char line[1024];
  if (get_digest_auth_info(&d, line, sizeof line) != 0) return false;
  out += line;
  return true;
}

// An envelope can be the tree itself, an attached text part, which has no element name to search
// for, or an element further down.
bool has_envelope(mxml_node_t *tree) {
  const char *own = mxmlGetElement(tree);
  if (own && std::strstr(own, "SOAP-ENV:Envelope")) return true;
  for (mxml_node_t *c = mxmlGetFirstChild(tree); c; c = mxmlGetNextSibling(c))
    if (soap_attached_text(c)) return true;
  return xml_find_element(tree, "SOAP-ENV:Envelope") != nullptr;
}

void delete_tree(mxml_node_t *tree) {
  if (tree) mxmlDelete(tree);
}
}  // namespace

std::string default_acs_host() { return settings::get("CPE_DEFAULT_ACS_HOST", "acs.varkel.net"); }

int http_body_from_tree(mxml_node_t *tree, std::string &body, cwmp::Version version, const char *id) {
  body.clear();
  if (!tree || !has_envelope(tree)) {
    delete_tree(tree);
    return 0;
  }
  const int n = soap_serialize_consuming(tree, body);
  delete_tree(tree);
  if (n >= 0) return 0;
  LOG(1, "xmlsize = %d, httpheadsize= %d,max_data_len = %d\n", n, 0, static_cast<int>(kMaxSoapMessage));
  const int code = (n == -2) ? 9004 : 9001;
  mxml_node_t *fault_root = gen_xml_header();
  const bool built = fault_root && gen_method_fault(fault_root, version, id, "", code);
  const int m = built ? soap_serialize_string(fault_root, body) : -1;
  delete_tree(fault_root);
  if (m < 0) {
    LOG(1, "Can't build the fault message %d\n", code);
    return -1;
  }
  return 0;
}

int build_http_head(const std::string &body, const TR_http_target &target, TR_http_client &client,
                    const char *username, const char *password, std::string &out) {
  out.clear();
  std::string auth;
  // Built ahead of the other fields so that a failure returns with `out` still empty.
  if (client.auth_status != 0 && !gen_auth_line(auth, client, username, password)) return -1;
  out.reserve(512 + auth.size());
  gen_http_pkg(out, target);
  out += std::to_string(body.size());
  out += kCrlf;
  out += "Connection:keep-alive";
  out += kCrlf;
  if (!body.empty()) {
    out += "Content-Type:text/xml; charset=utf-8";
    out += kCrlf;
    out += "SOAPAction:";
    out += kCrlf;
  }
  if (client.have_cookie_flag == 1 && !client.session_cookie_array.empty()) gen_cookie_info(out, client);
  if (!auth.empty()) {
    out += auth;
    out += kCrlf;
  }
  out += kCrlf;
  LOG(4, "httpheadsize=%d, sendbuf=%s\n", static_cast<int>(out.size()), out.c_str());
  return 0;
}

int build_http_request(const std::string &body, const TR_http_target &target, TR_http_client &client,
                       const char *username, const char *password, std::string &out) {
  if (build_http_head(body, target, client, username, password, out) != 0) return -1;
  out.reserve(out.size() + body.size());
  out += body;
  return 0;
}

int build_acs_head(cwmp::AcsSession &session, const std::string &body, std::string &out) {
  TR_agent_conf conf{};
  if (session.acs_http.auth_status != 0 && get_agent_conf(&conf) != 0) {
    LOG(1, "Can't read agent.conf for the authorization\n");
    return -1;
  }
  return build_http_head(body, acs_target(session.connection), session.acs_http, conf.acs_username,
                         conf.acs_password, out);
}

int build_acs_request(cwmp::AcsSession &session, const std::string &body, std::string &out) {
  if (build_acs_head(session, body, out) != 0) return -1;
  out.reserve(out.size() + body.size());
  out += body;
  return 0;
}

int save_to_sendbuf(cwmp::AcsSession &session, mxml_node_t *tree, char *buffer, int size) {
  if (!buffer || size <= 0) return -1;
  buffer[0] = '\0';
  std::string body;
  std::string req;
  if (http_body_from_tree(tree, body, session.version, message_id(session)) != 0 ||
      build_acs_request(session, body, req) != 0)
    return -1;
  if (req.size() >= static_cast<size_t>(size)) {
    LOG(1, "Request of %zu bytes larger than the buffer\n", req.size());
    return -1;
  }
  std::memcpy(buffer, req.data(), req.size());
  buffer[req.size()] = '\0';
  LOG(4, "%s\n", buffer);
  return static_cast<int>(req.size());
}
