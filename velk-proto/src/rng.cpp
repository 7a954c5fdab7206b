#include "velk-proto/rng.hpp"

#include <cstring>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include "common/fatal.hpp"

namespace velk_proto {

ChaChaRng::ChaChaRng(const std::array<uint8_t, 32>& seed) {
  chacha_set_key(&ctx_, seed.data());
  static constexpr uint8_t zero_nonce[CHACHA_NONCE_SIZE] = {};
  chacha_set_nonce(&ctx_, zero_nonce);
}

ChaChaRng ChaChaRng::from_entropy() {
  std::array<uint8_t, 32> seed;
  if (gnutls_rnd(GNUTLS_RND_RANDOM, seed.data(), seed.size()) < 0) common::fatal(common::kUnwrapErr);
  return ChaChaRng(seed);
}

void ChaChaRng::refill() {
  static constexpr uint8_t zeros[64] = {};
  chacha_crypt(&ctx_, block_.size(), block_.data(), zeros);
  pos_ = 0;
}

void ChaChaRng::fill(std::span<uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    if (pos_ == block_.size()) refill();
    std::size_t n = std::min(out.size() - done, block_.size() - pos_);
    std::memcpy(out.data() + done, block_.data() + pos_, n);
    pos_ += n;
    done += n;
  }
}

uint32_t ChaChaRng::next_u32() {
  uint8_t b[4];
  // Drawn per sent packet: the four bytes straight from the block while it has them.
  if (block_.size() - pos_ >= sizeof b) {
    std::memcpy(b, block_.data() + pos_, sizeof b);
    pos_ += sizeof b;
  } else {
    fill(b);
  }
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

uint64_t ChaChaRng::next_u64() { return uint64_t(next_u32()) | uint64_t(next_u32()) << 32; }

uint64_t ChaChaRng::below(uint64_t bound) {
  if (bound == 0) common::fatal("empty range");
  // Rejection sampling: drop draws from the incomplete top segment so every value is equally likely.
  uint64_t limit = UINT64_MAX - (UINT64_MAX % bound + 1) % bound;
  for (;;) {
    uint64_t x = next_u64();
    if (x <= limit) return x % bound;
  }
}

}  // namespace velk_proto
