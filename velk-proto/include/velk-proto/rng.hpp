#pragma once
// A seeded ChaCha20 keystream (nettle) for the random choices of an endpoint or a connection:
// grease values, write orders, spin-bit choice. Reproducible from its seed; not for keys.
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
  // Uniform permutation (Fisher-Yates).
  template <typename T, std::size_t N>
  void shuffle(std::array<T, N>& a) {
    for (std::size_t i = N; i > 1; --i) std::swap(a[i - 1], a[below(i)]);
  }

 private:
  void refill();
  chacha_ctx ctx_;
  std::array<uint8_t, 64> block_{};
  std::size_t pos_ = 64;
};

}  // namespace velk_proto
