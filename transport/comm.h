// The TCP connection to the ACS for one CWMP session, used by the session's
// own thread alone: URL parsing, connect, writing each request and reading
// each response framed whole. The URL parser and socket helpers serve file
// transfers and STUN too.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/agent_conf.h"
#include "transport/http_frame.h"
#include "transport/acs_session.h"
#include "transport/httpgen.h"
#include "transport/tcp_connect.h"


inline constexpr int kConnectTimeout = 30;
inline constexpr int kSendTimeout = 30;
inline constexpr int kRecvTimeout = 60;
// Longest time from the first byte of a response to its last, so that a peer
// trickling bytes cannot hold the session (CPE_RESPONSE_DEADLINE_MS).
inline constexpr int kResponseDeadlineMs = 120000;

// Takes the connection slot (SEM_CONNECTED) and opens the first connection
// of a session to the configured ACS URL; on failure the slot is free again
// and a retry is scheduled.
int start_comm(AcsConnection &conn);
// Ends the session's connection and frees the slot (again: nothing).
void end_comm(AcsConnection &conn);
// Ends the session's current connection and opens the next one of the same
// session, to `url` when given (a redirect), else to the URL in use. The
// connection slot stays with the session throughout. 0, or -1 with the
// connection down and the slot freed.
int comm_reconnect(AcsConnection &conn, const char *url);
// Request path and Host field value of the session's ACS: the URL's host
// name, with the port when the URL names one other than the scheme's default.
TR_http_target acs_target(const AcsConnection &conn);
// True when `url` is one the transport can connect to (scheme http, a host,
// a port 1 to 65535, bounded lengths); used to vet redirect targets.
bool acs_url_usable(const char *url);
// Runs for every connection of a session, not at start-up: resets the
// connection's state and parses the ACS URL.
int init_comm(AcsConnection &conn);
int init_comm_modules_res(AcsConnection &conn);
int destroy_comm_modules_res(AcsConnection &conn);
// True for the URL of the built-in default test ACS (default_acs_url()).
bool is_default_acs_url(const char *url);
// A URL parser, not a device call: splits config->acs_url. `host_out` (kAcsHostSize bytes) may be null; `ip_out`
// holds kAcsIpSize, `port_out` kHttpPortSize, `path_out` kAcsPathSize bytes.
int dev_get_acs_ip_path(const TR_agent_conf *config, char *host_out, char *ip_out, char *port_out,
                        char *path_out, int *scheme_out, int *no_port_out,
                        std::vector<tcpconn::Address> *addrs_out = nullptr);
// The same parser over any URL (file servers too): `path_out` holds `path_size` bytes.
// `addrs_out` (may be null) gets every address the host resolved to.
int dev_get_url_ip_path(const char *url, char *host_out, char *ip_out, char *port_out, char *path_out,
                        size_t path_size, int *scheme_out, int *no_port_out,
                        std::vector<tcpconn::Address> *addrs_out = nullptr);
// Connects to `host` (a name or an address literal; every address of a name in
// turn, each with kConnectTimeout) and sets *sock to the new descriptor and
// *mode to 1 when TLS is to follow; the address connected to goes to `ip_out`
// (kAcsIpSize bytes) when given. With `resolved` (non-empty) those addresses
// are tried instead of looking `host` up again.
int connect_auth(const char *host, int port, int *sock, int *scheme, int *mode, int *no_port,
                 char *ip_out = nullptr, const std::vector<tcpconn::Address> *resolved = nullptr);
// Connects the existing socket *sock to the numeric address `ip` (IPv4, or
// IPv6 for an AF_INET6 socket).
int init_socket_http_mode(const char *ip, int port, int *sock);
// 0 all sent, -1 error, -3 not writable, -4 time-out or interrupted.
int sock_send(int *sock, const char *text, int timeout);
// Count received (0 = peer closed), -1 error, -3 not readable, -4 time-out or
// interrupted. `buffer` holds size + 1 bytes and is NUL-terminated.
int sock_recv(int *sock, char *buffer, int size, int timeout);
// CPE_RESPONSE_DEADLINE_MS, or kResponseDeadlineMs.
int response_deadline_ms();

// Writes one request whole, as it goes on the wire; 0, or -1 when it could
// not (the connection has then ended: the next read says so).
int comm_send(AcsConnection &conn, const std::string &wire);
// The same for a request as its head and its body, sent as one message.
int comm_send(AcsConnection &conn, const std::string &head, const std::string &body);
// Reads the next response, framed whole: 1 a response in `out`, 0 the
// connection ended (peer closed, time-out, framing error, a failed write, or
// the previous response closed it).
int comm_read_response(AcsConnection &conn, std::unique_ptr<HttpResponse> &out);

// Largest response body received: enough for a request naming every
// parameter of the loaded models (each full path with the markup of a
// GetParameterValues entry around it, plus the envelope), never less than
// kMinReceivedBody. Takes tree_lock.
inline constexpr size_t kMinReceivedBody = 250000;
inline constexpr size_t kEnvelopeBytes = 4096;
// "<string>" "</string>", a line end and indentation, with room for an
// xsi:type attribute some ACSes add.
inline constexpr size_t kMarkupPerName = 64;
size_t received_message_bound();

// URL of the built-in default test ACS: "http://" host "/cpe.php".
std::string default_acs_url();
