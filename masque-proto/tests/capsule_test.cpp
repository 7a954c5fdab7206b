/*
 * Pins down the capsule codec in both directions: bytes to typed capsules and errors, and capsules
 * back to bytes. The first tests give decode_capsule a type with its bare value; later ones give
 * decode_next_capsule a buffer that may hold part of a capsule or several, and check what it
 * leaves there. A stream reader depends on that remainder: an unfinished capsule stays until more
 * bytes come, while a decoded, skipped or malformed one is gone.
 */
#include <gtest/gtest.h>

#include <random>

#include "common/testing/hex.hpp"
#include "masque-proto/capsule.hpp"

namespace capsule_test_file {

using namespace masque_proto;

namespace {

using common::testing::hex;

common::BytesMut buf(std::string_view h) { return common::BytesMut::copy_from(hex(h)); }
std::vector<uint8_t> rest(const common::BytesMut& b) { return {b.span().begin(), b.span().end()}; }

}  // namespace

// The type and value are already separated here, so an unsupported type comes back as an error,
// whereas decode_next_capsule skips such a capsule. Expected errors are compared with their
// message, so a changed text fails too.
TEST(CapsuleCodec, DecodeCapsuleTable) {
  using E = CapsuleDecodeError;
  struct Case {
    uint64_t type;
    const char* value;
    std::variant<MasqueCapsule, E> want;
  };
  // Port 4433 is 0x1151 and 443 is 0x01bb, the last two bytes of their rows.
  auto v4 = common::SocketAddr(common::IpAddr::v4(192, 0, 2, 1), 4433);
  std::array<uint8_t, 16> ip6{0x20, 0x01, 0x0d, 0xb8};
  ip6[15] = 1;
  auto v6 = common::SocketAddr(common::IpAddr::v6(ip6), 443);
  // A varint need not be in its shortest form: 4002 is 2 in two bytes, c000000000000002 is 2 in
  // eight. A lone 40 announces two bytes and has one, which ASSIGN reports as cut short and ACK
  // reports like an empty value. IP version 4 takes exactly 4 + 2 bytes, so c00002 11 is too short
  // and a byte after 1151 is trailing; after version 0 nothing may follow.
  const Case cases[] = {
      {0x00, "", DatagramCapsule{}},
      {0x00, "0102", DatagramCapsule{common::Bytes::copy_from(hex("0102"))}},
      {0x11, "0200", CompressionAssignCapsule{2, 0, std::nullopt}},
      {0x11, "4002 00", CompressionAssignCapsule{2, 0, std::nullopt}},
      {0x11, "02 04 c0000201 1151", CompressionAssignCapsule{2, 4, v4}},
      {0x11, "02 06 20010db8000000000000000000000001 01bb", CompressionAssignCapsule{2, 6, v6}},
      {0x11, "", E::malformed("COMPRESSION_ASSIGN value must contain Context ID (VarInt) and IP version")},
      {0x11, "40", E::malformed("COMPRESSION_ASSIGN Context ID (VarInt) is cut short by the end of the value")},
      {0x11, "02", E::malformed("COMPRESSION_ASSIGN value must contain IP version byte after Context ID")},
      {0x11, "02 05", E::malformed("invalid COMPRESSION_ASSIGN IP version (allowed: 0, 4, 6)")},
      {0x11, "02 04 c00002 11", E::malformed("COMPRESSION_ASSIGN value must contain IP Address and UDP Port for a compressed context")},
      {0x11, "02 06 20010db80000000000000000000000 0101",
       E::malformed("COMPRESSION_ASSIGN value must contain IP Address and UDP Port for a compressed context")},
      {0x11, "02 04 c0000201 1151 00", E::malformed("COMPRESSION_ASSIGN value has unexpected trailing bytes")},
      {0x11, "02 00 00", E::malformed("COMPRESSION_ASSIGN value has unexpected trailing bytes")},
      {0x12, "02", CompressionAckCapsule{2}},
      {0x12, "c000000000000002", CompressionAckCapsule{2}},
      {0x12, "", E::malformed("COMPRESSION_ACK value must contain Context ID (VarInt)")},
      {0x12, "40", E::malformed("COMPRESSION_ACK value must contain Context ID (VarInt)")},
      {0x12, "0200", E::malformed("COMPRESSION_ACK value has unexpected trailing bytes")},
      {0x13, "02", CompressionCloseCapsule{2}},
      {0x13, "", E::malformed("COMPRESSION_CLOSE value must contain Context ID (VarInt)")},
      {0x13, "0203", E::malformed("COMPRESSION_CLOSE value has unexpected trailing bytes")},
      {0x01, "", E::unsupported_type(1)},
      {0x14, "00", E::unsupported_type(0x14)},
      {0x22527, "", E::unsupported_type(0x22527)},
  };
  for (const auto& c : cases) {
    auto value = hex(c.value);
    SCOPED_TRACE(fmt::format("type {:#x} value {}", c.type, c.value));
    // The overload that takes Bytes and the one that takes a span must agree on each row, errors
    // included.
    for (auto got : {decode_capsule(c.type, common::Bytes::copy_from(value)), decode_capsule(c.type, std::span<const uint8_t>(value))}) {
      if (auto* want = std::get_if<MasqueCapsule>(&c.want)) {
        ASSERT_TRUE(got) << got.error().debug();
        EXPECT_EQ(*got, *want) << debug(*got);
      } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), std::get<E>(c.want)) << got.error().debug();
      }
    }
  }
}

// A datagram payload shares the storage of the Bytes it was decoded from; equal data pointers show
// that nothing was copied.
TEST(CapsuleCodec, DatagramKeepsTheValueBuffer) {
  auto value = common::Bytes::copy_from(hex("aabbcc"));
  auto got = decode_capsule(0, value);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<DatagramCapsule>(*got).payload.data(), value.data());
}

TEST(CapsuleCodec, DecodeNextCapsuleWaitsSkipsAndConsumes) {
  struct Case {
    const char* in;
    std::variant<MasqueCapsule, CapsuleDecodeError> want;
    // What must remain in the buffer after one call, compared after errors too, since the caller
    // goes on from there.
    const char* left;
  };
  using E = CapsuleDecodeError;
  // In 80010001 the top two bits say four bytes and the rest is 0x10001 = 65537, one above the
  // maximum; 80010000 is 65536 and allowed, so that row waits for its value. An unsupported
  // capsule is dropped only once it is whole: 21 02 aabb leaves an empty buffer, 21 02 aa stays as
  // it was.
  const Case cases[] = {
      {"", E::unexpected_end(), ""},
      {"12", E::unexpected_end(), "12"},
      {"12 01", E::unexpected_end(), "12 01"},
      {"12 4001", E::unexpected_end(), "12 4001"},
      {"12 01 02", CompressionAckCapsule{2}, ""},
      {"12 01 02 13 01", CompressionAckCapsule{2}, "13 01"},
      {"00 00", DatagramCapsule{}, ""},
      // An unsupported capsule is skipped without a trace, the next one decoded.
      {"21 02 aabb 12 01 02 00", CompressionAckCapsule{2}, "00"},
      {"21 02 aabb", E::unexpected_end(), ""},
      {"21 02 aa", E::unexpected_end(), "21 02 aa"},
      // A wide Length above the maximum fails at once; only the header leaves the buffer.
      {"00 80010001", E::value_too_long(65537), ""},
      {"00 80010001 aabb", E::value_too_long(65537), "aabb"},
      {"40 00 c000000000010001 ff", E::value_too_long(65537), "ff"},
      {"00 80010000", E::unexpected_end(), "00 80010000"},
      // Malformed removes the whole capsule.
      {"12 02 0200 12 01 04", E::malformed("COMPRESSION_ACK value has unexpected trailing bytes"), "12 01 04"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto b = buf(c.in);
    auto got = decode_next_capsule(b);
    if (auto* want = std::get_if<MasqueCapsule>(&c.want)) {
      ASSERT_TRUE(got) << got.error().debug();
      EXPECT_EQ(*got, *want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), std::get<E>(c.want)) << got.error().debug();
    }
    EXPECT_EQ(rest(b), hex(c.left));
  }
}

// The header announces 0x10000 = 65536 bytes and exactly that many follow, so the limit is
// inclusive.
TEST(CapsuleCodec, MaximumValueLengthIsAccepted) {
  std::vector<uint8_t> wire = hex("00 80010000");
  wire.resize(wire.size() + MAX_CAPSULE_VALUE_LEN, 0x5a);
  auto b = common::BytesMut::copy_from(wire);
  auto got = decode_next_capsule(b);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<DatagramCapsule>(*got).payload.size(), MAX_CAPSULE_VALUE_LEN);
  EXPECT_TRUE(b.empty());
}

// Cuts a 24-byte stream at each of its 25 positions, both ends included, and expects the same four
// capsules. Cut after 4 bytes, the first drain yields the ACK and keeps the lone 21; the second
// skips the unsupported capsule, now whole, and yields the other three.
TEST(CapsuleCodec, ChunkedInputDecodesLikeWholeInput) {
  std::vector<uint8_t> stream = hex("12 01 02  21 01 ff  00 03 010203  11 08 02 04 c0000201 1151  13 01 06");
  for (std::size_t split = 0; split <= stream.size(); ++split) {
    common::BytesMut b;
    std::vector<MasqueCapsule> got;
    auto drain = [&] {
      for (;;) {
        auto r = decode_next_capsule(b);
        if (!r) {
          ASSERT_TRUE(r.error().is_unexpected_end()) << r.error().debug();
          return;
        }
        got.push_back(*r);
      }
    };
    b.extend(std::span(stream).first(split));
    drain();
    b.extend(std::span(stream).subspan(split));
    drain();
    ASSERT_EQ(got.size(), 4u) << split;
    EXPECT_EQ(got[0], MasqueCapsule(CompressionAckCapsule{2}));
    EXPECT_EQ(got[3], MasqueCapsule(CompressionCloseCapsule{6}));
    EXPECT_TRUE(b.empty());
  }
}

TEST(CapsuleCodec, EncodersWriteShortestForms) {
  std::vector<uint8_t> out;
  ASSERT_TRUE(CompressionAckCapsule{2}.encode(out));
  EXPECT_EQ(out, hex("120102"));
  out.clear();
  ASSERT_TRUE(CompressionCloseCapsule{2}.encode(out));
  EXPECT_EQ(out, hex("130102"));
  out.clear();
  ASSERT_TRUE(CompressionAckCapsule{16384}.encode(out));
  EXPECT_EQ(out, hex("12 04 80004000"));

  // Starts from a non-empty buffer to show that a failed encode adds nothing, not even the type
  // byte. 2^62 is one more than a varint can hold.
  out = hex("aa");
  auto err = CompressionCloseCapsule{uint64_t{1} << 62}.encode(out);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().display(), "value too large for varint encoding");
  EXPECT_EQ(err.error().debug(), "VarIntBoundsExceeded");
  EXPECT_EQ(out, hex("aa"));
  EXPECT_FALSE(CompressionAckCapsule{uint64_t{1} << 62}.encode(out));
  EXPECT_EQ(out, hex("aa"));

  struct Size {
    uint64_t v;
    std::size_t n;
  };
  // The values lie on both sides of the size steps at 2^6, 2^14 and 2^30, and the vector and
  // BytesMut writers must produce the same bytes.
  for (auto s : {Size{63, 1}, Size{64, 2}, Size{16383, 2}, Size{16384, 4}, Size{(1u << 30) - 1, 4}, Size{1u << 30, 8}}) {
    std::vector<uint8_t> v;
    write_varint(s.v, v);
    EXPECT_EQ(v.size(), s.n) << s.v;
    common::BytesMut m;
    write_varint(s.v, m);
    EXPECT_EQ(rest(m), v);
  }

  common::BytesMut m;
  std::vector<uint8_t> payload(100, 7);
  encode_capsule(m, 0, payload);
  auto decoded = decode_next_capsule(m);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(std::get<DatagramCapsule>(*decoded).payload, std::span<const uint8_t>(payload));
  std::vector<uint8_t> v;
  encode_capsule(v, 0x22527, hex("01"));
  EXPECT_EQ(v, hex("80022527 01 01"));
}

// The display text is what formatting with {} gives, while the debug text names the variant. Types
// print in decimal, so 0x21 appears as 33.
TEST(CapsuleCodec, DisplayAndDebugTexts) {
  EXPECT_EQ(CapsuleDecodeError::value_too_long(70000).display(), "capsule value length 70000 exceeds maximum 65536");
  EXPECT_EQ(CapsuleDecodeError::value_too_long(70000).debug(), "ValueTooLong(70000)");
  EXPECT_EQ(CapsuleDecodeError::unexpected_end().display(), "unexpected end of buffer");
  EXPECT_EQ(CapsuleDecodeError::unexpected_end().debug(), "UnexpectedEnd");
  EXPECT_EQ(CapsuleDecodeError::unsupported_type(0x21).display(), "unsupported capsule type: 33");
  EXPECT_EQ(CapsuleDecodeError::unsupported_type(0x21).debug(), "UnsupportedType(33)");
  EXPECT_EQ(CapsuleDecodeError::malformed("x y").debug(), "Malformed(\"x y\")");
  EXPECT_EQ(fmt::format("{}", CapsuleDecodeError::malformed("x y")), "x y");
  EXPECT_EQ(debug(MasqueCapsule(CompressionAckCapsule{2})), "CompressionAck(CompressionAckCapsule { context_id: 2 })");
  EXPECT_EQ(debug(MasqueCapsule(CompressionAssignCapsule{2, 4, common::SocketAddr(common::IpAddr::v4(192, 0, 2, 1), 4433)})),
            "CompressionAssign(CompressionAssignCapsule { context_id: 2, ip_version: 4, peer: Some(192.0.2.1:4433) })");
  EXPECT_EQ(debug(MasqueCapsule(DatagramCapsule{common::Bytes::copy_from(hex("41 00"))})),
            "Datagram(DatagramCapsule { payload: b\"A\\x00\" })");
}

TEST(CapsuleCodec, RandomInputNeverBreaksTheDecoder) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 100000; ++i) {
    std::vector<uint8_t> bytes(rng() % 24);
    for (auto& x : bytes) {
      // Bias towards the interesting types and small lengths.
      uint64_t r = rng();
      // About one byte in four becomes 0x10 to 0x13; purely random headers would rarely reach the
      // value parsers.
      x = (r & 3) == 0 ? uint8_t(0x10 + (r >> 8) % 4) : uint8_t(r >> 16);
    }
    auto b = common::BytesMut::copy_from(bytes);
    // The buffer holds at most 23 bytes and the smallest capsule takes 2, so 32 rounds are enough
    // to use it up.
    for (int guard = 0; guard < 32; ++guard) {
      std::size_t before = b.size();
      auto r = decode_next_capsule(b);
      ASSERT_LE(b.size(), before);
      if (!r && r.error().is_unexpected_end()) {
        // Skipped capsules may have left; the incomplete tail stays put.
        std::size_t tail = b.size();
        // Asking again without new bytes must fail and consume nothing, or a reader that retries
        // would lose part of a capsule.
        ASSERT_FALSE(decode_next_capsule(b));
        ASSERT_EQ(b.size(), tail);
        break;
      }
    }
  }
}

}  // namespace capsule_test_file
