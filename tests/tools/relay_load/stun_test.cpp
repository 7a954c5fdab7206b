// The TURN client's message layer against values fixed by the STUN and TURN wire formats.
#include "relay_load/stun.hpp"

#include <gtest/gtest.h>

using namespace relay_load;
using namespace relay_load::stun;

namespace {
// Twelve distinct bytes, so that a mask taken from the wrong offset of the id changes the result.
const TxId kId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
}  // namespace

// Each row is checked in both directions. Allocate error is 0x003 with both class bits, 0x010 and
// 0x100, hence 0x0113; the 0x0FFF row sets every method bit, so a wrong shift or mask for one of
// them shows.
TEST(Stun, MessageTypesSpreadTheClassBitsThroughTheMethod) {
  struct Case {
    uint16_t method;
    Class cls;
    uint16_t type;
  };
  for (const auto& c : {Case{kAllocate, Class::Request, 0x0003}, Case{kAllocate, Class::Success, 0x0103},
                        Case{kAllocate, Class::Error, 0x0113}, Case{kRefresh, Class::Success, 0x0104},
                        Case{kCreatePermission, Class::Error, 0x0118}, Case{kChannelBind, Class::Request, 0x0009},
                        Case{kChannelBind, Class::Success, 0x0109}, Case{0x0FFF, Class::Indication, 0x3EFF}}) {
    EXPECT_EQ(message_type(c.method, c.cls), c.type) << c.method;
    EXPECT_EQ(method_of(c.type), c.method);
    EXPECT_EQ(class_of(c.type), c.cls);
  }
}

// Decodes known bytes, then encodes the result and expects the same bytes. IPv4 is masked with the
// cookie alone, so kId has no influence on the first half.
TEST(Stun, XorAddressOfTheSampleResponse) {
  // XOR-MAPPED-ADDRESS of 192.0.2.1:32853, as the IPv4 sample response carries it.
  const std::vector<uint8_t> value = {0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43};
  auto e = xor_address(value, kId);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->to_string(), "192.0.2.1:32853");
  Writer w(message_type(kAllocate, Class::Request), kId);
  w.add_xor_address(kXorPeerAddress, *e);
  const auto& b = w.bytes();
  ASSERT_EQ(b.size(), kHeaderLen + 4 + 8);
  EXPECT_EQ(std::vector<uint8_t>(b.end() - 8, b.end()), value);
  // IPv6 is masked with the transaction id too, and comes back the same.
  auto v6 = Endpoint::parse("[2001:db8::1]:3478");
  Writer w6(message_type(kAllocate, Class::Request), kId);
  w6.add_xor_address(kXorPeerAddress, *v6);
  auto m = parse(w6.bytes());
  ASSERT_TRUE(m);
  EXPECT_EQ(xor_address(*m->find(kXorPeerAddress), kId)->to_string(), "[2001:db8::1]:3478");
}

// The fixed digest pins the order and the colons of the key's input. The message is 20 bytes of
// header plus attributes of 12, 16, 16 and 24 bytes: 88 in all, with 68 in the length field.
TEST(Stun, LongTermIntegrityCoversTheMessage) {
  const auto key = long_term_key("relay", "orvanta.test", "secret");
  const std::array<uint8_t, 16> md5 = {0x01, 0x5f, 0x88, 0xf2, 0x3a, 0x89, 0x26, 0x1e,
                                       0x66, 0x5f, 0xd6, 0x8d, 0x7f, 0x72, 0x92, 0x1a};
  EXPECT_EQ(key, md5);
  Writer w(message_type(kCreatePermission, Class::Request), kId);
  w.add(kUsername, "relay");
  w.add(kRealm, "orvanta.test");
  w.add(kNonce, "abcdefgh1");  // padded to a multiple of four
  w.add_integrity(key);
  // The parsed message points into this copy, so it has to stay alive while m is used.
  std::vector<uint8_t> wire = w.bytes();
  EXPECT_EQ(wire.size() % 4, 0u);
  EXPECT_EQ(std::size_t((wire[2] << 8) | wire[3]), wire.size() - kHeaderLen);
  auto m = parse(wire);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, kId);
  auto nonce = m->find(kNonce);
  ASSERT_TRUE(nonce);
  EXPECT_EQ(std::string(nonce->begin(), nonce->end()), "abcdefgh1");
  EXPECT_TRUE(integrity_ok(*m, key));
  EXPECT_FALSE(integrity_ok(*m, long_term_key("relay", "orvanta.test", "other")));
  // Only a value byte changes, not a length, so the message still parses and the failure comes
  // from the HMAC alone.
  wire[kHeaderLen + 5] ^= 1;  // inside USERNAME
  EXPECT_FALSE(integrity_ok(*parse(wire), key));
}

// Each case damages one thing in a message that is known to parse, so the refusal can be traced to
// that change.
TEST(Stun, MalformedMessagesAndChannelDataAreRefused) {
  Writer w(message_type(kAllocate, Class::Error), kId);
  const std::vector<uint8_t> code = {0, 0, 4, 1};
  w.add(kErrorCode, code);
  auto good = w.bytes();
  ASSERT_TRUE(parse(good));
  EXPECT_EQ(error_code(*parse(good)->find(kErrorCode)), 401);
  auto bad_cookie = good;
  bad_cookie[4] ^= 0xff;
  EXPECT_FALSE(parse(bad_cookie));
  auto long_attr = good;
  // The length goes from 4 to 64 while the header still says 8, so it is the attribute walk in
  // parse that refuses it.
  long_attr[kHeaderLen + 3] = 0x40;  // the attribute claims more than the message holds
  EXPECT_FALSE(parse(long_attr));
  EXPECT_FALSE(parse(std::vector<uint8_t>(good.begin(), good.end() - 1)));

  uint8_t head[kChannelHeaderLen];
  channel_header(0x4000, 3, head);
  std::vector<uint8_t> cd(head, head + kChannelHeaderLen);
  cd.insert(cd.end(), {'a', 'b', 'c', 0});  // padding after the data is allowed
  ASSERT_TRUE(is_channel_data(cd));
  auto data = channel_data(cd, 0x4000);
  ASSERT_TRUE(data);
  EXPECT_EQ(std::string(data->begin(), data->end()), "abc");
  EXPECT_FALSE(channel_data(cd, 0x4001));
  // 4 + 9 = 13 bytes are claimed, but only 8 are there.
  cd[3] = 9;  // longer than what arrived
  EXPECT_FALSE(channel_data(cd, 0x4000));
  // The first byte is 0x01, whose top two bits are 00 rather than 01.
  EXPECT_FALSE(is_channel_data(good));
}
