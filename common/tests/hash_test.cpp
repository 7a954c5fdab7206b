#include "common/hash.hpp"

#include <cstring>

#include <gtest/gtest.h>

namespace hash_test_file {

namespace {

// The word form must hash exactly as the byte form, so a map keeps its layout whichever it uses.
TEST(Hash, WordFormMatchesByteForm) {
  const common::SipKey keys[] = {{0, 0}, {0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL}, common::process_sip_key()};
  const uint64_t words[] = {0, 1, 4, 0x3fffffffffffffffULL, 0xffffffffffffffffULL, 0x0123456789abcdefULL};
  for (const auto& k : keys) {
    for (uint64_t w : words) {
      uint8_t b[8];
      std::memcpy(b, &w, 8);
      EXPECT_EQ(common::siphash13_u64(k, w), common::siphash13(k, b, 8)) << w;
    }
  }
}

TEST(Hash, ProcessWordHashMatchesProcessHash) {
  for (uint64_t w : {uint64_t(0), uint64_t(42), uint64_t(0x3fffffffffffffffULL)}) {
    for (uint64_t tweak : {uint64_t(0), uint64_t(0x5354)}) {
      EXPECT_EQ(common::process_hash_u64(w, tweak), common::process_hash(&w, sizeof w, tweak));
    }
  }
}

}  // namespace

}  // namespace hash_test_file
