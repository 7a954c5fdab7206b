/*
 * Writes bytes as lowercase hex and builds a PubKey from a slice of exactly LEN bytes.
 */
#include "orvanta-p2p-proto/pub_key.hpp"

#include <algorithm>

namespace orvanta_p2p_proto {

// `out` needs room for 2 * bytes.size() characters; no terminating zero is written, and the high
// nibble comes first.
void hex_encode_to(std::span<const uint8_t> bytes, char* out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (uint8_t b : bytes) {
    *out++ = kDigits[b >> 4];
    *out++ = kDigits[b & 0x0f];
  }
}

std::string hex_encode(std::span<const uint8_t> bytes) {
  std::string out(2 * bytes.size(), '\0');
  hex_encode_to(bytes, out.data());
  return out;
}

std::optional<PubKey> PubKey::from_slice(std::span<const uint8_t> s) {
  if (s.size() != LEN) return std::nullopt;
  PubKey k;
  std::copy(s.begin(), s.end(), k.bytes.begin());
  return k;
}

}  // namespace orvanta_p2p_proto
