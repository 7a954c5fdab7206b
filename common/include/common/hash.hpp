#pragma once
// Keyed hashing for maps whose keys a peer chooses (peer keys, connection IDs, reset tokens,
// addresses): SipHash-1-3 under a per-process random key, so that collisions cannot be planned.
#include <array>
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

// Hasher for byte arrays (std::array<uint8_t, N>) in unordered maps.
struct ByteArrayHash {
  template <std::size_t N>
  std::size_t operator()(const std::array<uint8_t, N>& a) const noexcept { return process_hash(a.data(), N); }
  std::size_t operator()(std::span<const uint8_t> s) const noexcept { return process_hash(s.data(), s.size()); }
};

// Fills `out` from the operating system's random source; a failure is fatal.
void os_random(std::span<uint8_t> out);

}  // namespace common
