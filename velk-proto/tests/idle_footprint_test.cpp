// What an established, quiet connection holds: the first path's records inline in the connection,
// no tree for other paths, no boxes for state that only losses, key updates or 0-RTT need; and the
// sizes of the records a server keeps per idle peer, held by compile-time checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "established_fixture.hpp"
#include "velk-proto/connection/assembler.hpp"
#include "velk-proto/connection/cubic.hpp"
#include "velk-proto/testing/connection_internals.hpp"

namespace idle_footprint_test_file {

namespace {

using namespace conn_test;

// The records a server keeps for every idle peer. A field added here costs every such peer: these
// bounds are to be raised only knowingly.
static_assert(sizeof(Connection) <= 2616, "the connection record grew");
static_assert(sizeof(CidQueue) <= 200, "the peer's CIDs of a path grew");
static_assert(sizeof(PeerParams) <= 64, "what is kept of the peer's parameters grew");
static_assert(sizeof(PathState) <= 424, "the path record grew");
static_assert(sizeof(PacketNumberSpace) <= 368, "the number space grew");
static_assert(sizeof(BlackHoleDetector) <= 40, "the black-hole detector grew");
static_assert(sizeof(MtuDiscovery) <= 104, "the MTU search grew");
static_assert(sizeof(TimerTable) <= 136, "the timer table grew");
// A quiet path's counters: base frames' low bits in place, the rest boxed.
static_assert(sizeof(FrameCounters) <= 56 && sizeof(PathCounters) <= 208, "a path's counters grew");
// Aligned to a word, not to 16 bytes: the number space, the packet space and the connection that
// hold it keep no padding for it.
static_assert(alignof(DuplicateWindow) == 8 && sizeof(DuplicateWindow) == 24);
static_assert(alignof(Connection) == 8);
// With the allocator's header, a receive stream's record stays within 96 bytes (an idle HTTP/3
// peer has four) and the congestion controller within 112.
static_assert(sizeof(streams::RecvStreamState) + sizeof(void*) <= 96, "the receive record grew past its block");
static_assert(sizeof(Cubic) + sizeof(void*) <= 112, "the congestion controller grew past its block");
// The frames waiting to be sent again: a word per list, as they are empty nearly always.
static_assert(sizeof(common::SlimVec<StreamCode>) == 8 && sizeof(common::SlimSet<StreamId>) == 8);
static_assert(sizeof(Retransmits) <= 80, "the record of frames to send again grew");
// A queue is a word; a stream we send on, idle and drained, stays within 112 bytes with the
// allocator's header.
static_assert(sizeof(common::RingQueue<int>) == 8);
static_assert(sizeof(streams::SendStreamState) + sizeof(void*) <= 112, "the send record grew past its block");
static_assert(sizeof(common::SlimOptional<uint64_t>) == 8 && sizeof(common::SlimOptional<Instant>) == 8 &&
              sizeof(common::SlimOptional<common::Duration>) == 8 && sizeof(common::SlimOptional<wire::VarInt>) == 8);

TEST(IdleFootprint, FirstPathRecordsLiveInline) {
  Established f;
  Connection& c = *f.conn;
  ASSERT_TRUE(ConnectionInternals::path_find(c, PathId::ZERO));
  EXPECT_FALSE(ConnectionInternals::paths(c).has_tree());
  EXPECT_FALSE(ConnectionInternals::remote_cids(c).has_tree());
  EXPECT_FALSE(ConnectionInternals::local_cid_state(c).has_tree());
  EXPECT_FALSE(space(ConnectionInternals::spaces(c), SpaceId::Data).number_spaces.has_tree());
  ConnectionInternals::path_stats_mut(c, PathId::ZERO).udp_rx.datagrams = 3;
  EXPECT_FALSE(ConnectionInternals::path_stats_map(c).has_tree());
  EXPECT_EQ(c.path_stats(PathId::ZERO)->udp_rx.datagrams, 3u);
  // Nothing was declared lost, no key update happened, no 0-RTT was accepted.
  EXPECT_FALSE(f.data_pns().lost_packets);
  EXPECT_FALSE(ConnectionInternals::keys(c).prev);
  EXPECT_FALSE(ConnectionInternals::keys(c).zero_rtt);
  EXPECT_FALSE(ConnectionInternals::pending_observed_address(c).has_value());
  // The Initial and Handshake keys were discarded, and their box with them; reading them does
  // not bring it back.
  EXPECT_FALSE(ConnectionInternals::keys(c).handshake_levels);
  EXPECT_FALSE(ConnectionInternals::keys(c).of(SpaceId::Initial));
  EXPECT_FALSE(ConnectionInternals::keys(c).of(SpaceId::Handshake));
  EXPECT_FALSE(ConnectionInternals::keys(c).handshake_levels);
  EXPECT_TRUE(ConnectionInternals::keys(c).of(SpaceId::Data));
  EXPECT_FALSE(ConnectionInternals::ack_frequency_in_flight(c));
  // The early spaces went, and the long headers' connection IDs with them.
  EXPECT_FALSE(ConnectionInternals::spaces(c).early_held());
  EXPECT_TRUE(c.handshake_cid().empty());
  EXPECT_TRUE(c.rem_handshake_cid().empty());
  // Only base-protocol frames were counted: no box for the extensions' counts.
  EXPECT_FALSE(ConnectionInternals::path_stats_mut(c, PathId::ZERO).frame_tx.boxed());
  EXPECT_FALSE(ConnectionInternals::path_stats_mut(c, PathId::ZERO).frame_rx.boxed());
  // No challenge is outstanding, and its list holds no block.
  EXPECT_EQ(ConnectionInternals::path_data(c, PathId::ZERO).challenges.capacity(), 0u);
  // No datagram was sent or received: no queues.
  EXPECT_FALSE(ConnectionInternals::datagrams(c));
}

// The datagram queues go once drained, unless they count a drop the statistics still report.
TEST(IdleFootprint, DatagramQueuesGoWhenDrainedUnlessTheyCountADrop) {
  Established f;
  Connection& c = *f.conn;
  ConnectionInternals::datagrams_mut(c).outgoing.push_back(common::Bytes::copy_from("x"));
  ConnectionInternals::datagrams(c)->outgoing_total = 1;
  c.release_idle_memory();
  ASSERT_TRUE(ConnectionInternals::datagrams(c));
  ConnectionInternals::datagrams(c)->outgoing.clear();
  ConnectionInternals::datagrams(c)->outgoing_total = 0;
  c.release_idle_memory();
  EXPECT_FALSE(ConnectionInternals::datagrams(c));
  EXPECT_FALSE(c.recv_datagram());
  EXPECT_FALSE(ConnectionInternals::datagrams(c));  // reading an empty queue makes none
  ConnectionInternals::datagrams_mut(c).incoming_dropped = 2;
  c.release_idle_memory();
  ASSERT_TRUE(ConnectionInternals::datagrams(c));
  EXPECT_EQ(c.stats().datagrams_rx_dropped, 2u);
}

// The box of the early levels' keys is made by the first of them and goes with the last.
TEST(IdleFootprint, EarlyKeysBoxGoesWithTheLastOfThem) {
  LevelKeys hs;
  ConnectionKeys k;
  EXPECT_FALSE(k.handshake_levels);
  k.slot(SpaceId::Initial) = hs.server();
  k.slot(SpaceId::Handshake) = hs.server();
  ASSERT_TRUE(k.handshake_levels);
  k.discard(SpaceId::Initial);
  EXPECT_TRUE(k.handshake_levels);
  EXPECT_FALSE(k.of(SpaceId::Initial));
  EXPECT_TRUE(k.of(SpaceId::Handshake));
  k.discard(SpaceId::Handshake);
  EXPECT_FALSE(k.handshake_levels);
  k.discard(SpaceId::Handshake);  // again: nothing to drop
  EXPECT_FALSE(k.handshake_levels);
  k.slot(SpaceId::Data) = hs.server();  // the 1-RTT keys live inline
  EXPECT_FALSE(k.handshake_levels);
  EXPECT_TRUE(k.of(SpaceId::Data));
}

// A variable-length integer's none is all ones, which no integer below 2^62 reaches.
TEST(IdleFootprint, SlimOptionalOfAVarInt) {
  common::SlimOptional<wire::VarInt> v = std::optional<wire::VarInt>();
  EXPECT_FALSE(v);
  for (wire::VarInt x : {wire::VarInt::from_u32(0), wire::VarInt::max()}) {
    v = x;
    ASSERT_TRUE(v);
    EXPECT_EQ(v->into_inner(), x.into_inner());
    EXPECT_EQ(v, std::optional<wire::VarInt>(x));
  }
}

// The state to return to after a spurious congestion event is boxed: made by the event, kept
// through the events after it, given back by the undo or the confirmation.
TEST(IdleFootprint, CubicUndoStateOnlyWhileAnEpisodeIsOpen) {
  Cubic c(std::make_shared<CubicConfig>(), 1200);
  EXPECT_FALSE(c.pre_congestion_state());
  const Cubic::State before = c.state();
  c.on_congestion_event(t0 + 1s, t0 + 500ms, false, false, 1200, 5);
  EXPECT_EQ(c.pre_congestion_state(), before);
  c.on_congestion_event(t0 + 3s, t0 + 2s, false, false, 1200, 9);
  EXPECT_EQ(c.pre_congestion_state(), before);  // still the state before the first event
  c.on_spurious_congestion_event();
  EXPECT_FALSE(c.pre_congestion_state());
  EXPECT_EQ(c.state().window, before.window);

  c.on_congestion_event(t0 + 5s, t0 + 4s, false, false, 1200, 12);
  EXPECT_TRUE(c.pre_congestion_state());
  c.on_congestion_confirmed();
  EXPECT_FALSE(c.pre_congestion_state());
  const Cubic copy = c;  // a clone carries no box it does not need
  EXPECT_FALSE(copy.pre_congestion_state());
}

// A stream read in order never makes the reassembly buffer's box; compaction and unordered
// reading make it, and what it keeps (merge count, compaction work, received ranges) holds.
TEST(IdleFootprint, ReassemblyBoxOnlyForCompactionAndUnorderedReading) {
  const std::vector<uint8_t> data(100, 7);
  ReassemblyBuffer b;
  b.insert(0, common::Bytes::copy_from(data), data.size());
  b.insert(200, common::Bytes::copy_from(data), data.size());
  auto first = b.read(1000, true);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->offset, 0u);
  EXPECT_FALSE(b.read(1000, true));  // the gap at 100
  EXPECT_FALSE(b.rare_held());
  EXPECT_EQ(b.chunks_after_merge(), 0u);
  EXPECT_EQ(b.compaction_work(), 0u);

  EXPECT_EQ(b.merge(), 1u);
  EXPECT_TRUE(b.rare_held());
  EXPECT_EQ(b.chunks_after_merge(), 1u);
  EXPECT_GT(b.compaction_work(), 0u);

  ASSERT_TRUE(b.ensure_ordering(false));
  b.insert(50, common::Bytes::copy_from(std::vector<uint8_t>(200, 8)), 200);  // only [100, 200) is new
  std::size_t got = 0;
  std::vector<uint64_t> offsets;
  while (auto c = b.read(1000, false)) {
    got += c->bytes.size();
    offsets.push_back(c->offset);
  }
  std::sort(offsets.begin(), offsets.end());
  EXPECT_EQ(got, 200u);
  EXPECT_EQ(offsets, (std::vector<uint64_t>{100, 200}));

  b.reinit();
  EXPECT_EQ(b.chunks_after_merge(), 0u);
  EXPECT_TRUE(b.ensure_ordering(true));  // ordered again after reinit
}

}  // namespace

}  // namespace idle_footprint_test_file
