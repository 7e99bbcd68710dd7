#include "connreq/conn_req_guard.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>

#include "connreq/stun_msg.h"

namespace {

// serial (8) | issue time in ms (8) | random (11) | HMAC-SHA1 of the 27 before (20)
constexpr size_t kRawSize = 47;
constexpr size_t kSignedSize = 27;
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
static_assert((kRawSize * 8 + 5) / 6 == ConnReqNonces::kNonceChars);

void put_u64(unsigned char *p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<unsigned char>(v & 0xff);
}

uint64_t get_u64(const unsigned char *p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// Base64 without padding of exactly kRawSize bytes.
void encode(const unsigned char (&raw)[kRawSize], char *out) {
  size_t bit = 0;
  for (size_t i = 0; i < ConnReqNonces::kNonceChars; ++i, bit += 6) {
    unsigned v = 0;
    for (size_t b = 0; b < 6; ++b) {
      const size_t at = bit + b;
      const unsigned set = at < kRawSize * 8 ? (raw[at / 8] >> (7 - at % 8)) & 1u : 0u;
      v = (v << 1) | set;
    }
    out[i] = kAlphabet[v];
  }
  out[ConnReqNonces::kNonceChars] = '\0';
}

bool decode_text(std::string_view text, unsigned char (&raw)[kRawSize]) {
  if (text.size() != ConnReqNonces::kNonceChars) return false;
  std::memset(raw, 0, sizeof raw);
  size_t bit = 0;
  for (char ch : text) {
    const char *at = ch == '\0' ? nullptr : std::strchr(kAlphabet, ch);
    if (at == nullptr) return false;
    const unsigned v = static_cast<unsigned>(at - kAlphabet);
    for (int b = 5; b >= 0; --b, ++bit) {
      const unsigned set = (v >> b) & 1u;
      if (bit < kRawSize * 8) raw[bit / 8] = static_cast<unsigned char>(raw[bit / 8] | (set << (7 - bit % 8)));
      else if (set != 0) return false;  // only one spelling of each nonce
    }
  }
  return true;
}

}  // namespace

int64_t ConnReqNonces::ms_of(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

bool ConnReqNonces::issue(Clock::time_point now, char (&out)[kNonceChars + 1]) {
  if (!keyed_) {
    if (RAND_bytes(secret_, sizeof secret_) != 1) return false;
    keyed_ = true;
  }
  unsigned char raw[kRawSize];
  put_u64(raw, next_serial_);
  put_u64(raw + 8, static_cast<uint64_t>(ms_of(now)));
  if (RAND_bytes(raw + 16, kSignedSize - 16) != 1) return false;
  if (hmac_sha1(raw, kSignedSize, secret_, sizeof secret_, raw + kSignedSize) != 0) return false;
  ++next_serial_;
  encode(raw, out);
  return true;
}

bool ConnReqNonces::decode(std::string_view nonce, Decoded &out) const {
  unsigned char raw[kRawSize];
  unsigned char mac[20];
  if (!keyed_ || !decode_text(nonce, raw)) return false;
  if (hmac_sha1(raw, kSignedSize, secret_, sizeof secret_, mac) != 0) return false;
  if (CRYPTO_memcmp(mac, raw + kSignedSize, sizeof mac) != 0) return false;
  out.serial = get_u64(raw);
  out.issued_ms = static_cast<int64_t>(get_u64(raw + 8));
  return true;
}

void ConnReqNonces::forget_expired(Clock::time_point now) {
  const int64_t oldest = ms_of(now) - std::chrono::duration_cast<std::chrono::milliseconds>(lifetime_).count();
  for (auto it = used_.begin(); it != used_.end();) it = it->second.issued_ms < oldest ? used_.erase(it) : ++it;
}

long long ConnReqNonces::accepted_count(std::string_view nonce, Clock::time_point now) {
  Decoded d;
  if (!decode(nonce, d)) return -1;
  const int64_t age = ms_of(now) - d.issued_ms;
  if (age < 0 || age > std::chrono::duration_cast<std::chrono::milliseconds>(lifetime_).count()) return -1;
  if (d.serial <= forgotten_up_to_) return -1;
  const auto it = used_.find(d.serial);
  return it == used_.end() ? 0 : static_cast<long long>(it->second.nc);
}

void ConnReqNonces::accept(std::string_view nonce, unsigned long nc, Clock::time_point now) {
  Decoded d;
  if (!decode(nonce, d)) return;
  forget_expired(now);
  auto it = used_.find(d.serial);
  if (it == used_.end()) {
    if (used_.size() >= kMaxUsed) {
      // Forgetting a used nonce would let its old answers in again: refuse
      // it, and every nonce issued before it, instead.
      const auto oldest = used_.begin();
      if (oldest->first > forgotten_up_to_) forgotten_up_to_ = oldest->first;
      used_.erase(oldest);
    }
    it = used_.emplace(d.serial, Used{d.issued_ms, 0}).first;
  }
  if (nc > it->second.nc) it->second.nc = nc;
}

int ConnReqRateLimit::wait_seconds(Clock::time_point now) {
  while (!starts_.empty() && now - starts_.front() >= kWindow) starts_.pop_front();
  if (limit_ == 0 || starts_.size() < static_cast<size_t>(limit_)) return 0;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(starts_.front() + kWindow - now).count();
  return static_cast<int>((left + 999) / 1000);
}

void ConnReqRateLimit::started(Clock::time_point now) {
  starts_.push_back(now);
  while (limit_ > 0 && starts_.size() > static_cast<size_t>(limit_)) starts_.pop_front();
}
