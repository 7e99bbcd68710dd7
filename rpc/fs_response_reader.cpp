/*
 * Parses an HTTP/1.x answer incrementally from blocks of any size. feed() appends to in_,
 * parse_head() consumes the head once, and parse_body() then moves decoded bytes from in_ to body_
 * by length, by chunks or until the close. The caller reports the close through finish(), which
 * decides whether the answer was complete. bad_ and done_ are final: once either is set, later
 * calls return the same state.
 */
#include "rpc/fs_response_reader.h"

#include <cstring>
#include <string_view>

namespace {
constexpr size_t kMaxHead = 16384;  // a file server's head never needs more
constexpr size_t kMaxLine = 1024;   // chunk-size and trailer lines

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Decimal digits only, bounded; -1 otherwise.
long long parse_decimal(std::string_view s) {
  // At most 15 digits keep the value below 10^15, so the multiplication cannot overflow and needs
  // no check of its own.
  if (s.empty() || s.size() > 15) return -1;
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

long long parse_hex(std::string_view s) {
  // Twelve hex digits are 48 bits, which fit a long long. "1A" gives 1 * 16 + 10 = 26.
  if (s.empty() || s.size() > 12) return -1;
  long long v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') d = (c | 0x20) - 'a' + 10;
    else return -1;
    v = v * 16 + d;
  }
  return v;
}
}  // namespace

std::string FsResponseReader::header(const char *name) const {
  // The first match wins when a header is repeated, and an absent header looks the same as an
  // empty one.
  for (const auto &h : headers_)
    if (iequals(h.first, name)) return h.second;
  return {};
}

std::string FsResponseReader::take_body() {
  std::string out;
  // Swapping hands over the buffer without copying it and leaves body_ empty, so a second call
  // returns nothing.
  out.swap(body_);
  return out;
}

FsReadState FsResponseReader::feed(const char *data, size_t len) {
  if (bad_) return FsReadState::kBad;
  if (done_) return FsReadState::kDone;  // bytes after the body are not part of the file
  in_.append(data, len);
  // kDone from parse_head() means only that the head is complete. Body bytes from the same block
  // are still in in_, so parsing goes straight on.
  if (!head_done_) {
    const FsReadState st = parse_head();
    if (st != FsReadState::kDone) return st;
  }
  return parse_body();
}

FsReadState FsResponseReader::finish() {
  if (bad_) return FsReadState::kBad;
  if (done_) return FsReadState::kDone;
  // Only a body without length ends with the connection.
  if (head_done_ && !chunked_ && content_length_ < 0) {
    done_ = true;
    return FsReadState::kDone;
  }
  bad_ = true;
  return FsReadState::kBad;
}

FsReadState FsResponseReader::parse_head() {
  size_t end = in_.find("\r\n\r\n");
  // The limit also holds when the blank line has arrived: an end beyond kMaxHead implies that in_
  // is larger too, and the answer is refused.
  if (end == std::string::npos || end > kMaxHead) {
    if (in_.size() > kMaxHead) {
      bad_ = true;
      return FsReadState::kBad;
    }
    return FsReadState::kNeedMore;
  }
  const std::string_view head(in_.data(), end);
  size_t pos = head.find("\r\n");
  const std::string_view status_line = head.substr(0, pos);
  // "HTTP/1.x NNN reason"
  if (status_line.size() < 12 || status_line.substr(0, 7) != "HTTP/1." || status_line[8] != ' ' ||
      (status_line.size() > 12 && status_line[12] != ' ')) {
    bad_ = true;
    return FsReadState::kBad;
  }
  // Characters 9 to 11 are the code: "HTTP/1.1 200 OK" gives 200. Non-digits give -1, which the
  // test below catches.
  status_ = static_cast<int>(parse_decimal(status_line.substr(9, 3)));
  if (status_ < 100) {
    bad_ = true;
    return FsReadState::kBad;
  }
  // pos is the line break before the next header line; it is npos after the last one, or at once
  // when the head is only a status line.
  while (pos != std::string_view::npos) {
    const size_t start = pos + 2;
    pos = head.find("\r\n", start);
    const std::string_view line = head.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      bad_ = true;
      return FsReadState::kBad;
    }
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim(line.substr(colon + 1));
    if (iequals(name, "Content-Length")) {
      const long long v = parse_decimal(value);
      // Repeated lengths must agree: 5 and 5 pass, 5 and 6 are refused because the end of the body
      // would be ambiguous.
      if (v < 0 || (content_length_ >= 0 && v != content_length_)) {
        bad_ = true;
        return FsReadState::kBad;
      }
      content_length_ = v;
    } else if (iequals(name, "Transfer-Encoding")) {
      if (!iequals(value, "chunked")) {
        bad_ = true;  // no other coding is spoken here
        return FsReadState::kBad;
      }
      chunked_ = true;
    }
    headers_.emplace_back(std::string(name), std::string(value));
  }
  if (chunked_) content_length_ = -1;  // the chunks frame the body
  // head and the views cut from it point into in_, so this must follow their last use; headers_
  // holds copies.
  in_.erase(0, end + 4);
  head_done_ = true;
  left_ = content_length_;
  if ((status_ >= 100 && status_ < 200) || status_ == 204 || status_ == 304) {
    done_ = true;  // no body
  }
  return FsReadState::kDone;
}

FsReadState FsResponseReader::parse_body() {
  if (done_) return FsReadState::kDone;
  if (!chunked_) {
    if (content_length_ < 0) {
      body_ += in_;
      in_.clear();
      return FsReadState::kNeedMore;
    }
    // Takes no more than is still due: with 10 bytes left and 14 buffered, 10 go to the body and
    // the other 4 are dropped. A length of 0 finishes here at once.
    const size_t take = std::min(in_.size(), static_cast<size_t>(left_));
    body_.append(in_, 0, take);
    in_.erase(0, take);
    left_ -= static_cast<long long>(take);
    if (left_ == 0) {
      done_ = true;
      in_.clear();
      return FsReadState::kDone;
    }
    return FsReadState::kNeedMore;
  }
  // Phase 0 reads a size line, 1 the data, 2 the line break after it, 3 the trailer. For "4",
  // "Wiki", "0" and an empty line, the phases run 0, 1, 2, 0, 3, done. Returning kNeedMore keeps
  // phase and left_, so a chunk may be split anywhere between blocks.
  for (;;) {
    if (chunk_phase_ == 1) {
      const size_t take = std::min(in_.size(), static_cast<size_t>(left_));
      body_.append(in_, 0, take);
      in_.erase(0, take);
      left_ -= static_cast<long long>(take);
      if (left_ > 0) return FsReadState::kNeedMore;
      chunk_phase_ = 2;
    }
    const size_t eol = in_.find("\r\n");
    if (eol == std::string::npos) {
      // Bounds what is buffered while waiting for a line end; chunk data never gets here, as phase
      // 1 has already removed it.
      if (in_.size() > kMaxLine) {
        bad_ = true;
        return FsReadState::kBad;
      }
      return FsReadState::kNeedMore;
    }
    const std::string_view line(in_.data(), eol);
    if (chunk_phase_ == 2) {
      if (!line.empty()) {
        bad_ = true;
        return FsReadState::kBad;
      }
      chunk_phase_ = 0;
    } else if (chunk_phase_ == 0) {
      // Anything after ";" is a chunk extension and is ignored: "1A;x=y" gives 26.
      const std::string_view size = trim(line.substr(0, line.find(';')));
      left_ = parse_hex(size);
      if (left_ < 0) {
        bad_ = true;
        return FsReadState::kBad;
      }
      chunk_phase_ = left_ == 0 ? 3 : 1;
    } else if (chunk_phase_ == 3) {
      if (line.empty()) {
        in_.clear();
        done_ = true;
        return FsReadState::kDone;
      }
    }
    // line points into in_, so it is erased only after use. Non-empty trailer lines are discarded
    // here, too.
    in_.erase(0, eol + 2);
  }
}
