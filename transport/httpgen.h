// HTTP request generation: wraps an outgoing SOAP tree into one HTTP/1.1 POST
// with the session's cookies and authorization.
#pragma once

#include <string>

#include <mxml.h>

// Connection globals of the ACS transport (address text without port, request
// path, and whether the configured URL is the built-in test ACS).
extern char acs_ip[33];
extern char acs_path[100];
extern int default_acs_host_flag;

// Requests sent with Digest authentication in this session (the nc value).
extern unsigned int nonce_count;

// Size of a queue buffer's data area: request line, headers and body together.
inline constexpr int kSendBufSize = 250000;

// Host name of the built-in default test ACS (CPE_DEFAULT_ACS_HOST).
std::string default_acs_host();

// Writes the whole request for `tree` into `buffer` (`size` bytes) and returns
// its length, or -1. The tree is deleted once it was serialised or replaced;
// when the request fails before that (agent.conf unreadable, credentials too
// long for the Digest record) the tree is left to the caller.
int save_to_sendbuf(mxml_node_t *tree, char *buffer, int size = kSendBufSize);
