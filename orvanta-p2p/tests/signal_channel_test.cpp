#include "orvanta-p2p/server/connection/signal_channel.hpp"

#include <gtest/gtest.h>

#include "orvanta-p2p-proto/capsule.hpp"
#include "orvanta-p2p/proto/server/connection/peer_protocol_state.hpp"

namespace signal_channel_test_file {

using namespace orvanta_p2p::proto::server::connection;
using orvanta_p2p::server::connection::take_signal_chunk;

PubKey key(uint8_t fill) {
  PubKey k;
  k.bytes.fill(fill);
  return k;
}

common::Bytes offer(uint64_t session) {
  orvanta_p2p_proto::SignalingCapsulePayload p{
      session, key(0x11), key(0x22), {{common::SocketAddr(common::IpAddr::v4(192, 0, 2, 1).to_v6_mapped(), 4433)}}};
  return orvanta_p2p_proto::encode_signaling_capsule(orvanta_p2p_proto::OFFER_CAPSULE_TYPE, p);
}

// `bytes` in storage of `capacity` bytes, as a receive buffer hands them on.
common::Bytes in_storage(std::span<const uint8_t> bytes, std::size_t capacity) {
  auto b = common::BytesMut::with_capacity(capacity);
  b.extend(bytes);
  return std::move(b).freeze();
}

// Capsules split across chunks come out whole and in order, cut from whichever chunk held them;
// a small capsule cut from a large buffer does not hold that buffer while it waits for its target.
TEST(SignalChunks, SplitCapsulesComeOutInOrderAndSmallOnesDoNotPinLargeStorage) {
  PeerProtocolState state{key(0x11), orvanta_p2p::server::ServerSettings{}};
  common::SourceBudget budget(16 << 20, 256 << 10);  // outlives the capsule begun
  masque_proto::BegunCapsule begun;
  const common::IpAddr source = common::IpAddr::v4(192, 0, 2, 9);
  const common::async::Waker waker;
  const masque_proto::CapsuleGate gate{budget, source, waker};
  const auto a = offer(1), b = offer(2), c = offer(3);
  std::vector<uint8_t> all;
  for (const auto* x : {&a, &b, &c}) all.insert(all.end(), x->span().begin(), x->span().end());
  const std::size_t cut = a.size() + 10;  // inside b
  EXPECT_TRUE(take_signal_chunk(state, begun, gate, 5, in_storage(std::span(all).first(cut), 64 * 1024), "test"));
  EXPECT_TRUE(take_signal_chunk(state, begun, gate, 5, in_storage(std::span(all).subspan(cut), 64 * 1024), "test"));
  EXPECT_TRUE(begun.empty());
  ASSERT_EQ(state.events.size(), 3u);
  const common::Bytes* want[] = {&a, &b, &c};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& o = std::get<PeerEvent::Offer>(state.events[i].kind);
    EXPECT_EQ(o.session_id, i + 1);
    EXPECT_EQ(o.wire, *want[i]);
    EXPECT_LE(o.wire.storage_size(), 2048u) << i;
  }
}

common::Bytes largest_offer(uint64_t session) {
  orvanta_p2p_proto::SignalingCapsulePayload p{session, key(0x11), key(0x22), {}};
  p.candidates.assign(3636, {common::SocketAddr(common::IpAddr::v4(192, 0, 2, 1).to_v6_mapped(), 4433)});
  return orvanta_p2p_proto::encode_signaling_capsule(orvanta_p2p_proto::OFFER_CAPSULE_TYPE, p);
}

// With its source's share of the capsule budget full, a large capsule whose header came cut in two
// is held back once the next chunk ends inside it (all of that chunk is its, kept), while one the
// next chunk completes goes through without asking, with the capsule behind it. The budget has no
// open part, so the share binds from the start.
TEST(SignalChunks, OnlyACapsuleAChunkEndsInsideWaitsForTheBudget) {
  common::SourceBudget budget(16 << 20, 256 << 10);
  const common::IpAddr source = common::IpAddr::v4(192, 0, 2, 9);
  const common::async::Waker waker;
  const masque_proto::CapsuleGate gate{budget, source, waker};
  const auto big = largest_offer(1), small = offer(2);
  common::BudgetClaim others;
  ASSERT_TRUE(others.acquire(budget, source, budget.share() - big.size() + 1, waker));

  PeerProtocolState held{key(0x11), orvanta_p2p::server::ServerSettings{}};
  masque_proto::BegunCapsule held_begun;
  EXPECT_TRUE(take_signal_chunk(held, held_begun, gate, 5, common::Bytes::copy_from(big.span().first(3)), "test"));
  EXPECT_FALSE(take_signal_chunk(held, held_begun, gate, 5, common::Bytes::copy_from(big.span().subspan(3, 40000)), "test"));
  EXPECT_EQ(held_begun.size(), 40003u);
  EXPECT_FALSE(held_begun.may_read_on(gate));
  EXPECT_EQ(budget.waiting(), 1u);

  PeerProtocolState whole{key(0x11), orvanta_p2p::server::ServerSettings{}};
  masque_proto::BegunCapsule whole_begun;
  std::vector<uint8_t> rest(big.span().begin() + 3, big.span().end());
  rest.insert(rest.end(), small.span().begin(), small.span().end());
  EXPECT_TRUE(take_signal_chunk(whole, whole_begun, gate, 5, common::Bytes::copy_from(big.span().first(3)), "test"));
  EXPECT_TRUE(take_signal_chunk(whole, whole_begun, gate, 5, common::Bytes::copy_from(rest), "test"));
  EXPECT_TRUE(whole_begun.empty());
  ASSERT_EQ(whole.events.size(), 2u);
  EXPECT_EQ(std::get<PeerEvent::Offer>(whole.events[0].kind).wire, big);
  EXPECT_EQ(std::get<PeerEvent::Offer>(whole.events[1].kind).wire, small);

  others.release();
  EXPECT_TRUE(held_begun.may_read_on(gate));
  EXPECT_TRUE(take_signal_chunk(held, held_begun, gate, 5, common::Bytes::copy_from(big.span().subspan(40003)), "test"));
  ASSERT_EQ(held.events.size(), 1u);
  EXPECT_EQ(std::get<PeerEvent::Offer>(held.events[0].kind).wire, big);
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_EQ(budget.waiting(), 0u);
}

}  // namespace signal_channel_test_file
