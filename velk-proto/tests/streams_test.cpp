// The stream table: opening and limits, frame intake, events, control and stream frames, and an
// end-to-end transfer between two tables over a lossy, reordering wire.
#include "velk-proto/connection/streams/state.hpp"

#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "stream_test_util.hpp"
#include "velk-proto/connection/streams/handles.hpp"

namespace streams_test_file {

using velk_proto::Dir;
using velk_proto::Side;
using velk_proto::StreamId;
using velk_proto::StreamMeta;
using velk_proto::TransportError;
using velk_proto::TransportErrorCode;
using wire::VarInt;
using velk_proto::connection::Retransmits;
using namespace velk_proto::connection::streams;
using test_streams::FakeBuilder;
namespace frame = velk_proto::frame;

namespace {

// An eighth of this is exactly 156250 and half is 625000, the two thresholds the credit test steps
// across.
constexpr uint64_t kWindow = 1250000;

frame::Stream sf(StreamId id, uint64_t offset, std::size_t len, bool fin = false) {
  return frame::Stream{id, offset, fin, test_streams::pattern(offset, len)};
}
// The fixture's table is the server, so the peer's streams carry the client side and local ones
// the server side.
StreamId peer(Dir dir, uint64_t index) { return StreamId::make(Side::Client, dir, index); }
StreamId local(Dir dir, uint64_t index) { return StreamId::make(Side::Server, dir, index); }

// Takes the events out of the table, so a later call shows only what was queued since.
std::vector<StreamEvent> drain(StreamsState& s) {
  std::vector<StreamEvent> out;
  while (auto e = s.poll_event()) out.push_back(*e);
  return out;
}

// Reads everything currently readable; returns the bytes read.
uint64_t read_all(StreamsState& s, Retransmits& p, StreamId id, bool* queued = nullptr) {
  // Asks for an ordered read. If it is refused the expectation fails, the result is 0 and *queued
  // keeps its old value.
  auto rc = RecvStream(s, p, id).read(true);
  EXPECT_TRUE(rc);
  if (!rc) return 0;
  uint64_t n = 0;
  while (true) {
    auto c = rc->next(SIZE_MAX);
    // An error means no more bytes can be read now; an empty chunk means the stream's end. Both
    // finish the loop.
    if (!c || !*c) break;
    n += (*c)->bytes.size();
  }
  // The result tells whether the read freed enough credit to deserve a packet of its own.
  bool q = rc->finalize();
  if (queued) *queued = q;
  return n;
}

class StreamsFixture : public ::testing::Test {
 protected:
  // The peer may open 100 streams in each direction. The connection window is at its maximum, so
  // only the tests that build their own table run into connection-level receive credit.
  StreamsState s{Side::Server, 100, 100, 10000000, wire::VarInt::MAX_VALUE, kWindow};
  Retransmits pending;
  // The peer's limits on us: 10 streams per direction, 1 MiB on the connection and 64 KiB on each
  // stream.
  void SetUp() override { s.set_params(10, 10, 1 << 20, 1 << 16, 1 << 16, 1 << 16); }
};

}  // namespace

TEST_F(StreamsFixture, ImplicitOpeningReportsOneOpenedEvent) {
  // A frame for index 5 opens indexes 0 to 5 together. They share one Opened event, and the
  // frame's own bytes add no Readable.
  ASSERT_TRUE(s.on_stream_frame(sf(peer(Dir::Bi, 5), 0, 10), 1200));
  EXPECT_EQ(drain(s), (std::vector<StreamEvent>{event::Opened{Dir::Bi}}));
  for (uint64_t i = 0; i <= 5; ++i) EXPECT_EQ(s.accept(Dir::Bi), peer(Dir::Bi, i));
  EXPECT_FALSE(s.accept(Dir::Bi));
  // Stream 3 is already open by now, so its first bytes are reported as Readable and not as
  // another opening.
  ASSERT_TRUE(s.on_stream_frame(sf(peer(Dir::Bi, 3), 0, 10), 1200));
  EXPECT_EQ(drain(s), (std::vector<StreamEvent>{event::Readable{peer(Dir::Bi, 3)}}));
}

TEST_F(StreamsFixture, ARunOfFramesOnOneStreamQueuesOneReadable) {
  const StreamId a = peer(Dir::Bi, 0), b = peer(Dir::Bi, 1);
  // b has index 1, so this frame opens a as well, and the frames that follow on a are no openings.
  ASSERT_TRUE(s.on_stream_frame(sf(b, 0, 10), 1200));
  drain(s);  // the opening
  // Frames in a row on one stream: one event; another stream between them: one per run.
  for (uint64_t off : {uint64_t{0}, uint64_t{10}, uint64_t{20}}) ASSERT_TRUE(s.on_stream_frame(sf(a, off, 10), 1200));
  ASSERT_TRUE(s.on_stream_frame(sf(b, 10, 10), 1200));
  // The event queued last is now for b, so a gets a second one although its first has not been
  // taken yet.
  ASSERT_TRUE(s.on_stream_frame(sf(a, 30, 10), 1200));
  EXPECT_EQ(drain(s), (std::vector<StreamEvent>{event::Readable{a}, event::Readable{b}, event::Readable{a}}));
  // Once taken, the next frame queues its own.
  ASSERT_TRUE(s.on_stream_frame(sf(a, 40, 10), 1200));
  EXPECT_EQ(drain(s), (std::vector<StreamEvent>{event::Readable{a}}));
}

TEST_F(StreamsFixture, IncomingIdValidation) {
  struct Case {
    const char* name;
    StreamId id;
    std::optional<TransportError> error;
  };
  // Makes local bidirectional index 0 a known stream, while index 1 stays unopened for the error
  // case.
  s.open(Dir::Bi, true);  // local bidi index 0
  const Case cases[] = {
      {"local uni", local(Dir::Uni, 0), TransportError::stream_state_error("illegal operation on send-only stream")},
      {"local bidi unopened", local(Dir::Bi, 1), TransportError::stream_state_error("operation on unopened stream")},
      {"local bidi opened", local(Dir::Bi, 0), std::nullopt},
      {"peer at limit", peer(Dir::Uni, 100), TransportError::stream_limit_error("")},
      {"peer below limit", peer(Dir::Uni, 99), std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = s.on_stream_frame(sf(c.id, 0, 1), 1200);
    // RESET_STREAM must pass the same ID check as STREAM. Its final size of 1 matches the single
    // byte just sent, so in the accepted cases only the ID could cause an error.
    auto rr = s.on_reset_stream(frame::ResetStream{c.id, wire::VarInt::from_u32(1), wire::VarInt::from_u32(1)});
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.error) << c.name;
      ASSERT_FALSE(rr) << c.name;
      EXPECT_EQ(rr.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name;
      EXPECT_TRUE(rr) << c.name;
    }
  }
}

TEST_F(StreamsFixture, FramesForClosedStreamsAreDropped) {
  StreamId id = peer(Dir::Uni, 0);
  ASSERT_TRUE(s.on_stream_frame(sf(id, 0, 10, true), 1200));
  EXPECT_EQ(read_all(s, pending, id), 10u);
  EXPECT_FALSE(s.recv.contains(id));  // all data and the end were read: freed
  // Late copies are normal on a lossy network, so frames for a freed stream must succeed and must
  // not open it again.
  EXPECT_TRUE(s.on_stream_frame(sf(id, 0, 10, true), 1200));
  EXPECT_TRUE(s.on_reset_stream(frame::ResetStream{id, wire::VarInt::from_u32(1), wire::VarInt::from_u32(10)}));
  EXPECT_EQ(RecvStream(s, pending, id).read(true).error(), ReadStartError::ClosedStream);
}

// A STREAM frame sent again after its bytes were read (our acknowledgement of it lost) gives the
// reader nothing to read: no Readable for it. The stream's end, even without bytes, is news once.
TEST_F(StreamsFixture, RepeatOfBytesAlreadyReadIsNotReadable) {
  StreamId id = peer(Dir::Uni, 0);
  ASSERT_TRUE(s.on_stream_frame(sf(id, 0, 10), 1200));
  drain(s);
  EXPECT_EQ(read_all(s, pending, id), 10u);
  // Kept to show that the repeats and the bare end below add nothing to the connection's received
  // bytes.
  const uint64_t received = s.data_recvd;
  ASSERT_TRUE(s.on_stream_frame(sf(id, 0, 10), 1200));
  ASSERT_TRUE(s.on_stream_frame(sf(id, 4, 6), 1200));
  EXPECT_TRUE(drain(s).empty());
  // No bytes, but the end at offset 10 is new, so the reader has to be woken once.
  ASSERT_TRUE(s.on_stream_frame(sf(id, 10, 0, true), 1200));
  EXPECT_EQ(drain(s), (std::vector<StreamEvent>{event::Readable{id}}));
  ASSERT_TRUE(s.on_stream_frame(sf(id, 10, 0, true), 1200));
  ASSERT_TRUE(s.on_stream_frame(sf(id, 0, 10, true), 1200));
  EXPECT_TRUE(drain(s).empty());
  EXPECT_EQ(s.data_recvd, received);
  // Reading no bytes still matters: this read reaches the end, and that is what frees the stream.
  EXPECT_EQ(read_all(s, pending, id), 0u);
  EXPECT_FALSE(s.recv.contains(id));  // the end was read: freed
}

TEST_F(StreamsFixture, MaxStreamsLimits) {
  // The highest count a stream ID can express: two of its 62 bits hold the side and the direction,
  // leaving 60 for the index.
  EXPECT_TRUE(s.on_max_streams(Dir::Bi, uint64_t{1} << 60));
  auto r = s.on_max_streams(Dir::Bi, (uint64_t{1} << 60) + 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), TransportError::frame_encoding_error("unrepresentable stream limit"));
  EXPECT_TRUE(s.on_max_streams(Dir::Uni, 5));  // below the current 10: nothing
  // Only the accepted raise from 10 is reported; neither the refused value nor the lower one
  // queues an event.
  EXPECT_EQ(drain(s), (std::vector<StreamEvent>{event::Available{Dir::Bi}}));
}

TEST_F(StreamsFixture, OpenStopsAtThePeerLimitAndQueuesStreamsBlocked) {
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(s.open(Dir::Uni, true));
  // The eleventh open fails at the limit, and this failure is what queues the STREAMS_BLOCKED
  // frame expected below.
  EXPECT_FALSE(s.open(Dir::Uni, true));
  EXPECT_FALSE(s.open(Dir::Bi, false));  // connection closing
  FakeBuilder b(1200);
  s.write_control_frames(b, pending);
  // Only the unidirectional direction is reported: the bidirectional open failed because of the
  // closing connection, not because of a limit.
  EXPECT_EQ(b.all<frame::StreamsBlocked>(), (std::vector<frame::StreamsBlocked>{{Dir::Uni, 10}}));
  ASSERT_TRUE(s.on_max_streams(Dir::Uni, 11));
  EXPECT_EQ(drain(s), (std::vector<StreamEvent>{event::Available{Dir::Uni}}));
  EXPECT_TRUE(s.open(Dir::Uni, true));
}

TEST_F(StreamsFixture, MaxStreamDataIntake) {
  // A peer's unidirectional stream has no send half here, so credit for it makes no sense and is a
  // protocol error.
  auto recv_only = s.on_max_stream_data(peer(Dir::Uni, 0), 100);
  ASSERT_FALSE(recv_only);
  EXPECT_EQ(recv_only.error(), TransportError::stream_state_error("MAX_STREAM_DATA on recv-only stream"));
  auto unopened = s.on_max_stream_data(local(Dir::Bi, 0), 100);
  ASSERT_FALSE(unopened);
  EXPECT_EQ(unopened.error(), TransportError::stream_state_error("MAX_STREAM_DATA on unopened stream"));

  // Writable only for a stream blocked exactly at its old limit.
  StreamId a = *s.open(Dir::Uni, true), b = *s.open(Dir::Uni, true);
  std::vector<uint8_t> data(1 << 16);
  // Fills the stream's 65536 bytes of credit to the last byte, while b stops at 100. Both limits
  // are then doubled, but only a had run out and gets a Writable.
  ASSERT_EQ(SendStream(s, pending, true, a).write(data), data.size());
  ASSERT_EQ(SendStream(s, pending, true, b).write(std::span(data).first(100)), 100u);
  ASSERT_TRUE(s.on_max_stream_data(a, 1 << 17));
  ASSERT_TRUE(s.on_max_stream_data(b, 1 << 17));
  EXPECT_EQ(drain(s), (std::vector<StreamEvent>{event::Writable{a}}));
}

TEST_F(StreamsFixture, ConnectionBlockedWritersAreWokenFromTheEnd) {
  // With no connection credit both writes fail although each stream still has its own 64 KiB.
  s.max_data = 0;
  StreamId a = *s.open(Dir::Uni, true), b = *s.open(Dir::Uni, true);
  std::vector<uint8_t> data(10);
  EXPECT_FALSE(SendStream(s, pending, true, a).write(data));
  EXPECT_FALSE(SendStream(s, pending, true, b).write(data));
  // Gives the queue something to deliver while the writers are still blocked, to show that polling
  // alone does not wake them.
  ASSERT_TRUE(s.on_stream_frame(sf(peer(Dir::Uni, 0), 0, 1), 1200));
  EXPECT_EQ(drain(s), (std::vector<StreamEvent>{event::Opened{Dir::Uni}}));  // no credit yet
  s.on_max_data(100);
  // Put straight into the queue to show the order: woken writers come before events already
  // waiting, and b comes before a because the blocked list is taken from its end.
  s.events.push_back(event::Readable{peer(Dir::Uni, 0)});
  EXPECT_EQ(drain(s), (std::vector<StreamEvent>{event::Writable{b}, event::Writable{a},
                                                event::Readable{peer(Dir::Uni, 0)}}));
}

TEST_F(StreamsFixture, ControlFramesKeepTheirOrderAndSizeBounds) {
  StreamId out = *s.open(Dir::Uni, true);
  ASSERT_TRUE(SendStream(s, pending, true, out).reset(wire::VarInt::from_u32(1)));
  // Queued by hand, since only the writing of the frames is under test and not the path that stops
  // a stream.
  pending.stop_sending.push_back({peer(Dir::Uni, 0), wire::VarInt::from_u32(2)});
  pending.max_data = true;
  s.local_max_data = 12345;
  {
    FakeBuilder b(25);  // too small for RESET_STREAM, enough for STOP_SENDING
    s.write_control_frames(b, pending);
    EXPECT_TRUE(b.all<frame::ResetStream>().empty());
    EXPECT_EQ(b.all<frame::StopSending>().size(), 1u);
  }
  FakeBuilder b(1200);
  // Set again so that MAX_DATA is due in the full packet whatever the small one already took.
  pending.max_data = true;
  pending.max_uni_streams = true;
  s.write_control_frames(b, pending);
  // Three frames and not four: STOP_SENDING went out in the small packet, while the RESET_STREAM
  // that did not fit stayed pending and now comes first.
  ASSERT_EQ(b.frames.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<frame::ResetStream>(b.frames[0].frame.value));
  EXPECT_EQ(std::get<frame::MaxData>(b.frames[1].frame.value).value.into_inner(), 12345u);
  EXPECT_TRUE(std::holds_alternative<frame::MaxStreams>(b.frames[2].frame.value));
}

// A stream's credit is worth announcing once an eighth of its window was read, with the next
// packet sent; it is worth a packet of its own (the read asks for one) only once the peer has less
// than half the window left to send.
TEST_F(StreamsFixture, MaxStreamDataAfterAnEighthOfTheWindow) {
  StreamId id = peer(Dir::Uni, 0);
  // One byte short of an eighth of the window (1250000 / 8 = 156250), so reading it must not note
  // any credit.
  ASSERT_TRUE(s.on_stream_frame(sf(id, 0, 156249), 160000));
  // Starts as true so that the false expected below must have been written by the read.
  bool queued = true;
  EXPECT_EQ(read_all(s, pending, id, &queued), 156249u);
  EXPECT_FALSE(queued);
  EXPECT_TRUE(pending.max_stream_data.empty());
  ASSERT_TRUE(s.on_stream_frame(sf(id, 156249, 1), 1200));
  EXPECT_EQ(read_all(s, pending, id, &queued), 1u);
  EXPECT_FALSE(queued);
  EXPECT_TRUE(pending.max_stream_data.contains(id));
  // The stream is noted for the next packet, yet pending still counts as empty: credit this small
  // must not cause a packet by itself.
  EXPECT_TRUE(pending.is_empty(s));
  {
    FakeBuilder b(1200);
    s.write_control_frames(b, pending);
    // The announced limit is the bytes read plus the whole window, 156250 + 1250000 = 1406250, and
    // writing the frame also records it as sent.
    EXPECT_EQ(b.all<frame::MaxStreamData>(), (std::vector<frame::MaxStreamData>{{id, 156250 + kWindow}}));
    EXPECT_EQ(s.recv.at(id)->sent_max_stream_data(), 156250 + kWindow);
  }
  // The peer sends up to past half of what it was sent: the next credit asks for a packet.
  const uint64_t to = 156250 + kWindow / 2 + 1;
  // The total reaches 781251, which leaves the peer 1406250 - 781251 = 624999 bytes, one less than
  // half the window. That is what makes this read ask for a packet.
  ASSERT_TRUE(s.on_stream_frame(sf(id, 156250, to - 156250), 160000));
  EXPECT_EQ(read_all(s, pending, id, &queued), to - 156250);
  EXPECT_TRUE(queued);
  EXPECT_FALSE(pending.is_empty(s));
  FakeBuilder b(1200);
  s.write_control_frames(b, pending);
  EXPECT_EQ(b.all<frame::MaxStreamData>(), (std::vector<frame::MaxStreamData>{{id, to + kWindow}}));
}

TEST_F(StreamsFixture, MaxStreamsOnTheThirteenthClosedStream) {
  for (uint64_t i = 0; i < 13; ++i) {
    StreamId id = peer(Dir::Uni, i);
    ASSERT_TRUE(s.on_stream_frame(sf(id, 0, 1, true), 1200));
    read_all(s, pending, id);
    // Twelve closed streams are not enough for a new limit of 100; the thirteenth is, being the
    // first count above an eighth of it (12.5).
    EXPECT_EQ(pending.max_uni_streams, i == 12) << i;
  }
  // Index 1 is the unidirectional direction. The limit grew by one for each closed stream, 100 +
  // 13, though it is announced only now.
  EXPECT_EQ(s.max_remote[1], 113u);
  FakeBuilder b(1200);
  s.write_control_frames(b, pending);
  EXPECT_EQ(b.all<frame::MaxStreams>(), (std::vector<frame::MaxStreams>{{Dir::Uni, 113}}));
  // Writing the frame is what moves the announced limit up to the current one.
  EXPECT_EQ(s.sent_max_remote[1], 113u);
}

TEST_F(StreamsFixture, ReceiveRecordsAreRecycled) {
  StreamId a = peer(Dir::Uni, 0);
  ASSERT_TRUE(s.on_stream_frame(sf(a, 0, 5, true), 1200));
  // A raw pointer kept past the stream's life and used only because the freed record goes to
  // free_recv instead of being destroyed.
  RecvStreamState* rec = s.recv.at(a).get();
  read_all(s, pending, a);
  ASSERT_EQ(s.free_recv.size(), 1u);
  ASSERT_TRUE(s.on_stream_frame(sf(peer(Dir::Uni, 1), 0, 5), 1200));
  EXPECT_EQ(s.recv.at(peer(Dir::Uni, 1)).get(), rec);
  // A reused record must look new: read bytes or credit left from the first stream would give the
  // second one wrong offsets and limits.
  EXPECT_EQ(rec->buffer.bytes_read(), 0u);
  EXPECT_EQ(rec->sent_max_stream_data(), kWindow);
}

// A refused ordered read leaves the stream, its data and its place in the stream count alone.
TEST_F(StreamsFixture, OrderedReadAfterUnorderedKeepsTheStream) {
  StreamId id = peer(Dir::Uni, 0);
  ASSERT_TRUE(s.on_stream_frame(sf(id, 0, 10), 1200));
  {
    // An unordered read that takes 4 of the 10 bytes. The block ends the read before the next one
    // starts on the same stream.
    auto rc = RecvStream(s, pending, id).read(false);
    ASSERT_TRUE(rc);
    EXPECT_EQ((*rc->next(4))->bytes.size(), 4u);
  }
  EXPECT_EQ(RecvStream(s, pending, id).read(true).error(), ReadStartError::OrderedAfterUnordered);
  ASSERT_TRUE(s.recv.contains(id));
  ASSERT_TRUE(s.on_stream_frame(sf(id, 10, 5, true), 1200));
  auto rc = RecvStream(s, pending, id).read(false);
  ASSERT_TRUE(rc);
  uint64_t n = 0;
  while (true) {
    auto c = rc->next(SIZE_MAX);
    // The end is known by now, so the loop must finish on the empty chunk and never on an error.
    ASSERT_TRUE(c);
    if (!*c) break;
    n += (*c)->bytes.size();
  }
  // 15 bytes arrived and 4 were taken by the first read; the refused ordered read took none.
  EXPECT_EQ(n, 11u);
  rc->finalize();
  EXPECT_FALSE(s.recv.contains(id));
  EXPECT_EQ(s.max_remote[1], 101u);  // the peer got its stream credit back
}

// Flow-control credit of a stopped stream is returned once: at the stop for what was received,
// and at the reset only for what was never sent.
TEST(StreamsState, ResetOfStoppedStreamCreditsOnlyTheUnsentBytes) {
  // A finite window, unlike the fixture's, so that every credit step shows in local_max_data.
  const uint64_t window = 800000;
  StreamsState s(Side::Server, 100, 100, 10000000, window, kWindow);
  Retransmits pending;
  StreamId id = peer(Dir::Uni, 0);
  ASSERT_TRUE(s.on_stream_frame(sf(id, 0, 1000), 1200));
  ASSERT_TRUE(RecvStream(s, pending, id).stop(wire::VarInt::from_u32(5)));
  // Bytes nobody will read any more must be credited at the stop, or the connection window would
  // lose them for good.
  EXPECT_EQ(s.local_max_data, window + 1000);
  ASSERT_TRUE(s.on_stream_frame(sf(id, 1000, 500), 1200));  // credited at once
  EXPECT_EQ(s.local_max_data, window + 1500);
  // 1500 of the 4000 bytes arrived and are already credited, so the reset adds only the remaining
  // 2500.
  ASSERT_TRUE(s.on_reset_stream(frame::ResetStream{id, wire::VarInt::from_u32(1), wire::VarInt::from_u32(4000)}));
  // The final size counts as received, although 2500 of these bytes never came.
  EXPECT_EQ(s.data_recvd, 4000u);
  EXPECT_EQ(s.local_max_data, window + 4000);  // each byte up to the final size credited once
  EXPECT_FALSE(s.recv.contains(id));
}

TEST(StreamsState, StopAfterResetCreditsNothingMore) {
  const uint64_t window = 800000;
  StreamsState s(Side::Server, 100, 100, 10000000, window, kWindow);
  Retransmits pending;
  StreamId id = peer(Dir::Uni, 0);
  ASSERT_TRUE(s.on_stream_frame(sf(id, 0, 1000), 1200));
  ASSERT_TRUE(s.on_reset_stream(frame::ResetStream{id, wire::VarInt::from_u32(1), wire::VarInt::from_u32(3000)}));
  // The reset credits the whole final size of 3000, the 1000 unread bytes included, which leaves
  // nothing for the stop to return.
  EXPECT_EQ(s.local_max_data, window + 3000);
  ASSERT_TRUE(RecvStream(s, pending, id).stop(wire::VarInt::from_u32(5)));
  EXPECT_EQ(s.local_max_data, window + 3000);
  EXPECT_TRUE(pending.stop_sending.empty());  // the peer already ended the stream
  // The reset alone keeps the stream so that the reader can learn of it; the stop gives that up
  // and frees it.
  EXPECT_FALSE(s.recv.contains(id));
}

// A RESET_STREAM sent again (the first copy's acknowledgement lost) after the peer has used the
// rest of the connection window on another stream is no flow-control violation: its bytes were
// counted once, at the first copy.
TEST(StreamsState, RepeatedResetIsNotCountedAgain) {
  const uint64_t window = 10000;
  StreamsState s(Side::Server, 100, 100, 10000000, window, kWindow);
  Retransmits pending;
  StreamId a = peer(Dir::Uni, 0), b = peer(Dir::Uni, 1);
  ASSERT_TRUE(s.on_stream_frame(sf(a, 0, 1000), 1200));
  const frame::ResetStream reset{a, wire::VarInt::from_u32(9), wire::VarInt::from_u32(4000)};
  ASSERT_TRUE(s.on_reset_stream(reset));
  // The reset handed back the credit of all 4000 bytes; b fills what is left of the window.
  const uint64_t left = s.local_max_data - s.data_recvd;
  // After the reset the limit is 14000 with 4000 counted, so b can send 10000 bytes in ten frames
  // and use up the window exactly.
  for (uint64_t off = 0; off < left; off += 1000)
    ASSERT_TRUE(s.on_stream_frame(sf(b, off, std::min<uint64_t>(1000, left - off)), 1200));
  ASSERT_EQ(s.data_recvd, s.local_max_data);
  // With no credit left, counting the 4000 bytes a second time would break the limit. The repeat
  // must succeed and report nothing new.
  EXPECT_EQ(s.on_reset_stream(reset), false);
  // Still checked: a repeat with another final size is an error.
  const frame::ResetStream moved{a, wire::VarInt::from_u32(9), wire::VarInt::from_u32(4001)};
  EXPECT_EQ(s.on_reset_stream(moved).error().code, TransportErrorCode::FINAL_SIZE_ERROR);
  auto rc = RecvStream(s, pending, a).read(true);
  ASSERT_TRUE(rc);
  // The reader gets the reset with its code 9, not the 1000 bytes received before it.
  EXPECT_EQ(rc->next(100).error(), ChunkReadError::reset(wire::VarInt::from_u32(9)));
}

TEST_F(StreamsFixture, StopBeforeAndAfterFin) {
  StreamId a = peer(Dir::Uni, 0), b = peer(Dir::Uni, 1);
  ASSERT_TRUE(s.on_stream_frame(sf(a, 0, 10, true), 1200));
  ASSERT_TRUE(s.on_stream_frame(sf(b, 0, 10), 1200));
  ASSERT_TRUE(RecvStream(s, pending, a).stop(wire::VarInt::from_u32(1)));
  EXPECT_FALSE(s.recv.contains(a));  // fin seen: freed at once
  ASSERT_TRUE(RecvStream(s, pending, b).stop(wire::VarInt::from_u32(1)));
  EXPECT_TRUE(s.recv.contains(b));  // kept to count later frames
  // A stream can be stopped once. After that both a second stop and a read see it as closed, even
  // though its record is still in the table.
  EXPECT_EQ(RecvStream(s, pending, b).stop(wire::VarInt::from_u32(1)).error(), velk_proto::ClosedStream{});
  EXPECT_EQ(RecvStream(s, pending, b).read(true).error(), ReadStartError::ClosedStream);
  // The end fixes the final size at 15, so there is nothing further to count and the record can
  // go.
  ASSERT_TRUE(s.on_stream_frame(sf(b, 10, 5, true), 1200));
  EXPECT_FALSE(s.recv.contains(b));
  // One for each stream that was stopped, a included although its end had been seen; the refused
  // second stop on b added none.
  EXPECT_EQ(pending.stop_sending.size(), 2u);
}

TEST_F(StreamsFixture, ResetIsReadOnce) {
  StreamId id = peer(Dir::Uni, 0);
  ASSERT_TRUE(s.on_stream_frame(sf(id, 0, 10), 1200));
  ASSERT_TRUE(s.on_reset_stream(frame::ResetStream{id, wire::VarInt::from_u32(7), wire::VarInt::from_u32(10)}));
  auto rc = RecvStream(s, pending, id).read(true);
  ASSERT_TRUE(rc);
  EXPECT_EQ(rc->next(100).error(), ChunkReadError::reset(wire::VarInt::from_u32(7)));
  // The same read gives the error again when asked again; the stream is let go when the read is
  // finalized.
  EXPECT_EQ(rc->next(100).error(), ChunkReadError::reset(wire::VarInt::from_u32(7)));
  rc->finalize();
  EXPECT_FALSE(s.recv.contains(id));
}

TEST_F(StreamsFixture, StreamFrameScheduling) {
  struct Case {
    const char* name;
    bool fair;
    // Priority given to b while a keeps the default. With 0 the two rank equally and the fair flag
    // decides; with 1 b goes first until it is drained, even in fair mode.
    int32_t prio_b;
    std::vector<int> expect;  // 0 = a, 1 = b
  };
  const Case cases[] = {
      {"fair alternates", true, 0, {0, 1, 0, 1}},
      {"non-fair continues", false, 0, {0, 0, 1, 1}},
      {"priority first", true, 1, {1, 1, 0, 0}},
  };
  for (const auto& c : cases) {
    StreamsState st(Side::Server, 100, 100, 10000000, wire::VarInt::MAX_VALUE, kWindow);
    st.set_params(10, 10, 1 << 20, 1 << 16, 1 << 16, 1 << 16);
    Retransmits p;
    StreamId a = *st.open(Dir::Uni, true), b = *st.open(Dir::Uni, true);
    ASSERT_TRUE(SendStream(st, p, true, b).set_priority(c.prio_b));
    // 150 bytes do not fit into one packet of 100, so each stream needs at least two turns and the
    // order becomes visible.
    std::vector<uint8_t> data(150);
    ASSERT_TRUE(SendStream(st, p, true, a).write(data));
    ASSERT_TRUE(SendStream(st, p, true, b).write(data));
    std::vector<int> order;
    for (int i = 0; i < 4; ++i) {
      FakeBuilder pkt(100);  // one frame of at most ~98 bytes per packet
      st.write_stream_frames(pkt, c.fair);
      for (auto& f : pkt.all<velk_proto::EncodableFrame::Stream>()) order.push_back(f.meta.id == a ? 0 : 1);
    }
    // A packet that ends one stream can have room to begin the next, which gives more than four
    // frames in total. Only the first four are compared.
    order.resize(std::min<std::size_t>(order.size(), 4));
    EXPECT_EQ(order, c.expect) << c.name;
  }
}

TEST_F(StreamsFixture, FinishedAfterFinAndDataAcked) {
  StreamId id = *s.open(Dir::Uni, true);
  std::vector<uint8_t> data(100, 7);
  ASSERT_TRUE(SendStream(s, pending, true, id).write(data));
  ASSERT_TRUE(SendStream(s, pending, true, id).finish());
  FakeBuilder b(1200);
  s.write_stream_frames(b, true);
  auto frames = b.all<velk_proto::EncodableFrame::Stream>();
  ASSERT_EQ(frames.size(), 1u);
  // Data and end travel in one frame, so a single loss or acknowledgement settles both.
  EXPECT_TRUE(frames[0].meta.fin);
  EXPECT_FALSE(s.has_live_stream_frames());
  // Losing the frame makes its range and its end due again, which is why the stream is live once
  // more.
  s.on_stream_frame_lost(frames[0].meta);
  EXPECT_TRUE(s.has_live_stream_frames());
  FakeBuilder again(1200);
  s.write_stream_frames(again, true);
  // The retransmission must cover the same range with the same end flag as the lost frame.
  EXPECT_EQ(again.all<velk_proto::EncodableFrame::Stream>()[0].meta, frames[0].meta);
  // Now every byte and the end are acknowledged: the stream is reported as finished, its record is
  // freed and no byte is left counted as unacknowledged.
  s.on_stream_frame_acked(frames[0].meta);
  EXPECT_EQ(drain(s), (std::vector<StreamEvent>{event::Finished{id}}));
  EXPECT_FALSE(s.send.contains(id));
  EXPECT_EQ(s.unacked_data, 0u);
}

// Two tables, one per side, exchange 5 MB on 20 streams over a wire that drops, duplicates and
// reorders packets; credit (MAX_STREAM_DATA, MAX_DATA, MAX_STREAMS) must flow for it to finish.
TEST(StreamsState, EndToEndOverALossyWire) {
  // The limits are far below the load: each stream sends four times its window and all of them
  // together five times the connection window, so a credit update that gets stuck stalls the
  // transfer.
  const uint64_t recv_window = 1 << 20, stream_window = 1 << 16;
  const std::size_t kStreams = 20, kPerStream = 256 * 1024;
  StreamsState client(Side::Client, 4, 4, 2 << 20, wire::VarInt::MAX_VALUE, stream_window);
  StreamsState server(Side::Server, 4, 4, 2 << 20, recv_window, stream_window);
  // Mirrors the limits the server was built with. If they differed, the client would overrun the
  // server's windows or leave part of them unused.
  client.set_params(4, 4, recv_window, stream_window, stream_window, stream_window);
  server.set_params(4, 4, 1 << 20, stream_window, stream_window, stream_window);
  Retransmits cp, sp;
  std::mt19937_64 rng(7);

  struct Out {
    StreamId id;
    std::size_t written = 0;
    bool finished = false;
  };
  std::vector<Out> outs;
  std::map<StreamId, std::string> received;
  std::size_t finished_events = 0, server_ends = 0;
  // Every stream carries the same bytes, so one reference string serves all of them.
  std::string expect = std::string(test_streams::pattern(0, kPerStream).as_string_view());

  // The cap turns a stalled transfer into failed counts at the end instead of an endless loop.
  for (int iter = 0; iter < 100000 && (finished_events < kStreams || server_ends < kStreams); ++iter) {
    // Client application: open streams and write.
    while (outs.size() < kStreams) {
      auto id = client.open(Dir::Uni, true);
      // No stream credit at the moment; the next round tries again after the server's MAX_STREAMS
      // may have come in.
      if (!id) break;
      outs.push_back(Out{*id});
    }
    for (auto& o : outs) {
      if (o.finished) continue;
      while (o.written < kPerStream) {
        // A write may take fewer bytes than offered, so the position moves on by what was
        // accepted. An error means blocked, and the rest waits for a later round.
        auto n = SendStream(client, cp, true, o.id).write(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(expect.data()) + o.written,
                                     std::min<std::size_t>(kPerStream - o.written, 7000)));
        if (!n) break;
        o.written += *n;
      }
      if (o.written == kPerStream) {
        ASSERT_TRUE(SendStream(client, cp, true, o.id).finish());
        o.finished = true;
      }
    }
    // Client transmit: up to 30 packets.
    struct Packet {
      std::vector<frame::Stream> frames;
      std::vector<StreamMeta> metas;
    };
    std::vector<Packet> wire;
    for (int i = 0; i < 30; ++i) {
      FakeBuilder b(1200);
      client.write_control_frames(b, cp);
      // Fair and unfair scheduling are mixed at random, since the transfer has to work with
      // either.
      client.write_stream_frames(b, rng() % 2);
      Packet pkt;
      for (auto& f : b.frames)
        if (auto* st = std::get_if<velk_proto::EncodableFrame::Stream>(&f.frame.value)) {
          // Only stream frames cross the wire. The client's control frames use up packet space but
          // are not delivered, so the server has to grant credit without being asked.
          pkt.frames.push_back(frame::Stream{st->meta.id, st->meta.start, st->meta.fin, b.stream_data(f)});
          pkt.metas.push_back(st->meta);
        }
      if (pkt.frames.empty()) break;
      wire.push_back(std::move(pkt));
    }
    std::shuffle(wire.begin(), wire.end(), rng);
    for (auto& pkt : wire) {
      if (rng() % 20 == 0) {
        // One packet in about twenty is dropped and its loss reported at once, which puts its
        // ranges back in line for a later round.
        for (auto& m : pkt.metas) client.on_stream_frame_lost(m);
        continue;
      }
      // About one packet in ten arrives twice, which must change neither the data nor the received
      // count.
      int copies = rng() % 10 == 0 ? 2 : 1;
      for (int c = 0; c < copies; ++c)
        for (auto& f : pkt.frames) {
          auto r = server.on_stream_frame(f, 1200);
          ASSERT_TRUE(r) << r.error().display();
          // A true result means that the connection's credit has grown enough to be announced.
          if (*r) sp.max_data = true;
        }
      for (auto& m : pkt.metas) client.on_stream_frame_acked(m);
    }
    server.queue_max_stream_id(sp);
    // Server application: accept and read.
    while (auto id = server.accept(Dir::Uni)) received[*id];
    // The events are thrown away, as the loop below tries every accepted stream in each round.
    // They are still polled so that the queue does not grow.
    while (server.poll_event()) {
    }
    for (auto& [id, data] : received) {
      auto rc = RecvStream(server, sp, id).read(true);
      // Streams already read to their end refuse the read, so each end is counted only once.
      if (!rc) continue;
      while (true) {
        auto c = rc->next(SIZE_MAX);
        if (!c) break;
        if (!*c) {
          ++server_ends;
          break;
        }
        // An ordered read must continue exactly where the collected data stops, with no gap and no
        // overlap, despite the shuffling and the copies.
        ASSERT_EQ((*c)->offset, data.size());
        data += std::string((*c)->bytes.as_string_view());
      }
    }
    // Server control frames back to the client (never lost, for simplicity).
    for (int i = 0; i < 10; ++i) {
      FakeBuilder b(1200);
      server.write_control_frames(b, sp);
      if (b.frames.empty()) break;
      for (auto& f : b.frames) {
        // Hands the server's credit to the client. This is what unblocks the writes and opens of
        // the next round.
        if (auto* md = std::get_if<frame::MaxData>(&f.frame.value)) client.on_max_data(md->value.into_inner());
        if (auto* msd = std::get_if<frame::MaxStreamData>(&f.frame.value)) {
          ASSERT_TRUE(client.on_max_stream_data(msd->id, msd->offset));
        }
        if (auto* ms = std::get_if<frame::MaxStreams>(&f.frame.value)) {
          ASSERT_TRUE(client.on_max_streams(ms->dir, ms->count));
        }
      }
    }
    while (auto e = client.poll_event())
      if (std::holds_alternative<event::Finished>(*e)) ++finished_events;
  }
  EXPECT_EQ(finished_events, kStreams);
  EXPECT_EQ(server_ends, kStreams);
  ASSERT_EQ(received.size(), kStreams);
  // Compared as a bool, so that a failure does not print two strings of 256 KiB.
  for (auto& [id, data] : received) EXPECT_TRUE(data == expect) << id.value;
  EXPECT_TRUE(client.send.empty());
  EXPECT_TRUE(server.recv.empty());
  EXPECT_EQ(client.unacked_data, 0u);
  // Duplicates and retransmissions are not counted: exactly 20 * 262144 = 5242880 bytes.
  EXPECT_EQ(server.data_recvd, kStreams * kPerStream);
  EXPECT_GT(server.max_remote[1], 4u + 12u);  // MAX_STREAMS flowed
}

// The queue's head is answered from the record last found for it: a reset stream has nothing
// live, and neither has one whose record was freed while its entry still waited in the queue.
TEST_F(StreamsFixture, QueuedStreamResetAndFreedHasNothingLive) {
  StreamId id = *s.open(Dir::Uni, true);
  std::vector<uint8_t> data(100, 7);
  ASSERT_TRUE(SendStream(s, pending, true, id).write(data));
  EXPECT_TRUE(s.has_live_stream_frames());
  // Asked twice on purpose: the first call finds the record and the second can answer from the
  // remembered one.
  EXPECT_TRUE(s.has_live_stream_frames());
  ASSERT_TRUE(SendStream(s, pending, true, id).reset(wire::VarInt::from_u32(4)));
  EXPECT_FALSE(s.has_live_stream_frames());
  // The acknowledged reset frees the record while the stream's entry may still be in the send
  // queue.
  s.on_reset_acked(id);
  EXPECT_FALSE(s.send.contains(id));
  EXPECT_FALSE(s.has_live_stream_frames());
  StreamId other = *s.open(Dir::Uni, true);
  ASSERT_TRUE(SendStream(s, pending, true, other).write(data));
  // A leftover entry of the freed stream must not hide the live one queued after it.
  EXPECT_TRUE(s.has_live_stream_frames());
}

// A peer's bidirectional stream is fully closed only when both halves are gone.
TEST_F(StreamsFixture, PeerBidiStreamClosesWhenBothHalvesAreFreed) {
  StreamId id = peer(Dir::Bi, 0);
  ASSERT_TRUE(s.on_stream_frame(sf(id, 0, 10, true), 1200));
  // Reads to the end, which frees the receive half only.
  read_all(s, pending, id);
  EXPECT_FALSE(s.recv.contains(id));
  EXPECT_EQ(s.max_remote[0], 100u);  // send half still open
  ASSERT_TRUE(SendStream(s, pending, true, id).reset(wire::VarInt::from_u32(4)));
  FakeBuilder b(1200);
  s.write_control_frames(b, pending);
  auto resets = b.all<frame::ResetStream>();
  ASSERT_EQ(resets.size(), 1u);
  // Nothing was ever written on the send half, so the reset states a final size of 0.
  EXPECT_EQ(resets[0].final_offset.into_inner(), 0u);
  EXPECT_FALSE(s.has_live_stream_frames());
  // The send half is freed with this acknowledgement. Both halves are gone now, so the peer's
  // bidirectional limit goes from 100 to 101.
  s.on_reset_acked(id);
  EXPECT_FALSE(s.send.contains(id));
  EXPECT_EQ(s.max_remote[0], 101u);
}

TEST_F(StreamsFixture, StopSendingIsReportedOnce) {
  StreamId id = *s.open(Dir::Bi, true);
  s.on_stop_sending(id, wire::VarInt::from_u32(8));
  s.on_stop_sending(id, wire::VarInt::from_u32(9));
  // The first code, 8, is the one reported; the repeat with 9 neither replaces it nor queues
  // another event.
  EXPECT_EQ(drain(s), (std::vector<StreamEvent>{event::Stopped{id, wire::VarInt::from_u32(8)}}));
}

}  // namespace streams_test_file
