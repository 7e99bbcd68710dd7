// One CWMP session with the ACS, as one object: created when a session
// starts, destroyed when it ends, and handed to every function that handles
// its messages. Nothing of it outlives the session; what must (events,
// tasks, the retry count) is persisted by the modules that own it.
#pragma once

#include <mxml.h>

#include <unistd.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "transport/byte_stream.h"
#include "transport/cwmp_version.h"
#include "transport/http_frame.h"
#include "transport/httparser.h"
#include "transport/tcp_connect.h"

inline constexpr int kAcsUrlMax = 127;     // longest URL accepted
inline constexpr int kAcsHostSize = 128;   // host name buffer (NUL included)
inline constexpr int kAcsIpSize = 46;      // numeric IPv4 or IPv6 address (INET6_ADDRSTRLEN)
inline constexpr int kHttpPortSize = 64;
inline constexpr int kAcsPathSize = 100;   // paths of 100 characters or more are refused

// The session's connection to the ACS (transport/comm.h opens, uses and
// ends it); the session's own thread alone uses it.
struct AcsConnection {
  AcsConnection() = default;
  ~AcsConnection() {
    stream.reset();  // before the descriptor it writes its close_notify to
    if (sockfd >= 0) close(sockfd);
  }
  AcsConnection(const AcsConnection &) = delete;
  AcsConnection &operator=(const AcsConnection &) = delete;

  int sockfd = -1;
  char acs_ip[kAcsIpSize] = {};     // the address the connection went to
  char acs_path[kAcsPathSize] = {};
  int default_acs_host_flag = 0;    // the URL is the built-in test ACS's
  // URL the session's connections go to instead of agent.conf's (a redirect
  // within the session); "" for the configured one.
  std::string session_url;
  char http_port[kHttpPortSize] = {};
  int conn_mode_flag = 0;  // 0 http, 1 https, -1 no scheme
  int no_port_flag = 0;
  int conn_mode = 0;       // 0 plain TCP, 1 TLS
  std::string host;        // host name of the URL (the Host field)
  // Every address `host` resolved to when the URL was checked: the connect
  // tries them in turn without a second lookup.
  std::vector<tcpconn::Address> addrs;
  // The stream over sockfd: plain or TLS.
  std::unique_ptr<ByteStream> stream;
  // Frames the responses of this connection; bytes read past the end of one
  // response wait in `pending` for the next.
  std::unique_ptr<HttpResponseFramer> framer;
  std::string pending;
  size_t max_body = 0;
  // The connection can carry nothing more: the peer closed it, a write or a
  // read failed, or a response said it closes the connection.
  bool ended = false;
  bool slot_held = false;  // this session holds SEM_CONNECTED
};

// Header element and method element of one received envelope, and the names
// a GetParameterValues asks for when they were read straight from the text
// (the usual form: <string> elements and nothing else); its ParameterNames
// element is then left empty in the tree.
struct soap_pair {
  mxml_node_t *head = nullptr;
  mxml_node_t *method = nullptr;
  bool names_read = false;
  std::vector<const char *> names;  // into name_text
  std::string name_text;            // the names, each ended by a NUL
};

// Parse result before the first response of a connection arrived.
inline constexpr int kNoParseResult = 10;

// What a session remembers of its own course, from its Inform to its end.
struct SessionState {
  int req_num = 0;               // CPE requests still to send in this session
  int inform_flag = 0;           // 1 once the InformResponse was accepted
  int ACS_MAX_ENVELOPES = 1;     // the ACS's MaxEnvelopes from its InformResponse
  unsigned short hold_req_val = 0;  // HoldRequests of the last ACS message
  int last_parse_result = kNoParseResult;
  bool session_failed = false;            // ended on an error, not by its normal close
  int inform_resends = 0;                 // Informs sent again after fault 8005
  // The Inform reports "14 HEARTBEAT" alone: no other event, no changed
  // parameter and no request of the CPE goes in this session.
  bool heartbeat = false;

  // What the handler remembers of its own last request, for a re-send after
  // a challenge or on the next connection of the session.
  std::shared_ptr<const std::string> last_request;  // its body (a re-send gets a new head)
  bool last_had_auth = false;    // the last request carried credentials
  bool last_was_empty = false;   // the last request was an empty POST
  bool sent_empty_post = false;
  bool auth_resent = false;      // the last request answered a 401 on the same connection
  int auth_rejections = 0;       // 401s in a row answering credentials
  int redirects = 0;
  int auth_reconnects = 0;
};

namespace cwmp {

// Session handler thread only: the session is its own, no lock.
class AcsSession {
 public:
  AcsSession() = default;
  ~AcsSession() {
    drop_message();
    drop_received();
  }
  AcsSession(const AcsSession &) = delete;
  AcsSession &operator=(const AcsSession &) = delete;

  SessionState state;
  // The session's CWMP version: the offered one from its Inform on, the
  // negotiated one once the InformResponse is read.
  Version version = Version::k1_0;
  AcsConnection connection;
  // The ACS's HTTP client state: cookies, the Digest challenge and nonce
  // count, the redirect target of the last response.
  TR_http_client acs_http;

  // The message being built: the root (XML declaration) whose children are
  // its envelopes, and the answers put into it since it was last sent.
  mxml_node_t *xmlroot = nullptr;
  unsigned int cpe_env_num = 0;
  // The cwmp:ID the next message carries (the received one it answers, or
  // the CPE's own request's), when have_soap_head is 1.
  unsigned short have_soap_head = 0;
  char header_id_val[257] = {};

  // The last received envelope: its tree and what was found in it (only the
  // first envelope of a message is read, so one pair is all there is).
  mxml_node_t *xmltop = nullptr;
  soap_pair received;
  std::string received_namespace;    // of the method element
  std::string received_use_version;  // the UseCWMPVersion header

  void drop_message() {
    if (xmlroot) mxmlDelete(xmlroot);
    xmlroot = nullptr;
  }
  // Deletes xmltop and clears what pointed into it.
  void drop_received() {
    if (xmltop) mxmlDelete(xmltop);
    xmltop = nullptr;
    received = soap_pair{};
  }
};

}  // namespace cwmp
