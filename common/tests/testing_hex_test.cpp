// The hex helpers for test vectors.
#include "common/testing/hex.hpp"

#include <gtest/gtest.h>

namespace testing_hex_test_file {

namespace {

using common::testing::hex;
using common::testing::to_hex;

TEST(TestingHex, ParsesPairsSkippingSpacesAndPrintsLowerCase) {
  EXPECT_EQ(hex("00 0aFf 7f"), (std::vector<uint8_t>{0x00, 0x0a, 0xff, 0x7f}));
  EXPECT_TRUE(hex("").empty());
  EXPECT_EQ(hex("abc"), (std::vector<uint8_t>{0xab}));  // a trailing half byte is dropped
  EXPECT_EQ(to_hex(hex("DEADbeef01")), "deadbeef01");
  EXPECT_EQ(to_hex({}), "");
}

}  // namespace

}  // namespace testing_hex_test_file
