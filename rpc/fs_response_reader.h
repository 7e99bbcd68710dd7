// Incremental reader of one file-server HTTP/1.1 response: status line,
// headers, then the body framed by Content-Length, chunked coding or the
// close of the connection. Pure: bytes in, head and body bytes out.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

enum class FsReadState { kNeedMore, kDone, kBad };

class FsResponseReader {
 public:
  // Bytes as received; may be split anywhere.
  FsReadState feed(const char *data, size_t len);
  // The peer closed the connection.
  FsReadState finish();
  bool head_done() const { return head_done_; }
  int status() const { return status_; }
  long long content_length() const { return content_length_; }
  // First value of header `name` (any case), "" when absent.
  std::string header(const char *name) const;
  // Body bytes decoded since the last call.
  std::string take_body();

 private:
  FsReadState parse_head();
  FsReadState parse_body();
  std::string in_;    // bytes not yet consumed
  std::string body_;  // decoded body bytes not yet taken
  std::vector<std::pair<std::string, std::string>> headers_;
  bool head_done_ = false;
  bool chunked_ = false;
  bool done_ = false;
  bool bad_ = false;
  int status_ = 0;
  long long content_length_ = -1;
  long long left_ = 0;      // bytes left of the body or of the current chunk
  int chunk_phase_ = 0;     // 0 size line, 1 data, 2 CRLF after data, 3 trailers
};
