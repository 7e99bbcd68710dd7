#include "transport/http_frame.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>

#include "core/number.h"
#include "core/text.h"

namespace {

// Longest chunk-size line (with extensions) accepted.
constexpr size_t kMaxChunkLine = 1024;

using text::is_blank;
using text::trim;

bool is_tchar(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  if (std::isalnum(u)) return true;
  // The view leaves out the literal's closing NUL, so a NUL byte in a name is not found here and
  // is refused.
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A run of decimal digits at most `max`.
bool parse_length(std::string_view v, size_t max, size_t &out) {
  uint64_t n = 0;
  if (v.size() > 18 || !number::parse_unsigned(v, max, n)) return false;
  out = static_cast<size_t>(n);
  return true;
}

}  // namespace

HttpResponseFramer::HttpResponseFramer(HttpFramerLimits limits, bool head_request)
    : limits_(limits), head_request_(head_request) {}

void HttpResponseFramer::reset() {
  state_ = State::kHeaders;
  error_.clear();
  line_.clear();
  header_bytes_ = 0;
  status_seen_ = false;
  msg_ = HttpResponse{};
  chunked_ = false;
  to_close_ = false;
  remaining_ = 0;
}

// What was parsed so far stays readable; the error state holds until reset().
void HttpResponseFramer::fail(const char *why) {
  state_ = State::kError;
  error_ = why;
}

const std::string *HttpResponse::header(std::string_view name) const {
  for (const Field &f : fields)
    if (text::iequals(f.first, name)) return &f.second;
  return nullptr;
}

std::vector<std::string> HttpResponse::headers(std::string_view name) const {
  std::vector<std::string> out;
  for (const Field &f : fields)
    if (text::iequals(f.first, name)) out.push_back(f.second);
  return out;
}

HttpResponse HttpResponseFramer::take() {
  msg_.keep_alive = keep_alive();
  HttpResponse out = std::move(msg_);
  reset();
  return out;
}

bool HttpResponseFramer::keep_alive() const {
  bool close = msg_.version == "HTTP/1.0";
  for (const std::string &v : headers("Connection")) {
    size_t pos = 0;
    while (pos <= v.size()) {
      size_t comma = v.find(',', pos);
      if (comma == std::string::npos) comma = v.size();
      const std::string_view tok = trim(std::string_view(v).substr(pos, comma - pos));
      if (text::iequals(tok, "close")) return false;
      if (text::iequals(tok, "keep-alive")) close = false;
      pos = comma + 1;
    }
  }
  // A body read to the close ends the connection with it.
  return !close && !to_close_;
}

// Collects one line (without CR LF) from data[i..n); `complete` is set when its
// line feed was seen. False when the header section grows past its bound.
bool HttpResponseFramer::take_line(const char *data, size_t n, size_t &i, std::string &line, bool &complete) {
  complete = false;
  const char *start = data + i;
  const char *lf = static_cast<const char *>(std::memchr(start, '\n', n - i));
  // The count includes the line feed, so i lands on the first byte of the next line. Without a
  // line feed the rest of the input is taken and the line stays open for the next call.
  const size_t take = lf ? static_cast<size_t>(lf - start) + 1 : n - i;
  if (state_ == State::kHeaders || state_ == State::kTrailers) {
    header_bytes_ += take;
    if (header_bytes_ > limits_.max_header_bytes) {
      fail("header section too large");
      return false;
    }
  } else if (line.size() + take > kMaxChunkLine) {
    // Chunk-size lines and the line ends after chunk data stay short.
    fail("chunk line too long");
    return false;
  }
  line.append(start, lf ? take - 1 : take);
  i += take;
  if (lf) {
    // The CR is dropped when the line feed arrives, so a pair split over two calls works: the
    // first leaves "abc\r" in the line, the second appends nothing and removes the CR. A bare line
    // feed ends a line too.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    complete = true;
  }
  return true;
}

bool HttpResponseFramer::header_line(const std::string &line) {
  if (!status_seen_) {
    // HTTP-version SP status-code [SP reason-phrase]
    const std::string_view l(line);
    if (l.size() < 12 || l.substr(0, 7) != "HTTP/1." || l[8] != ' ') {
      fail("malformed status line");
      return false;
    }
    for (size_t k = 9; k < 12; ++k)
      if (l[k] < '0' || l[k] > '9') {
        fail("malformed status code");
        return false;
      }
    if (l.size() > 12 && l[12] != ' ') {
      fail("malformed status line");
      return false;
    }
    msg_.version = std::string(l.substr(0, 8));
    msg_.status = (l[9] - '0') * 100 + (l[10] - '0') * 10 + (l[11] - '0');
    msg_.reason = l.size() > 13 ? std::string(l.substr(13)) : std::string();
    status_seen_ = true;
    return true;
  }
  if (is_blank(line.front())) {
    // Obsolete line folding: the text continues the previous field.
    if (msg_.fields.empty()) {
      fail("folded line without a field");
      return false;
    }
    std::string &v = msg_.fields.back().second;
    const std::string_view more = trim(line);
    if (!more.empty()) {
      if (!v.empty()) v += ' ';
      v.append(more);
    }
    return true;
  }
  const size_t colon = line.find(':');
  if (colon == std::string::npos || colon == 0) {
    fail("malformed header field");
    return false;
  }
  const std::string_view name = std::string_view(line).substr(0, colon);
  if (!std::all_of(name.begin(), name.end(), is_tchar)) {
    fail("malformed header name");
    return false;
  }
  msg_.fields.emplace_back(std::string(name), std::string(trim(std::string_view(line).substr(colon + 1))));
  return true;
}

bool HttpResponseFramer::start_body() {
  if ((msg_.status >= 100 && msg_.status < 200) || msg_.status == 204 || msg_.status == 304 || head_request_) {
    state_ = State::kDone;
    return true;
  }
  const std::vector<std::string> te = headers("Transfer-Encoding");
  if (!te.empty()) {
    // The last coding applied decides: chunked frames the body itself.
    std::string_view last = te.back();
    const size_t comma = last.rfind(',');
    if (comma != std::string_view::npos) last = last.substr(comma + 1);
    if (text::iequals(trim(last), "chunked")) {
      chunked_ = true;
      state_ = State::kChunkSize;
    } else {
      to_close_ = true;
      state_ = State::kBodyToClose;
    }
    return true;
  }
  const std::vector<std::string> cl = headers("Content-Length");
  if (!cl.empty()) {
    bool have = false;
    size_t len = 0;
    for (const std::string &v : cl) {
      size_t pos = 0;
      while (pos <= v.size()) {
        size_t comma = v.find(',', pos);
        if (comma == std::string::npos) comma = v.size();
        size_t one = 0;
        if (!parse_length(trim(std::string_view(v).substr(pos, comma - pos)), SIZE_MAX / 2, one)) {
          fail("invalid Content-Length");
          return false;
        }
        if (have && one != len) {
          fail("conflicting Content-Length");
          return false;
        }
        have = true;
        len = one;
        pos = comma + 1;
      }
    }
    if (len > limits_.max_body_bytes) {
      fail("body too large");
      return false;
    }
    remaining_ = len;
    msg_.body.reserve(len);
    state_ = len == 0 ? State::kDone : State::kBody;
    return true;
  }
  to_close_ = true;
  state_ = State::kBodyToClose;
  return true;
}

bool HttpResponseFramer::chunk_size_line(const std::string &line) {
  std::string_view l(line);
  const size_t semi = l.find(';');
  if (semi != std::string_view::npos) l = l.substr(0, semi);  // chunk extensions are ignored
  l = trim(l);
  if (l.empty() || l.size() > 15) {
    fail("malformed chunk size");
    return false;
  }
  uint64_t size = 0;
  if (!number::parse_hex(l, 15, size)) {
    fail("malformed chunk size");
    return false;
  }
  if (size > limits_.max_body_bytes - msg_.body.size()) {
    fail("body too large");
    return false;
  }
  if (size == 0) {
    state_ = State::kTrailers;
  } else {
    remaining_ = static_cast<size_t>(size);
    state_ = State::kChunkData;
  }
  return true;
}

size_t HttpResponseFramer::feed(const char *data, size_t n) {
  size_t i = 0;
  while (i < n && state_ != State::kDone && state_ != State::kError) {
    switch (state_) {
      case State::kHeaders:
      case State::kChunkSize:
      case State::kChunkDataEnd:
      case State::kTrailers: {
        bool complete = false;
        if (!take_line(data, n, i, line_, complete) || !complete) break;
        std::string line;
        line.swap(line_);
        if (state_ == State::kHeaders) {
          if (!line.empty()) {
            header_line(line);
          } else if (!status_seen_) {
            // Blank lines before the status line are tolerated.
          } else if (msg_.status >= 100 && msg_.status < 200 && msg_.status != 101) {
            // An interim response: the final one follows.
            const size_t used = header_bytes_;
            reset();
            header_bytes_ = used;
          } else {
            start_body();
          }
        } else if (state_ == State::kChunkSize) {
          chunk_size_line(line);
        } else if (state_ == State::kChunkDataEnd) {
          if (!line.empty())
            fail("chunk data longer than its size");
          else
            state_ = State::kChunkSize;
        } else if (line.empty()) {
          state_ = State::kDone;
        }
        break;
      }
      case State::kBody:
      case State::kChunkData: {
        const size_t take = std::min(remaining_, n - i);
        msg_.body.append(data + i, take);
        i += take;
        remaining_ -= take;
        if (remaining_ == 0) state_ = (state_ == State::kBody) ? State::kDone : State::kChunkDataEnd;
        break;
      }
      case State::kBodyToClose: {
        const size_t take = n - i;
        if (take > limits_.max_body_bytes - msg_.body.size()) {
          fail("body too large");
          break;
        }
        msg_.body.append(data + i, take);
        i += take;
        break;
      }
      case State::kDone:
      case State::kError:
        break;
    }
  }
  return i;
}

// A counted or chunked body still open here was cut short, because its end is marked and was not
// reached. After completion or failure the call changes nothing.
void HttpResponseFramer::finish() {
  if (state_ == State::kBodyToClose) {
    state_ = State::kDone;
  } else if (state_ != State::kDone && state_ != State::kError) {
    fail(status_seen_ ? "connection closed inside the message" : "connection closed before a response");
  }
}
