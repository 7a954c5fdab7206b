/*
 * Round-trips values through `BufWriter` and `Reader`, decodes fixed byte strings, and checks that
 * out-of-range writes end the process.
 */
#include <gtest/gtest.h>

#include <vector>

#include "wire/codec.hpp"

namespace varint_test_file {

using namespace wire;

TEST(VarInt, EncodedSizesAndBounds) {
  struct Case { uint64_t v; std::size_t n; };
  // Both sides of each length step: 63 is the last value to fit one byte, 64 the first to need
  // two.
  for (auto c : {Case{0, 1}, Case{63, 1}, Case{64, 2}, Case{16383, 2}, Case{16384, 4}, Case{1073741823, 4},
                 Case{1073741824, 8}, Case{VarInt::MAX_VALUE, 8}}) {
    auto v = VarInt::from_u64(c.v);
    ASSERT_TRUE(v);
    std::vector<uint8_t> out;
    BufWriter{out}.var(*v);
    EXPECT_EQ(out.size(), c.n) << c.v;
    Reader r(out);
    EXPECT_EQ(r.var_u64(), c.v);
    EXPECT_FALSE(r.has_remaining());
  }
  EXPECT_FALSE(VarInt::from_u64(uint64_t{1} << 62));
}

TEST(VarInt, DecodesNonMinimalAndRefusesShortInput) {
  struct Case { std::vector<uint8_t> in; std::optional<uint64_t> v; };
  // The top two bits alone set the length, so 0x40 0x25 reads as 37 just like 0x25. A lone 0x40
  // announces two bytes and 0xc0 eight, so both fail here.
  for (auto& c : std::vector<Case>{{{0xc2, 0x19, 0x7c, 0x5e, 0xff, 0x14, 0xe8, 0x8c}, 151288809941952652ull}, {{0x9d, 0x7f, 0x3e, 0x7d}, 494878333},
                                   {{0x40, 0x25}, 37}, {{0x25}, 37}, {{0x7b, 0xbd}, 15293}, {{0x80, 0, 0, 1}, 1},
                                   {{0x40}, std::nullopt}, {{}, std::nullopt}, {{0xc0, 1, 2}, std::nullopt}}) {
    Reader r(c.in);
    auto got = r.var_u64();
    if (c.v) EXPECT_EQ(got, *c.v);
    else EXPECT_FALSE(got);
  }
}

TEST(VarInt, PrintsDecimal) {
  EXPECT_EQ(fmt::format("{}", VarInt::from_u32(15293)), "15293");
  EXPECT_EQ(std::string(VarIntBoundsExceeded::debug()), "VarIntBoundsExceeded");
}

TEST(VarInt, WriterBoundsAreProcessFatal) {
  std::vector<uint8_t> out;
  EXPECT_DEATH(BufWriter{out}.var_u64(uint64_t{1} << 62), "variable-length integer of 2\\^62 or more");
  uint8_t buf[1];
  SliceWriter w(buf);
  // `reserve` compares the two bytes with the one remaining before it hands out a pointer, so
  // nothing is written.
  EXPECT_DEATH(w.u16(1), "limited buffer");
}

}  // namespace varint_test_file
