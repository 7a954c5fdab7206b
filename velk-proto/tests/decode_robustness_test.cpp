// Decoders fed random and damaged input: they must end with a value or an error, never read
// outside their input (checked by the sanitizer build), never crash.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "velk-proto/crypto/keys.hpp"
#include "velk-proto/encodable_frame.hpp"
#include "velk-proto/frame.hpp"
#include "velk-proto/packet.hpp"

namespace decode_robustness_test_file {

using namespace velk_proto;

namespace {

// A header key that leaves the bytes alone: decoding then reads the packet number as sent.
struct NullHeaderKey : crypto::HeaderKey {
  void decrypt(std::size_t, std::span<uint8_t>) const override {}
  void encrypt(std::size_t, std::span<uint8_t>) const override {}
  // QUIC header protection samples 16 bytes of ciphertext, so the length is the usual one even
  // though the sample is ignored here.
  std::size_t sample_size() const override { return 16; }
};

// Builds a payload of four randomly picked frames, repeats allowed, and a closing stream frame.
// Damaging a well-formed payload gets the decoder deeper into each frame type than random bytes
// would.
std::vector<uint8_t> valid_payload(std::mt19937_64& rng) {
  using E = EncodableFrame;
  // Static because the ACK frames in the list refer to the set by pointer; it is built once and
  // shared by all calls.
  static ArrayRangeSet ranges = [] {
    ArrayRangeSet s;
    s.insert(3, 9);
    s.insert(20, 40);
    s.insert(100, 101);
    return s;
  }();
  std::vector<uint8_t> buf(600);
  wire::SliceWriter w(buf);
  std::vector<E> frames = {
      E::Ack{&ranges, 7, EcnCounts{1, 2, 3}},
      E::PathAck{PathId(2), &ranges, 7, std::nullopt},
      E::Crypto{9, common::Bytes::copy_from(std::string_view("hello"))},
      E::NewConnectionId{PathId(1), 4, 2, ConnectionId(std::vector<uint8_t>{1, 2, 3}), ResetToken()},
      E::Close{Close(ConnectionClose{TransportErrorCode(7), MaybeFrameType(FrameType::ACK), common::Bytes::copy_from(std::string_view("bad"))}), 100},
      E::ObservedAddr{wire::VarInt::from_u32(1), common::IpAddr::v6({}), 443},
      E::ReachOut{wire::VarInt::from_u32(2), common::IpAddr::v4(1, 2, 3, 4), 80},
      E::AckFrequency{wire::VarInt::from_u32(1), wire::VarInt::from_u32(2), wire::VarInt::from_u32(3000), wire::VarInt::from_u32(4)},
      E::PathAbandon{PathId(3), TransportErrorCode::NO_CID_AVAILABLE_FOR_PATH},
      E::Datagram{common::Bytes::copy_from(std::string_view("dgram"))},
  };
  for (int i = 0; i < 4; ++i) frames[rng() % frames.size()].encode(w);
  // The stream frame goes last: its header covers offsets 77 to 90, and the 13 bytes of data are
  // appended after it by hand.
  E(E::Stream{StreamMeta{StreamId(8), 77, 90, true}, false}).encode(w);
  // Cut to what was written first, or the unused zeros of the 600 bytes would come between the
  // header and its data.
  buf.resize(w.written());
  buf.insert(buf.end(), 13, 'd');
  return buf;
}

void mutate(std::mt19937_64& rng, std::vector<uint8_t>& v) {
  // An earlier truncation may have left nothing, and the modulo by the size below would then
  // divide by zero.
  if (v.empty()) return;
  switch (rng() % 4) {
    case 0: v[rng() % v.size()] ^= uint8_t(1u << (rng() % 8)); break;
    case 1: v[rng() % v.size()] = uint8_t(rng()); break;
    // The new length is 0 to size - 1, so this always shortens and may empty the vector.
    case 2: v.resize(rng() % v.size()); break;
    default: v.insert(v.begin() + std::ptrdiff_t(rng() % v.size()), uint8_t(rng())); break;
  }
}

}  // namespace

TEST(FrameIter, SurvivesRandomAndDamagedPayloads) {
  // A fixed seed makes a failing input come up again on every run.
  std::mt19937_64 rng(3);
  int frames = 0, errors = 0;
  for (int i = 0; i < 20000; ++i) {
    std::vector<uint8_t> p;
    if (i % 4 == 0) {
      p.resize(rng() % 64);
      for (auto& b : p) b = uint8_t(rng());
    } else {
      p = valid_payload(rng);
      // The bound is drawn again at each check, but 1 + 2 is its maximum, so between one and three
      // changes are made.
      for (int m = 0; m < 1 + int(rng() % 3); ++m) mutate(rng, p);
    }
    FrameIter it(common::Bytes::copy_from(p));
    int guard = 0;
    while (auto f = it.next()) {
      (*f ? frames : errors)++;
      if (*f) (void)f->value().display();
      // Payloads are a few hundred bytes long, so this many results would mean an iterator that no
      // longer advances.
      ASSERT_LT(++guard, 10000);
    }
  }
  // Both outcomes must have occurred, or the loop would have tested only one side of the decoder.
  EXPECT_GT(frames, 0);
  EXPECT_GT(errors, 0);
}

TEST(PartialDecode, SurvivesRandomAndDamagedDatagrams) {
  std::mt19937_64 rng(4);
  const uint32_t versions[] = {1};
  NullHeaderKey key;
  int packets = 0;
  for (int i = 0; i < 20000; ++i) {
    std::vector<uint8_t> d;
    if (i % 4 == 0) {
      d.resize(rng() % 80);
      for (auto& b : d) b = uint8_t(rng());
    } else {
      // Eight bytes, to match the local ID length given to the decoder below: a short header does
      // not carry the length of its connection ID.
      const uint8_t cid[] = {1, 2, 3, 4, 5, 6, 7, 8};
      for (int k = 0; k < 2; ++k) {
        Header h = k == 0 ? Header(InitialHeader{ConnectionId(cid), ConnectionId(), {}, PacketNumber::u16(5), 1})
                          : Header(LongHeader{LongType::Handshake, ConnectionId(cid), ConnectionId(cid), PacketNumber::u8(1), 1});
        auto pe = h.encode(d);
        // Bodies of 10 to 49 bytes: with a two-byte packet number the smallest leaves 12 bytes,
        // fewer than the 4 + 16 that a header protection sample needs, so packets too short for
        // one occur too.
        std::size_t body = 10 + rng() % 40;
        d.resize(d.size() + body, 0x11);
        // The Length field covers the packet number and the body, so it is filled in once the
        // body's size is known. It is what lets the next packet in the datagram be found.
        pe.set_length(d, pe.pn->len + body);
      }
      // The short-header packet has no Length field and runs to the end of the datagram, so it
      // must be the last one.
      Header(ShortHeader{false, true, ConnectionId(cid), PacketNumber::u32(9)}).encode(d);
      d.resize(d.size() + 30, 0x22);
      for (int m = 0; m < 1 + int(rng() % 3); ++m) mutate(rng, d);
    }
    std::optional<common::BytesMut> rest = common::BytesMut::copy_from(d);
    bool grease = rng() % 2;
    // Walks the coalesced packets, each round decoding what the one before left over; the guard
    // ends the walk should the rest stop shrinking.
    for (int guard = 0; rest && guard < 100; ++guard) {
      auto r = PartialDecode::decode(std::move(*rest), 8, versions, grease);
      if (!r) break;
      rest = std::move(r->rest);
      // Retry and Version Negotiation packets have no packet number and no header protection, so
      // they are finished without a key.
      bool needs_key = !r->packet.is_retry() && !r->packet.is_version_negotiate();
      auto p = std::move(r->packet).finish(needs_key ? &key : nullptr);
      if (p) {
        ++packets;
        (void)p->reserved_bits_valid();
        // A random expected number drives the packet number expansion through its whole range,
        // including values near 0 and 2^64.
        if (auto n = p->header.number()) (void)n->expand(rng());
      }
    }
  }
  // Shows that some datagrams got through to a finished packet and did not all fail at the first
  // step.
  EXPECT_GT(packets, 0);
}

}  // namespace decode_robustness_test_file
