// Frames of 0-RTT and 1-RTT packets on an established server connection.
#include <gtest/gtest.h>

#include "established_fixture.hpp"
#include "velk-proto/testing/connection_internals.hpp"

namespace frame_intake_test_file {

namespace {

using namespace conn_test;

// ---- frame encoders ----

std::vector<uint8_t> enc(std::initializer_list<uint64_t> vars, std::vector<uint8_t> tail = {}) {
  // Values in vars are written as QUIC varints, which take 1, 2, 4 or 8 bytes by size, while tail
  // goes in raw for data, tokens and CIDs. The frame type is a varint too: 0xaf is above 63, so
  // ack_frequency starts with the two bytes 0x40 0xaf.
  std::vector<uint8_t> out;
  wire::BufWriter w(out);
  for (uint64_t v : vars) w.var_u64(v);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}
// The two zeros are the delay and the count of further ranges. first_range counts packets below
// largest, so ack_frame(0, 0) acknowledges packet 0 alone.
std::vector<uint8_t> ack_frame(uint64_t largest, uint64_t first_range) { return enc({0x02, largest, 0, 0, first_range}); }
std::vector<uint8_t> stop_sending(uint64_t id) { return enc({0x05, id, 0}); }
std::vector<uint8_t> new_token() { return enc({0x07, 1}, {0xaa}); }
// Type 0x0a carries a length but no offset, so the data starts at offset 0 and another frame can
// follow it in the same payload.
std::vector<uint8_t> stream(uint64_t id, std::string_view data) {
  return enc({0x0a, id, data.size()}, std::vector<uint8_t>(data.begin(), data.end()));
}
// STREAM with an offset and `len` pattern bytes.
std::vector<uint8_t> stream_at(uint64_t id, uint64_t offset, std::size_t len) {
  // Type 0x0e sets the offset and length bits and leaves FIN clear, so the stream's final size
  // stays open.
  return enc({0x0e, id, offset, len}, std::vector<uint8_t>(len, 0x5a));
}
std::vector<uint8_t> max_data(uint64_t v) { return enc({0x10, v}); }
std::vector<uint8_t> stream_data_blocked(uint64_t id) { return enc({0x15, id, 0}); }
std::vector<uint8_t> streams_blocked_bi(uint64_t limit) { return enc({0x16, limit}); }
std::vector<uint8_t> new_cid(uint64_t seq, uint64_t retire_prior_to, uint8_t fill) {
  // The tail grows from the CID outwards: 8 CID bytes, their length byte in front, then 16 token
  // bytes, 25 in total. The token has to stay last, because with_token in a later test overwrites
  // the final 16 bytes.
  std::vector<uint8_t> tail(8, fill);
  tail.insert(tail.begin(), 8);  // CID length
  tail.resize(tail.size() + 16, fill);  // reset token
  return enc({0x18, seq, retire_prior_to}, tail);
}
std::vector<uint8_t> retire_cid(uint64_t seq) { return enc({0x19, seq}); }
std::vector<uint8_t> path_challenge() { return enc({0x1a}, std::vector<uint8_t>(8, 7)); }
// The last zero is the reason length, so the close carries no text.
std::vector<uint8_t> app_close(uint64_t code) { return enc({0x1d, code, 0}); }
std::vector<uint8_t> handshake_done() { return enc({0x1e}); }
std::vector<uint8_t> immediate_ack() { return enc({0x1f}); }
std::vector<uint8_t> datagram(std::string_view d) {
  return enc({0x31, d.size()}, std::vector<uint8_t>(d.begin(), d.end()));
}
std::vector<uint8_t> ack_frequency(uint64_t seq, uint64_t delay_us, uint64_t threshold = 2) {
  // The wire order differs from the parameter order: the threshold comes before the delay, which
  // is in microseconds. The closing 3 is the reordering threshold.
  return enc({0xaf, seq, threshold, delay_us, 3});
}

// The delayed acknowledgement timer of path zero. Whether it is set after a packet shows whether
// the packet was taken as one that needs an acknowledgement.
const Timer kMaxAckDelay = Timer::path(PathId::ZERO, PathTimer::MaxAckDelay);

// ---- the table ----

struct Case {
  std::string name;
  std::vector<uint8_t> payload;
  // Passed on to the fixture, which then treats the payload as coming from a 0-RTT packet, where
  // fewer frame types are allowed.
  bool zero_rtt;
  std::optional<TransportErrorCode> code;  // none: accepted
  // Compared word for word, and just for cases that have a code.
  std::string reason;
};

TEST(FrameIntake, Table) {
  // The low two bits of a stream ID give initiator and direction. Seen from this server, 0 is a
  // peer bidirectional stream, 1 a local bidirectional one that nobody opened, 2 can only be
  // received on and 3 can only be sent on. The limits are tested from both sides: 2^60 streams
  // pass and 2^60 + 1 fail, 16'383'999 us pass and 16'384'000 us, which is 2^14 ms, fail.
  const std::vector<Case> cases = {
      {"empty payload", {}, false, TransportErrorCode::PROTOCOL_VIOLATION, "packet payload is empty"},
      {"truncated frame", {0x02, 0x05}, false, TransportErrorCode::FRAME_ENCODING_ERROR, "unexpected end"},
      {"ping", ping(), false, std::nullopt, ""},
      {"NEW_TOKEN", new_token(), false, TransportErrorCode::PROTOCOL_VIOLATION, "client sent NEW_TOKEN"},
      {"HANDSHAKE_DONE", handshake_done(), false, TransportErrorCode::PROTOCOL_VIOLATION,
       "client sent HANDSHAKE_DONE"},
      {"STREAMS_BLOCKED at 2^60", streams_blocked_bi(uint64_t(1) << 60), false, std::nullopt, ""},
      {"STREAMS_BLOCKED above 2^60", streams_blocked_bi((uint64_t(1) << 60) + 1), false,
       TransportErrorCode::FRAME_ENCODING_ERROR, "unrepresentable stream limit"},
      {"STOP_SENDING on recv-only", stop_sending(2), false, TransportErrorCode::STREAM_STATE_ERROR,
       "STOP_SENDING on recv-only stream"},
      {"STOP_SENDING on unopened", stop_sending(1), false, TransportErrorCode::STREAM_STATE_ERROR,
       "STOP_SENDING on unopened stream"},
      {"STREAM_DATA_BLOCKED on send-only", stream_data_blocked(3), false, TransportErrorCode::STREAM_STATE_ERROR,
       "STREAM_DATA_BLOCKED on send-only stream"},
      {"STREAM_DATA_BLOCKED on a peer stream", stream_data_blocked(0), false, std::nullopt, ""},
      {"ACK_FREQUENCY below 1 ms", ack_frequency(0, 999), false, TransportErrorCode::PROTOCOL_VIOLATION,
       "Requested Max Ack Delay in ACK_FREQUENCY frame is less than min_ack_delay"},
      {"ACK_FREQUENCY just below 2^14 ms", ack_frequency(0, 16'383'999), false, std::nullopt, ""},
      {"ACK_FREQUENCY at 2^14 ms", ack_frequency(0, 16'384'000), false, TransportErrorCode::PROTOCOL_VIOLATION,
       "Requested Max Ack Delay in ACK_FREQUENCY frame is 2^14 ms or more"},
      {"ACK_FREQUENCY at 2^62 - 1 us", ack_frequency(0, (uint64_t(1) << 62) - 1), false,
       TransportErrorCode::PROTOCOL_VIOLATION, "Requested Max Ack Delay in ACK_FREQUENCY frame is 2^14 ms or more"},
      {"0-RTT CRYPTO", crypto_frame(0, std::vector<uint8_t>{1}), true, TransportErrorCode::PROTOCOL_VIOLATION,
       "illegal frame type in 0-RTT"},
      {"0-RTT APPLICATION_CLOSE", app_close(0), true, TransportErrorCode::PROTOCOL_VIOLATION,
       "illegal frame type in 0-RTT"},
      {"0-RTT PATH_ACK", path_ack_frame(), true, TransportErrorCode::PROTOCOL_VIOLATION,
       "illegal frame type in 0-RTT"},
      {"0-RTT NEW_TOKEN passes the 0-RTT check", new_token(), true, TransportErrorCode::PROTOCOL_VIOLATION,
       "client sent NEW_TOKEN"},
      {"0-RTT PING", ping(), true, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each case, so that an error or a recorded sequence number from one row
    // can't change the outcome of the next.
    Established f;
    auto r = f.frames(c.payload, 5, c.zero_rtt);
    if (!c.code) {
      EXPECT_TRUE(r) << r.error().reason;
      continue;
    }
    // error() may be read only on a failed result. A row accepted by mistake ends the whole test
    // here, and the rows after it don't run.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, *c.code);
    EXPECT_EQ(r.error().reason, c.reason);
  }
}

TEST(FrameIntake, StopSendingOnLocalStreams) {
  Established f;
  ConnectionInternals::streams(*f.conn).set_params(10, 10, 100000, 1000, 1000, 1000);
  auto id = ConnectionInternals::streams(*f.conn).open(Dir::Bi, true);
  ASSERT_TRUE(id);
  EXPECT_TRUE(f.frames(stop_sending(id->value), 1));  // index 0: opened
  // IDs of one stream type are 4 apart, so this is the next local bidirectional stream. With one
  // stream opened, index 0 is below the count and passes, while index 1 equals it and is refused.
  auto r = f.frames(stop_sending(id->value + 4), 2);  // index 1 = streams opened
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason, "STOP_SENDING on unopened stream");
}

// ---- flags after the loop ----

TEST(FrameIntake, AckElicitingFlags) {
  struct Flag {
    std::string name;
    std::vector<uint8_t> payload;
    // PADDING and ACK ask for no acknowledgement by themselves. A packet needs just one frame of
    // another kind to arm the timer, whatever else it holds.
    bool arms_ack_timer;
  };
  const std::vector<Flag> cases = {
      {"PADDING only", padding(20), false},
      {"PING only", ping(), true},
      {"ACK only", ack_frame(0, 0), false},
      {"NEW_CONNECTION_ID and PATH_CHALLENGE", cat({new_cid(1, 0, 0x77), path_challenge()}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Established f;
    // ack_frame(0, 0) names packet 0, so that packet has to be sent first for the ACK to refer to
    // something this side sent.
    if (c.name == "ACK only") f.send(0, t0);
    ASSERT_TRUE(f.frames(c.payload, 3));
    EXPECT_EQ(ConnectionInternals::timers(*f.conn).is_set(kMaxAckDelay), c.arms_ack_timer);
  }
}

TEST(FrameIntake, CloseThenStream) {
  Established f;
  // A close doesn't end the frame loop. The connection turns to draining, and the frames behind
  // the close in the same packet are still applied.
  ASSERT_TRUE(f.frames(cat({connection_close(0, "bye"), stream(0, "hi")}), 1));
  EXPECT_TRUE(ConnectionInternals::state(*f.conn).is_draining());
  EXPECT_TRUE(ConnectionInternals::close_pending(*f.conn));
  // Index 0 stands for bidirectional streams. The value is the next index expected from the peer,
  // so taking stream 0 moves it from 0 to 1.
  EXPECT_EQ(ConnectionInternals::streams(*f.conn).next_remote[0], 1u);  // the stream after the close was taken

  // With two closes in one packet the later one is kept: the draining state ends up with the
  // application close and not the connection close before it.
  Established g;
  ASSERT_TRUE(g.frames(cat({connection_close(1, "first"), app_close(7)}), 1));
  const auto* d = ConnectionInternals::state(*g.conn).draining();
  ASSERT_TRUE(d && d->error);
  EXPECT_TRUE(d->error->application_closed());
}

TEST(FrameIntake, FailureKeepsEarlierEffectsAndArmsNothing) {
  Established f;
  // Frames take effect one at a time and nothing is rolled back. Stream 0 is opened first, then
  // the ACK breaks off after its largest field. The error leaves before the step that arms the
  // timer, so the STREAM frame gets no acknowledgement scheduled.
  auto r = f.frames(cat({stream(0, "hi"), std::vector<uint8_t>{0x02, 0x05}}), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, TransportErrorCode::FRAME_ENCODING_ERROR);
  EXPECT_EQ(ConnectionInternals::streams(*f.conn).next_remote[0], 1u);
  EXPECT_FALSE(ConnectionInternals::timers(*f.conn).is_set(kMaxAckDelay));
}

TEST(FrameIntake, MaxDataOnlyGrows) {
  Established f;
  ConnectionInternals::streams(*f.conn).max_data = 5000;
  // Packets can arrive out of order, so a smaller limit is an outdated one. It is ignored without
  // an error: 5000 stays after 4000 and gives way to 6000.
  ASSERT_TRUE(f.frames(max_data(4000), 1));
  EXPECT_EQ(ConnectionInternals::streams(*f.conn).max_data, 5000u);
  ASSERT_TRUE(f.frames(max_data(6000), 2));
  EXPECT_EQ(ConnectionInternals::streams(*f.conn).max_data, 6000u);
}

TEST(FrameIntake, DatagramEventOnlyWhenQueueWasEmpty) {
  Established f;
  // The event announces that the queue is no longer empty. "a" finds it empty and raises the
  // event, "b" joins the queue silently, so a reader has to drain the queue instead of counting
  // events.
  ASSERT_TRUE(f.frames(cat({datagram("a"), datagram("b")}), 1));
  int received = 0;
  for (auto& e : ConnectionInternals::events(*f.conn))
    received += std::holds_alternative<app_event::DatagramReceived>(e);
  EXPECT_EQ(received, 1);
}

// The endpoint copies a kept datagram into a receive block it shares with others: a frame held
// as a slice keeps that whole block alive, so small ones are copied out of it even when their
// packet is small.
TEST(FrameIntake, SmallFramesOfASharedReceiveBlockAreCopiedOut) {
  Established f;
  constexpr std::size_t kBlock = 1472;
  // The capacity stands in for the shared block: the storage is 1472 bytes however few are filled.
  // The datagram frame takes 1 + 2 + 200 bytes and the stream frame 1 + 1 + 2 + 2 + 100, together
  // 309, which is below 1472 / 4 = 368.
  common::BytesMut payload = common::BytesMut::with_capacity(kBlock);
  payload.extend(cat({datagram(std::string(200, 'd')), stream_at(0, 1000, 100)}));
  ASSERT_LT(payload.size(), kBlock / 4);
  // Built by hand instead of through f.frames, so that the test decides which storage lies behind
  // the payload.
  Packet packet{short_header(f.loc, 1), common::Bytes{}, std::move(payload)};
  // The test calls process_data_frames directly, so it also records packet 1 as received itself.
  f.data_pns().ack.insert_received(1, t0);
  ASSERT_TRUE(ConnectionInternals::process_data_frames(*f.conn, t0, f.np, PathId::ZERO, 1, packet));

  ASSERT_EQ(ConnectionInternals::datagrams(*f.conn)->incoming.size(), 1u);
  // The payload is 200 bytes long either way. The storage size is what tells a copy of its own
  // from a slice of the 1472 byte block.
  EXPECT_LT(ConnectionInternals::datagrams(*f.conn)->incoming.front().payload.storage_size(), kBlock);
  const auto& rs = ConnectionInternals::streams(*f.conn).recv.at(StreamId(0));
  ASSERT_TRUE(rs);
  // The data starts at offset 1000 with nothing before it, so it can't be read yet and stays in
  // the buffer, where its allocation can be measured.
  EXPECT_EQ(rs->buffer.allocated(), 100u) << "the stream piece holds only its own bytes";
}

// ---- connection IDs ----

TEST(FrameIntake, NewConnectionIdRotatesOffHandshakeCid) {
  Established f;
  ASSERT_EQ(ConnectionInternals::remote_cids(*f.conn).at(PathId::ZERO).active_seq(), 0u);
  // retire_prior_to is 0, so the peer doesn't demand a change. The connection still moves to the
  // first CID it is issued and queues the handshake one for retirement.
  ASSERT_TRUE(f.frames(new_cid(1, 0, 0x77), 1));
  EXPECT_EQ(ConnectionInternals::remote_cids(*f.conn).at(PathId::ZERO).active_seq(), 1u);
  const auto& retire = space(ConnectionInternals::spaces(*f.conn), SpaceId::Data).pending.retire_cids;
  ASSERT_EQ(retire.size(), 1u);
  EXPECT_EQ(retire[0], std::pair(PathId::ZERO, uint64_t(0)));
  bool token = false;
  // The new CID brings its own reset token. The endpoint learns of it through an event, and
  // peer_params holds a token as well.
  for (auto& e : f.endpoint_events()) token |= std::holds_alternative<EndpointEvent::ResetToken>(e.value);
  EXPECT_TRUE(token);
  ASSERT_TRUE(ConnectionInternals::peer_params(*f.conn).stateless_reset_token);

  // Sequence 0 is retired now: a frame carrying it again changes nothing.
  auto& logs = LogCapture::start();
  // The packet is accepted and no state moves, so the log line is what shows that the frame was
  // recognised as retired and dropped, although its CID bytes are new.
  ASSERT_TRUE(f.frames(new_cid(0, 0, 0x55), 2));
  EXPECT_EQ(logs.count("discarding already-retired"), 1u);
  EXPECT_EQ(ConnectionInternals::remote_cids(*f.conn).at(PathId::ZERO).active_seq(), 1u);
}

// A NEW_CONNECTION_ID sent again because its acknowledgement was lost changes nothing, active
// or not; one that gives a stored sequence number another CID or reset token is refused rather
// than swapping the CID we send to.
TEST(FrameIntake, NewConnectionIdRepeatedOrConflicting) {
  // Changes the 16 token bytes at the end and leaves the CID as it was, so a conflict can come
  // from the token alone.
  auto with_token = [](uint64_t seq, uint8_t fill, uint8_t token_fill) {
    std::vector<uint8_t> b = new_cid(seq, 0, fill);
    std::fill(b.end() - 16, b.end(), token_fill);
    return b;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> again;
    bool accepted;
  };
  // Before each case sequence 1 is active with fill 0x77 and sequence 2 is stored with 0x78. The
  // accepted rows repeat one of them byte for byte. The refused rows differ in the CID and token,
  // or in the token alone.
  const Case cases[] = {
      {"the active CID repeated", new_cid(1, 0, 0x77), true},
      {"a stored CID repeated", new_cid(2, 0, 0x78), true},
      {"the active sequence with another CID", new_cid(1, 0, 0x79), false},
      {"a stored sequence with another CID", new_cid(2, 0, 0x79), false},
      {"a stored sequence with another token", with_token(2, 0x78, 0x11), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Established f;
    ASSERT_TRUE(f.frames(cat({new_cid(1, 0, 0x77), new_cid(2, 0, 0x78)}), 1));
    auto& cids = ConnectionInternals::remote_cids(*f.conn).at(PathId::ZERO);
    ASSERT_EQ(cids.active_seq(), 1u);
    // A copy, because cids is a reference and would show a swapped CID on both sides of the
    // comparison.
    const ConnectionId active = cids.active();
    auto& retire = space(ConnectionInternals::spaces(*f.conn), SpaceId::Data).pending.retire_cids;
    // The setup has queued the retirement of sequence 0 and raised a reset token event. Both are
    // dropped, so whatever is found below comes from the second packet.
    retire.clear();
    f.endpoint_events();
    auto r = f.frames(c.again, 2);
    EXPECT_EQ(bool(r), c.accepted);
    if (!r) {
      EXPECT_EQ(r.error().code, TransportErrorCode::PROTOCOL_VIOLATION);
    }
    // These hold for accepted and refused frames alike: a refusal must not leave a partial change
    // behind.
    EXPECT_EQ(cids.active_seq(), 1u);
    EXPECT_EQ(cids.active(), active);
    EXPECT_TRUE(retire.empty());
    EXPECT_TRUE(f.endpoint_events().empty());
  }
}

// A jump of retire_prior_to retires the first five numbers below it at once; a CID issued below it
// that arrives late (its frame reordered or sent again) is retired then, once while it is queued.
TEST(FrameIntake, LateCidBelowRetirePriorToIsRetiredOnArrival) {
  Established f;
  ASSERT_TRUE(f.frames(new_cid(1, 0, 0x71), 1));
  auto& retire = space(ConnectionInternals::spaces(*f.conn), SpaceId::Data).pending.retire_cids;
  // Removes sequence 0, which was queued when the connection moved to sequence 1.
  retire.clear();
  ASSERT_TRUE(f.frames(new_cid(9, 9, 0x79), 2));
  using Retire = std::pair<PathId, uint64_t>;
  auto zero = [](uint64_t seq) { return Retire(PathId::ZERO, seq); };
  ASSERT_EQ(std::vector<Retire>(retire.begin(), retire.end()),
            (std::vector<Retire>{zero(1), zero(2), zero(3), zero(4), zero(5)}));
  // 7 is below 9 and not among the five retired at once, so it is queued on arrival. Its repeat
  // finds it queued already, and 3 was in the first five, so the three packets add a single entry.
  ASSERT_TRUE(f.frames(new_cid(7, 0, 0x77), 3));
  ASSERT_TRUE(f.frames(new_cid(7, 0, 0x77), 4));
  ASSERT_TRUE(f.frames(new_cid(3, 0, 0x73), 5));
  EXPECT_EQ(std::vector<Retire>(retire.begin(), retire.end()),
            (std::vector<Retire>{zero(1), zero(2), zero(3), zero(4), zero(5), zero(7)}));
  EXPECT_EQ(ConnectionInternals::remote_cids(*f.conn).at(PathId::ZERO).active_seq(), 9u);
}

TEST(FrameIntake, RetiredCidQueueLimit) {
  for (std::size_t queued : {45u, 46u}) {
    SCOPED_TRACE(queued);
    Established f;
    auto& retire = space(ConnectionInternals::spaces(*f.conn), SpaceId::Data).pending.retire_cids;
    // The filler uses sequence 99, so none of it coincides with the 0 to 4 that the frame adds.
    // The queue may hold 50: 45 + 5 fits exactly, and 46 + 5 = 51 is refused.
    retire.assign(queued, std::pair(PathId::ZERO, uint64_t(99)));
    auto r = f.frames(new_cid(5, 5, 0x77), 1);  // retires 0..4
    if (queued == 45) {
      EXPECT_TRUE(r);
      EXPECT_EQ(retire.size(), 50u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, TransportErrorCode::CONNECTION_ID_LIMIT_ERROR);
      EXPECT_EQ(r.error().reason, "queued too many retired CIDs");
    }
  }
}

TEST(FrameIntake, RetireConnectionId) {
  Established f;
  ConnectionInternals::local_cid_state(*f.conn).clear();
  auto& logs = LogCapture::start();
  // Without CID state for the path the frame is logged and skipped, and the connection goes on.
  ASSERT_TRUE(f.frames(retire_cid(0), 1));
  EXPECT_EQ(logs.count("RETIRE_CONNECTION_ID for unknown path"), 1u);

  // Three active; after one is retired, more are allowed only while fewer than the peer's limit
  // (capped at 12) remain.
  for (uint64_t limit : {2u, 4u}) {
    SCOPED_TRACE(limit);
    // The connection is shared by both passes, so the state left by the first is removed before a
    // new one with three CIDs goes in.
    ConnectionInternals::local_cid_state(*f.conn).erase(PathId::ZERO);
    ConnectionInternals::local_cid_state(*f.conn).emplace(PathId::ZERO, CidState(8, std::nullopt, t0, 3));
    ConnectionInternals::peer_params(*f.conn).active_connection_id_limit = wire::VarInt::from_u32(uint32_t(limit));
    // Empties the event list, so the single event expected below must come from the retirement.
    f.endpoint_events();
    ASSERT_TRUE(f.frames(retire_cid(0), 2 + limit));
    auto events = f.endpoint_events();
    ASSERT_EQ(events.size(), 1u);
    const auto* r = std::get_if<EndpointEvent::RetireConnectionId>(&events[0].value);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->sequence, 0u);
    // Two CIDs remain after the retirement. With a limit of 2 there is no room for another, with a
    // limit of 4 there is.
    EXPECT_EQ(r->allow_more_cids, limit == 4);
  }
}

// ---- connection flow control ----

// A peer that withholds the first byte of every stream it opens fills each stream's window with
// data nobody can read: the connection window caps the sum, exactly.
TEST(FrameIntake, ConnectionWindowCapsWhatStreamsHold) {
  Established f;
  const uint64_t window = ConnectionInternals::streams(*f.conn).local_max_data;
  const uint64_t per_stream = f.tc->stream_receive_window.into_inner();
  EXPECT_EQ(window, uint64_t{8} << 20);
  uint64_t counted = 0, pn = 1, index = 0;
  // Flow control counts up to the highest offset received, not the bytes that arrived. per_stream
  // - 1 bytes at offset 1 end at per_stream, so the stream uses its whole window although byte 0
  // is missing. The loop stops when another full stream would pass the connection window.
  for (; counted + per_stream <= window; ++index, counted += per_stream)
    ASSERT_TRUE(f.frames(stream_at(index * 4, 1, per_stream - 1), pn++)) << index;
  // The rest of the connection window is taken; one byte more is refused.
  ASSERT_TRUE(f.frames(stream_at(index * 4, 1, window - counted - 1), pn++));
  EXPECT_EQ(ConnectionInternals::streams(*f.conn).data_recvd, window);
  // The stream is new and far below its own window, so the refusal can only come from the
  // connection window.
  auto r = f.frames(stream_at((index + 1) * 4, 1, 1), pn++);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, TransportErrorCode::FLOW_CONTROL_ERROR);
}

// ---- acknowledgement frequency ----

TEST(FrameIntake, AckFrequencySequence) {
  Established f;
  // The timer runs from the earliest packet still waiting for an acknowledgement. Setting that
  // time by hand lets the new delay move the timer to a known point, t0 + 5 ms.
  f.data_pns().ack.earliest_unacked_ack_eliciting = t0;
  ASSERT_TRUE(f.frames(ack_frequency(0, 5000, 4), 1));
  EXPECT_EQ(ConnectionInternals::local_ack_delay(*f.conn), 5ms);
  EXPECT_EQ(f.data_pns().ack.ack_eliciting_threshold, 4u);
  EXPECT_EQ(ConnectionInternals::timers(*f.conn).get(kMaxAckDelay), t0 + 5ms);

  ASSERT_TRUE(f.frames(ack_frequency(0, 9000), 2));  // same sequence: ignored
  EXPECT_EQ(ConnectionInternals::local_ack_delay(*f.conn), 5ms);

  // The sequence number is recorded before the delay is checked. The refused frame thus uses up
  // number 1, and a correct frame with the same number counts as old.
  EXPECT_FALSE(f.frames(ack_frequency(1, 999), 3));
  ASSERT_TRUE(f.frames(ack_frequency(1, 9000), 4));  // its sequence stayed recorded
  EXPECT_EQ(ConnectionInternals::local_ack_delay(*f.conn), 5ms);
}

// The peer numbers its ACK_FREQUENCY frames on its own: sending ours changes nothing about which
// of the peer's are new, and the peer's numbers do not move ours.
TEST(FrameIntake, AckFrequencySequencesOfBothSidesAreApart) {
  Established f;
  // Our own frame goes out once it is configured here and the peer has announced a min_ack_delay,
  // which is how it shows support for the extension.
  f.tc->ack_frequency = AckFrequencyConfig{};
  ConnectionInternals::peer_params(*f.conn).min_ack_delay = wire::VarInt::from_u32(1000);
  std::vector<uint8_t> buf;
  ASSERT_TRUE(f.conn->next_transmit(t0, 1, buf));
  ASSERT_TRUE(ConnectionInternals::ack_frequency_in_flight(*f.conn));  // ours, sequence 0
  EXPECT_EQ(ConnectionInternals::ack_delay(*f.conn).next_outgoing_sequence_number, 1u);

  // Our sequence 0 is already out. With one counter for both sides, the peer's 0 would look old
  // and be dropped.
  ASSERT_TRUE(f.frames(ack_frequency(0, 5000, 4), 1));
  EXPECT_EQ(ConnectionInternals::local_ack_delay(*f.conn), 5ms);
  EXPECT_EQ(f.data_pns().ack.ack_eliciting_threshold, 4u);
  // Sequence numbers may skip; 7 is newer than 0 and that is enough. Our next number stays 1.
  ASSERT_TRUE(f.frames(ack_frequency(7, 8000), 2));
  EXPECT_EQ(ConnectionInternals::local_ack_delay(*f.conn), 8ms);
  EXPECT_EQ(ConnectionInternals::ack_delay(*f.conn).next_outgoing_sequence_number, 1u);
}

// The longest delay a peer may ask for still has acknowledgements go out: the timer is armed for
// it. An absurd one ends the connection instead of stalling acknowledgements for years.
TEST(FrameIntake, AckFrequencyDelayIsBounded) {
  Established f;
  f.data_pns().ack.earliest_unacked_ack_eliciting = t0;
  ASSERT_TRUE(f.frames(cat({ack_frequency(0, 16'383'999), ping()}), 1));
  EXPECT_EQ(ConnectionInternals::local_ack_delay(*f.conn), 16'383'999us);
  EXPECT_EQ(ConnectionInternals::timers(*f.conn).get(kMaxAckDelay), t0 + 16'383'999us);

  // 2^62 - 1 us is the largest value a varint can carry, roughly 146 000 years. The refused frame
  // leaves the delay accepted before it in force.
  auto r = f.frames(cat({ack_frequency(1, (uint64_t(1) << 62) - 1), ping()}), 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, TransportErrorCode::PROTOCOL_VIOLATION);
  EXPECT_EQ(ConnectionInternals::local_ack_delay(*f.conn), 16'383'999us);
}

TEST(FrameIntake, ImmediateAckReachesAbandonedSpaces) {
  Established f;
  auto& data = space(ConnectionInternals::spaces(*f.conn), SpaceId::Data);
  // Gives the connection a second packet number space, whose path is then marked abandoned. The
  // frame arrives on path zero and still has to set ack_now in both.
  data.number_spaces.emplace(PathId(3), PacketNumberSpace{});
  ConnectionInternals::abandoned_paths(*f.conn).insert(PathId(3));
  ASSERT_TRUE(f.frames(immediate_ack(), 1));
  EXPECT_TRUE(data.lookup(PathId::ZERO).ack.ack_now);
  EXPECT_TRUE(data.lookup(PathId(3)).ack.ack_now);
}

TEST(FrameIntake, StreamCountCredit) {
  for (uint64_t gap : {12u, 13u}) {  // 100 concurrent streams: more than 12 asks for credit
    SCOPED_TRACE(gap);
    Established f;
    auto& s = ConnectionInternals::streams(*f.conn);
    // The credit to announce is the current limit minus the last one sent: 112 - 100 = 12 is not
    // enough for a new frame, 113 - 100 = 13 is.
    s.max_concurrent_remote_count[0] = 100;
    s.sent_max_remote[0] = 100;
    s.max_remote[0] = 100 + gap;
    space(ConnectionInternals::spaces(*f.conn), SpaceId::Data).pending.max_bi_streams = false;
    // A PING touches no stream, so the credit check must run after the frames of a packet whatever
    // they were.
    ASSERT_TRUE(f.frames(ping(), 1));
    EXPECT_EQ(space(ConnectionInternals::spaces(*f.conn), SpaceId::Data).pending.max_bi_streams, gap == 13);
  }
}

}  // namespace

}  // namespace frame_intake_test_file
