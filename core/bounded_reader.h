// Bounds-checked reading of received bytes: every STUN attribute, HTTP header
// line and Digest parameter is taken through this reader, which never looks
// past the end of what was received.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

class BoundedReader {
 public:
  BoundedReader(const void *data, size_t len) : text_(static_cast<const char *>(data), len) {}
  explicit BoundedReader(std::string_view text) : text_(text) {}

  size_t pos() const { return pos_; }
  size_t remaining() const { return text_.size() - pos_; }
  bool at_end() const { return pos_ >= text_.size(); }
  // The next byte, or NUL at the end.
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  std::string_view rest() const { return text_.substr(pos_); }

  // Binary fields, big-endian. False (position unchanged) when too short.
  bool u8(uint8_t &out) {
    if (remaining() < 1) return false;
    out = static_cast<uint8_t>(text_[pos_++]);
    return true;
  }
  bool u16(uint16_t &out) {
    if (remaining() < 2) return false;
    out = static_cast<uint16_t>((byte_at(pos_) << 8) | byte_at(pos_ + 1));
    pos_ += 2;
    return true;
  }
  bool u32(uint32_t &out) {
    if (remaining() < 4) return false;
    out = (static_cast<uint32_t>(byte_at(pos_)) << 24) | (static_cast<uint32_t>(byte_at(pos_ + 1)) << 16) |
          (static_cast<uint32_t>(byte_at(pos_ + 2)) << 8) | byte_at(pos_ + 3);
    pos_ += 4;
    return true;
  }
  bool bytes(void *out, size_t n) {
    if (remaining() < n) return false;
    if (n != 0) std::memcpy(out, text_.data() + pos_, n);
    pos_ += n;
    return true;
  }
  // A view of the next n bytes, consumed.
  bool take(size_t n, std::string_view &out) {
    if (remaining() < n) return false;
    out = text_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  bool skip(size_t n) {
    if (remaining() < n) return false;
    pos_ += n;
    return true;
  }

  // Text helpers.
  void skip_blanks() {
    while (!at_end() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
  }
  bool consume(char c) {
    if (at_end() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  // Everything up to (not including) the first byte of `stops`, or to the end.
  std::string_view take_until_any(std::string_view stops) {
    const size_t start = pos_;
    while (!at_end() && stops.find(text_[pos_]) == std::string_view::npos) ++pos_;
    return text_.substr(start, pos_ - start);
  }
  // One line without its CR/LF ending; the ending is consumed.
  std::string_view take_line() {
    std::string_view line = take_until_any("\r\n");
    consume('\r');
    consume('\n');
    return line;
  }

 private:
  uint32_t byte_at(size_t i) const { return static_cast<uint8_t>(text_[i]); }
  std::string_view text_;
  size_t pos_ = 0;
};
