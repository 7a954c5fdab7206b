/*
 * Tests the peer capsule codec on hand-built bytes: signalling payloads, single capsules, batches
 * from a stream, and the encoders. The helpers assemble input from hex text and capsule headers;
 * the decoding tests copy it into a BytesMut, decode, and compare both the result and the bytes
 * left in the buffer. Those leftovers matter as much as the result: a failed decode must consume
 * nothing, and an incomplete tail must stay until more bytes arrive.
 */
#include <gtest/gtest.h>

#include <random>

#include "common/testing/hex.hpp"
#include "orvanta-p2p-proto/capsule.hpp"

namespace signal_capsule_test_file {

using namespace orvanta_p2p_proto;
using E = PeerCapsuleDecodeError;
using masque_proto::CapsuleDecodeError;

namespace {

using common::testing::hex;
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Copies the unconsumed bytes into a vector so that they can be compared with the input.
std::vector<uint8_t> rest(const common::BytesMut& b) { return {b.span().begin(), b.span().end()}; }

PubKey key(uint8_t fill) {
  PubKey k;
  k.bytes.fill(fill);
  return k;
}

// session id 7, src 0x11.., dst 0x22.., then the count and candidate bytes as given.
std::vector<uint8_t> signaling_value(std::string_view tail) {
  // Eight big-endian bytes of session id and two 32-byte keys make 72 fixed bytes before the tail.
  auto v = hex("0000000000000007");
  v.insert(v.end(), 32, 0x11);
  v.insert(v.end(), 32, 0x22);
  auto t = hex(tail);
  v.insert(v.end(), t.begin(), t.end());
  return v;
}

// A capsule with a shortest-form header around `value`.
std::vector<uint8_t> capsule(uint64_t type, const std::vector<uint8_t>& value) {
  std::vector<uint8_t> out;
  masque_proto::encode_capsule(out, type, value);
  return out;
}

// One candidate is 18 bytes: a 16-byte address, then a big-endian port, 0x1151 = 4433.
const char* kCandidate = "00000000000000000000ffffc0000201 1151";  // [::ffff:192.0.2.1]:4433

// The same endpoint as kCandidate; the IPv4 address is mapped to IPv6 because that is the form the
// decoder returns.
common::SocketAddr mapped_192_0_2_1() {
  return common::SocketAddr(common::IpAddr::v4(192, 0, 2, 1).to_v6_mapped(), 4433);
}

}  // namespace

TEST(SignalCodec, HexAndPubKeyText) {
  EXPECT_EQ(hex_encode(hex("00abff")), "00abff");
  EXPECT_EQ(hex_encode({}), "");
  // Setting just the first and last byte shows that the text keeps byte order and leading zeros:
  // 30 zero bytes between them give the 60 zeros.
  PubKey k = key(0);
  k.bytes[0] = 0xab;
  k.bytes[31] = 0x0f;
  std::string want = "ab" + std::string(60, '0') + "0f";
  EXPECT_EQ(k.to_string(), want);
  EXPECT_EQ(fmt::format("{}", k), want);
  EXPECT_EQ(PubKey::from_slice(k.bytes), k);
  EXPECT_FALSE(PubKey::from_slice(hex("00")));
}

TEST(SignalCodec, SignalingPayloadTable) {
  struct Case {
    std::vector<uint8_t> value;
    std::optional<E> err;
  };
  const auto full = signaling_value("");
  // Takes the first n of the 72 fixed bytes. The cuts sit on both sides of the field ends: the
  // session id ends at 8, the source key at 40, the destination key at 72.
  auto cut = [&](std::size_t n) { return std::vector<uint8_t>(full.begin(), full.begin() + n); };
  // Two candidates need 36 bytes, so these lists are one byte short and one byte long.
  std::string two_short = "02" + std::string(70, '0');  // 35 candidate bytes
  std::string two_long = "02" + std::string(74, '0');   // 37 candidate bytes
  // The count is a variable-length integer whose top two bits give its size. "40" announces two
  // bytes but has one, so more input is needed; "5001" is 0x1001 = 4097 and is refused as too
  // large before the absent list is noticed; "8000 0000" is a zero in four bytes and is accepted
  // although not minimal.
  const Case cases[] = {
      {cut(0), E::malformed("Orvanta signalling capsule: missing session id")},
      {cut(7), E::malformed("Orvanta signalling capsule: missing session id")},
      {cut(8), E::malformed("Orvanta signalling capsule: truncated source PubKey")},
      {cut(39), E::malformed("Orvanta signalling capsule: truncated source PubKey")},
      {cut(40), E::malformed("Orvanta signalling capsule: truncated destination PubKey")},
      {cut(71), E::malformed("Orvanta signalling capsule: truncated destination PubKey")},
      {signaling_value(""), E::unexpected_end()},
      {signaling_value("40"), E::unexpected_end()},
      {signaling_value("5001"), E::malformed("Orvanta signalling capsule: candidate count too large")},
      {signaling_value("c0000000ffffffff"), E::malformed("Orvanta signalling capsule: candidate count too large")},
      {signaling_value(two_short), E::malformed("Orvanta signalling capsule: truncated candidate list")},
      {signaling_value(two_long), E::malformed("Orvanta signalling capsule: trailing bytes after candidates")},
      {signaling_value("00 00"), E::malformed("Orvanta signalling capsule: trailing bytes after candidates")},
      {signaling_value("00"), std::nullopt},
      {signaling_value("8000 0000"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.size());
    auto got = decode_signaling_payload(c.value);
    if (c.err) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.err) << got.error().debug();
    } else {
      ASSERT_TRUE(got) << got.error().debug();
      EXPECT_TRUE(got->candidates.empty());
    }
  }

  // The second candidate is fifteen zero bytes, 01 and port 0, which prints as [::1]:0.
  auto got = decode_signaling_payload(signaling_value(std::string("02") + kCandidate + "000000000000000000000000000000010000"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->session_id, 7u);
  EXPECT_EQ(got->src_pk, key(0x11));
  EXPECT_EQ(got->dst_pk, key(0x22));
  ASSERT_EQ(got->candidates.size(), 2u);
  EXPECT_EQ(got->candidates[0].socket_addr, mapped_192_0_2_1());
  EXPECT_EQ(fmt::format("{}", got->candidates[0]), "[::ffff:192.0.2.1]:4433");
  EXPECT_EQ(fmt::format("{}", got->candidates[1]), "[::1]:0");
}

TEST(SignalCodec, DecodePeerCapsuleTable) {
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    std::optional<E> err;        // else success
    std::size_t consumed = 0;    // on success
  };
  auto offer = capsule(OFFER_CAPSULE_TYPE, signaling_value(std::string("01") + kCandidate));
  // 4 bytes of type, 1 of length (0x12 = 18) and 18 of address and port: the 23 bytes consumed
  // below.
  auto observed = hex("80022529 12 00000000000000000000ffffc0000201 1151");
  // Incomplete input gives unexpected_end, which means wait for more, while the other errors are
  // final. A length of 0x10001 = 65537 is refused from the header alone, without waiting for the
  // value. The successful "offer" and "datagram" rows carry one extra byte to show that decoding
  // stops at the capsule's end.
  const Case cases[] = {
      {"empty", {}, E::unexpected_end()},
      {"inside type", hex("8002"), E::unexpected_end()},
      {"inside length", hex("80022527 40"), E::unexpected_end()},
      {"inside value", std::vector<uint8_t>(offer.begin(), offer.end() - 1), E::unexpected_end()},
      {"wide length too long, no value", hex("00 80010001"), E{E::Masque{CapsuleDecodeError::value_too_long(65537)}}},
      {"8-byte length too long", hex("80022527 c000000000010001 00"), E{E::Masque{CapsuleDecodeError::value_too_long(65537)}}},
      {"unknown type", hex("21 01 00"), E{E::Masque{CapsuleDecodeError::unsupported_type(0x21)}}},
      {"malformed masque", hex("12 00"), E{E::Masque{CapsuleDecodeError::malformed("COMPRESSION_ACK value must contain Context ID (VarInt)")}}},
      {"observed 17", cat({hex("80022529 11"), std::vector<uint8_t>(17)}), E::malformed("Orvanta observed address capsule: unexpected value length")},
      {"observed 19", cat({hex("80022529 13"), std::vector<uint8_t>(19)}), E::malformed("Orvanta observed address capsule: unexpected value length")},
      // A complete value that ends at or inside the count can never be completed.
      {"complete, no count", capsule(OFFER_CAPSULE_TYPE, signaling_value("")), E::malformed("Orvanta signalling capsule: truncated candidate count")},
      {"complete, count cut", capsule(ANSWER_CAPSULE_TYPE, signaling_value("80")), E::malformed("Orvanta signalling capsule: truncated candidate count")},
      {"short offer", capsule(OFFER_CAPSULE_TYPE, hex("01")), E::malformed("Orvanta signalling capsule: missing session id")},
      {"offer", cat({offer, hex("ff")}), std::nullopt, offer.size()},
      {"observed", observed, std::nullopt, 23},
      {"datagram", hex("00 02 aabb 12"), std::nullopt, 4},
      {"ack", hex("12 01 02"), std::nullopt, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = common::BytesMut::copy_from(c.in);
    auto got = decode_peer_capsule(b);
    if (c.err) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.err) << got.error().debug();
      EXPECT_EQ(rest(b), c.in);  // untouched on every error
    } else {
      ASSERT_TRUE(got) << got.error().debug();
      // `wire` covers the header as well as the value; what follows the capsule must remain in the
      // buffer.
      EXPECT_EQ(got->wire, std::span<const uint8_t>(c.in).first(c.consumed));
      EXPECT_EQ(rest(b), std::vector<uint8_t>(c.in.begin() + c.consumed, c.in.end()));
    }
  }
}

TEST(SignalCodec, ValueTooLongBoundaryAndMaximumValue) {
  // 80010000 is a 4-byte length of 0x10000 = 65536, the largest value accepted.
  std::vector<uint8_t> in = hex("00 80010000");
  in.resize(in.size() + 65536, 0x33);
  auto b = common::BytesMut::copy_from(in);
  auto got = decode_peer_capsule(b);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<masque_proto::DatagramCapsule>(got->capsule).payload.size(), 65536u);
  EXPECT_TRUE(b.empty());

  // One more than the maximum, now under a signalling type. No value bytes are supplied, so the
  // error can come from the header alone.
  auto h = common::BytesMut::copy_from(hex("80022527 80010001"));
  auto err = decode_peer_capsule(h);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().debug(), "Masque(ValueTooLong(65537))");
  EXPECT_EQ(err.error().display(), "capsule value length 65537 exceeds maximum 65536");
}

TEST(SignalCodec, WireKeepsNonMinimalFormsAndSharesTheBuffer) {
  auto value = signaling_value(std::string("4001") + kCandidate);  // count in 2 bytes
  // The type takes 8 bytes and the length 4, both longer than needed; the length is still zero
  // here and is filled in below.
  auto in = cat({hex("c000000000022527 80000000"), value});
  // Index 11 is the last byte of the length. The value is 72 + 2 + 18 = 92 bytes, so one byte
  // holds it and the size bits in the length's first byte stay as they are.
  in[8 + 3] = uint8_t(value.size());  // 4-byte Length
  auto b = common::BytesMut::copy_from(in);
  const uint8_t* start = b.data();
  auto got = decode_peer_capsule(b);
  ASSERT_TRUE(got) << got.error().debug();
  EXPECT_EQ(got->wire, std::span<const uint8_t>(in));
  // Equal bytes alone would also pass for a copy; the same address proves that `wire` points into
  // the original buffer.
  EXPECT_EQ(got->wire.data(), start);
  auto& offer = std::get<OfferCapsule>(got->capsule);
  ASSERT_EQ(offer.payload.candidates.size(), 1u);
  EXPECT_EQ(offer.payload.candidates[0].socket_addr, mapped_192_0_2_1());
}

TEST(SignalCodec, DecodePeerCapsulesStopsAtTheIncompleteTail) {
  auto a = capsule(OFFER_CAPSULE_TYPE, signaling_value("00"));
  auto c = capsule(ANSWER_CAPSULE_TYPE, signaling_value("00"));
  auto third = capsule(OFFER_CAPSULE_TYPE, signaling_value(std::string("01") + kCandidate));
  // The capsule is 4 + 2 + 91 = 97 bytes, so half is 48: the header is complete and the cut falls
  // inside the value.
  std::vector<uint8_t> half(third.begin(), third.begin() + third.size() / 2);
  auto b = common::BytesMut::copy_from(cat({a, c, half}));
  auto batch = decode_peer_capsules(b);
  EXPECT_FALSE(batch.error);
  ASSERT_EQ(batch.capsules.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<OfferCapsule>(batch.capsules[0].capsule));
  EXPECT_TRUE(std::holds_alternative<AnswerCapsule>(batch.capsules[1].capsule));
  // The partial capsule is no error and stays whole, header included, so that appending the rest
  // completes it.
  EXPECT_EQ(rest(b), half);

  b.extend(std::span(third).subspan(half.size()));
  batch = decode_peer_capsules(b);
  ASSERT_EQ(batch.capsules.size(), 1u);
  EXPECT_EQ(batch.capsules[0].wire, std::span<const uint8_t>(third));
  EXPECT_TRUE(b.empty());

  common::BytesMut empty;
  batch = decode_peer_capsules(empty);
  EXPECT_TRUE(batch.capsules.empty());
  EXPECT_FALSE(batch.error);
}

// decode_peer_capsule reports an unknown type as an error, but the batch decoder steps over it and
// leaves no entry for it. A malformed known capsule does end the batch, and the capsules decoded
// before it are still returned.
TEST(SignalCodec, UnknownTypesAreSkippedAndEarlierCapsulesSurviveAnError) {
  auto offer = capsule(OFFER_CAPSULE_TYPE, signaling_value("00"));
  auto bad = capsule(OFFER_CAPSULE_TYPE, signaling_value("01"));  // candidate list missing
  auto unknown = hex("21 03 aabbcc");
  auto after = hex("12 01 02");

  auto b = common::BytesMut::copy_from(cat({unknown, offer, unknown, after}));
  auto batch = decode_peer_capsules(b);
  EXPECT_FALSE(batch.error);
  ASSERT_EQ(batch.capsules.size(), 2u);
  EXPECT_EQ(batch.capsules[0].wire, std::span<const uint8_t>(offer));
  EXPECT_EQ(batch.capsules[1].capsule, PeerCapsule(masque_proto::CompressionAckCapsule{2}));
  EXPECT_TRUE(b.empty());

  b = common::BytesMut::copy_from(cat({offer, bad, after}));
  batch = decode_peer_capsules(b);
  ASSERT_TRUE(batch.error);
  EXPECT_EQ(*batch.error, E::malformed("Orvanta signalling capsule: truncated candidate list"));
  ASSERT_EQ(batch.capsules.size(), 1u);
  EXPECT_EQ(batch.capsules[0].wire, std::span<const uint8_t>(offer));
  // The bad capsule is not consumed, and decoding does not go past it to `after`, although that
  // one is valid.
  EXPECT_EQ(rest(b), cat({bad, after}));
}

TEST(SignalCodec, EverySplitOfAStreamDecodesTheSame) {
  // An Offer, an Answer with a 4-byte type, an unknown capsule, ObservedAddress, DATAGRAM, COMPRESSION_ASSIGN.
  auto stream = cat({capsule(OFFER_CAPSULE_TYPE, signaling_value(std::string("02") + kCandidate + kCandidate)),
                     hex("80022528 4049"), signaling_value("00"), hex("21 01 00"),
                     hex("80022529 12 00000000000000000000ffffc0000201 1151"), hex("00 02 abcd"), hex("11 02 02 00")});
  std::vector<std::vector<uint8_t>> reference;
  // Both ends are included, so one part is empty at split 0 and at stream.size(). Split 0 delivers
  // the whole stream at once and sets the reference for the others.
  for (std::size_t split = 0; split <= stream.size(); ++split) {
    common::BytesMut b;
    // Holds copies of the wire bytes, gathered over both decode calls, so the comparison depends
    // neither on the buffer nor on which call returned a capsule.
    std::vector<std::vector<uint8_t>> wires;
    for (auto part : {std::span(stream).first(split), std::span(stream).subspan(split)}) {
      b.extend(part);
      auto batch = decode_peer_capsules(b);
      ASSERT_FALSE(batch.error) << split << " " << batch.error->debug();
      for (auto& c : batch.capsules) wires.emplace_back(c.wire.begin(), c.wire.end());
    }
    EXPECT_TRUE(b.empty());
    if (split == 0) reference = wires;
    ASSERT_EQ(wires, reference) << split;
  }
  // Six capsules go in and five come out, as the unknown one is skipped. This also keeps the
  // comparison from passing on empty lists.
  ASSERT_EQ(reference.size(), 5u);
}

TEST(SignalCodec, ObservedAddressEncodesAndRoundTrips) {
  auto v4 = common::SocketAddr(common::IpAddr::v4(192, 0, 2, 1), 4433);
  auto wire = encode_observed_address_capsule(v4);
  // An IPv4 address is sent in mapped form: ten zero bytes, ffff, the four address bytes, then the
  // port.
  EXPECT_EQ(wire, std::span<const uint8_t>(hex("80022529 12 00000000000000000000 ffff c0000201 1151")));

  // The unnamed elements are zero, so with the last byte set this is 2001:db8::9.
  std::array<uint8_t, 16> ip6{0x20, 0x01, 0x0d, 0xb8};
  ip6[15] = 9;
  for (auto addr : {v4, mapped_192_0_2_1(), common::SocketAddr(common::IpAddr::v6(ip6), 443, 5, 7)}) {
    auto w = encode_observed_address_capsule(addr);
    ASSERT_EQ(w.size(), OBSERVED_ADDRESS_CAPSULE_LEN);
    auto b = common::BytesMut::copy_from(w.span());
    auto got = decode_peer_capsule(b);
    ASSERT_TRUE(got);
    auto observed = std::get<ObservedAddressCapsule>(got->capsule).observed_addr;
    // The plain IPv4 input comes back mapped, so the expected address is mapped too.
    EXPECT_EQ(observed, common::SocketAddr(addr.ip.to_v6_mapped(), addr.port));  // flow and scope are not sent
  }
  EXPECT_EQ(debug(PeerCapsule(ObservedAddressCapsule{mapped_192_0_2_1()})),
            "ObservedAddress(ObservedAddressCapsule { observed_addr: [::ffff:192.0.2.1]:4433 })");
}

TEST(SignalCodec, SignalingCapsuleEncodesAndDecodes) {
  SignalingCapsulePayload p{42, key(1), key(2), {}};
  // The addresses are mapped up front because the decoder returns them so; plain IPv4 here would
  // break the comparison with `p` at the end.
  for (int i = 0; i < 16; ++i) p.candidates.push_back({common::SocketAddr(common::IpAddr::v4(10, 0, 0, uint8_t(i)).to_v6_mapped(), uint16_t(1000 + i))});
  auto wire = encode_signaling_capsule(ANSWER_CAPSULE_TYPE, p);
  // Type, length, fixed fields, count and candidates: 4 + 2 + 72 + 1 + 288 = 367. The value of 361
  // bytes needs a 2-byte length, while a count of 16 fits in one byte.
  EXPECT_EQ(wire.size(), 4 + 2 + 72 + 1 + 16 * 18u);
  auto b = common::BytesMut::copy_from(wire.span());
  auto got = decode_peer_capsule(b);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<AnswerCapsule>(got->capsule).payload, p);

  SignalingCapsulePayload small{3, key(0xab), key(0), {{mapped_192_0_2_1()}}};
  EXPECT_EQ(debug(PeerCapsule(OfferCapsule{small})),
            "Offer(OfferCapsule { payload: SignalingCapsulePayload { session_id: 3, src_pk: " + key(0xab).to_string() + ", dst_pk: " + std::string(64, '0') +
                ", candidates: [PeerEndpointCandidate { socket_addr: [::ffff:192.0.2.1]:4433 }] } })");
}

TEST(SignalCodec, ErrorTextsAndSource) {
  // The texts print the type in decimal: 0x21 is 33.
  E m{E::Masque{CapsuleDecodeError::unsupported_type(0x21)}};
  EXPECT_EQ(m.display(), "unsupported capsule type: 33");
  EXPECT_EQ(m.debug(), "Masque(UnsupportedType(33))");
  ASSERT_NE(m.source(), nullptr);
  EXPECT_EQ(*m.source(), CapsuleDecodeError::unsupported_type(0x21));
  EXPECT_EQ(E::unexpected_end().display(), "unexpected end of buffer");
  EXPECT_EQ(E::unexpected_end().debug(), "UnexpectedEnd");
  // An error of the codec's own has no source; the wrapped Masque error above returns the inner
  // one.
  EXPECT_EQ(E::unexpected_end().source(), nullptr);
  EXPECT_EQ(E::malformed("Orvanta signalling capsule: missing session id").debug(),
            "Malformed(\"Orvanta signalling capsule: missing session id\")");
  // Running out of input is translated, not wrapped, so callers have a single value to test for
  // "need more bytes".
  EXPECT_EQ(E::from_masque(CapsuleDecodeError::unexpected_end()), E::unexpected_end());
  EXPECT_EQ(debug(PeerCapsule(masque_proto::CompressionAckCapsule{2})), "CompressionAck(CompressionAckCapsule { context_id: 2 })");
}

TEST(SignalCodec, RandomInputLeavesTheBufferIntactOnError) {
  // The fixed seed makes a failure repeatable.
  std::mt19937_64 rng(11);
  // Starting from known types gets the random bytes past the type check and into the value
  // decoders. The `% 6` below must match the number of prefixes.
  const std::vector<uint8_t> prefixes[] = {hex("80022527"), hex("80022528"), hex("80022529"), hex("12"), hex("11"), hex("00")};
  for (int i = 0; i < 100000; ++i) {
    std::vector<uint8_t> in = prefixes[rng() % 6];
    std::size_t len = rng() % 120;
    // As a length, a byte below 64 stands for itself; from 64 to 119 its top bits announce a
    // 2-byte length, so the next random byte becomes part of it.
    in.push_back(uint8_t(len));
    // The bound is drawn anew on each pass, so for len of 2 or more the loop adds between len - 2
    // and len + 1 bytes: short, exact and overlong values all occur. Below 2 the unsigned bound
    // can wrap to a huge number, and the 200-byte cap still ends the loop.
    for (std::size_t j = 0; j < len + rng() % 4 - 2 && in.size() < 200; ++j) in.push_back(uint8_t(rng()));
    auto b = common::BytesMut::copy_from(in);
    auto one = decode_peer_capsule(b);
    if (!one) {
      ASSERT_EQ(rest(b), in);
    }
    auto c = common::BytesMut::copy_from(in);
    auto batch = decode_peer_capsules(c);
    // A batch may consume good capsules before it meets an error, so the buffer need not be
    // unchanged here; it just must not grow.
    ASSERT_LE(c.size(), in.size());
  }
}

}  // namespace signal_capsule_test_file
