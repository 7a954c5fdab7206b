#pragma once
// A seeded ChaCha20 keystream (nettle) for the random choices of an endpoint or a connection:
// grease values, write orders, spin-bit choice, and the connection IDs, reset tokens and path
// challenges that must stay unpredictable. Reproducible from its seed; not for keys.
//
// It keeps only its key and its place in the stream (40 bytes, in every connection): the 64-byte
// keystream block a draw reads from is made again for the draw rather than cached. Draws are rare
// (a few per handshake, then one per 32 packets or per path event), so making the block again
// costs less than keeping it in every connection.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include <nettle/chacha.h>

namespace velk_proto {

class ChaChaRng {
 public:
  explicit ChaChaRng(const std::array<uint8_t, 32>& seed);
  // Seeded from the system's random source.
  static ChaChaRng from_entropy();

  uint32_t next_u32();
  uint64_t next_u64();
  void fill(std::span<uint8_t> out);
  // Uniform in [0, bound); `bound` must be positive.
  uint64_t below(uint64_t bound);
  // Uniform permutation (Fisher-Yates). Its draws are taken in one piece: each draw makes a
  // keystream block again, and a permutation of a few dozen would make one per element.
  template <typename T, std::size_t N>
  void shuffle(std::array<T, N>& a) {
    std::array<uint8_t, 8 * N> bytes;
    fill(bytes);
    for (std::size_t i = N; i > 1; --i) {
      std::swap(a[i - 1], a[below_from(le64(&bytes[8 * (N - i)]), i)]);
    }
  }

 private:
  // Eight bytes of the stream as one draw: little-endian, as two u32 draws read them.
  static uint64_t le64(const uint8_t* b) {
    uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v |= uint64_t(b[i]) << (8 * i);
    return v;
  }
  static constexpr std::size_t kBlock = 64;
  // `x % bound` when `x` is below the top incomplete segment, else a fresh uniform draw.
  uint64_t below_from(uint64_t x, uint64_t bound);
  // The keystream's block number `index`.
  void block(uint64_t index, uint8_t* out) const;
  std::array<uint8_t, 32> key_;
  uint64_t offset_ = 0;  // bytes of the stream drawn so far
};

}  // namespace velk_proto
