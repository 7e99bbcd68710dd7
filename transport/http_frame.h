// Incremental HTTP/1.1 response framer: a pure codec over bytes, shared by the
// ACS transport and the file transfers. Feed it what the socket returned, in
// pieces of any size; once done() it holds the status, the header fields and
// the decoded body (Content-Length, chunked, or read until the peer closed).
// Bytes past the end of the message are not consumed and stay with the
// caller (they begin the next response on a kept-alive connection).
//
// Typical use:
//   HttpResponseFramer f;
//   while (!f.done() && !f.failed()) {
//     n = recv(...);
//     if (n == 0) { f.finish(); break; }   // peer closed
//     size_t used = f.feed(buf, n);        // used < n: the rest is the next message
//   }
//   if (f.done()) use f.status(), f.header("Location"), f.body();
//
// Framing follows RFC 7230 section 3.3.3 for responses: 1xx (skipped, the
// final response follows), 204 and 304 and answers to HEAD have no body;
// Transfer-Encoding chunked wins over Content-Length; conflicting or invalid
// Content-Length values are an error; otherwise the body runs to the close.
// Every part is bounded by Limits, so a hostile peer cannot grow memory.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// One parsed response: what the framer hands on once the message is whole.
struct HttpResponse {
  using Field = std::pair<std::string, std::string>;  // name as received, value trimmed
  int status = 0;
  std::string version;  // "HTTP/1.1"
  std::string reason;
  std::vector<Field> fields;
  std::string body;      // decoded (no chunk framing)
  bool keep_alive = true;  // the connection may carry another request after it

  // Value of the first field named `name` (any case), or null.
  const std::string *header(std::string_view name) const;
  // Every value of the fields named `name` (any case), in order.
  std::vector<std::string> headers(std::string_view name) const;
};

struct HttpFramerLimits {
  size_t max_header_bytes = size_t{256} * 1024;  // status line, header fields and trailers together
  size_t max_body_bytes = 250000;        // decoded body
};

class HttpResponseFramer {
 public:
  using Field = HttpResponse::Field;

  explicit HttpResponseFramer(HttpFramerLimits limits = {}, bool head_request = false);

  // Takes bytes of the response; returns how many were consumed. Fewer than
  // `n` only once the message is complete (or the framer failed).
  size_t feed(const char *data, size_t n);
  size_t feed(std::string_view bytes) { return feed(bytes.data(), bytes.size()); }
  // The peer closed the connection: completes a body read to the close, or
  // marks a message cut short as failed.
  void finish();

  bool done() const { return state_ == State::kDone; }
  bool failed() const { return state_ == State::kError; }
  // True once the status line and header fields are complete.
  bool headers_done() const { return state_ > State::kHeaders; }
  // Short reason of a failure ("" otherwise).
  const std::string &error() const { return error_; }

  int status() const { return msg_.status; }
  const std::string &version() const { return msg_.version; }
  const std::string &reason() const { return msg_.reason; }
  const std::vector<Field> &fields() const { return msg_.fields; }
  const std::string *header(std::string_view name) const { return msg_.header(name); }
  std::vector<std::string> headers(std::string_view name) const { return msg_.headers(name); }
  const std::string &body() const { return msg_.body; }
  bool chunked() const { return chunked_; }
  // True when the connection may carry another request after this response.
  bool keep_alive() const;

  // Moves the complete response out (done() only) and gets ready for the
  // next one on the same connection: the parsed parts are handed on as they
  // are, never copied or written out as text again.
  HttpResponse take();
  // Ready for the next response on the same connection.
  void reset();

 private:
  enum class State { kHeaders, kBody, kBodyToClose, kChunkSize, kChunkData, kChunkDataEnd, kTrailers, kDone, kError };

  bool take_line(const char *data, size_t n, size_t &i, std::string &line, bool &complete);
  bool header_line(const std::string &line);
  bool start_body();
  bool chunk_size_line(const std::string &line);
  void fail(const char *why);

  HttpFramerLimits limits_;
  bool head_request_;
  State state_ = State::kHeaders;
  std::string error_;
  std::string line_;          // the line being assembled
  size_t header_bytes_ = 0;   // bytes of the header section (and trailers) so far
  bool status_seen_ = false;
  HttpResponse msg_;
  bool chunked_ = false;
  bool to_close_ = false;     // the body runs until the peer closes
  size_t remaining_ = 0;      // body or chunk bytes still expected
};

