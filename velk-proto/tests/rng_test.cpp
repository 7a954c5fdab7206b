// The generator: its stream is the ChaCha20 keystream of its seed (zero nonce, blocks from 0),
// however the draws cut it, and one seed gives one stream.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include <nettle/chacha.h>

#include "velk-proto/rng.hpp"

namespace rng_test_file {

namespace {

using velk_proto::ChaChaRng;

std::array<uint8_t, 32> seed_of(uint8_t b) {
  std::array<uint8_t, 32> s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = uint8_t(b + i);
  return s;
}

std::vector<uint8_t> keystream(const std::array<uint8_t, 32>& seed, std::size_t n) {
  chacha_ctx ctx;
  chacha_set_key(&ctx, seed.data());
  const uint8_t nonce[CHACHA_NONCE_SIZE] = {};
  chacha_set_nonce(&ctx, nonce);
  std::vector<uint8_t> zeros(n), out(n);
  chacha_crypt(&ctx, n, out.data(), zeros.data());
  return out;
}

uint64_t le(const std::vector<uint8_t>& b, std::size_t at, std::size_t n) {
  uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= uint64_t(b[at + i]) << (8 * i);
  return v;
}

// Draws of every size, across block boundaries, read the keystream in order.
TEST(ChaChaRng, DrawsReadTheKeystreamInOrder) {
  const auto seed = seed_of(3);
  const std::vector<uint8_t> ks = keystream(seed, 640);
  ChaChaRng rng(seed);
  std::size_t at = 0;
  for (int round = 0; round < 12; ++round) {
    EXPECT_EQ(rng.next_u32(), le(ks, at, 4)) << at;
    at += 4;
    EXPECT_EQ(rng.next_u64(), le(ks, at, 8)) << at;
    at += 8;
    std::vector<uint8_t> got(std::size_t(round * 7 % 70));
    rng.fill(got);
    EXPECT_EQ(got, std::vector<uint8_t>(ks.begin() + std::ptrdiff_t(at), ks.begin() + std::ptrdiff_t(at + got.size())));
    at += got.size();
  }
  EXPECT_GT(at, 128u);  // more than two blocks were read
}

TEST(ChaChaRng, OneSeedOneStream) {
  ChaChaRng a(seed_of(9)), b(seed_of(9)), c(seed_of(10));
  std::vector<uint64_t> xa, xb, xc;
  for (int i = 0; i < 20; ++i) {
    xa.push_back(a.below(1000));
    xb.push_back(b.below(1000));
    xc.push_back(c.next_u64());
  }
  EXPECT_EQ(xa, xb);
  EXPECT_NE(xc, std::vector<uint64_t>(20, xc[0]));
  static_assert(sizeof(ChaChaRng) <= 40, "the generator keeps its key and its place in the stream");
}

// Drawn in one piece, a shuffle is still a permutation, and every order of a small array comes
// up about equally often.
TEST(ChaChaRng, ShuffleGivesEveryOrderAlike) {
  ChaChaRng r(seed_of(3));
  std::map<std::array<int, 3>, int> seen;
  constexpr int kRounds = 6000;
  for (int i = 0; i < kRounds; ++i) {
    std::array<int, 3> a{0, 1, 2};
    r.shuffle(a);
    ++seen[a];
  }
  ASSERT_EQ(seen.size(), 6u);
  for (const auto& [order, n] : seen) EXPECT_NEAR(n, kRounds / 6, 150) << order[0] << order[1] << order[2];
}

}  // namespace

}  // namespace rng_test_file
