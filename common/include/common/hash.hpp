#pragma once
// Keyed hashing for maps whose keys a peer chooses (peer keys, connection IDs, reset tokens,
// addresses): SipHash-1-3 under a per-process random key, so that collisions cannot be planned.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

namespace common {

struct SipKey {
  uint64_t k0 = 0, k1 = 0;
};

uint64_t siphash13(SipKey key, const void* data, std::size_t len);

// The per-process random key, drawn from the operating system on first use.
SipKey process_sip_key();

// SipHash-1-3 of the bytes under the process key; `tweak` separates key kinds.
inline std::size_t process_hash(const void* data, std::size_t len, uint64_t tweak = 0) {
  SipKey k = process_sip_key();
  k.k1 ^= tweak;
  return static_cast<std::size_t>(siphash13(k, data, len));
}

namespace detail {
inline void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
  v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
  v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
  v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
}
}  // namespace detail

// SipHash-1-3 of one 64-bit word: the same value as siphash13 over its 8 little-endian bytes,
// inlined for the integer keys of hot per-packet lookups.
inline uint64_t siphash13_u64(SipKey key, uint64_t m) {
  uint64_t v0 = 0x736f6d6570736575ULL ^ key.k0;
  uint64_t v1 = 0x646f72616e646f6dULL ^ key.k1;
  uint64_t v2 = 0x6c7967656e657261ULL ^ key.k0;
  uint64_t v3 = 0x7465646279746573ULL ^ key.k1;
  v3 ^= m;
  detail::sip_round(v0, v1, v2, v3);
  v0 ^= m;
  constexpr uint64_t b = uint64_t(8) << 56;
  v3 ^= b;
  detail::sip_round(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  detail::sip_round(v0, v1, v2, v3);
  detail::sip_round(v0, v1, v2, v3);
  detail::sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

// process_hash of one 64-bit word (its little-endian bytes), without the generic byte loop.
inline std::size_t process_hash_u64(uint64_t v, uint64_t tweak = 0) {
  SipKey k = process_sip_key();
  k.k1 ^= tweak;
  return static_cast<std::size_t>(siphash13_u64(k, v));
}

// Hasher for byte arrays (std::array<uint8_t, N>) in unordered maps.
struct ByteArrayHash {
  template <std::size_t N>
  std::size_t operator()(const std::array<uint8_t, N>& a) const noexcept { return process_hash(a.data(), N); }
  std::size_t operator()(std::span<const uint8_t> s) const noexcept { return process_hash(s.data(), s.size()); }
};

// Fills `out` from the operating system's random source; a failure is fatal.
void os_random(std::span<uint8_t> out);

}  // namespace common
