// The agent's HTTP/1.1 client for file servers named by the ACS (Download GET,
// Upload POST): where the server is, the exact request texts, the challenge of
// a 401 answer, and one request/response exchange over a fresh connection.
//
// Used on the session handler thread (and at start-up by a resumed Download);
// nothing here keeps state between calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "transport/auth.h"

inline constexpr int kFileUrlSize = 257;     // URL field of the transfer records
inline constexpr int kGetRequestSize = 1024;  // a GET request text never passes this
inline constexpr int kPostRequestSize = 10240;  // headers and file of an upload together
inline constexpr int kRecvBlockSize = 20480;  // one receive from the server
inline constexpr int kDownloadTimeout = 15;  // seconds per wait of a download
inline constexpr int kUploadTimeout = 20;    // seconds per wait of an upload

// Host, address, port and path of a file-server URL.
struct TR_file_server {
  char host[128];
  char ip[46];  // numeric IPv4 or IPv6 address
  char port[64];
  char path[kFileUrlSize];
  int tls;  // 1 for "https://": the exchange runs over TLS with the ACS's checks
};

// True for the schemes a transfer can use: "http://" and "https://".
bool file_server_scheme_supported(const char *url);

// Splits `url`: 0, 9013 for a scheme other than "http://" or "https://",
// 9002 when the URL is not usable (no host, bad port, unknown host).
int file_server_locate(const char *url, TR_file_server *out);

// Seconds per wait: CPE_TRANSFER_TIMEOUT when set (1..600), else `def`.
int transfer_timeout(int def);

// The whole of one transfer (every connection, request and answer of it) is
// bounded too: a server that sends a byte just before each wait ends would
// otherwise hold the agent for as long as it likes. The bound allows
// `bytes` at the lowest rate accepted, plus a fixed allowance for connecting
// and the answer's head, and never passes the cap.
inline constexpr int kTransferBaseSeconds = 30;       // connecting, request, head
inline constexpr int kTransferMinRate = 1024;          // bytes/s (CPE_TRANSFER_MIN_RATE)
inline constexpr int kTransferMaxSeconds = 3600;       // cap (CPE_TRANSFER_MAX_SECONDS)
// Seconds the transfer of `bytes` may take: min(cap, base + bytes / rate),
// with CPE_TRANSFER_MIN_RATE (1..1e9) and CPE_TRANSFER_MAX_SECONDS (1..86400)
// when set.
int transfer_deadline_seconds(uint64_t bytes);

// The GET request: the fixed header lines, then `auth_line` (may be empty),
// then the empty line. Empty when the text would pass kGetRequestSize - 1.
std::string build_get_request(const TR_file_server &fs, const std::string &auth_line);
// The POST request of an upload with `body`: the first form (Basic or no
// credentials) or the Digest retry form. Empty when headers and body together
// would pass kPostRequestSize - 1.
std::string build_post_request(const TR_file_server &fs, const std::string &auth_line, const std::string &body,
                               bool digest_form);

// Scheme of a WWW-Authenticate value: its first blank-separated word.
enum class AuthScheme { kNone, kBasic, kDigest, kOther };
AuthScheme challenge_scheme(const std::string &challenge);

// Fills `au` from the parameters of a Digest challenge (the text after the
// scheme): realm, nonce, algorithm, qop and opaque, then the fixed client
// nonce, nc "00000001", `method`, the credentials and the URL's path.
// 0, or -1 (the challenge lacks a nonce or realm, a value does not fit its
// field, the password is empty, the URL has no path).
int get_digest_param_value(const char *params, TR_digest_auth *au, const char *url, const char *username,
                           const char *password, const char *method);
// The Authorization line (no line end) answering `challenge` (a whole
// WWW-Authenticate value with scheme Digest). 0 or -1.
int get_auth_info(const std::string &challenge, std::string *auth_line, const char *url, const char *username,
                  const char *password, const char *method);

// Outcome of one exchange.
enum FsResult {
  FS_OK = 0,
  FS_CONNECT = -1,    // socket or connect failed
  FS_SEND = -2,       // the request could not be sent
  FS_TIMEOUT = -3,    // no data within the wait
  FS_RECV = -4,       // receive error
  FS_NOT_READY = -5,  // the socket was not ready
  FS_BAD = -6,        // not an HTTP response, bad framing, closed before the end
  FS_TOO_LARGE = -7,  // the body passes the bound given
  FS_NO_MEMORY = -8,  // the body could not be held
  FS_DEADLINE = -9,   // the transfer's overall time ran out
  FS_STOPPED = -10,   // the agent is stopping (the transfer stays pending)
};

struct FsResponse {
  int status = 0;
  std::string challenge;  // first WWW-Authenticate value of a 401
  std::string body;       // the decoded body of a 2xx answer, when asked for
};

// Reads one file-server answer from the blocks received (pure): the head,
// and with `want_body` the whole decoded body of a 2xx answer, at most
// `max_body` bytes. Answers other than 2xx need only their head.
class FsAnswerReader {
 public:
  static constexpr int kMore = 1;
  FsAnswerReader(bool want_body, size_t max_body);
  ~FsAnswerReader();
  FsAnswerReader(const FsAnswerReader &) = delete;
  FsAnswerReader &operator=(const FsAnswerReader &) = delete;
  // One received block; `len` 0 means the server closed. kMore while more is
  // needed, FS_OK once `resp` holds the answer, else FS_BAD, FS_TOO_LARGE or
  // FS_NO_MEMORY.
  int take(const char *data, size_t len, FsResponse *resp);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool want_body_;
};

// Connects, sends `request` and reads the answer's head; with `want_body`
// also the whole decoded body of a 2xx answer (Content-Length, chunked or up
// to the close; at most `max_body` bytes). Other answers need only their head.
// Waits at most `timeout_s` seconds for each step, and never past
// `deadline` (FS_DEADLINE then); a stop of the agent ends the answer's wait
// within kStopCheckMs (FS_STOPPED).
inline constexpr int kStopCheckMs = 500;
int fs_exchange(const TR_file_server &fs, const std::string &request, int timeout_s,
                std::chrono::steady_clock::time_point deadline, bool want_body, size_t max_body, FsResponse *resp);
