#include "velk-proto/rng.hpp"

#include <cstring>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include "common/fatal.hpp"

namespace velk_proto {

ChaChaRng::ChaChaRng(const std::array<uint8_t, 32>& seed) : key_(seed) {}

ChaChaRng ChaChaRng::from_entropy() {
  std::array<uint8_t, 32> seed;
  if (gnutls_rnd(GNUTLS_RND_RANDOM, seed.data(), seed.size()) < 0) common::fatal("the system random generator failed");
  return ChaChaRng(seed);
}

void ChaChaRng::block(uint64_t index, uint8_t* out) const {
  static constexpr uint8_t zero_nonce[CHACHA_NONCE_SIZE] = {};
  static constexpr uint8_t zeros[kBlock] = {};
  uint8_t counter[8];
  for (std::size_t i = 0; i < sizeof counter; ++i) counter[i] = uint8_t(index >> (8 * i));
  chacha_ctx ctx;
  chacha_set_key(&ctx, key_.data());
  chacha_set_nonce(&ctx, zero_nonce);
  chacha_set_counter(&ctx, counter);
  chacha_crypt(&ctx, kBlock, out, zeros);
}

void ChaChaRng::fill(std::span<uint8_t> out) {
  uint8_t b[kBlock];
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t pos = offset_ % kBlock;
    block(offset_ / kBlock, b);
    const std::size_t n = std::min(out.size() - done, kBlock - pos);
    std::memcpy(out.data() + done, b + pos, n);
    offset_ += n;
    done += n;
  }
}

uint32_t ChaChaRng::next_u32() {
  uint8_t b[4];
  fill(b);
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// The eight bytes in one draw, read as two u32 draws would read them.
uint64_t ChaChaRng::next_u64() {
  uint8_t b[8];
  fill(b);
  return le64(b);
}

namespace {
// The largest draw whose remainder is unbiased: draws above it fall in the incomplete top segment.
uint64_t unbiased_limit(uint64_t bound) { return UINT64_MAX - (UINT64_MAX % bound + 1) % bound; }
}  // namespace

uint64_t ChaChaRng::below(uint64_t bound) {
  if (bound == 0) common::fatal("empty range");
  // Rejection sampling: drop draws from the incomplete top segment so every value is equally likely.
  const uint64_t limit = unbiased_limit(bound);
  for (;;) {
    uint64_t x = next_u64();
    if (x <= limit) return x % bound;
  }
}

uint64_t ChaChaRng::below_from(uint64_t x, uint64_t bound) {
  return x <= unbiased_limit(bound) ? x % bound : below(bound);
}

}  // namespace velk_proto
