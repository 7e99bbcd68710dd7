// HTTP request generation: wraps an outgoing SOAP tree into one HTTP/1.1 POST
// with the session's cookies and authorization. The builder is a function of
// its arguments; the ACS wrapper supplies the session's target and state.
#pragma once

#include <string>

#include <mxml.h>

#include "transport/acs_session.h"
#include "transport/httparser.h"

// Size of a queue buffer's data area: request line, headers and body together
// in the fixed-buffer form.
inline constexpr int kSendBufSize = 250000;

// Where a request goes: its path and the value of its Host field.
struct TR_http_target {
  std::string path;
  std::string host;
};

// Host name of the built-in default test ACS (CPE_DEFAULT_ACS_HOST).
std::string default_acs_host();

// The body of the message in `tree`: its serialised envelope, a SOAP fault
// (9004 too large, 9001 any other failure) in its place when it cannot be
// serialised, "" for a tree without envelope; the fault is of CWMP version
// `version` and carries cwmp:ID `id` (null: none). Deletes the tree. 0 or -1.
int http_body_from_tree(mxml_node_t *tree, std::string &body, cwmp::Version version, const char *id);

// Writes the POST carrying `body` into `out`, whatever its size. An empty body
// gives an empty POST, which carries neither Content-Type nor SOAPAction.
// `username`/`password` answer the challenge recorded in `client` (whose
// nonce count goes up by one for Digest). 0, or -1 when the authorization
// cannot be built.
int build_http_request(const std::string &body, const TR_http_target &target, TR_http_client &client,
                       const char *username, const char *password, std::string &out);

// The same request without the body: status line and header fields up to
// the blank line, for a caller that places the body itself.
int build_http_head(const std::string &body, const TR_http_target &target, TR_http_client &client,
                    const char *username, const char *password, std::string &out);

// The POST to the ACS of the session (its connection's target, its acs_http
// and the credentials of agent.conf); 0 or -1 as above. build_acs_head
// leaves out the body.
int build_acs_request(cwmp::AcsSession &session, const std::string &body, std::string &out);
int build_acs_head(cwmp::AcsSession &session, const std::string &body, std::string &out);

// The fixed-buffer form: the ACS request into `buffer` (`size` bytes); its
// length, or -1 (also when it does not fit). The tree is always deleted.
int save_to_sendbuf(cwmp::AcsSession &session, mxml_node_t *tree, char *buffer, int size = kSendBufSize);
