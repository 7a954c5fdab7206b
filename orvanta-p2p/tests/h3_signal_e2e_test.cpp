// QUIC test peers (HTTP/3) against an in-process super peer on loopback: what only HTTP/3
// signalling has or what crosses transports (the observed address and SETTINGS, a peer on both
// transports, the queue of a channel that cannot take capsules, a response the peer never takes,
// refused handshakes and their log lines, the status rows of HTTP/3 connections, Alt-Svc). The
// cases both transports share are in signal_transports_e2e_test.cpp.
#include <time.h>

#include "common/peer_text.hpp"
#include "common/testing/log_capture.hpp"
#include "h2_server_fixture.hpp"
#include "h3_peer_fixture.hpp"
#include "orvanta-p2p-proto/capsule.hpp"
#include "orvanta-p2p/server/budgets.hpp"
#include "orvanta-p2p/server/connection/h3/record.hpp"
#include "orvanta-p2p/server/lifecycle.hpp"
#include "orvanta-p2p/server/metrics.hpp"
#include "orvanta-p2p/server/status.hpp"
#include "signal_client.hpp"

namespace h3_signal_e2e_test_file {

namespace {

using namespace h2_fixture;
using h2_test_peer::Millis;
using quic_test_peer::SignalClient;
namespace cap = quic_test_peer::capsule;
namespace h3 = quic_test_peer::h3;

// Only bounds a failure: every wait ends on its event, and a loaded two-core machine may take
// seconds for what is instant when idle.
constexpr Millis kWait(20000);

// A QUIC peer with the key of test peer `which` (a, b, c), connected over HTTP/3.
std::unique_ptr<SignalClient> connect_h3(SignalServer& server, std::size_t which,
                                         std::function<void(quic_test_peer::ClientConfig&)> tweak = {}) {
  return h3_fixture::connect_h3(server.port(), which, std::move(tweak), kWait);
}

// A request head; CONNECT /signal with capsule-protocol "?1" by default.
h3::RequestSpec request_spec(std::string method = "CONNECT", std::string path = "/signal",
                             std::optional<std::string> protocol = "signal",
                             std::vector<h3::Field> headers = {{"capsule-protocol", "?1"}}) {
  h3::RequestSpec spec;
  spec.method = std::move(method);
  spec.path = std::move(path);
  spec.protocol = std::move(protocol);
  spec.headers = std::move(headers);
  return spec;
}

// A peer with its /signal open and its ObservedAddress capsule taken.
struct H3Peer {
  std::unique_ptr<SignalClient> client;
  std::optional<cap::Capsule> observed;
};
H3Peer open_h3(SignalServer& server, std::size_t which) {
  H3Peer p{connect_h3(server, which), std::nullopt};
  if (!p.client) return p;
  EXPECT_EQ(p.client->open_signal(kWait), 200);
  p.observed = p.client->next_capsule(kWait);
  return p;
}

using h3_fixture::offer_from;

uint64_t session_of(const cap::Capsule& c) {
  uint64_t s = 0;
  for (int i = 0; i < 8; ++i) s = s << 8 | c.value.at(std::size_t(i));
  return s;
}

// Both routes exist once the endpoint has seen both channels open.
void wait_routed(SignalServer& server, const quic_test_peer::PublicKey& a, const quic_test_peer::PublicKey& b) {
  ASSERT_TRUE(eventually([&] { return server.routed(a) && server.routed(b); }, kWait));
}

class H3SignalE2E : public ::testing::Test {
 protected:
  void SetUp() override { log_ = &common::testing::LogCapture::start("debug"); }
  common::testing::LogCapture* log_ = nullptr;
};

TEST_F(H3SignalE2E, TheChannelCarriesTheObservedAddressFirst) {
  SignalServer server({}, TransportMode::Both);
  auto p = open_h3(server, 0);
  ASSERT_TRUE(p.client);
  ASSERT_TRUE(p.observed.has_value());
  EXPECT_EQ(p.observed->type, cap::OBSERVED_ADDRESS);
  // IPv4 travels as a v4-mapped address.
  EXPECT_EQ(cap::describe(*p.observed),
            "capsule type=0x22529 observed=[::ffff:127.0.0.1]:" + std::to_string(p.client->quic().local_port()));
  // The server's SETTINGS: extended CONNECT and HTTP datagrams on, WebTransport off.
  const auto& settings = p.client->h3().settings();
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->at(0x8), 1u);
  EXPECT_EQ(settings->at(0x33), 1u);
  EXPECT_EQ(settings->at(0x2b603742), 0u);
  EXPECT_EQ(settings->at(0x6), (uint64_t{1} << 62) - 1);
  EXPECT_TRUE(eventually([&] { return log_->count("Signal channel established") == 1; }));
  EXPECT_EQ(log_->count("QUIC handshake completed"), 1u);
  EXPECT_EQ(log_->count("H3 handshake completed"), 1u);
  EXPECT_EQ(log_->count("Connection created and registered"), 1u);
  EXPECT_EQ(log_->count("INFO orvanta_p2p::server::runtime: peer authenticated remote_address=127.0.0.1:"), 1u);
}

// A connection counts against the address it was admitted from for its whole life: a peer that
// moves to another address (a migration, a NAT rebinding) takes no second share with it. Its
// unfinished Offer, sent after the move, is held against the first address in the capsule budget
// (one without an open part, so that it counts from the first byte), and none against the new one.
TEST_F(H3SignalE2E, AConnectionCountsAgainstItsAdmissionAddressAfterItMoves) {
  ServerBudgets budgets = ServerBudgets::create(std::size_t(kDefaultMaxConnections));
  budgets.capsules = std::make_shared<common::SourceBudget>(kCapsuleBudgetCapacity, kCapsuleBudgetShare);
  SignalServer server({}, TransportMode::Both, 443, budgets);
  auto client = connect_h3(server, 0, [](quic_test_peer::ClientConfig& c) {
    c.local = quic_test_peer::Address::parse("127.0.0.2:0");
  });
  ASSERT_TRUE(client);
  ASSERT_EQ(client->open_signal(kWait), 200);
  ASSERT_TRUE(client->next_capsule(kWait).has_value());
  ASSERT_TRUE(client->quic().migrate(quic_test_peer::Address::parse("127.0.0.3:0")));
  ASSERT_TRUE(client->quic().run_until([&] { return client->quic().migrated(); }, kWait));

  cap::Candidate c;
  c.address = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1};
  c.port = 4242;
  const auto offer = cap::encode_signaling(cap::OFFER, 1, *client->key(), *client->key(),
                                           std::vector<cap::Candidate>(3636, c));
  client->send(std::span(offer).first(offer.size() - 1));
  const auto first = common::IpAddr::v4(127, 0, 0, 2), moved = common::IpAddr::v4(127, 0, 0, 3);
  EXPECT_TRUE(eventually([&] {
    client->quic().run_for(Millis(1));
    return budgets.capsules->held_by(first) == offer.size();
  }, kWait)) << budgets.capsules->held_by(first) << " held against the first address, "
             << budgets.capsules->held_by(moved) << " against the new one";
  EXPECT_EQ(budgets.capsules->held_by(moved), 0u);
}

// A capsule read and forwarded ends each driver's run in a busy pass. The peers then go quiet, long
// after their last release, and the target's connection still gives back what the capsule's
// passage grew (the ring of its /signal queue, the box of its write) once it has been idle for a
// while.
TEST_F(H3SignalE2E, PeersQuietAfterAForwardedCapsuleGiveBackTheirQueueRing) {
  SignalServer server({}, TransportMode::H3Only);
  auto a = open_h3(server, 0);
  auto b = open_h3(server, 1);
  ASSERT_TRUE(a.client && b.client);
  wait_routed(server, *a.client->key(), *b.client->key());
  // How many HTTP/3 records still hold a ring for their /signal queue or a box for its write.
  auto boxed = [&] {
    std::size_t n = 0, records = 0;
    server.table().for_each([&](const auto&, const PeerEntry& entry) {
      for (const auto& slot : entry.slots) {
        if (!slot) continue;
        connection::PeerHandle handle = slot->clone_handle();
        if (!handle.h3()) continue;
        ++records;
        auto st = handle.h3()->lock();
        if (st->signal_queue.entries().capacity() != 0 || st->signal_writer) ++n;
      }
    });
    return records == 2 ? n : SIZE_MAX;
  };
  // The rings of the ObservedAddress capsules go first: no release is owed any more.
  ASSERT_TRUE(eventually([&] { return boxed() == 0; }, kWait)) << boxed() << " records keep a ring or a write box";
  auto offer = offer_from(*a.client->key(), *b.client->key(), 7);
  a.client->send(offer);
  auto got = b.client->next_capsule(kWait);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(eventually([&] { return boxed() == 0; }, kWait)) << boxed() << " records keep a ring or a write box";
}

// A busy /signal stream writes its capsules from one box, kept while the stream is back with the
// reader between writes, so that a flow of capsules allocates none per capsule for its write.
// Only the idle release (a second after the last busy pass) gives it back, so one capsule of a
// few in a row finds it kept.
TEST_F(H3SignalE2E, BusySignalStreamKeepsItsWriteBoxBetweenCapsules) {
  SignalServer server({}, TransportMode::H3Only);
  auto a = open_h3(server, 0);
  auto b = open_h3(server, 1);
  ASSERT_TRUE(a.client && b.client);
  wait_routed(server, *a.client->key(), *b.client->key());
  // Whether the target's record holds the box of a write while its stream is back in the slot.
  auto kept_between_writes = [&] {
    bool kept = false;
    server.table().for_each([&](const orvanta_p2p_proto::PubKey& pk, const PeerEntry& e) {
      if (pk.bytes != *b.client->key() || !e.slots[kSlotH3]) return;
      connection::PeerHandle handle = e.slots[kSlotH3]->clone_handle();
      if (!handle.h3()) return;
      auto st = handle.h3()->lock();
      kept = st->signal_writer && std::holds_alternative<connection::h3::SignalPresent>(st->signal_stream);
    });
    return kept;
  };
  bool kept = false;
  for (uint64_t i = 0; i < 10 && !kept; ++i) {
    a.client->send(offer_from(*a.client->key(), *b.client->key(), i));
    ASSERT_TRUE(b.client->next_capsule(kWait).has_value());
    kept = kept_between_writes();
  }
  EXPECT_TRUE(kept) << "each capsule write made and dropped a box of its own";
}

TEST_F(H3SignalE2E, OfferAndAnswerCrossTransportsBothWays) {
  SignalServer server({}, TransportMode::Both);
  auto q = open_h3(server, 0);
  ASSERT_TRUE(q.client);
  auto h = server.connect(1);
  ASSERT_TRUE(h);
  int32_t hs = h->open_signal(kWait);
  ASSERT_GT(hs, 0);
  ASSERT_TRUE(h->next_capsule(hs, kWait).has_value());  // its ObservedAddress
  wait_routed(server, *q.client->key(), h->key());

  auto offer = offer_from(*q.client->key(), h->key(), 1);
  q.client->send(offer);
  auto at_h2 = h->next_capsule(hs, kWait);
  ASSERT_TRUE(at_h2.has_value());
  EXPECT_EQ(*at_h2, offer);

  auto answer = offer_from(h->key(), *q.client->key(), 1, cap::ANSWER);
  h->send(hs, answer);
  auto at_h3 = q.client->next_capsule(kWait);
  ASSERT_TRUE(at_h3.has_value());
  EXPECT_EQ(at_h3->wire, answer);
}

// A peer on both transports is one peer in the table with a connection of each: a newer QUIC
// connection replaces only the QUIC one, and the end of the HTTP/2 one leaves the QUIC one in place.
TEST_F(H3SignalE2E, APeerOnBothTransportsKeepsOneConnectionOfEach) {
  SignalServer server({}, TransportMode::Both);
  auto h = server.connect(0);
  ASSERT_TRUE(h);
  ASSERT_GT(h->open_signal(kWait), 0);
  auto first = open_h3(server, 0);
  ASSERT_TRUE(first.client);
  // Per key: the ids of its HTTP/3 and HTTP/2 connections in the table (0: none).
  struct Seen {
    uint64_t h3 = 0, h2 = 0;
    bool operator==(const Seen&) const = default;
  };
  auto seen = [&] {
    std::vector<Seen> out;
    server.table().for_each([&](const auto&, const PeerEntry& e) {
      out.push_back({e.slots[kSlotH3] ? (*e.slots[kSlotH3])->stable_id() : 0, e.slots[kSlotH2] ? (*e.slots[kSlotH2])->stable_id() : 0});
    });
    return out;
  };
  ASSERT_TRUE(eventually([&] { return seen().size() == 1 && seen()[0].h3 != 0 && seen()[0].h2 != 0; }, kWait));
  const Seen before = seen()[0];
  EXPECT_EQ(server.table().len(), 1u);

  auto second = open_h3(server, 0);
  ASSERT_TRUE(second.client);
  ASSERT_TRUE(eventually([&] { return seen().size() == 1 && seen()[0].h3 != before.h3; }, kWait));
  EXPECT_EQ(seen()[0].h2, before.h2) << "the HTTP/2 connection stays";
  EXPECT_EQ(server.table().len(), 1u);

  const uint64_t quic_now = seen()[0].h3;
  h->close();
  ASSERT_TRUE(eventually([&] { return seen() == std::vector<Seen>{{quic_now, 0}}; }, kWait));
  EXPECT_EQ(server.table().len(), 1u);
}

// The test peer's signalling client, as the signalling benchmark reads it: capsules leave the
// response body as they are taken (a channel open for long keeps none of its bytes), and each
// carries the kernel's arrival stamp of the datagram that completed it, between its send and its
// read.
TEST_F(H3SignalE2E, TheTestPeerTakesSignalBytesAsTheyComeAndStampsEachCapsule) {
  SignalServer server({}, TransportMode::H3Only);
  auto a = open_h3(server, 0);
  auto b = open_h3(server, 1);
  ASSERT_TRUE(a.client && b.client);
  ASSERT_TRUE(b.observed.has_value());
  EXPECT_GT(b.observed->arrived, 0);
  wait_routed(server, *a.client->key(), *b.client->key());
  auto realtime = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  };
  // One capsule alone, then a burst that spans datagrams.
  for (const uint64_t count : {uint64_t(1), uint64_t(40)}) {
    SCOPED_TRACE(count);
    h3::Buf burst;
    for (uint64_t i = 0; i < count; ++i) {
      auto c = offer_from(*a.client->key(), *b.client->key(), i);
      burst.insert(burst.end(), c.begin(), c.end());
    }
    const int64_t before = realtime();
    a.client->send(burst);
    for (uint64_t i = 0; i < count; ++i) {
      auto got = b.client->next_capsule(kWait);
      const int64_t after = realtime();
      ASSERT_TRUE(got.has_value()) << "capsule " << i;
      EXPECT_EQ(got->wire, offer_from(*a.client->key(), *b.client->key(), i));
      EXPECT_GE(got->arrived, before) << "capsule " << i;
      EXPECT_LE(got->arrived, after) << "capsule " << i;
    }
    const auto& response = b.client->h3().response(b.client->signal_stream());
    EXPECT_TRUE(response.body.empty());
    EXPECT_TRUE(response.body_arrivals.empty());
  }
}

// A channel that cannot take capsules keeps its queue's own part (what came while the queue was
// within its allowance, the ObservedAddress first) and the newest of the rest: one sender past the
// count loses its oldest counted capsules.
TEST_F(H3SignalE2E, AChannelThatCannotTakeCapsulesKeepsItsOwnAndTheNewest) {
  constexpr uint64_t kMax = connection::SignalQueue::MAX_ENTRIES;
  constexpr uint64_t kOwnOffers = connection::SignalQueue::OWN_ENTRIES - 1;  // beside the ObservedAddress
  constexpr uint64_t kCounted = kMax - kOwnOffers - 1;
  constexpr uint64_t kSent = kOwnOffers + 2 * kCounted + 1;
  SignalServer server({}, TransportMode::H3Only);
  auto a = open_h3(server, 0);
  ASSERT_TRUE(a.client);
  // b grants one byte on its streams: the 200 of its /signal cannot go out, so everything
  // forwarded to it waits in its queue.
  auto b = connect_h3(server, 1, [](quic_test_peer::ClientConfig& c) {
    c.max_stream_data_bidi_local = 1;
    c.extend_stream_windows = false;
  });
  ASSERT_TRUE(b);
  auto sid = b->h3().request(request_spec(), false);
  ASSERT_TRUE(sid.has_value());
  b->quic().run_for(Millis(100));
  wait_routed(server, *a.client->key(), *b->key());

  for (uint64_t s = 1; s <= kSent; ++s) a.client->send(offer_from(*a.client->key(), *b->key(), s));
  auto queue_of_b = [&]() -> std::optional<SignalSummary> {
    std::optional<SignalSummary> out;
    auto snap = take_status_snapshot(server.table(), server.endpoint(), common::Instant::now());
    for (const auto& row : snap.rows)
      if (row.pk.bytes == *b->key()) out = row.signal;
    return out;
  };
  ASSERT_TRUE(eventually([&] {
    a.client->quic().run_for(Millis(5));
    auto q = queue_of_b();
    return q && q->queued == kMax && q->dropped == kSent - kOwnOffers - kCounted;
  }));
  // The first loss is reported once.
  EXPECT_EQ(log_->count("discarding signalling capsules: the peer's control channel is not keeping up"), 1u);

  b->quic().extend_stream_window(*sid, 1 << 20);
  b->quic().run_until([&] { return b->h3().response(*sid).status.has_value(); }, kWait);
  ASSERT_EQ(b->h3().response(*sid).status, 200);
  // The client's own helper takes the capsules of this stream from here on.
  const std::size_t offer_size = offer_from(*a.client->key(), *b->key(), 1).size();
  std::string& body = b->h3().response(*sid).body;
  b->quic().run_until([&] { return body.size() >= (kMax - 1) * offer_size; }, kWait);
  h3::Buf buf(body.begin(), body.end());
  std::vector<uint64_t> sessions, want;
  std::vector<uint64_t> types;
  while (auto c = cap::take(buf)) {
    types.push_back(c->type);
    if (c->type == cap::OFFER) sessions.push_back(session_of(*c));
  }
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.front(), cap::OBSERVED_ADDRESS);
  for (uint64_t s = 1; s <= kOwnOffers; ++s) want.push_back(s);
  for (uint64_t s = kSent - kCounted + 1; s <= kSent; ++s) want.push_back(s);
  EXPECT_EQ(sessions, want);
}

// A response the peer gives no room for (one byte of credit on its request streams) is not kept
// pending for good: once its send deadline has passed, the stream is reset with
// H3_REQUEST_CANCELLED and the peer's next request is answered.
TEST_F(H3SignalE2E, AResponseThePeerNeverTakesIsResetAndTheNextRequestAnswered) {
  struct Case {
    const char* what;
    std::string method, path;
    std::optional<std::string> protocol;
    std::vector<h3::Field> headers;
    int next_status;  // of a CONNECT /signal after it
  };
  const Case cases[] = {
      {"404", "GET", "/", std::nullopt, {}, 200},
      {"a refused /signal", "CONNECT", "/signal", "signal", {}, 200},
      {"the 200 of /signal", "CONNECT", "/signal", "signal", {{"capsule-protocol", "?1"}}, 409},
  };
  SignalServer server({}, TransportMode::H3Only);
  {
    auto l = server.endpoint().lock();
    auto s = std::make_shared<ServerSettings>(*l->settings);
    s->response_send_timeout = std::chrono::milliseconds(300);
    l->settings = s;
  }
  std::size_t which = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto client = connect_h3(server, which++, [](quic_test_peer::ClientConfig& cfg) {
      cfg.max_stream_data_bidi_local = 1;
      cfg.extend_stream_windows = false;
    });
    ASSERT_TRUE(client);
    auto first = client->h3().request(request_spec(c.method, c.path, c.protocol, c.headers), c.method != "CONNECT");
    ASSERT_TRUE(first.has_value());
    client->quic().run_until([&] { return client->h3().response(*first).reset_code.has_value(); }, kWait);
    EXPECT_EQ(client->h3().response(*first).reset_code, std::optional<uint64_t>(0x10c));
    EXPECT_FALSE(client->h3().response(*first).status.has_value());

    auto second = client->h3().request(request_spec(), false);
    ASSERT_TRUE(second.has_value());
    client->quic().extend_stream_window(*second, 1 << 20);
    client->quic().run_until([&] { return client->h3().response(*second).status.has_value(); }, kWait);
    EXPECT_EQ(client->h3().response(*second).status, std::optional<int>(c.next_status));
    EXPECT_FALSE(client->quic().finished());
  }
  EXPECT_EQ(log_->count("The client never took the HTTP response"), std::size(cases));
}

TEST_F(H3SignalE2E, RefusedHandshakesAreLoggedAndTheServerGoesOn) {
  SignalServer server({}, TransportMode::H3Only);
  struct Case {
    const char* what;
    std::function<void(quic_test_peer::ClientConfig&)> tweak;
  };
  const Case cases[] = {
      {"no key", [](auto& c) { c.key = quic_test_peer::KeyChoice{quic_test_peer::KeyChoice::Kind::None, {}}; }},
      {"ECDSA key", [](auto& c) { c.key = quic_test_peer::KeyChoice{quic_test_peer::KeyChoice::Kind::GeneratedEcdsa, {}}; }},
      {"ALPN h2", [](auto& c) { c.alpn = "h2"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    quic_test_peer::ClientConfig cfg;
    cfg.server = *quic_test_peer::Address::parse("127.0.0.1:" + std::to_string(server.port()));
    c.tweak(cfg);
    auto r = SignalClient::connect(cfg, kWait);
    EXPECT_FALSE(r.has_value());
  }
  EXPECT_TRUE(eventually([&] { return log_->count("WARN orvanta_p2p::server::runtime: incoming connection failed during setup (QUIC transport)") == 3; }));
  EXPECT_EQ(log_->count("QUIC handshake completed"), 0u);
  EXPECT_EQ(log_->count("peer authenticated"), 0u);
  auto ok = open_h3(server, 0);
  EXPECT_TRUE(ok.observed.has_value());
}

// A reason of the peer's choosing cannot forge a line of its own or colour the terminal, and no
// more than a capped part of it is logged.
TEST_F(H3SignalE2E, APeersCloseReasonStaysOnItsOwnLogLine) {
  SignalServer server({}, TransportMode::H3Only);
  auto p = open_h3(server, 0);
  ASSERT_TRUE(p.client);
  const std::string forged = "bye\n2026-01-01T00:00:00.000000Z  INFO orvanta_p2p::server::runtime: forged \x1b[31mred";
  const std::string reason = forged + std::string(400, 'x');
  p.client->quic().close(5, reason);
  ASSERT_TRUE(eventually([&] { return log_->count("connection closed (error: ") == 1; }, kWait));
  const auto lines = log_->matching("connection closed (error: ");
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
  const std::string shown = "bye\\x0a2026-01-01T00:00:00.000000Z  INFO orvanta_p2p::server::runtime: forged \\x1b[31mred" +
                            std::string(common::log::kPeerTextMax - forged.size(), 'x');
  EXPECT_NE(line.find("connection closed (error: QUIC error: closed by peer: " + shown + "\u2026 (" +
                      std::to_string(reason.size()) + " bytes) (code 5)) remote_address="),
            std::string::npos)
      << line;
  EXPECT_EQ(log_->count("forged"), 1u);
}

// Handshakes that fail cost nothing to start (no key, a spoofed Initial): their lines are a few a
// second per source, then a count.
TEST_F(H3SignalE2E, SetUpFailuresAreLoggedAFewASecondPerSource) {
  using connection::PeerConnectionError;
  const PeerConnectionError refused(
      PeerConnectionError::Quic{velk::ConnectionError(velk_proto::TransportError::crypto_alert(120, "no application protocol"))});
  const common::Instant now = common::Instant::now();
  const common::IpAddr flooder = common::IpAddr::v4(192, 0, 2, 1);
  for (uint16_t port = 1000; port < 2000; ++port) lifecycle::log_setup_failure(common::SocketAddr(flooder, port), refused, now);
  const std::string line = "WARN orvanta_p2p::server::runtime: incoming connection failed during setup (QUIC transport) remote=";
  EXPECT_EQ(log_->count(line + "192.0.2.1:"), common::log::SourceLogBudget::kPerSecond);
  // Another source is logged. Two sources share a window by a keyed hash one time in 256: take
  // the first that does not.
  uint64_t held_back = 995;
  uint8_t other = 2;
  for (;; ++held_back) {
    const common::SocketAddr source(common::IpAddr::v4(192, 0, 2, other), 443);
    lifecycle::log_setup_failure(source, refused, now);
    if (log_->count(line + source.to_string()) == 1) break;
    ASSERT_LT(++other, 10);
  }
  // The next second's first line comes after the count of what the flood held back.
  lifecycle::log_setup_failure(common::SocketAddr(flooder, 999), refused, now + std::chrono::seconds(1));
  EXPECT_EQ(log_->count(line + "192.0.2.1:999"), 1u);
  EXPECT_EQ(log_->count("log lines suppressed: too many like the next one message=incoming connection failed during "
                        "setup (QUIC transport) suppressed=" +
                        std::to_string(held_back)),
            1u);
}

TEST_F(H3SignalE2E, StatusRowsAndMetricsShowQuicConnectionsAndTheirPaths) {
  SignalServer server({}, TransportMode::Both);
  auto p = open_h3(server, 0);
  ASSERT_TRUE(p.client);
  ASSERT_TRUE(eventually([&] { return server.table().len() == 1; }));
  auto snap = take_status_snapshot(server.table(), server.endpoint(), common::Instant::now());
  ASSERT_EQ(snap.rows.size(), 1u);
  const auto& row = snap.rows[0];
  ASSERT_TRUE(row.is_h3());
  EXPECT_TRUE(row.signal_present);
  const auto& h3 = std::get<H3StatusFields>(row.kind);
  EXPECT_TRUE(h3.max_datagram_size.has_value());
  EXPECT_GT(h3.udp_rx.datagrams, 0u);
  ASSERT_EQ(h3.paths.size(), 1u);
  const common::SocketAddr client(common::IpAddr::v4(127, 0, 0, 1), p.client->quic().local_port());
  EXPECT_EQ(h3.paths[0].remote_address.to_canonical(), client);
  const std::string report = render_status_report(snap);
  EXPECT_NE(report.find("  H3: \u2014 -> " + fmt::format("{}", h3.paths[0].remote_address) + ":\n"), std::string::npos);
  EXPECT_NE(report.find("        Path 0: "), std::string::npos);
  auto samples = metric_samples_from_rows(snap.rows);
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].transport, metrics::Transport::Udp);
}

TEST_F(H3SignalE2E, AltSvcNamesThePortWhereHttp3Answers) {
  SignalServer server({}, TransportMode::Both, std::nullopt);
  auto h = server.connect(0);
  ASSERT_TRUE(h);
  int32_t id = h->submit("GET", "/", std::nullopt, {}, true);
  ASSERT_EQ(h->wait_response(id, kWait), 404);
  std::optional<std::string> alt_svc;
  for (const auto& [n, v] : h->stream(id)->headers)
    if (n == "alt-svc") alt_svc = v;
  ASSERT_TRUE(alt_svc.has_value());
  EXPECT_EQ(*alt_svc, fmt::format("h3=\":{}\"; ma=2592000", server.port()));
  auto q = open_h3(server, 1);  // on that port
  EXPECT_TRUE(q.observed.has_value());
}

}  // namespace

}  // namespace h3_signal_e2e_test_file
