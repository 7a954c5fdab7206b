/*
 * Checks the header codec in both directions against hand-built bytes and RFC 9001 packets.
 * Reading has two stages: PartialDecode::decode takes the fields that are not masked and splits
 * off a following packet, then finish uses a header key to unmask the first byte and packet
 * number. Writing runs the other way: Header::encode leaves room for Length, set_length fills it
 * in once the payload size is known, and header protection follows. The packet number tests cover
 * how many bytes are sent and how the receiver recovers the full value.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/testing/hex.hpp"
#include "velk-proto/crypto/key_schedule.hpp"
#include "velk-proto/crypto/keys.hpp"
#include "velk-proto/packet.hpp"

namespace packet_test_file {

using namespace velk_proto;

namespace {

using common::testing::hex;

common::BytesMut buf(const std::vector<uint8_t>& v) { return common::BytesMut::copy_from(v); }

const std::vector<uint32_t> kV1 = {1};

// Header protection with a mask that is the sample itself: enough to see that unmasking works in
// place at the right offsets.
struct TestHeaderKey : crypto::HeaderKey {
  // The mask starts at pn_offset + 4, as if the number had four bytes, because its true length is
  // still hidden when decrypting. The number thus never overlaps the mask bytes, which stay
  // unchanged, so the same XOR undoes itself.
  void apply(std::size_t pn_offset, std::span<uint8_t> p, bool unmask) const {
    const uint8_t* mask = p.data() + pn_offset + 4;
    uint8_t bits = (p[0] & 0x80) ? 0x0f : 0x1f;
    if (unmask) p[0] ^= mask[0] & bits;
    // The length must come from the unmasked first byte, hence the two XOR lines around this one.
    // For a first byte of 0x61 and a mask byte of 0xa2, the low bits 01 mean two bytes. Read from
    // the masked 0x63 they would mean four, and payload bytes would be altered.
    std::size_t pn_len = (p[0] & 3) + 1;
    if (!unmask) p[0] ^= mask[0] & bits;
    for (std::size_t i = 0; i < pn_len; ++i) p[pn_offset + i] ^= mask[1 + i];
  }
  void decrypt(std::size_t pn_offset, std::span<uint8_t> p) const override { apply(pn_offset, p, true); }
  void encrypt(std::size_t pn_offset, std::span<uint8_t> p) const override { apply(pn_offset, p, false); }
  // Only five mask bytes are used, but reporting 16 makes finish demand as much data as a real
  // header key would.
  std::size_t sample_size() const override { return 16; }
};

// Folds the result into one string, "ok" or the error text, so that the cases can sit in a table.
std::string decode_error(const std::vector<uint8_t>& d, std::size_t cid_len = 8, bool grease = false) {
  auto r = PartialDecode::decode(buf(d), cid_len, kV1, grease);
  return r ? std::string("ok") : r.error().display();
}

// A long header prefix: first byte, version 1, the CIDs.
std::vector<uint8_t> long_prefix(uint8_t first, std::vector<uint8_t> dcid, std::vector<uint8_t> scid, uint32_t version = 1) {
  // The version is written most significant byte first, as QUIC integers are.
  std::vector<uint8_t> v = {first, uint8_t(version >> 24), uint8_t(version >> 16), uint8_t(version >> 8), uint8_t(version)};
  v.push_back(uint8_t(dcid.size()));
  v.insert(v.end(), dcid.begin(), dcid.end());
  v.push_back(uint8_t(scid.size()));
  v.insert(v.end(), scid.begin(), scid.end());
  return v;
}

}  // namespace

TEST(PartialDecode, InvalidHeaderReasonsInCheckOrder) {
  struct Case {
    std::string name;
    std::vector<uint8_t> d;
    std::size_t cid_len;
    bool grease;
    std::string expect;
  };
  // The tail begins right after the source ID, so it supplies the token length, the token, Length
  // and the rest.
  auto initial = [](std::vector<uint8_t> tail) {
    auto v = long_prefix(0xc0, {1, 2}, {3});
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  std::vector<uint8_t> dcid21 = {0xc0, 0, 0, 0, 1, 21};
  // Prefix of 6, the 21 ID bytes and 2 more, so the packet does not end early and only the 20-byte
  // ID limit can fail.
  dcid21.resize(6 + 21 + 2, 0);
  // Each input breaks one step and passes those before it, which fixes the order of the checks.
  // Four long-header bytes cut the version short, while five complete it and fail at the missing
  // ID length. The tail {0, 3, 1, 2} is an empty token and a Length of 3 with two bytes left, and
  // a Length of 2 fits exactly.
  const std::vector<Case> cases = {
      {"empty", {}, 8, false, "invalid header: unexpected end of packet"},
      {"short 0x40, cid 8", {0x40}, 8, false, "invalid header: packet too small"},
      {"short 0x40, cid 0", {0x40}, 0, false, "ok"},
      {"fixed bit", {0x00, 1, 2, 3, 4, 5, 6, 7, 8}, 8, false, "invalid header: fixed bit unset"},
      {"fixed bit greased", {0x00, 1, 2, 3, 4, 5, 6, 7, 8}, 8, true, "ok"},
      {"long 4 bytes", {0xc0, 0, 0, 0}, 8, false, "invalid header: unexpected end of packet"},
      {"long 5 bytes", {0xc0, 0, 0, 0, 1}, 8, false, "invalid header: malformed cid"},
      {"dcid 21", dcid21, 8, false, "invalid header: malformed cid"},
      {"dcid beyond end", {0xc0, 0, 0, 0, 1, 4, 1, 2}, 8, false, "invalid header: malformed cid"},
      {"scid missing", {0xc0, 0, 0, 0, 1, 1, 9}, 8, false, "invalid header: malformed cid"},
      {"version 2", long_prefix(0xc0, {1}, {2}, 2), 8, false, "unsupported version 2"},
      {"no token length", initial({}), 8, false, "invalid header: unexpected end of packet"},
      {"token out of bounds", initial({5, 1, 2}), 8, false, "invalid header: token out of bounds"},
      {"no length", initial({1, 7}), 8, false, "invalid header: unexpected end of packet"},
      {"length one beyond", initial({0, 3, 1, 2}), 8, false, "invalid header: packet too short to contain payload length"},
      {"length exact", initial({0, 2, 1, 2}), 8, false, "ok"},
      {"handshake no length", long_prefix(0xe0, {1}, {}), 8, false, "invalid header: unexpected end of packet"},
      {"retry", long_prefix(0xf0, {1}, {2}), 8, false, "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.d, c.cid_len, c.grease), c.expect) << c.name;
}

// Both IDs must survive the error because a Version Negotiation reply has to echo them, swapped,
// to the sender.
TEST(PartialDecode, UnsupportedVersionCarriesBothCids) {
  auto r = PartialDecode::decode(buf(long_prefix(0xc0, {1, 2}, {3, 4, 5}, 2)), 8, kV1, false);
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is_unsupported_version());
  EXPECT_EQ(r.error().dst_cid.debug(), "[1, 2]");
  EXPECT_EQ(r.error().src_cid.debug(), "[3, 4, 5]");
  EXPECT_EQ(r.error().version, 2u);
}

TEST(PartialDecode, VersionNegotiationAndRetry) {
  // Version 0 is what marks Version Negotiation; the type bits in the first byte carry no meaning
  // then.
  auto vn = long_prefix(0xea, {1}, {2, 3}, 0);
  for (uint8_t b : {0, 0, 0, 1, 0xff, 0, 0, 0x1d}) vn.push_back(b);
  auto r = PartialDecode::decode(buf(vn), 8, kV1, false);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->packet.is_version_negotiate());
  EXPECT_EQ(r->packet.version(), 0u);
  // Neither this packet type nor Retry has header protection, so finish works without a key.
  auto p = std::move(r->packet).finish(nullptr);
  ASSERT_TRUE(p);
  const auto& h = std::get<VersionNegotiateHeader>(p->header.value);
  // The first byte without its long-header bit: 0xea & 0x7f = 0x6a.
  EXPECT_EQ(h.random, 0x6a);
  EXPECT_EQ(h.src_cid.debug(), "[2, 3]");
  EXPECT_EQ(p->payload.size(), 8u);

  auto retry = long_prefix(0xf0, {1}, {2});
  for (int i = 0; i < 20; ++i) retry.push_back(uint8_t(i));
  auto rr = PartialDecode::decode(buf(retry), 8, kV1, false);
  ASSERT_TRUE(rr);
  EXPECT_TRUE(rr->packet.is_retry());
  // Retry has no Length field, so it takes the remainder of the datagram and nothing can follow
  // it.
  EXPECT_FALSE(rr->rest);
  auto rp = std::move(rr->packet).finish(nullptr);
  ASSERT_TRUE(rp);
  EXPECT_TRUE(rp->header.is_retry());
  EXPECT_EQ(rp->payload.size(), 20u);
  EXPECT_EQ(rp->header_data.size(), retry.size() - 20);
}

TEST(PartialDecode, CoalescedPacketsSplitWithoutCopy) {
  // Handshake packet of Length 20, then 10 more bytes of a following packet.
  auto d = long_prefix(0xe0, {7, 7}, {8});
  // Values below 64 fit a one-byte variable-length integer, so the byte 20 is the whole Length
  // field.
  d.push_back(20);
  std::size_t pn_offset = d.size();
  for (int i = 0; i < 20; ++i) d.push_back(uint8_t(i));
  for (int i = 0; i < 10; ++i) d.push_back(0x40);
  common::BytesMut dgram = buf(d);
  // Remembered before the buffer is moved away. Equal addresses below prove that both halves still
  // point into the same storage.
  const uint8_t* base = dgram.data();
  auto r = PartialDecode::decode(std::move(dgram), 8, kV1, false);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->packet.is_handshake());
  EXPECT_EQ(r->packet.len(), pn_offset + 20);
  EXPECT_EQ(r->packet.pn_offset(), pn_offset);
  EXPECT_EQ(r->packet.data().data(), base);
  ASSERT_TRUE(r->rest);
  EXPECT_EQ(r->rest->size(), 10u);
  EXPECT_EQ(r->rest->data(), base + pn_offset + 20);
}

TEST(PartialDecode, FinishUnmasksInPlace) {
  // A short header: CID of 4, a 2-byte packet number 0x1234, 20 payload bytes.
  std::vector<uint8_t> d = {0x41 | 0x20, 9, 9, 9, 9, 0x12, 0x34};
  for (int i = 0; i < 20; ++i) d.push_back(uint8_t(0xa0 + i));
  TestHeaderKey key;
  // The number starts after the first byte and the 4-byte ID, at offset 5.
  key.encrypt(5, d);
  auto r = PartialDecode::decode(buf(d), 4, kV1, false);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->packet.is_short());
  EXPECT_FALSE(r->packet.version());
  auto p = std::move(r->packet).finish(&key);
  ASSERT_TRUE(p);
  const auto& h = std::get<ShortHeader>(p->header.value);
  // The unmasked first byte is 0x61: 0x40 is the fixed bit, 0x20 the spin bit, and the low bits 01
  // give a two-byte number.
  EXPECT_TRUE(h.spin);
  EXPECT_FALSE(h.key_phase);
  EXPECT_EQ(h.number, PacketNumber::u16(0x1234));
  EXPECT_EQ(p->header_data.size(), 7u);
  EXPECT_EQ(p->payload.size(), 20u);
  EXPECT_EQ(p->payload[0], 0xa0);
  EXPECT_TRUE(p->reserved_bits_valid());

  // Too short for a sample: 1 + 4 + 4 + 16 bytes are needed.
  std::vector<uint8_t> tiny = {0x40, 1, 2, 3, 4, 0, 0, 0, 0};
  // One byte short of the required 25.
  tiny.resize(24);
  auto t = PartialDecode::decode(buf(tiny), 4, kV1, false);
  // The first stage succeeds because it needs only the first byte and the ID. The missing sample
  // is noticed in finish.
  ASSERT_TRUE(t);
  EXPECT_EQ(std::move(t->packet).finish(&key).error().display(),
            "invalid header: packet too short to extract header protection sample");
}

TEST(PartialDecode, Rfc9001ClientInitialHeader) {
  // The first bytes of the client Initial of RFC 9001 A.2, padded to its full 1200 bytes.
  auto d = hex("c000000001088394c8f03e5157080000 449e7b9aec34d1b1c98dd7689fb8ec11 d242b123dc9bd8bab936b47d92ec356c");
  // The Length field 0x449e decodes to 1182, which with the 18 bytes before the number makes 1200.
  // The zero padding is not real ciphertext, but header protection samples only bytes 22 to 37,
  // which are given.
  d.resize(1200, 0);
  auto r = PartialDecode::decode(buf(d), 8, kV1, false);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->packet.is_initial());
  EXPECT_FALSE(r->rest);
  EXPECT_EQ(fmt::format("{}", r->packet.dst_cid()), "8394c8f03e515708");
  EXPECT_TRUE(r->packet.token().empty());
  EXPECT_EQ(r->packet.pn_offset(), 18u);
  // We act as the server, so the remote header key is the one the client masked with.
  auto keys = crypto::initial_keys(crypto::VersionFamily::V1, r->packet.dst_cid().span(), true);
  auto p = std::move(r->packet).finish(keys.header.remote.get());
  ASSERT_TRUE(p);
  // 18 bytes up to the number and 4 for the number itself. The low bits of the first byte only
  // show that length once unmasked.
  EXPECT_EQ(p->header_data.span().size(), 22u);
  EXPECT_EQ(std::vector<uint8_t>(p->header_data.begin(), p->header_data.end()),
            hex("c300000001088394c8f03e5157080000449e00000002"));
  const auto& h = std::get<InitialHeader>(p->header.value);
  EXPECT_EQ(h.number, PacketNumber::u32(2));
  EXPECT_EQ(h.version, 1u);
  EXPECT_TRUE(h.token.empty());
  EXPECT_EQ(p->payload.size(), 1200u - 22);
}

TEST(PartialDecode, Rfc9001ServerInitialAndChaChaShortHeader) {
  auto d = hex("cf000000010008f067a5502a4262b500 4075c0d95a482cd0991cd25b0aac406a 5816b6394100f37a1c69797554780bb3");
  // 18 bytes before the number plus a Length of 0x75 = 117.
  d.resize(135, 0);
  auto r = PartialDecode::decode(buf(d), 8, kV1, false);
  ASSERT_TRUE(r);
  // The client's original destination ID. Unlike in the client's Initial, the keys cannot be
  // derived from the packet at hand.
  const uint8_t odcid[] = {0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};
  auto keys = crypto::initial_keys(crypto::VersionFamily::V1, odcid, false);
  auto p = std::move(r->packet).finish(keys.header.remote.get());
  ASSERT_TRUE(p);
  EXPECT_EQ(std::vector<uint8_t>(p->header_data.begin(), p->header_data.end()),
            hex("c1000000010008f067a5502a4262b50040750001"));

  auto hp = hex("25a282b9e82f06f21f488917a4fc8f1b73573685608597d0efcb076b0ab7a7a4");
  auto key = crypto::make_header_key(tls13::Aead::ChaCha20Poly1305, hp);
  auto s = PartialDecode::decode(buf(hex("4cfe4189655e5cd55c41f69080575d7999c25a5bfb")), 0, kV1, false);
  ASSERT_TRUE(s);
  auto sp = std::move(s->packet).finish(key.get());
  ASSERT_TRUE(sp);
  const auto& sh = std::get<ShortHeader>(sp->header.value);
  EXPECT_EQ(sh.number, PacketNumber::u24(0xbff4));
  EXPECT_EQ(sh.number.expand(654360564), 654360564u);
  // 21 bytes less the first byte and 3 of number. The count still includes the 16-byte tag, as
  // finish removes header protection only.
  EXPECT_EQ(sp->payload.size(), 17u);
}

TEST(PacketNumber, LengthChoice) {
  struct Case {
    uint64_t n, acked;
    std::size_t len;
  };
  // The number takes the fewest bytes whose range exceeds twice the distance to the acknowledged
  // one. A distance of 127 doubles to 254 and fits one byte, 128 doubles to 256 and needs two. The
  // step from three to four bytes falls at 2^23 in the same way.
  for (auto c : {Case{1000, 0, 2}, Case{0x10, 0x0f, 1}, Case{127, 0, 1}, Case{128, 0, 2}, Case{(1u << 31) - 1, 0, 4},
                 Case{(1u << 23) - 1, 0, 3}, Case{(1u << 23), 0, 4}}) {
    auto pn = PacketNumber::make(c.n, c.acked);
    EXPECT_EQ(pn.len, c.len) << c.n;
    // Only the low 8 * len bits are kept; the receiver restores the rest.
    EXPECT_EQ(pn.value, uint32_t(c.n & ((uint64_t{1} << (8 * c.len)) - 1)));
  }
  std::vector<uint8_t> out;
  wire::BufWriter w{out};
  PacketNumber::u24(0x010203).encode(w);
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));
}

TEST(PacketNumber, ExpansionMatchesRfcExamples) {
  struct Case {
    PacketNumber pn;
    uint64_t expected;
    uint64_t result;
  };
  // The result is the value nearest to the expected number that ends in the sent bits. For 0x10
  // and 700 the candidates are 528 and 784, at distances 172 and 84, so 784 wins. For 0xff and 0
  // there is no lower candidate, which leaves 255.
  for (auto c : {Case{PacketNumber::u16(0x9b32), 0xa82f30eb, 0xa82f9b32}, Case{PacketNumber::u16(0xfff0), 65541, 65520},
                 Case{PacketNumber::u8(0xff), 0, 255}, Case{PacketNumber::u8(0x01), 300, 257},
                 Case{PacketNumber::u8(0x10), 700, 784}, Case{PacketNumber::u8(0xff), 260, 255},
                 Case{PacketNumber::u32(0), 0, 0}}) {
    EXPECT_EQ(c.pn.expand(c.expected), c.result) << c.expected;
  }
}

TEST(PacketNumber, ExpansionNeverLeavesTheVarIntRange) {
  // The largest number QUIC allows. In the first check below, top + 1 would be only 17 away from
  // the expected number but is out of range, so the candidate 239 below is returned.
  const uint64_t top = (uint64_t{1} << 62) - 1;
  // Near the top the window may not wrap upwards: the candidate below is the answer.
  EXPECT_EQ(PacketNumber::u8(0x00).expand(top - 0x10), (top - 0xff));
  // The top value itself ends in 0xff, so it is an exact match and still allowed.
  EXPECT_EQ(PacketNumber::u8(0xff).expand(top), top);
  // A number whose closest expansion lies beyond 2^62 - 1 cannot be valid.
  EXPECT_FALSE(PacketNumber::u8(0x05).expand(top + 1));
  // The nearest value is 2^62 + 0x10. A wider encoding does not help, and expand gives no result.
  EXPECT_FALSE(PacketNumber::u32(0x10).expand(top + 1));
}

TEST(PacketNumberDeath, DistanceOfTwoToTheThirtyOneIsFatal) {
  // Twice this distance is 2^32, more than four bytes can tell apart. The limit is a precondition
  // of make, not an error it returns.
  EXPECT_DEATH(PacketNumber::make(uint64_t{1} << 31, 0), "packet number too large to encode");
}

TEST(HeaderEncode, FirstBytesAndOffsets) {
  const uint8_t a[] = {1, 2, 3, 4};
  const uint8_t b[] = {5, 6};
  ConnectionId dst(a), src(b);
  struct Case {
    Header h;
    std::vector<uint8_t> expect;
    // Empty for Retry and Version Negotiation, which carry no packet number.
    std::optional<PartialEncode::Pn> pn;
  };
  // The two zero bytes ahead of a long header's packet number are the room kept for Length, which
  // the true in Pn records. In the short header, 0x65 is the fixed bit 0x40, spin 0x20, key phase
  // 0x04 and 0x01 for a two-byte number. In 0xd3 the low bits 11 stand for four bytes.
  const std::vector<Case> cases = {
      {ShortHeader{true, true, dst, PacketNumber::u16(0x0102)}, {0x65, 1, 2, 3, 4, 1, 2}, PartialEncode::Pn{2, false}},
      {InitialHeader{dst, src, common::Bytes::copy_from(std::string_view("tk")), PacketNumber::u8(7), 1},
       {0xc0, 0, 0, 0, 1, 4, 1, 2, 3, 4, 2, 5, 6, 2, 't', 'k', 0, 0, 7},
       PartialEncode::Pn{1, true}},
      {LongHeader{LongType::ZeroRtt, dst, src, PacketNumber::u32(9), 1},
       {0xd3, 0, 0, 0, 1, 4, 1, 2, 3, 4, 2, 5, 6, 0, 0, 0, 0, 0, 9},
       PartialEncode::Pn{4, true}},
      {LongHeader{LongType::Handshake, dst, src, PacketNumber::u8(9), 1},
       {0xe0, 0, 0, 0, 1, 4, 1, 2, 3, 4, 2, 5, 6, 0, 0, 9},
       PartialEncode::Pn{1, true}},
      {RetryHeader{dst, src, 1}, {0xf0, 0, 0, 0, 1, 4, 1, 2, 3, 4, 2, 5, 6}, std::nullopt},
      {VersionNegotiateHeader{0x2a, src, dst}, {0xaa, 0, 0, 0, 0, 4, 1, 2, 3, 4, 2, 5, 6}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out = {0xee};  // something before: offsets count from the header's start
    auto pe = c.h.encode(out);
    EXPECT_EQ(pe.start, 1u);
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 1, out.end()), c.expect);
    // The length leaves out the byte that was in the buffer beforehand.
    EXPECT_EQ(pe.header_len, c.expect.size());
    EXPECT_EQ(pe.pn, c.pn);
  }
}

TEST(HeaderEncode, LengthFieldAndRoundTrip) {
  const uint8_t a[] = {1, 2, 3, 4, 5, 6, 7, 8};
  Header h(LongHeader{LongType::Handshake, ConnectionId(a), ConnectionId(), PacketNumber::u16(0x0203), 1});
  common::BytesMut out;
  auto pe = h.encode(out);
  for (int i = 0; i < 30; ++i) out.push_back(uint8_t(i));
  pe.set_length(out.span(), 2 + 30);
  // Length is written as a two-byte integer, whose prefix bits 01 give 0x40, followed by 2 + 30 =
  // 32. The fixed width lets it be patched without moving the bytes after it.
  EXPECT_EQ(out[pe.pn_offset() - 2], 0x40);
  EXPECT_EQ(out[pe.pn_offset() - 1], 32);
  TestHeaderKey key;
  key.encrypt(pe.pn_offset(), out.span());
  auto r = PartialDecode::decode(std::move(out), 8, kV1, false);
  ASSERT_TRUE(r);
  auto p = std::move(r->packet).finish(&key);
  ASSERT_TRUE(p);
  // Spans type, IDs, version and packet number, so encoding, masking, decoding and unmasking must
  // all agree.
  EXPECT_EQ(p->header, h);
  EXPECT_EQ(p->payload.size(), 30u);
  // 2^14 is the first value a two-byte integer cannot hold. The span is empty, so the size check
  // has to fire before the buffer is touched.
  EXPECT_DEATH(pe.set_length(std::span<uint8_t>(), 1 << 14), "packet length of 2\\^14 or more");
}

}  // namespace packet_test_file
