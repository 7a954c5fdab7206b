// The packet builder on its own: every frame kind written, counted and recorded; packet-number
// lengths; minimum sizes; the Length field; a round trip with the real Initial keys.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "velk-proto/connection/connection.hpp"
#include "velk-proto/connection/packet_builder.hpp"
#include "velk-proto/connection/sent_frames.hpp"
#include "velk-proto/crypto/key_schedule.hpp"

namespace packet_builder_test_file {

using namespace velk_proto;
using namespace velk_proto::connection;

namespace {

const Instant kNow = Instant::from_nanos(1'000'000'000);

ConnectionId cid(uint8_t fill, std::size_t len = 8) {
  std::vector<uint8_t> b(len, fill);
  return ConnectionId(b);
}

// The end of each pair is exclusive: {5, 9} holds 5 to 8, which is why the tests below expect 8 as
// the largest number of kRanges.
ArrayRangeSet ranges(std::initializer_list<std::pair<uint64_t, uint64_t>> rs) {
  ArrayRangeSet s;
  for (auto [a, b] : rs) s.insert(a, b);
  return s;
}

// Being IPv4, it selects the IPv4 wire kind of the address-carrying frames, such as ReachOutAtIpv4
// and AddIpv4Address.
const common::IpAddr kV4 = common::IpAddr::v4(192, 0, 2, 7);

// Every frame kind once, with the wire kind it must decode as and whether it elicits an ACK.
struct Kind {
  const char* name;
  // A factory rather than a stored frame, because the tests need a fresh one each time: one to
  // write, one to ask for its type, one to push into a SentFrames.
  std::function<EncodableFrame()> make;
  // For a frame with several encodings this is the one its contents select; an ACK with ECN
  // counts, for example, is AckEcn.
  FrameType::Kind wire;
  bool ack_eliciting;
  // Must equal the length in the stream's metadata, since writing the frame produces its header
  // without the data.
  std::size_t raw = 0;  // stream bytes after the frame header
};

// The ACK frames keep a pointer to this set, so it has to outlive them; a local inside all_kinds
// would dangle once the factories run.
const ArrayRangeSet kRanges = ranges({{0, 3}, {5, 9}});

// The order is a contract: SentFrames.PushTablePerKind pairs its expectations with this list by
// index. A new kind needs an entry here, one at the same position there, and a higher count in
// EveryKindIsWrittenCountedAndFlagged.
std::vector<Kind> all_kinds() {
  using F = EncodableFrame;
  const StreamId sid(4);
  return {
      {"PathAck", [] { return F(F::PathAck{PathId(2), &kRanges, 3, std::nullopt}); }, FrameType::Kind::PathAck, false},
      {"Ack", [] { return F(F::Ack{&kRanges, 3, EcnCounts{1, 2, 3}}); }, FrameType::Kind::AckEcn, false},
      {"Close",
       [] {
         return F(F::Close{Close(ApplicationClose{wire::VarInt::from_u32(7), common::Bytes::copy_from("bye")}), 100});
       },
       FrameType::Kind::ApplicationClose, false},
      {"PathResponse", [] { return F(frame::PathResponse{42}); }, FrameType::Kind::PathResponse, true},
      {"HandshakeDone", [] { return F(frame::HandshakeDone{}); }, FrameType::Kind::HandshakeDone, true},
      {"ReachOut", [] { return F(frame::ReachOut{wire::VarInt::from_u32(3), kV4, 9}); }, FrameType::Kind::ReachOutAtIpv4,
       true},
      {"ObservedAddr", [] { return F(frame::ObservedAddr{wire::VarInt::from_u32(1), kV4, 443}); },
       FrameType::Kind::ObservedIpv4Addr, true},
      {"Ping", [] { return F(frame::Ping{}); }, FrameType::Kind::Ping, true},
      {"ImmediateAck", [] { return F(frame::ImmediateAck{}); }, FrameType::Kind::ImmediateAck, true},
      {"AckFrequency",
       [] {
         return F(frame::AckFrequency{wire::VarInt::from_u32(0), wire::VarInt::from_u32(1), wire::VarInt::from_u32(25000),
                                      wire::VarInt::from_u32(2)});
       },
       FrameType::Kind::AckFrequency, true},
      {"PathChallenge", [] { return F(frame::PathChallenge{7}); }, FrameType::Kind::PathChallenge, true},
      {"Crypto", [] { return F(frame::Crypto{10, common::Bytes::copy_from("hello")}); }, FrameType::Kind::Crypto, true},
      {"PathAbandon", [] { return F(frame::PathAbandon{PathId(1), TransportErrorCode(0x3e)}); },
       FrameType::Kind::PathAbandon, true},
      {"PathStatusAvailable", [] { return F(frame::PathStatusAvailable{PathId(1), wire::VarInt::from_u32(2)}); },
       FrameType::Kind::PathStatusAvailable, true},
      {"PathStatusBackup", [] { return F(frame::PathStatusBackup{PathId(1), wire::VarInt::from_u32(3)}); },
       FrameType::Kind::PathStatusBackup, true},
      {"MaxPathId", [] { return F(frame::MaxPathId{PathId(4)}); }, FrameType::Kind::MaxPathId, true},
      {"PathsBlocked", [] { return F(frame::PathsBlocked{PathId(4)}); }, FrameType::Kind::PathsBlocked, true},
      {"PathCidsBlocked", [] { return F(frame::PathCidsBlocked{PathId(1), wire::VarInt::from_u32(5)}); },
       FrameType::Kind::PathCidsBlocked, true},
      {"ResetStream", [sid] { return F(frame::ResetStream{sid, wire::VarInt::from_u32(1), wire::VarInt::from_u32(10)}); },
       FrameType::Kind::ResetStream, true},
      {"StopSending", [sid] { return F(frame::StopSending{sid, wire::VarInt::from_u32(1)}); }, FrameType::Kind::StopSending,
       true},
      {"NewConnectionId",
       [] { return F(frame::NewConnectionId{PathId(1), 3, 0, cid(0xab), ResetToken()}); },
       FrameType::Kind::PathNewConnectionId, true},
      {"RetireConnectionId", [] { return F(frame::RetireConnectionId{std::nullopt, 2}); },
       FrameType::Kind::RetireConnectionId, true},
      {"Datagram", [] { return F(frame::Datagram{common::Bytes::copy_from("dgram")}); }, FrameType::Kind::Datagram,
       true},
      {"NewToken", [] { return F(frame::NewToken{common::Bytes::copy_from("token")}); }, FrameType::Kind::NewToken,
       true},
      {"AddAddress", [] { return F(frame::AddAddress{wire::VarInt::from_u32(1), kV4, 80}); }, FrameType::Kind::AddIpv4Address,
       true},
      {"RemoveAddress", [] { return F(frame::RemoveAddress{wire::VarInt::from_u32(1)}); }, FrameType::Kind::RemoveAddress,
       true},
      {"Stream", [sid] { return F(F::Stream{StreamMeta{sid, 0, 4, true}, true}); }, FrameType::Kind::Stream, true, 4},
      {"MaxData", [] { return F(frame::MaxData{wire::VarInt::from_u32(1000)}); }, FrameType::Kind::MaxData, true},
      {"MaxStreamData", [sid] { return F(frame::MaxStreamData{sid, 1000}); }, FrameType::Kind::MaxStreamData, true},
      {"MaxStreams", [] { return F(frame::MaxStreams{Dir::Uni, 10}); }, FrameType::Kind::MaxStreamsUni, true},
      {"StreamsBlocked", [] { return F(frame::StreamsBlocked{Dir::Bi, 10}); }, FrameType::Kind::StreamsBlockedBidi,
       true},
  };
}

// A 1-RTT packet under construction in a fresh buffer.
struct Scratch {
  // Declared before buf because members are initialised in declaration order and buf is built over
  // this vector. buf goes on writing into it, so a copied Scratch would have a buffer that still
  // writes to the original's bytes.
  std::vector<uint8_t> bytes;
  TransmitBuf buf{bytes, 1, 1400};
  FrameStats stats;
  // Offset of the first byte after the packet header, where decode begins to read.
  std::size_t frames_at = 0;

  // Opens a datagram and writes the short header, leaving the builder ready for frames. The full
  // pn goes to the builder while the header carries its low 8 bits, in one byte. The builder
  // reports to stats and writes through buf, so the Scratch must outlive it. A different cid_len
  // moves the packet number and thereby the minimum packet size.
  PacketBuilder start(uint64_t pn = 5, std::size_t cid_len = 8) {
    buf.start_new_datagram();
    Header h(ShortHeader{false, false, cid(0x11, cid_len), PacketNumber::u8(uint8_t(pn))});
    auto b = PacketBuilder::start(buf, h, SpaceId::Data, PathId::ZERO, pn, 16, 16, crypto::EncryptionLevel::OneRtt,
                                  false, &stats);
    // Has to be read after PacketBuilder::start, which has written the header by then, and before
    // the first frame.
    frames_at = bytes.size();
    return b;
  }
  // Parses what has been written after the header. It works on a packet that has not been
  // finished, since finish encrypts the payload in place and the frames would no longer be
  // readable.
  std::vector<Frame> decode() const {
    std::vector<Frame> out;
    FrameIter it(common::Bytes::copy_from(std::span<const uint8_t>(bytes).subspan(frames_at)));
    while (auto f = it.next()) {
      EXPECT_TRUE(f->has_value());
      // Stops at the first malformed frame: the EXPECT above does not end the loop, and the value
      // taken below would not exist.
      if (!f->has_value()) break;
      out.push_back(std::move(**f));
    }
    return out;
  }
};

}  // namespace

// ---- frame writers ----

TEST(WriteFrame, EveryKindIsWrittenCountedAndFlagged) {
  const auto kinds = all_kinds();
  // Fails when a kind is added to or dropped from the table without this test being looked at
  // again.
  ASSERT_EQ(kinds.size(), 31u);
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    Scratch s;
    PacketBuilder b = s.start();
    b.write_frame(k.make());
    // The stream entry announces bytes 0 to 4, so four bytes must follow its header or the frame
    // would be cut short and fail to decode.
    if (k.raw) b.append_bytes(std::vector<uint8_t>(k.raw, uint8_t('x')));
    EXPECT_EQ(b.ack_eliciting(), k.ack_eliciting);
    // Comparing with a zeroed FrameStats shows that some counter moved without naming which one
    // belongs to the kind.
    EXPECT_NE(s.stats, FrameStats{});
    auto frames = s.decode();
    // ASSERT rather than EXPECT, because frames[0] is read below and would be out of bounds on an
    // empty result.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(k.make().frame_type().kind, k.wire);
    if (const auto* c = std::get_if<Close>(&frames[0].value))
      EXPECT_TRUE(c->application());  // the decoded form names both close kinds alike
    else
      EXPECT_EQ(frames[0].ty().kind, k.wire);
  }
}

// An ACK with ECN counts has its own wire type but adds to the same counter as one without, hence
// 2. The handshake_done counter stops at 255: after 300 records, an eight-bit counter that wrapped
// would show 300 - 256 = 44.
TEST(WriteFrame, SharedCountersAndSaturation) {
  Scratch s;
  PacketBuilder b = s.start();
  const ArrayRangeSet r = ranges({{0, 1}});
  b.write_frame(EncodableFrame::Ack{&r, 0, std::nullopt});
  b.write_frame(EncodableFrame::Ack{&r, 0, EcnCounts{}});
  EXPECT_EQ(s.stats.acks, 2u);
  FrameStats st;
  for (int i = 0; i < 300; ++i) st.record(FrameType::HANDSHAKE_DONE);
  EXPECT_EQ(st.handshake_done, 255);
}

// One PING is enough to turn the whole packet ack-eliciting. It also sets unrepeated_frames in the
// sent record, the mark of a frame that leaves nothing to resend, while the ACK sets neither.
TEST(WriteFrame, OnlyAcksStayNonElicitingUntilAPing) {
  Scratch s;
  PacketBuilder b = s.start();
  const ArrayRangeSet r = ranges({{0, 1}});
  b.write_frame(EncodableFrame::Ack{&r, 0, std::nullopt});
  EXPECT_FALSE(b.ack_eliciting());
  EXPECT_FALSE(b.frames().unrepeated_frames);
  b.write_frame(frame::Ping{});
  EXPECT_TRUE(b.ack_eliciting());
  EXPECT_TRUE(b.frames().unrepeated_frames);
}

// ---- sent-frame record ----

TEST(SentFrames, PushTablePerKind) {
  // Which part of the record each kind leaves: box members are checked through a predicate.
  struct Expect {
    // Whether the push allocates the resend record. Frames that need no such record should leave
    // it null, which keeps common packets small.
    bool box;
    std::function<bool(const SentFrames&)> check;
  };
  // Wraps a predicate on the resend record with a null check, so a kind that fails to create the
  // record fails its check instead of dereferencing null.
  auto r = [](auto pred) { return [pred](const SentFrames& s) { return s.resend && pred(*s.resend); }; };
  // One row per entry of all_kinds, in the same order. The first two rows expect 8 because kRanges
  // ends at 9, exclusive: the PATH_ACK files it under its own path 2, the plain ACK under path
  // zero. Rows with false and unrepeated_frames stand for frames such as PING and PATH_CHALLENGE,
  // which are noted but not kept for resending. A stream is recorded as a range with its fin flag,
  // not in the resend record.
  const std::vector<Expect> expects = {
      {false, [](const SentFrames& s) { return s.ack_largest(PathId(2)) == 8u; }},
      {false, [](const SentFrames& s) { return s.ack_largest(PathId::ZERO) == 8u; }},
      {false, [](const SentFrames& s) { return s.ack_largest_by_path.empty() && !s.unrepeated_frames; }},
      {false, [](const SentFrames& s) { return s.unrepeated_frames; }},
      {true, r([](const Retransmits& x) { return x.handshake_done; })},
      {true, r([](const Retransmits& x) { return x.ext_view().reach_out_round == 3 && x.ext_view().reach_out.size() == 1; })},
      {false, [](const SentFrames& s) { return s.observed_address; }},
      {false, [](const SentFrames& s) { return s.unrepeated_frames; }},
      {false, [](const SentFrames& s) { return s.unrepeated_frames; }},
      {true, r([](const Retransmits& x) { return x.ack_frequency; })},
      {false, [](const SentFrames& s) { return s.unrepeated_frames; }},
      {true, r([](const Retransmits& x) { return x.crypto.size() == 1 && x.crypto[0].offset == 10; })},
      {true, r([](const Retransmits& x) { return x.ext_view().path_abandon.at(PathId(1)) == TransportErrorCode(0x3e); })},
      {true, r([](const Retransmits& x) { return x.ext_view().path_status.contains(PathId(1)); })},
      {true, r([](const Retransmits& x) { return x.ext_view().path_status.contains(PathId(1)); })},
      {true, r([](const Retransmits& x) { return x.max_path_id; })},
      {true, r([](const Retransmits& x) { return x.ext_view().paths_blocked == PathId(4); })},
      {true, r([](const Retransmits& x) { return x.ext_view().path_cids_blocked.at(PathId(1)) == 5; })},
      {true, r([](const Retransmits& x) { return x.reset_stream.size() == 1; })},
      {true, r([](const Retransmits& x) { return x.stop_sending.size() == 1; })},
      {true, r([](const Retransmits& x) { return x.new_cids.size() == 1 && x.new_cids[0].path_id == PathId(1); })},
      {true, r([](const Retransmits& x) { return x.retire_cids == std::vector<std::pair<PathId, uint64_t>>{{PathId::ZERO, 2}}; })},
      {false, [](const SentFrames& s) { return s.unrepeated_frames; }},
      {false, [](const SentFrames& s) { return !s.unrepeated_frames && !s.observed_address; }},
      {true, r([](const Retransmits& x) { return x.ext_view().add_address.size() == 1; })},
      {true, r([](const Retransmits& x) { return x.ext_view().remove_address.contains(1); })},
      {false, [](const SentFrames& s) { return s.stream_ranges.size() == 1 && s.stream_ranges[0].fin; }},
      {true, r([](const Retransmits& x) { return x.max_data; })},
      {true, r([](const Retransmits& x) { return x.max_stream_data.contains(StreamId(4)); })},
      {true, r([](const Retransmits& x) { return x.max_uni_streams && !x.max_bi_streams; })},
      {true, r([](const Retransmits& x) { return x.bi_streams_blocked && !x.uni_streams_blocked; })},
  };
  const auto kinds = all_kinds();
  // Must stop the test on a mismatch, as the loop indexes both tables with the same i.
  ASSERT_EQ(expects.size(), kinds.size());
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    SCOPED_TRACE(kinds[i].name);
    // A new record for each kind, so that no flag or resend record carries over from the previous
    // one.
    SentFrames s;
    s.push(kinds[i].make());
    // Checked apart from the predicate because rows without a resend record would otherwise pass
    // even if one had been allocated.
    EXPECT_EQ(bool(s.resend), expects[i].box);
    EXPECT_TRUE(expects[i].check(s));
  }
}

TEST(SentFrames, EdgeCases) {
  const ArrayRangeSet empty;
  const ArrayRangeSet a = ranges({{0, 4}}), b = ranges({{0, 2}});
  SentFrames s;
  // An empty set has no largest number, so no entry is made for the path rather than one with 0.
  s.push(EncodableFrame::Ack{&empty, 0, std::nullopt});
  EXPECT_TRUE(s.ack_largest_by_path.empty());
  s.push(EncodableFrame::PathAck{PathId(1), &a, 0, std::nullopt});
  // The later acknowledgement of a path replaces the earlier one even when its largest number is
  // lower: {0, 4} gives 3, then {0, 2} gives 1, and the path still has a single entry.
  s.push(EncodableFrame::PathAck{PathId(1), &b, 0, std::nullopt});
  EXPECT_EQ(s.ack_largest(PathId(1)), 1u);
  EXPECT_EQ(s.ack_largest_by_path.size(), 1u);

  s.push(frame::PathAbandon{PathId(1), TransportErrorCode(1)});
  // The first error code recorded for an abandoned path is kept; a second PATH_ABANDON does not
  // overwrite it.
  s.push(frame::PathAbandon{PathId(1), TransportErrorCode(2)});
  EXPECT_EQ(s.resend->ext_view().path_abandon.at(PathId(1)), TransportErrorCode(1));

  SentFrames r1;
  r1.push(frame::ReachOut{wire::VarInt::from_u32(3), kV4, 1});
  // The record holds the addresses of one round, the newest. Round 2 arrives after round 3 and is
  // ignored; round 4 then throws out the entry of round 3 and starts the list anew.
  r1.push(frame::ReachOut{wire::VarInt::from_u32(2), kV4, 2});
  EXPECT_EQ(r1.resend->ext_view().reach_out, (std::vector<ReachOutEntry>{{3, kV4, 1}}));
  r1.push(frame::ReachOut{wire::VarInt::from_u32(4), kV4, 4});
  EXPECT_EQ(r1.resend->ext_view().reach_out, (std::vector<ReachOutEntry>{{4, kV4, 4}}));

  SentFrames ps;
  ps.push(frame::PathStatusAvailable{PathId(3), wire::VarInt::from_u32(1)});
  // Available and backup share one entry per path, so a packet carrying both still leads to one
  // status to resend.
  ps.push(frame::PathStatusBackup{PathId(3), wire::VarInt::from_u32(2)});
  EXPECT_EQ(ps.resend->ext_view().path_status.size(), 1u);

  SentFrames pb;
  pb.push(frame::PathsBlocked{PathId(5)});
  // Both blocked kinds keep the highest value seen, whatever the order: 5 survives a later 3, and
  // for path 1 the 9 survives a later 4.
  pb.push(frame::PathsBlocked{PathId(3)});
  EXPECT_EQ(pb.resend->ext_view().paths_blocked, PathId(5));
  pb.push(frame::PathCidsBlocked{PathId(1), wire::VarInt::from_u32(9)});
  pb.push(frame::PathCidsBlocked{PathId(1), wire::VarInt::from_u32(4)});
  EXPECT_EQ(pb.resend->ext_view().path_cids_blocked.at(PathId(1)), 9u);

  SentFrames light;  // ACK, STREAM, PING, close and NEW_TOKEN create no box
  light.push(EncodableFrame::Ack{&a, 0, std::nullopt});
  light.push(EncodableFrame::Stream{StreamMeta{StreamId(0), 0, 10, false}, false});
  light.push(frame::Ping{});
  light.push(frame::NewToken{common::Bytes::copy_from("t")});
  light.push(EncodableFrame::Close{Close(TransportError::no_error("")), 20});
  EXPECT_FALSE(light.resend);
  EXPECT_EQ(light.stream_ranges.size(), 1u);
}

// ---- packet builder ----

TEST(PacketBuilder, PacketNumberLength) {
  // Without a reordering argument, the length depends on the distance to the largest acknowledged
  // number. A receiver can resolve n bytes within half their range, so one byte serves distances
  // below 128, two below 32768 and three below 2^23. That is why 129 with 1 acknowledged, a
  // distance of 128, takes two bytes, and why 2^31 is too far even for four.
  struct Case {
    uint64_t pn;
    std::optional<uint64_t> acked;
    std::size_t len;
  };
  for (const Case& c : std::vector<Case>{{1, 0, 1},
                                         {127, 0, 1},
                                         {128, 0, 2},
                                         {129, 1, 2},
                                         {5, std::nullopt, 1},
                                         {32767, 0, 2},
                                         {32768, 0, 3},
                                         {(1u << 23), 0, 4},
                                         {(1ull << 31) - 1, 0, 4}}) {
    SCOPED_TRACE(c.pn);
    EXPECT_EQ(packet_number_len(c.pn, c.acked), c.len);
  }
  EXPECT_DEATH(packet_number_len(1ull << 31, 0), "packet number too large to encode");
}

// The peer expands a number against the largest it has received. On a path that has delivered
// packets `reorder` places late, a packet overtaken by up to twice that many still expands to
// itself; with the distance to the acknowledged number alone it would not (3096 sent 1 byte long
// with 3000 acknowledged expands to 3352 once 3226 has arrived, fails to decrypt and is lost).
TEST(PacketBuilder, PacketNumberLongEnoughForTheReorderingSeen) {
  struct Case {
    uint64_t pn, acked, reorder;
    std::size_t len;
  };
  // With 3000 acknowledged the distance is 96, which one byte covers. Twice the reordering counts
  // as well: 2 × 63 = 126 is still below 128, but 2 × 64 = 128 is not, so the length goes to two.
  // In the last two rows the distance, 1096 and 10000, is the larger figure and already calls for
  // two bytes.
  for (const Case& c : std::vector<Case>{{3096, 3000, 0, 1},
                                         {3096, 3000, 30, 1},
                                         {3096, 3000, 63, 1},
                                         {3096, 3000, 64, 2},
                                         {3096, 3000, 222, 2},
                                         {3096, 2000, 5, 2},
                                         {70000, 60000, 1024, 2}}) {
    SCOPED_TRACE(::testing::Message() << c.pn << " acked " << c.acked << " reorder " << c.reorder);
    const std::size_t len = packet_number_len(c.pn, c.acked, c.reorder);
    EXPECT_EQ(len, c.len);
    // Keeps the low len bytes, which is what travels in the packet. len is at most 4, so the shift
    // stays well within 64 bits.
    const uint64_t mask = (uint64_t(1) << (8 * len)) - 1;
    // The loop below expands this against the least, the usual and the most advanced state of the
    // receiver; expand takes the next expected number, hence largest + 1. For reordering 63 that
    // is 3096 + 126 + 1 = 3223, just near enough for the byte 24 to resolve to 3096; one more
    // place would give 3352.
    const PacketNumber sent{uint8_t(len), uint32_t(c.pn & mask)};
    // Received after every packet up to twice the reordering seen, or right after the acknowledged one.
    for (uint64_t largest : {c.acked, c.pn - 1, c.pn + 2 * std::max<uint64_t>(c.reorder, 1)})
      EXPECT_EQ(sent.expand(largest + 1), std::optional<uint64_t>(c.pn)) << "largest received " << largest;
  }
  // Without the reordering the same overtaken packet expands to another number.
  const PacketNumber short_form{1, uint32_t(3096 & 0xff)};
  ASSERT_EQ(packet_number_len(3096, 3000), 1u);
  // The byte sent is 3096 mod 256 = 24 and the next expected number is 3227. The candidates are
  // 3096, which is 131 away, and 3352, which is 125 away, so the nearer but wrong one is chosen.
  EXPECT_NE(short_form.expand(3096 + 130 + 1), std::optional<uint64_t>(3096));
}

// Header protection takes its sample 4 bytes after the start of the packet number, as if that
// number had its full length. With an empty connection ID, flags, number, PING and a 16-byte tag
// make 1 + 1 + 1 + 16 = 19 bytes, while a 16-byte sample ends at 1 + 4 + 16 = 21, so two bytes of
// padding are needed. A longer ID moves both figures by the same amount.
TEST(PacketBuilder, TinyShortPacketIsPaddedForTheSample) {
  // Initial keys serve here as a ready source of working packet and header protection, though the
  // packet under test has a short header.
  auto keys = crypto::initial_keys(crypto::VersionFamily::V1, cid(1).span(), true);
  for (std::size_t cid_len : {0u, 8u, 20u}) {
    SCOPED_TRACE(cid_len);
    Scratch s;
    PacketBuilder b = s.start(5, cid_len);
    // A short header has one byte before the destination ID, and the packet number follows that ID
    // directly.
    const std::size_t pn_offset = 1 + cid_len;
    b.write_frame(frame::Ping{});
    // finish consumes the builder: it pads, seals the payload and protects the header, so no frame
    // can be added afterwards.
    FinishedPacket done = std::move(b).finish(*keys.packet.local, *keys.header.local);
    EXPECT_TRUE(done.padded);
    EXPECT_GE(done.size, pn_offset + 4 + keys.header.local->sample_size());
    EXPECT_GE(done.size, cid_len + 6);
    // The packet is alone in its datagram, so its size is that of the whole buffer.
    EXPECT_EQ(done.size, s.bytes.size());
  }
}

// Builds an Initial with the server's keys and opens it as the client would.
TEST(PacketBuilder, InitialRoundTripWithRealKeysAndLengthField) {
  const ConnectionId dcid = cid(0x83);  // the client's first destination CID
  // Both sides derive their secrets from the same connection ID, and the last argument picks the
  // side. What the server seals with its local keys therefore opens with the client's remote keys.
  auto server = crypto::initial_keys(crypto::VersionFamily::V1, dcid.span(), true);
  auto client = crypto::initial_keys(crypto::VersionFamily::V1, dcid.span(), false);
  std::vector<uint8_t> bytes;
  TransmitBuf buf(bytes, 1, 1452);
  buf.start_new_datagram();
  FrameStats stats;
  // The IDs in this header are not the one the keys come from: those stay tied to the client's
  // first destination ID, whatever IDs later packets carry.
  Header h(InitialHeader{cid(0xc1), cid(0x51), common::Bytes(), PacketNumber::u8(0), 1});
  PacketBuilder b = PacketBuilder::start(buf, h, SpaceId::Initial, PathId::ZERO, 0, 16, 16,
                                         crypto::EncryptionLevel::Initial, false, &stats);
  b.write_frame(frame::Crypto{0, common::Bytes::copy_from("server hello bytes")});
  // Has to come before finish, since the padding is part of the sealed payload and is counted in
  // the Length field.
  b.pad_datagram_to(MIN_INITIAL_SIZE);  // what ToMinSize asks of a lone Initial
  FinishedPacket done = std::move(b).finish(*server.packet.local, *server.header.local);
  EXPECT_EQ(bytes.size(), MIN_INITIAL_SIZE);
  EXPECT_EQ(done.size, MIN_INITIAL_SIZE);
  EXPECT_EQ(stats.crypto, 1u);

  const std::array<uint32_t, 1> versions{1};
  // The 8 is the length of the connection IDs used in this test. A long header states its ID
  // lengths itself, but a short header does not, so the decoder has to be told.
  auto d = PartialDecode::decode(common::BytesMut::copy_from(bytes), 8, versions, false);
  ASSERT_TRUE(d.has_value());
  // A Length field that fell short of the packet's end would leave bytes behind as another
  // coalesced packet.
  EXPECT_FALSE(d->rest);
  // Removes header protection, which must come first: the packet number and its length are hidden
  // until then, and without them the payload can neither be located nor decrypted.
  auto p = std::move(d->packet).finish(client.header.remote.get());
  ASSERT_TRUE(p.has_value());
  // The first packet of a space has no predecessor, so 0 is the next expected number.
  const uint64_t n = *p->header.number()->expand(0);
  EXPECT_EQ(n, 0u);
  // Length covers packet number, payload and tag: everything after the Length field.
  const std::size_t hdr = p->header_data.size();
  // Measured before decryption, while the payload still includes the tag; header and payload
  // together must fill the datagram exactly.
  EXPECT_EQ(hdr + p->payload.size(), MIN_INITIAL_SIZE);
  // The header is authenticated along with the payload, so decryption also fails if the header
  // recovered here differs by a single bit from the one that was sealed.
  ASSERT_TRUE(client.packet.remote->decrypt(PathId::ZERO, n, p->header_data.span(), p->payload).has_value());
  FrameIter it(common::Bytes::copy_from(p->payload.span()));
  // Just the first frame is of interest; the padding comes after it.
  auto f = it.next();
  ASSERT_TRUE(f && f->has_value());
  const auto* c = std::get_if<frame::Crypto>(&(*f)->value);
  ASSERT_TRUE(c);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(c->data.data()), c->data.size()), "server hello bytes");
}

TEST(PacketBuilder, FrameThatDoesNotFitIsFatal) {
  Scratch s;
  PacketBuilder b = s.start();
  // Leaves 10 bytes after the header, fewer than the 16 of the tag. frame_space then has to come
  // out as 0 rather than wrap round to a huge unsigned value.
  s.buf.set_buf_capacity(s.bytes.size() + 10);
  EXPECT_EQ(b.frame_space(), 0u);
  // Even a one-byte PING must abort the process. The death test runs the call in a child process,
  // so the builder here stays as it was.
  EXPECT_DEATH(b.write_frame(frame::Ping{}), "");
}

}  // namespace packet_builder_test_file
