#include "orvanta-p2p/server/connection/signal_path.hpp"

#include <deque>

#include <gtest/gtest.h>

#include "orvanta-p2p-proto/capsule.hpp"
#include "orvanta-p2p/server/connection/inbox.hpp"

namespace signal_path_test_file {

using namespace orvanta_p2p::server::connection;
using orvanta_p2p::proto::server::connection::PeerEvent;
using orvanta_p2p::proto::server::connection::PeerProtocolState;
using orvanta_p2p::proto::server::connection::PubKey;

PubKey key(uint8_t fill) {
  PubKey k;
  k.bytes.fill(fill);
  return k;
}

common::Bytes capsule(uint8_t fill) {
  std::vector<uint8_t> b(8, fill);
  return common::Bytes::copy_from(std::span<const uint8_t>(b));
}

// Where each transport's requests go: the same table for both, with tunnelling on and off.
TEST(RouteRequest, OneTableForEveryHead) {
  struct Case {
    const char* method;
    const char* path;
    bool masque_off;
    RequestRoute want;
  };
  const Case cases[] = {
      {"CONNECT", "/signal", false, RequestRoute::Signal},
      {"CONNECT", "/signal", true, RequestRoute::Signal},
      {"GET", "/signal", false, RequestRoute::NotFound},
      {"CONNECT", "/signal/", false, RequestRoute::NotFound},
      {"CONNECT", "/.well-known/masque/udp/*/*/", false, RequestRoute::Tunnel},
      {"CONNECT", "/.well-known/masque/udp/*/*/", true, RequestRoute::NotFound},
      {"CONNECT", "/.well-known/masque/udp", false, RequestRoute::NotFound},
      {"POST", "/.well-known/masque/udp/*/*/", false, RequestRoute::NotFound},
      {"CONNECT", "/", false, RequestRoute::NotFound},
  };
  for (const auto& c : cases) {
    orvanta_p2p::server::ServerSettings settings;
    settings.disable_masque_tunneling = c.masque_off;
    PeerProtocolState protocol{key(1), settings};
    common::HeaderMap headers{{"user-agent", "tester/1.0"}};
    EXPECT_EQ(route_request(protocol, headers, c.method, c.path), c.want) << c.method << " " << c.path;
    // Every head gives the client's description, routed or not.
    EXPECT_TRUE(protocol.client_description.has_value()) << c.method << " " << c.path;
  }
}

// A /signal stream with scripted reads and writes, its connection admitted from `from`, and the
// capsule budget it counts in (one of its own, with no open part, unless a test shares one).
struct FakeIo final : SignalStreamIo {
  bool is_open = true;
  bool readable = true;
  bool sent_200 = true;
  std::shared_ptr<common::SourceBudget> capsules = std::make_shared<common::SourceBudget>(16 << 20, 256 << 10);
  masque_proto::BegunCapsule begun;
  common::IpAddr from = common::IpAddr::v4(192, 0, 2, 50);
  std::deque<SignalRead> reads;
  std::optional<common::Bytes> writing;
  std::deque<std::optional<bool>> write_results;  // none: no room
  std::vector<common::Bytes> written;
  int ends = 0;

  masque_proto::BegunCapsule* read_input() override { return is_open && readable ? &begun : nullptr; }
  uint64_t stream_id() const override { return 4; }
  std::optional<SignalRead> poll_read(const common::async::Waker&) override {
    if (reads.empty()) return std::nullopt;
    auto r = std::move(reads.front());
    reads.pop_front();
    return r;
  }
  common::SourceBudget& capsule_budget() const override { return *capsules; }
  const common::IpAddr& source() const override { return from; }
  bool input_ended() const override { return false; }
  bool open() const override { return is_open; }
  bool ready_to_send() const override { return sent_200 && !writing; }
  void start_write(common::Bytes c) override { writing = std::move(c); }
  bool write_pending() const override { return writing.has_value(); }
  std::optional<bool> poll_write(const common::async::Waker&, common::Instant) override {
    auto r = write_results.empty() ? std::optional<bool>(true) : write_results.front();
    if (!write_results.empty()) write_results.pop_front();
    if (r && *r) written.push_back(*writing);
    if (r) writing.reset();
    return r;
  }
  void end() override {
    ++ends;
    is_open = false;
  }
};

// The signal budget of the tests that queue without asking it (their capsules are small).
common::SourceBudget& small_signals() {
  static common::SourceBudget budget(64 << 20, 2 << 20);
  return budget;
}

TEST(WriteSignal, CapsulesGoOutInOrderAndWaitForThe200AtTheHead) {
  FakeIo io;
  SignalQueue queue;
  const auto now = common::Instant::now();
  for (uint8_t i = 1; i <= 3; ++i) queue.push_back(capsule(i), now, small_signals(), {}, key(0x22));
  io.sent_200 = false;
  auto step = write_signal(SignalWriter{io, queue, 10, "test"}, common::async::Waker(), now);
  EXPECT_FALSE(step.worked);
  EXPECT_EQ(queue.len(), 3u);
  EXPECT_TRUE(io.written.empty());

  io.sent_200 = true;
  step = write_signal(SignalWriter{io, queue, 10, "test"}, common::async::Waker(), now);
  EXPECT_TRUE(step.worked);
  EXPECT_FALSE(step.more);
  ASSERT_EQ(io.written.size(), 3u);
  for (uint8_t i = 0; i < 3; ++i) EXPECT_EQ(io.written[i], capsule(uint8_t(i + 1)));
  EXPECT_EQ(io.ends, 0);
}

TEST(WriteSignal, AStalledWriteCountsAsNoWorkAndAFailedOneEndsTheChannel) {
  FakeIo io;
  SignalQueue queue;
  const auto now = common::Instant::now();
  queue.push_back(capsule(1), now, small_signals(), {}, key(0x22));
  queue.push_back(capsule(2), now, small_signals(), {}, key(0x22));
  io.write_results = {std::nullopt};
  auto step = write_signal(SignalWriter{io, queue, 10, "test"}, common::async::Waker(), now);
  EXPECT_FALSE(step.worked);
  EXPECT_TRUE(io.write_pending());
  EXPECT_EQ(queue.len(), 1u);

  io.write_results = {false};
  step = write_signal(SignalWriter{io, queue, 10, "test"}, common::async::Waker(), now);
  EXPECT_TRUE(step.worked);
  EXPECT_EQ(io.ends, 1);
  EXPECT_TRUE(io.written.empty());
}

TEST(WriteSignal, StopsAtItsBudgetWithWorkLeft) {
  FakeIo io;
  SignalQueue queue;
  const auto now = common::Instant::now();
  for (uint8_t i = 0; i < 5; ++i) queue.push_back(capsule(i), now, small_signals(), {}, key(0x22));
  // A capsule takes two turns: its start and its completion.
  auto step = write_signal(SignalWriter{io, queue, 4, "test"}, common::async::Waker(), now);
  EXPECT_TRUE(step.worked);
  EXPECT_TRUE(step.more);
  EXPECT_EQ(io.written.size(), 2u);
}

common::Bytes offer_wire(uint64_t session) {
  orvanta_p2p_proto::SignalingCapsulePayload p{
      session, key(0x11), key(0x22), {{common::SocketAddr(common::IpAddr::v4(192, 0, 2, 1).to_v6_mapped(), 4433)}}};
  return orvanta_p2p_proto::encode_signaling_capsule(orvanta_p2p_proto::OFFER_CAPSULE_TYPE, p);
}

// The stream's end, its failure and the connection's loss each stop the reader; only the first
// two end the channel (a lost connection was closed whole by the transport).
TEST(ReadSignal, CapsulesThenTheStreamsEnd) {
  struct Case {
    const char* what;
    SignalRead last;
    int ends;
  };
  const Case cases[] = {
      {"end", SignalEnd{}, 1},
      {"failure", SignalFailed{}, 1},
      {"connection lost", SignalConnectionLost{}, 0},
  };
  for (const auto& c : cases) {
    FakeIo io;
    PeerProtocolState protocol{key(0x11), orvanta_p2p::server::ServerSettings{}};
    const auto wire = offer_wire(7);
    io.reads.push_back(common::Bytes::copy_from(wire.span().first(5)));
    io.reads.push_back(common::Bytes::copy_from(wire.span().subspan(5)));
    io.reads.push_back(c.last);
    auto step = read_signal(io, protocol, 10, common::async::Waker(), "test");
    EXPECT_TRUE(step.worked) << c.what;
    EXPECT_FALSE(step.more) << c.what;
    EXPECT_EQ(io.ends, c.ends) << c.what;
    ASSERT_EQ(protocol.events.size(), 1u) << c.what;
    EXPECT_TRUE(std::holds_alternative<PeerEvent::Offer>(protocol.events[0].kind)) << c.what;
  }
}

struct CountingWake : common::async::Wakeable {
  int n = 0;
  void wake() override { ++n; }
};

// The largest Offer there is: 3,636 candidates, 65,530 bytes.
common::Bytes largest_offer(uint64_t session) {
  orvanta_p2p_proto::SignalingCapsulePayload p{session, key(0x11), key(0x22), {}};
  p.candidates.assign(3636, {common::SocketAddr(common::IpAddr::v4(192, 0, 2, 1).to_v6_mapped(), 4433)});
  return orvanta_p2p_proto::encode_signaling_capsule(orvanta_p2p_proto::OFFER_CAPSULE_TYPE, p);
}

// A capsule its source's share of the capsule budget has no room for stops the reading at the
// chunk it begins in: nothing more is read, also on the passes its task gets for other work,
// until the budget grants it and wakes the task. A peer at another address goes on meanwhile.
TEST(ReadSignal, ACapsulePastItsSourcesShareHoldsTheStreamBackUntilGranted) {
  const auto wire = largest_offer(7);
  ASSERT_EQ(wire.size(), 65530u);
  auto wake = std::make_shared<CountingWake>();
  const common::async::Waker waker(wake);

  FakeIo io;
  common::SourceBudget& budget = *io.capsules;  // no open part: the share binds from the start
  PeerProtocolState protocol{key(0x11), orvanta_p2p::server::ServerSettings{}};
  common::BudgetClaim others;  // the rest of the source's connections
  ASSERT_TRUE(others.acquire(budget, io.from, budget.share() - wire.size() + 1, common::async::Waker{}));
  io.reads.push_back(common::Bytes::copy_from(wire.span().first(1200)));
  io.reads.push_back(common::Bytes::copy_from(wire.span().subspan(1200)));
  for (int pass = 0; pass < 2; ++pass) {
    read_signal(io, protocol, 10, waker, "test");
    EXPECT_EQ(io.reads.size(), 1u) << pass;
    EXPECT_EQ(io.begun.size(), 1200u) << pass;  // the piece read, not counted
    EXPECT_TRUE(protocol.events.empty()) << pass;
    EXPECT_EQ(budget.waiting(), 1u) << pass;
  }
  EXPECT_EQ(wake->n, 0);

  // Another address: its largest Offer, cut in two, goes through.
  FakeIo other;
  other.capsules = io.capsules;
  other.from = common::IpAddr::v4(192, 0, 2, 60);
  PeerProtocolState other_protocol{key(0x11), orvanta_p2p::server::ServerSettings{}};
  other.reads.push_back(common::Bytes::copy_from(wire.span().first(30000)));
  other.reads.push_back(common::Bytes::copy_from(wire.span().subspan(30000)));
  read_signal(other, other_protocol, 10, waker, "test");
  ASSERT_EQ(other_protocol.events.size(), 1u);
  EXPECT_EQ(std::get<PeerEvent::Offer>(other_protocol.events[0].kind).wire, wire);
  EXPECT_EQ(budget.held_by(other.from), 0u);

  others.release();
  EXPECT_EQ(wake->n, 1);
  read_signal(io, protocol, 10, waker, "test");
  EXPECT_TRUE(io.reads.empty());
  EXPECT_TRUE(io.begun.empty());
  ASSERT_EQ(protocol.events.size(), 1u);
  EXPECT_EQ(std::get<PeerEvent::Offer>(protocol.events[0].kind).wire, wire);
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_EQ(budget.waiting(), 0u);
}

// Offers forwarded to a peer that has not read for a while, from a host whose share of the
// signalling budget its floods of other peers have taken and from another host: the flooder's
// first Offer lands within the queue's own part, its later ones are dropped as they arrive
// (counted as the queue's losses), and every Offer of the other host reaches the peer once it reads.
TEST(DrainInbox, AFloodersOffersAreDroppedWhileAnotherSendersReachTheSameTarget) {
  using orvanta_p2p::server::endpoint::InboxMessage;
  const auto flood = common::IpAddr::v4(198, 51, 100, 9), honest = common::IpAddr::v4(203, 0, 113, 5);
  constexpr std::size_t kShare = 2 << 20;
  common::SourceBudget signals(64 << 20, kShare);
  common::SourceCredit flooded(signals, flood);  // its other targets' queues
  ASSERT_TRUE(flooded.take_now(kShare));

  auto [tx, rx] = common::async::unbounded_channel<InboxMessage>();
  for (uint64_t session = 1; session <= 8; ++session)
    tx.send(InboxMessage{InboxMessage::Kind::Offer, largest_offer(session), session % 2 ? flood : honest});
  FakeIo io;
  SignalQueue queue;
  const auto now = common::Instant::now();
  const PubKey peer = key(0x22);
  auto progress =
      drain_inbox(InboxDrain{rx, SignalWriter{io, queue, 64, "test"}, signals, peer}, [] {}, common::async::Waker(), now);
  ASSERT_TRUE(progress.has_value());
  EXPECT_TRUE(*progress);
  EXPECT_EQ(queue.len(), 5u);
  EXPECT_EQ(queue.dropped(), 3u);
  EXPECT_EQ(signals.held_by(flood), kShare);

  auto step = write_signal(SignalWriter{io, queue, 64, "test"}, common::async::Waker(), now);
  EXPECT_TRUE(step.worked);
  ASSERT_EQ(io.written.size(), 5u);
  const uint64_t want[] = {1, 2, 4, 6, 8};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(io.written[i], largest_offer(want[i])) << i;
  EXPECT_EQ(signals.held_by(honest), 0u);

  flooded = common::SourceCredit{};
  EXPECT_EQ(signals.held(), 0u);
}

// A host that knows a peer's key floods it from one address, with its share to spare, while
// another host sends it a few Offers, and the peer's stream takes nothing for a while: the
// flooder loses its own Offers only, and every Offer of the other host reaches the peer, in
// order, once its stream takes them.
TEST(DrainInbox, AFlooderAimedAtOnePeerCostsOnlyItsOwnOffers) {
  using orvanta_p2p::server::endpoint::InboxMessage;
  const auto flood = common::IpAddr::v4(198, 51, 100, 9), honest = common::IpAddr::v4(203, 0, 113, 5);
  auto [tx, rx] = common::async::unbounded_channel<InboxMessage>();
  std::vector<uint64_t> honest_sent;
  for (uint64_t session = 1; session <= 60; ++session) {
    const bool from_honest = session % 12 == 6;
    if (from_honest) honest_sent.push_back(session);
    tx.send(InboxMessage{InboxMessage::Kind::Offer, largest_offer(session), from_honest ? honest : flood});
  }
  FakeIo io;
  io.write_results.assign(1000, std::nullopt);  // the stream takes nothing
  common::SourceBudget signals(64 << 20, 2 << 20);  // outlives the queue
  SignalQueue queue;
  const auto now = common::Instant::now();
  const PubKey peer = key(0x22);
  auto progress =
      drain_inbox(InboxDrain{rx, SignalWriter{io, queue, 64, "test"}, signals, peer}, [] {}, common::async::Waker(), now);
  ASSERT_TRUE(progress.has_value());
  EXPECT_GT(queue.dropped(), 0u);

  io.write_results.clear();
  while (!queue.empty() || io.write_pending()) write_signal(SignalWriter{io, queue, 64, "test"}, common::async::Waker(), now);
  std::vector<uint64_t> honest_got;
  for (const auto& w : io.written) {
    auto buf = common::BytesMut::copy_from(w.span());
    auto d = orvanta_p2p_proto::decode_peer_capsule(buf);
    ASSERT_TRUE(d.has_value());
    const uint64_t session = std::get<orvanta_p2p_proto::OfferCapsule>(d->capsule).payload.session_id;
    if (session % 12 == 6) honest_got.push_back(session);
  }
  EXPECT_EQ(honest_got, honest_sent);
  EXPECT_EQ(io.written.size() + queue.dropped(), 60u);
  queue.clear();
  EXPECT_EQ(signals.held(), 0u);
}

}  // namespace signal_path_test_file
