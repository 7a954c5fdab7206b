/*
 * Checks the byte layout of a bound UDP payload in both directions: context id as a varint, IP
 * version, address, port, then the data. Encoding is compared with bytes written out by hand, and
 * decoding must return a view of its input. The error cases cut or spoil the input field by field
 * and compare the message text.
 */
#include <vector>

#include <gtest/gtest.h>

#include "masque-proto/proxy/payload.hpp"

namespace bound_payload_test_file {

using common::Bytes;
using common::IpAddr;
using common::SocketAddr;
using namespace masque_proto::proxy;

namespace {
// Copies the list into storage of its own, so the result outlives the temporary vector.
Bytes b(std::initializer_list<uint8_t> v) { return Bytes::copy_from(std::vector<uint8_t>(v)); }
}  // namespace

TEST(BoundPayload, EncodesTheExample) {
  const uint8_t abc[] = {0x61, 0x62, 0x63};
  auto e = BoundPayload::encode(2, SocketAddr(IpAddr::v4(192, 0, 2, 1), 4433), abc);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, b({0x02, 0x04, 0xc0, 0x00, 0x02, 0x01, 0x11, 0x51, 0x61, 0x62, 0x63}));

  // 16384 is the smallest value that needs a four-byte varint, so the version moves to index 4 and
  // the whole is 4 + 1 + 16 + 2 = 23 bytes.
  auto v6 = BoundPayload::encode(16384, SocketAddr(*IpAddr::parse("2001:db8::1"), 53), {});
  ASSERT_TRUE(v6);
  ASSERT_EQ(v6->size(), 4u + 1 + 16 + 2);
  EXPECT_EQ((*v6)[4], 6);
  EXPECT_EQ(BoundPayload::peek_context_id(v6->span()), 16384u);

  // An IPv4-mapped address travels as version 6, unchanged.
  auto mapped = BoundPayload::encode(2, SocketAddr(*IpAddr::parse("::ffff:192.0.2.1"), 1), {});
  ASSERT_TRUE(mapped);
  EXPECT_EQ((*mapped)[1], 6);

  // The largest varint is one less than 2 to the power 62, so this is the first id that cannot be
  // encoded.
  auto too_big = BoundPayload::encode(uint64_t{1} << 62, SocketAddr(IpAddr::v4(192, 0, 2, 1), 1), abc);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().display(), "value too large for varint encoding");
}

TEST(BoundPayload, DecodesWithoutCopying) {
  Bytes wire = b({0x02, 0x04, 0xc0, 0x00, 0x02, 0x01, 0x11, 0x51, 0x61, 0x62, 0x63});
  const uint8_t* base = wire.data();
  auto d = BoundPayload::decode(wire, 2);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->context_id, 2u);
  EXPECT_EQ(d->addr, SocketAddr(IpAddr::v4(192, 0, 2, 1), 4433));
  EXPECT_EQ(d->payload, b({0x61, 0x62, 0x63}));
  // The header takes 1 + 1 + 4 + 2 = 8 bytes. Equal pointers, not just equal contents, prove that
  // the payload is a view of the received buffer.
  EXPECT_EQ(d->payload.data(), base + 8);

  auto v6 = BoundPayload::encode(2, SocketAddr(*IpAddr::parse("2001:db8::7"), 9), {});
  auto d6 = BoundPayload::decode(*v6, 2);
  ASSERT_TRUE(d6);
  EXPECT_EQ(d6->addr, SocketAddr(*IpAddr::parse("2001:db8::7"), 9));
  EXPECT_TRUE(d6->payload.empty());
}

// The wanted id is a column because the first row fails on the id alone. In the 0x40 row the top
// two bits announce a two-byte varint, but one byte is there.
TEST(BoundPayload, DecodeErrors) {
  struct Case {
    Bytes wire;
    uint64_t expected;
    std::string display;
  } cases[] = {
      {b({0x02, 0x04, 0xc0, 0x00, 0x02, 0x01, 0x11, 0x51, 0x61}), 4, "unexpected HTTP Datagram context id 2; expected 4"},
      {b({0x02}), 2, "bound UDP payload is missing its IP version"},
      {b({0x02, 0x05}), 2, "invalid IP version 5 (must be 4 or 6)"},
      {b({0x02, 0x00}), 2, "invalid IP version 0 (must be 4 or 6)"},
      {b({0x02, 0x04, 0xc0, 0x00, 0x02}), 2, "bound UDP payload has too few bytes for an IPv4 address"},
      {b({0x02, 0x06, 0x20, 0x01}), 2, "bound UDP payload has too few bytes for an IPv6 address"},
      {b({0x02, 0x04, 0xc0, 0x00, 0x02, 0x01, 0x11}), 2, "bound UDP payload is missing its UDP port"},
      {b({}), 2, "unexpected end of buffer"},
      {b({0x40}), 2, "unexpected end of buffer"},
      // The context id is checked before anything after it.
      {b({0x06, 0x09}), 2, "unexpected HTTP Datagram context id 6; expected 2"},
  };
  for (const auto& c : cases) {
    auto d = BoundPayload::decode(c.wire, c.expected);
    // Has to stop the test, since reading error() from a successful result is undefined.
    ASSERT_FALSE(d) << c.display;
    EXPECT_EQ(d.error().display(), c.display);
  }
  // A header with nothing after it is a valid empty datagram, not a truncated one.
  auto empty_payload = BoundPayload::decode(b({0x02, 0x04, 0xc0, 0x00, 0x02, 0x01, 0x11, 0x51}), 2);
  ASSERT_TRUE(empty_payload);
  EXPECT_TRUE(empty_payload->payload.empty());
  EXPECT_EQ(BoundPayload::peek_context_id(b({0x40}).span()), std::nullopt);
  // Peeking reads just the id, so the invalid version byte after it does not matter.
  EXPECT_EQ(BoundPayload::peek_context_id(b({0x00, 0x99}).span()), 0u);
}

}  // namespace bound_payload_test_file
