/*
 * Derives stateless reset tokens by signing a connection ID with an HMAC key and keeping the first
 * bytes, so the same key and ID reproduce a token without storing it. Comparison checks all bytes
 * before deciding.
 */
#include "velk-proto/reset_token.hpp"

#include <cstring>

#include "common/fatal.hpp"
#include "velk-proto/crypto/key_schedule.hpp"

namespace velk_proto {

ResetToken ResetToken::create(const crypto::HmacKey& key, const ConnectionId& id) {
  std::array<uint8_t, 64> sig{};
  std::size_t n = key.signature_len();
  // Too short would leave zeros in the token; too long would overrun `sig`.
  if (n < SIZE || n > sig.size()) common::fatal("reset key signature shorter than a reset token");
  key.sign(id.span(), std::span(sig).first(n));
  ResetToken t;
  std::memcpy(t.bytes.data(), sig.data(), SIZE);
  return t;
}

bool ResetToken::ct_eq(std::span<const uint8_t> other) const {
  if (other.size() != SIZE) return false;
  // Two words compared without a data-dependent branch: every datagram's tail is checked.
  uint64_t a[2], b[2];
  std::memcpy(a, bytes.data(), SIZE);
  std::memcpy(b, other.data(), SIZE);
  return ((a[0] ^ b[0]) | (a[1] ^ b[1])) == 0;
}

std::string ResetToken::debug() const {
  std::string s = "ResetToken([";
  for (std::size_t i = 0; i < SIZE; ++i) {
    if (i) s += ", ";
    s += std::to_string(bytes[i]);
  }
  s += "])";
  return s;
}

}  // namespace velk_proto
