// The signalling channel end to end, each case once over HTTP/2 and once over HTTP/3: test peers
// on loopback against an in-process super peer. The request router, forwarding unchanged, bursts
// and senders that leave at once, hostile bytes, the claim deadline, the latest-connection-wins
// rule and the endpoint's close order.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <set>

#include "common/testing/log_capture.hpp"
#include "h2/server.hpp"
#include "h2_server_fixture.hpp"
#include "h3_peer_fixture.hpp"
#include "http3/codes.hpp"
#include "masque_fixture.hpp"
#include "masque-proto/capsule_budget.hpp"
#include "orvanta-p2p/server/budgets.hpp"
#include "orvanta-p2p-proto/capsule.hpp"
#include "orvanta-p2p/server/connection/h2/record.hpp"
#include "orvanta-p2p/server/connection/h3/record.hpp"
#include "orvanta-p2p/server/connection/signal_queue.hpp"
#include "transport_peer.hpp"
#include "tunnel_peer.hpp"

namespace signal_transports_e2e_test_file {

namespace {

using namespace h2_fixture;
using h3_fixture::offer_from;
using transport_fixture::Millis;
using transport_fixture::SignalPeer;
using transport_fixture::Transport;
using transport_fixture::TunnelPeer;
using transport_fixture::Wire;
using transport_fixture::only;
namespace h3 = quic_test_peer::h3;

// Only bounds a failure: every wait ends on its event.
constexpr Millis kWait(20000);
constexpr Millis kQuiet(300);

uint64_t capsule_type(const Wire& wire) {
  std::size_t pos = 0;
  return h2_test_peer::read_varint(wire, pos).value_or(0);
}

// The session id of an Offer; none for anything else.
std::optional<uint64_t> offer_session(const Wire& wire) {
  auto buf = common::BytesMut::copy_from(wire);
  auto d = orvanta_p2p_proto::decode_peer_capsule(buf);
  if (!d) return std::nullopt;
  const auto* offer = std::get_if<orvanta_p2p_proto::OfferCapsule>(&d->capsule);
  if (!offer) return std::nullopt;
  return offer->payload.session_id;
}

// Test peers a and b with their /signal open over `t`, both routed by the server.
void open_routed(SignalServer& server, Transport t, SignalPeer& a, SignalPeer& b) {
  a = SignalPeer::open(server, t, 0, kWait);
  b = SignalPeer::open(server, t, 1, kWait);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(eventually([&] { return server.routed(a.key()) && server.routed(b.key()); }, kWait));
}

class SignalTransportsE2E : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override { log_ = &common::testing::LogCapture::start("debug,orvanta_p2p::server::connection=trace"); }
  common::testing::LogCapture* log_ = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Transports, SignalTransportsE2E, ::testing::Values(Transport::Http2, Transport::Http3),
                         transport_fixture::transport_name);

// Every request is answered by the one router: CONNECT /signal with capsule-protocol "?1" (its
// query aside) once a connection, CONNECT under the MASQUE prefix while tunnelling is on, anything
// else a 404. A second /signal is refused with 409 whether the first is open or ended, and leaves
// an open one undisturbed.
TEST_P(SignalTransportsE2E, RequestsAreAnsweredByTheRouter) {
  const Transport t = GetParam();
  enum class Before { Nothing, SignalOpen, SignalEnded };
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* what;
    std::string method, path;
    std::optional<std::string> protocol;
    Headers headers;
    bool masque_off;
    Before before;
    int status;
  };
  const Headers capsules = {{"capsule-protocol", "?1"}};
  const std::string masque = "/.well-known/masque/udp/192.0.2.1/443/";
  const std::vector<Case> cases = {
      {"signal", "CONNECT", "/signal", "signal", capsules, false, Before::Nothing, 200},
      {"signal with a query", "CONNECT", "/signal?x=1", "signal", capsules, false, Before::Nothing, 200},
      {"signal under another protocol", "CONNECT", "/signal", "x", capsules, false, Before::Nothing, 200},
      {"signal without capsule-protocol", "CONNECT", "/signal", "signal", {}, false, Before::Nothing, 400},
      {"signal with capsule-protocol ?0", "CONNECT", "/signal", "signal", {{"capsule-protocol", "?0"}}, false,
       Before::Nothing, 400},
      {"second signal, the first open", "CONNECT", "/signal", "signal", capsules, false, Before::SignalOpen, 409},
      {"second signal, the first ended", "CONNECT", "/signal", "signal", capsules, false, Before::SignalEnded, 409},
      {"GET /", "GET", "/", std::nullopt, {}, false, Before::Nothing, 404},
      {"GET /signal", "GET", "/signal", std::nullopt, {}, false, Before::Nothing, 404},
      {"CONNECT elsewhere", "CONNECT", "/other", "signal", {}, false, Before::Nothing, 404},
      {"CONNECT to a longer path", "CONNECT", "/signals", "signal", capsules, false, Before::Nothing, 404},
      {"MASQUE with tunnelling off", "CONNECT", masque, "connect-udp", capsules, true, Before::Nothing, 404},
      {"the MASQUE prefix without its slash", "CONNECT", "/.well-known/masque/udp", "connect-udp", capsules, false,
       Before::Nothing, 404},
  };
  SignalServer on({}, TransportMode::Both);
  std::optional<SignalServer> off;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.masque_off && !off) {
      off.emplace(lifecycle::LifecycleOptions{}, TransportMode::Both);
      auto l = off->endpoint().lock();
      auto settings = std::make_shared<ServerSettings>(*l->settings);
      settings->disable_masque_tunneling = true;
      l->settings = settings;
    }
    auto p = SignalPeer::connect(c.masque_off ? *off : on, t, 0, kWait);
    ASSERT_TRUE(p);
    if (c.before != Before::Nothing) {
      ASSERT_TRUE(p.open_signal(kWait));
      if (c.before == Before::SignalEnded) {
        p.end_signal();  // the claim stays after the stream ended
        p.pump(Millis(50));
      }
    }
    EXPECT_EQ(p.request(c.method, c.path, c.protocol, c.headers, kWait), c.status);
    if (t == Transport::Http2) {
      // Every HTTP/2 response names where HTTP/3 answers, and a refused stream ends.
      bool has_alt_svc = false;
      for (const auto& [n, v] : p.h2().stream(p.last_request())->headers)
        has_alt_svc |= n == "alt-svc" && v == "h3=\":443\"; ma=2592000";
      EXPECT_TRUE(has_alt_svc);
      if (c.status != 200) {
        EXPECT_TRUE(eventually([&] {
          p.pump(Millis(10));
          return p.h2().stream(p.last_request())->ended;
        }));
      }
    }
    if (c.before == Before::SignalOpen) {
      EXPECT_EQ(capsule_type(p.next_capsule(kWait).value_or(Wire{})), orvanta_p2p_proto::OBSERVED_ADDRESS_CAPSULE_TYPE);
      EXPECT_FALSE(p.signal_ended());
    }
  }
}

TEST_P(SignalTransportsE2E, OfferAndAnswerCrossTheServerUnchanged) {
  SignalServer server({}, only(GetParam()));
  SignalPeer a, b;
  ASSERT_NO_FATAL_FAILURE(open_routed(server, GetParam(), a, b));
  if (GetParam() == Transport::Http2) {
    // The settings of the server and its connection window.
    EXPECT_EQ(a.h2().remote_setting(NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL), 1u);
    EXPECT_EQ(a.h2().remote_setting(NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE), 65552u);
    EXPECT_EQ(a.h2().connection_send_window(), 81936);
  }

  // The first capsule on /signal is the peer's own address, IPv4 in mapped form.
  ASSERT_EQ(capsule_type(a.observed), orvanta_p2p_proto::OBSERVED_ADDRESS_CAPSULE_TYPE);
  auto buf = common::BytesMut::copy_from(a.observed);
  auto observed = orvanta_p2p_proto::decode_peer_capsule(buf);
  ASSERT_TRUE(observed.has_value());
  auto addr = std::get<orvanta_p2p_proto::ObservedAddressCapsule>(observed->capsule).observed_addr;
  EXPECT_EQ(fmt::format("{}", addr.ip), "::ffff:127.0.0.1");
  EXPECT_TRUE(eventually([&] { return server.table().len() == 2; }));

  auto offer = offer_from(a.key(), b.key(), 7);
  ASSERT_TRUE(a.send(offer));
  EXPECT_EQ(b.next_capsule(kWait), offer);
  auto answer = offer_from(b.key(), a.key(), 7, quic_test_peer::capsule::ANSWER);
  ASSERT_TRUE(b.send(answer));
  EXPECT_EQ(a.next_capsule(kWait), answer);

  // A capsule that arrives in three DATA frames is forwarded once, whole.
  auto second = offer_from(a.key(), b.key(), 8);
  const std::span<const uint8_t> s(second);
  a.send(s.subspan(0, 5));
  a.pump(Millis(20));
  a.send(s.subspan(5, 40));
  a.pump(Millis(20));
  a.send(s.subspan(45));
  EXPECT_EQ(b.next_capsule(kWait), second);
  EXPECT_FALSE(b.next_capsule(kQuiet).has_value());
}

// Senders that write an Offer and close at once, the Offer and the close reaching the server
// together: every Offer reaches the target all the same.
TEST_P(SignalTransportsE2E, AnOfferSentRightBeforeTheSenderClosesArrives) {
  log_ = &common::testing::LogCapture::start("warn");
  const Transport t = GetParam();
  SignalServer server({}, only(t));
  auto b = SignalPeer::open(server, t, 1, kWait);
  ASSERT_TRUE(b);
  const uint64_t senders = t == Transport::Http2 ? 300 : 120;
  std::set<uint64_t> arrived;
  auto take = [&](Millis wait) {
    while (auto got = b.next_capsule(wait)) {
      auto session = offer_session(*got);
      ASSERT_TRUE(session.has_value());
      arrived.insert(*session);
      wait = Millis(1);
    }
  };
  for (uint64_t session = 1; session <= senders; ++session) {
    // Two keys take turns; a key is used again once its last connection has left the table, so
    // that no sender is ever replaced by the next one (which would end it before its Offer).
    const std::size_t which = session % 2 == 0 ? 0 : 2;
    const auto key = h2_test_peer::read_ed25519_pub(keys().peers[which].pub).value();
    ASSERT_TRUE(eventually([&] { return !transport_fixture::in_table(server, key, t); }, kWait));
    auto a = SignalPeer::open(server, t, which, kWait);
    ASSERT_TRUE(a);
    ASSERT_TRUE(a.send(offer_from(a.key(), b.key(), session)));
    a.close();
    take(Millis(1));
  }
  EXPECT_TRUE(eventually(
      [&] {
        take(Millis(10));
        return arrived.size() == senders;
      },
      kWait))
      << arrived.size() << " of " << senders << " Offers arrived";
}

// More capsules than a target's queue holds, arriving at once from a peer on either transport,
// all reach the target while it reads: the queue gives way only when the target's stream takes
// no more.
TEST_P(SignalTransportsE2E, ABurstLargerThanTheQueueReachesATargetThatReads) {
  for (const Transport sender : {Transport::Http2, Transport::Http3}) {
    SCOPED_TRACE(sender == Transport::Http2 ? "sent over HTTP/2" : "sent over HTTP/3");
    SignalServer server({}, TransportMode::Both);
    auto b = SignalPeer::open(server, GetParam(), 1, kWait);
    auto a = SignalPeer::open(server, sender, 0, kWait);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(eventually([&] { return server.routed(a.key()) && server.routed(b.key()); }, kWait));
    constexpr uint64_t kCount = 3 * orvanta_p2p::server::connection::SignalQueue::MAX_ENTRIES;
    Wire burst;
    for (uint64_t i = 0; i < kCount; ++i) {
      auto c = offer_from(a.key(), b.key(), i);
      burst.insert(burst.end(), c.begin(), c.end());
    }
    ASSERT_TRUE(a.send(burst));
    for (uint64_t i = 0; i < kCount; ++i) {
      auto got = b.next_capsule(kWait);
      ASSERT_TRUE(got.has_value()) << "capsule " << i;
      ASSERT_EQ(*got, offer_from(a.key(), b.key(), i)) << "capsule " << i;
    }
    EXPECT_EQ(log_->count("discarding signalling capsules: the peer's control channel is not keeping up"), 0u);
  }
}

// What a hostile peer writes on its /signal costs at most the bytes buffered for it: a forged
// source and an unknown target are dropped, malformed bytes drop the buffer (an Offer before them
// in the same DATA frame is forwarded), and the stream goes on.
TEST_P(SignalTransportsE2E, ForgedUnknownAndMalformedCapsulesAreDropped) {
  SignalServer server({}, only(GetParam()));
  SignalPeer a, b;
  ASSERT_NO_FATAL_FAILURE(open_routed(server, GetParam(), a, b));

  a.send(offer_from(b.key(), b.key(), 1));  // a claims to be b
  EXPECT_TRUE(eventually([&] {
    return log_->count("Dropping Offer capsule: claimed source does not match the authenticated connection") == 1;
  }, kWait));
  transport_fixture::Key nobody;
  nobody.fill(0x5a);
  a.send(offer_from(a.key(), nobody, 2));
  EXPECT_TRUE(eventually(
      [&] { return log_->count("Offer capsule received but target peer is not connected, dropping") == 1; }, kWait));
  EXPECT_FALSE(b.next_capsule(kQuiet).has_value());

  auto before_bad = offer_from(a.key(), b.key(), 3);
  auto frame = before_bad;
  const uint8_t bad[] = {0x80, 0x02, 0x25, 0x27, 0x05, 1, 2, 3, 4, 5};
  frame.insert(frame.end(), std::begin(bad), std::end(bad));
  a.send(frame);
  EXPECT_TRUE(eventually(
      [&] { return log_->count("signal stream: malformed capsule bytes, dropping buffered bytes") == 1; }, kWait));
  EXPECT_EQ(b.next_capsule(kWait), before_bad);
  auto after = offer_from(a.key(), b.key(), 4);
  a.send(after);
  EXPECT_EQ(b.next_capsule(kWait), after);
}

// An Offer as large as a capsule may be: 3,636 candidates, 65,530 bytes.
Wire largest_offer(const transport_fixture::Key& src, const transport_fixture::Key& dst, uint64_t session) {
  quic_test_peer::capsule::Candidate c;
  c.address = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1};
  c.port = 4242;
  return quic_test_peer::capsule::encode_signaling(quic_test_peer::capsule::OFFER, session, src, dst,
                                                   std::vector<quic_test_peer::capsule::Candidate>(3636, c));
}

// Whether the /signal queue of `key`'s connection over `t` holds every one of `wires`.
bool queued(SignalServer& server, const transport_fixture::Key& key, Transport t, const std::vector<Wire>& wires) {
  std::optional<connection::PeerHandle> handle;
  server.table().for_each([&](const orvanta_p2p_proto::PubKey& pk, const PeerEntry& e) {
    if (pk.bytes == key && e.slots[transport_fixture::slot_of(t)]) handle = e.slots[transport_fixture::slot_of(t)]->clone_handle();
  });
  if (!handle) return false;
  auto holds_all = [&](const connection::SignalQueue& q) {
    return std::all_of(wires.begin(), wires.end(), [&](const Wire& w) {
      return std::any_of(q.entries().begin(), q.entries().end(),
                         [&](const auto& e) { return std::ranges::equal(e.capsule.span(), w); });
    });
  };
  if (handle->h2()) return holds_all(handle->h2()->lock()->signal_queue);
  return handle->h3() && holds_all(handle->h3()->lock()->signal_queue);
}

// A host that knows a peer's key floods it from one address while a host at another sends it a
// few Offers, and the peer reads nothing meanwhile: once it reads, every Offer of the other host
// arrives, in order; the flooder lost its own, with one line for the queue's first loss.
TEST_P(SignalTransportsE2E, AFlooderAimedAtAPeerCostsOnlyItsOwnOffers) {
  log_ = &common::testing::LogCapture::start("warn");
  const Transport t = GetParam();
  SignalServer server({}, only(t));
  auto target = SignalPeer::open_from(server, t, "127.0.0.4", kWait, true);
  auto flooder = SignalPeer::open_from(server, t, "127.0.0.2", kWait);
  auto honest = SignalPeer::open_from(server, t, "127.0.0.3", kWait);
  ASSERT_TRUE(target && flooder && honest);
  ASSERT_TRUE(eventually([&] { return server.routed(target.key()); }, kWait));
  constexpr uint64_t kSent = 48;
  std::vector<Wire> honest_sent;
  std::vector<Wire> last;  // the last of each sender
  for (uint64_t session = 1; session <= kSent; ++session) {
    SignalPeer& from = session % 8 == 4 ? honest : flooder;
    Wire offer = largest_offer(from.key(), target.key(), session);
    ASSERT_TRUE(from.send(offer)) << session;
    if (&from == &honest) honest_sent.push_back(offer);
    if (session == kSent) last = {honest_sent.back(), offer};
  }
  ASSERT_TRUE(eventually([&] {
    flooder.pump(Millis(1));
    honest.pump(Millis(1));
    return queued(server, target.key(), t, last);
  }, kWait));

  target.grant(uint64_t(64) << 20);
  std::vector<Wire> honest_got;
  std::size_t got = 0;
  while (auto c = target.next_capsule(kQuiet)) {
    ++got;
    if (std::find(honest_sent.begin(), honest_sent.end(), *c) != honest_sent.end()) honest_got.push_back(*c);
  }
  EXPECT_EQ(honest_got.size(), honest_sent.size());
  EXPECT_TRUE(honest_got == honest_sent) << "in order";
  EXPECT_LT(got, kSent) << "the flooder lost some";
  EXPECT_EQ(log_->count("discarding signalling capsules: the peer's control channel is not keeping up"), 1u);
}

// The server's budgets with no open part in the capsule and buffer budgets: a source's share binds
// from its first byte, as it does once others hold the open part.
ServerBudgets budgets_without_open_parts() {
  ServerBudgets b = ServerBudgets::create(std::size_t(kDefaultMaxConnections));
  b.capsules = std::make_shared<common::SourceBudget>(kCapsuleBudgetCapacity, kCapsuleBudgetShare);
  b.h2_buffers = std::make_shared<common::SourceBudget>(kBufferBudgetCapacity, kBufferBudgetShare);
  return b;
}

// `count` peers at 127.0.0.2, the first `fit` of which have sent `target` the largest Offer but for
// its last byte, once the capsule budget holds those for the address; none when that fails.
std::vector<SignalPeer> hogs_with_unfinished_offers(SignalServer& server, Transport t, const SignalPeer& target,
                                                    std::size_t count, std::size_t fit) {
  std::vector<SignalPeer> hogs;
  for (std::size_t i = 0; i < count; ++i) {
    hogs.push_back(SignalPeer::open_from(server, t, "127.0.0.2", kWait));
    if (!hogs.back()) return {};
  }
  for (std::size_t i = 0; i < fit; ++i) {
    const Wire offer = largest_offer(hogs[i].key(), target.key(), 100 + i);
    hogs[i].send_later(std::span(offer).first(offer.size() - 1));
  }
  const std::size_t size = largest_offer(target.key(), target.key(), 0).size();
  const bool held = eventually([&] {
    for (auto& h : hogs) h.pump(Millis(1));
    return server.budgets().capsules->held_by(common::IpAddr::v4(127, 0, 0, 2)) == fit * size;
  }, kWait);
  if (!held) return {};
  return hogs;
}

// Whether a peer at 127.0.0.3 gets its largest Offer through to `target` while `pump` drives the
// others; the peer is closed after.
template <class Pump>
bool another_addresses_offer_arrives(SignalServer& server, Transport t, SignalPeer& target, Pump&& pump) {
  auto other = SignalPeer::open_from(server, t, "127.0.0.3", kWait);
  if (!other) return false;
  const Wire offer = largest_offer(other.key(), target.key(), 7);
  other.send_later(offer);
  const bool arrived = eventually([&] {
    other.pump(Millis(1));
    pump();
    auto got = target.next_capsule(Millis(1));
    return got && *got == offer;
  }, kWait);
  other.close();
  return arrived;
}

// Capsules that peers leave unfinished are held within the capsule budget: one address holds at
// most its share, and a stream of it whose capsule does not fit is read no further (its peer's
// bytes wait in flow control) until another capsule of that address is done; a peer at another
// address gets its largest Offer through meanwhile. What the budget granted goes back with the
// connections.
TEST_P(SignalTransportsE2E, UnfinishedCapsulesPastAnAddressesShareHoldItsStreamsBack) {
  log_ = &common::testing::LogCapture::start("warn");
  const Transport t = GetParam();
  const auto hog_source = common::IpAddr::v4(127, 0, 0, 2);
  SignalServer server({}, only(t), 443, budgets_without_open_parts());
  common::SourceBudget& budget = *server.budgets().capsules;
  auto target = SignalPeer::open(server, t, 1, kWait);
  ASSERT_TRUE(target);
  const Wire sample = largest_offer(target.key(), target.key(), 0);
  const std::size_t fit = budget.share() / sample.size();

  // Peers at 127.0.0.2 fill the address's share with Offers all but their last byte sent; one
  // more sends its whole Offer, which does not fit.
  std::vector<SignalPeer> hogs = hogs_with_unfinished_offers(server, t, target, fit + 1, fit);
  ASSERT_FALSE(hogs.empty()) << budget.held_by(hog_source);
  auto pump_hogs = [&] {
    for (auto& h : hogs) h.pump(Millis(1));
  };
  const Wire held_offer = largest_offer(hogs[fit].key(), target.key(), 99);
  hogs[fit].send_later(held_offer);
  ASSERT_TRUE(eventually([&] {
    pump_hogs();
    return budget.waiting() == 1;
  }, kWait));
  for (int i = 0; i < 30; ++i) pump_hogs();
  EXPECT_FALSE(target.next_capsule(kQuiet).has_value());
  EXPECT_EQ(budget.held_by(hog_source), fit * sample.size());

  // Another address: its largest Offer goes through.
  EXPECT_TRUE(another_addresses_offer_arrives(server, t, target, pump_hogs));

  // One of the address's unfinished capsules goes with its connection: the held Offer goes on.
  hogs.front().close();
  hogs.erase(hogs.begin());
  EXPECT_TRUE(eventually([&] {
    pump_hogs();
    auto got = target.next_capsule(Millis(1));
    return got && *got == held_offer;
  }, kWait));
  for (auto& h : hogs) h.close();
  EXPECT_TRUE(eventually([&] { return budget.held() == 0 && budget.waiting() == 0; }, kWait))
      << budget.held() << " held, " << budget.waiting() << " waiting";
}

// The code a stream is reset with when the server cancels it.
uint64_t cancel_code(Transport t) {
  return t == Transport::Http2 ? uint64_t(NGHTTP2_CANCEL) : http3::code::H3_REQUEST_CANCELLED;
}

// A stream held back for the capsule budget far longer than its connection's idle timeout: the
// server probes the peer meanwhile, the answers keep the connection, and the Offer goes through
// once the budget has room for it.
TEST_P(SignalTransportsE2E, AConnectionHeldBackOutlivesItsIdleTimeout) {
  log_ = &common::testing::LogCapture::start("warn");
  const Transport t = GetParam();
  SignalServer server({}, only(t), 443, budgets_without_open_parts());
  common::SourceBudget& budget = *server.budgets().capsules;
  auto target = SignalPeer::open(server, t, 1, kWait);
  ASSERT_TRUE(target);
  // The address's whole share, held here.
  const common::async::Waker none;
  common::BudgetClaim share;
  ASSERT_TRUE(share.acquire(budget, common::IpAddr::v4(127, 0, 0, 2), budget.share(), none));
  constexpr Millis kIdle(1500);
  auto held = SignalPeer::open_from(server, t, "127.0.0.2", kWait, false, kIdle);
  ASSERT_TRUE(held);
  const Wire offer = largest_offer(held.key(), target.key(), 99);
  held.send_later(offer);
  auto pump = [&] {
    held.pump(Millis(5));
    target.pump(Millis(1));
  };
  ASSERT_TRUE(eventually([&] {
    pump();
    return budget.waiting() == 1;
  }, kWait));
  // Held back for its idle timeout three times over.
  const auto until = std::chrono::steady_clock::now() + 3 * kIdle;
  while (std::chrono::steady_clock::now() < until) pump();
  EXPECT_FALSE(held.closed());
  EXPECT_EQ(budget.waiting(), 1u);
  if (t == Transport::Http2) {
    EXPECT_GE(held.h2().pings_received(), 1u);
  }

  share.release();
  EXPECT_TRUE(eventually([&] {
    pump();
    auto got = target.next_capsule(Millis(1));
    return got && *got == offer;
  }, kWait));
  EXPECT_FALSE(held.closed());
}

// Peers of one address that vanish in the middle of their Offers, some granted (all but their
// last bytes sent) and some waiting in the address's line, give back what they hold and leave the
// line within seconds rather than at their idle timeouts: none answers the server's probes, and
// all their /signal streams are given up at once, before any granted capsule could stall, while
// their connections are left to their idle timeouts. A fresh peer at that address then gets its
// Offer through.
TEST_P(SignalTransportsE2E, PeersThatVanishMidOfferGiveTheirClaimsBackWithinSeconds) {
  log_ = &common::testing::LogCapture::start("info");
  const Transport t = GetParam();
  SignalServer server({}, only(t), 443, budgets_without_open_parts());
  common::SourceBudget& budget = *server.budgets().capsules;
  auto target = SignalPeer::open(server, t, 1, kWait);
  ASSERT_TRUE(target);
  const std::size_t fit = budget.share() / largest_offer(target.key(), target.key(), 0).size();
  constexpr std::size_t kWaiting = 6;
  std::vector<SignalPeer> peers = hogs_with_unfinished_offers(server, t, target, fit + kWaiting, fit);
  ASSERT_FALSE(peers.empty());
  // The others all but their last bytes too, which wait in the line.
  for (std::size_t i = fit; i < peers.size(); ++i) {
    const Wire o = largest_offer(peers[i].key(), target.key(), 200 + i);
    peers[i].send_later(std::span(o).first(o.size() - 1));
  }
  ASSERT_TRUE(eventually([&] {
    for (auto& p : peers) p.pump(Millis(1));
    return budget.waiting() == kWaiting;
  }, kWait)) << budget.waiting();
  // From now on none of them reads or sends anything: they are gone.
  auto fresh = SignalPeer::open_from(server, t, "127.0.0.2", kWait);
  ASSERT_TRUE(fresh);
  const Wire offer = largest_offer(fresh.key(), target.key(), 7);
  fresh.send_later(offer);
  EXPECT_TRUE(eventually([&] {
    fresh.pump(Millis(5));
    target.pump(Millis(1));
    auto got = target.next_capsule(Millis(1));
    return got && *got == offer;
  }, kWait));
  // All of their streams were given up as unanswered; none of their connections was closed.
  const std::string unanswered = "signal stream cancelled: the peer answered no probe";
  EXPECT_TRUE(eventually([&] { return log_->count(unanswered) == fit + kWaiting; }, kWait)) << log_->count(unanswered);
  EXPECT_EQ(log_->count("signal stream cancelled: its capsule stalled"), 0u);
  EXPECT_EQ(log_->count("connection closed"), 0u);
  EXPECT_EQ(budget.waiting(), 0u);
  EXPECT_FALSE(fresh.closed());
}

// A peer that keeps its capsule coming slower than the minimum rate loses its grant: the server
// cancels its /signal stream (its connection stays) and the capsule budget has the bytes back.
TEST_P(SignalTransportsE2E, ADribblingSenderLosesItsGrant) {
  log_ = &common::testing::LogCapture::start("info");
  const Transport t = GetParam();
  SignalServer server({}, only(t));
  common::SourceBudget& budget = *server.budgets().capsules;
  auto target = SignalPeer::open(server, t, 1, kWait);
  auto dribbler = SignalPeer::open_from(server, t, "127.0.0.2", kWait);
  ASSERT_TRUE(target && dribbler);
  const auto source = common::IpAddr::v4(127, 0, 0, 2);
  const Wire offer = largest_offer(dribbler.key(), target.key(), 5);
  // 100 bytes every 200 ms, 4 kbit/s.
  std::size_t sent = 0;
  EXPECT_TRUE(eventually([&] {
    if (sent < offer.size() && !dribbler.signal_ended()) {
      dribbler.send(std::span(offer).subspan(sent, 100));
      sent += 100;
    }
    dribbler.pump(Millis(200));
    return dribbler.signal_reset_code().has_value();
  }, kWait)) << sent << " bytes sent";
  EXPECT_EQ(dribbler.signal_reset_code(), cancel_code(t));
  EXPECT_LT(sent, offer.size());
  EXPECT_TRUE(eventually([&] { return budget.held_by(source) == 0; }, kWait));
  EXPECT_EQ(log_->count("signal stream cancelled: its capsule stalled"), 1u);
  EXPECT_FALSE(target.next_capsule(kQuiet).has_value());
  EXPECT_FALSE(dribbler.closed());
}

// Probes far quicker than the server's, so that a test sees many of them within a second; the
// wait still leaves a loaded machine's scheduling room.
constexpr common::PeerProbeTimes kQuickProbes{std::chrono::milliseconds(50), std::chrono::milliseconds(400)};

// A peer whose path goes dark while its Offer waits for the capsule budget answers none of the
// server's probes: the server gives up the Offer and cancels its /signal stream, and what the
// Offer waited for goes back at once, but the connection and its tunnel are left to the idle
// timeout: once the peer is back, its tunnel relays as before.
TEST_P(SignalTransportsE2E, APeerSilentWhileItsCapsuleWaitsLosesOnlyThatStream) {
  const Transport t = GetParam();
  masque_fixture::UdpEcho echo;
  masque_fixture::MasqueServer server(
      {.mode = only(t), .probes = kQuickProbes, .budgets = budgets_without_open_parts()});
  const std::shared_ptr<common::SourceBudget> capsules = server.endpoint().lock()->budgets.capsules;
  // The address's whole share, held here: the peer's Offer waits in the line.
  const common::async::Waker none;
  common::BudgetClaim share;
  ASSERT_TRUE(share.acquire(*capsules, common::IpAddr::v4(127, 0, 0, 1), capsules->share(), none));
  auto p = TunnelPeer::open(server.port(), t, 0, kWait);
  ASSERT_TRUE(p.bound());
  ASSERT_TRUE(p.open_signal(kWait));
  p.send_later(largest_offer(p.key(), p.key(), 4));
  ASSERT_TRUE(eventually([&] {
    p.pump(Millis(5));
    return capsules->waiting() == 1;
  }, kWait));

  // Dark: the peer neither reads nor sends.
  EXPECT_TRUE(eventually([&] { return capsules->waiting() == 0; }, kWait));
  EXPECT_EQ(log_->count("signal stream cancelled: the peer answered no probe"), 1u);

  // Back: its /signal stream was cancelled; the connection and the tunnel are there.
  EXPECT_TRUE(eventually([&] {
    p.pump(Millis(5));
    return p.signal_reset_code().has_value();
  }, kWait));
  EXPECT_EQ(p.signal_reset_code(), cancel_code(t));
  const Wire hello = {'b', 'a', 'c', 'k'};
  p.send_datagram(echo.addr().to_string(), hello);
  auto d = p.next_datagram(kWait);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->payload, hello);
  EXPECT_FALSE(p.closed());
  EXPECT_EQ(log_->count("connection closed"), 0u);
  share.release();
}

// Over HTTP/2 a PING's answer waits behind the DATA the peer sent before it. A peer on a slow
// uplink, whose 16 KiB frames take far longer to arrive than a probe waits for its answer, is
// kept all the same: every byte of them shows it is there. Its Offer arrives whole.
TEST(SignalH2Probes, APeerWhosePingAnswerArrivesInsideASlowDataFrameIsKept) {
  auto& log = common::testing::LogCapture::start("info");
  constexpr Transport t = Transport::Http2;
  SignalServer server({}, only(t), 443, std::nullopt, kQuickProbes);
  auto target = SignalPeer::open(server, t, 1, kWait);
  auto slow = SignalPeer::open(server, t, 0, kWait);
  ASSERT_TRUE(target && slow);
  const Wire offer = largest_offer(slow.key(), target.key(), 3);
  const uint64_t pings_before = slow.h2().pings_received();
  // 400 bytes every 20 ms: a record of 16 KiB takes 0.8 s to arrive, twice a probe's wait.
  slow.h2().hold_output();
  slow.send_later(offer);
  std::optional<Wire> got;
  EXPECT_TRUE(eventually([&] {
    slow.h2().release_output(400);
    slow.pump(Millis(20));
    got = target.next_capsule(Millis(1));
    return got.has_value() || slow.closed() || slow.signal_reset_code().has_value();
  }, kWait));
  EXPECT_EQ(got, offer);
  // The server probed it meanwhile, and its answers went out behind the frames.
  EXPECT_GE(slow.h2().pings_received() - pings_before, 3u);
  EXPECT_FALSE(slow.closed());
  EXPECT_FALSE(slow.signal_reset_code().has_value());
  EXPECT_EQ(log.count("answered no probe"), 0u);
  EXPECT_EQ(log.count("connection closed"), 0u);
}

// Capsules of a type nobody knows, 2,003 bytes each: read and skipped.
Wire unknown_capsules(std::size_t count) {
  Wire w;
  w.reserve(count * 2003);
  for (std::size_t i = 0; i < count; ++i) {
    const uint8_t head[] = {0x3a, 0x47, 0xd0};  // type 0x3a, length 2,000
    w.insert(w.end(), std::begin(head), std::end(head));
    w.resize(w.size() + 2000, 0x6a);
  }
  return w;
}

// Over HTTP/2 only (QUIC has its receive budget): what the windows let one address make the
// server hold unread beyond each connection's guaranteed window counts for it in the buffer
// budget, and stays within its share. Peers at 127.0.0.2 send fast (their windows grow if they
// wait for our grants), then send an Offer the capsule budget has no room for (the address's share
// is taken by unfinished ones) and on behind it as far as their windows let them: together they
// get no more than the share past the guaranteed windows (with a window of 1 MiB each they would
// get twice that), while a peer at 127.0.0.3 gets its largest Offer through. Everything goes back
// with the connections.
TEST(SignalH2Windows, WhatOneAddressMakesTheServerHoldStaysWithinItsShare) {
  common::testing::LogCapture::start("warn");
  constexpr Transport t = Transport::Http2;
  const auto hog_source = common::IpAddr::v4(127, 0, 0, 2);
  SignalServer server({}, only(t), 443, budgets_without_open_parts());
  common::SourceBudget& capsules = *server.budgets().capsules;
  common::SourceBudget& buffers = *server.budgets().h2_buffers;
  auto target = SignalPeer::open(server, t, 1, kWait);
  ASSERT_TRUE(target);
  const Wire sample = largest_offer(target.key(), target.key(), 0);
  const std::size_t fit = capsules.share() / sample.size();
  constexpr std::size_t kHeld = 16;

  std::vector<SignalPeer> hogs = hogs_with_unfinished_offers(server, t, target, fit + kHeld, fit);
  ASSERT_FALSE(hogs.empty()) << capsules.held_by(hog_source);
  auto pump_hogs = [&] {
    for (auto& h : hogs) h.pump(Millis(1));
  };

  // Fast, then held back: each sends 1 MB the server reads, the Offer, and 2 MB behind it.
  const Wire fast = unknown_capsules(512), behind = unknown_capsules(1024);
  std::vector<Wire> sent_offers;
  for (std::size_t i = fit; i < hogs.size(); ++i) {
    sent_offers.push_back(largest_offer(hogs[i].key(), target.key(), 200 + i));
    hogs[i].send_later(fast);
    hogs[i].send_later(sent_offers.back());
    hogs[i].send_later(behind);
  }
  const std::size_t queued = fast.size() + sample.size() + behind.size();
  // What the server holds of each: all it was sent after the fast part.
  auto held_back = [&] {
    std::size_t sum = 0;
    for (std::size_t i = fit; i < hogs.size(); ++i) sum += queued - hogs[i].unsent() - fast.size();
    return sum;
  };
  // Each reaches its Offer once the server read the megabyte before it: a sanitized build on a
  // loaded machine takes long over 16 of them, so only a wait in which no hog's bytes went on
  // fails.
  auto unsent = [&] {
    std::size_t sum = 0;
    for (std::size_t i = fit; i < hogs.size(); ++i) sum += hogs[i].unsent();
    return sum;
  };
  ASSERT_TRUE(common::testing::eventually_progressing(
      [&] {
        pump_hogs();
        return capsules.waiting() == kHeld;
      },
      unsent, kWait))
      << capsules.waiting() << " waiting, " << unsent() << " bytes unsent";
  std::size_t before = 0, now = held_back();
  while (now != before) {
    for (int i = 0; i < 50; ++i) pump_hogs();
    before = std::exchange(now, held_back());
  }
  EXPECT_LE(now, kBufferBudgetShare + kHeld * h2::kGuaranteedWindow);
  EXPECT_LE(buffers.held_by(hog_source), kBufferBudgetShare);
  EXPECT_FALSE(target.next_capsule(kQuiet).has_value());

  // Another address: its largest Offer goes through.
  EXPECT_TRUE(another_addresses_offer_arrives(server, t, target, pump_hogs));

  for (auto& h : hogs) h.close();
  target.close();
  EXPECT_TRUE(eventually([&] { return buffers.held() == 0 && capsules.held() == 0; }, kWait))
      << buffers.held() << " buffer credit, " << capsules.held() << " capsule bytes";
}

// A channel ended in the middle of a capsule drops the part it holds and ends; the connection
// goes on serving.
TEST_P(SignalTransportsE2E, APeerEndingSignalMidCapsuleClosesOnlyTheChannel) {
  SignalServer server({}, only(GetParam()));
  auto a = SignalPeer::open(server, GetParam(), 0, kWait);
  ASSERT_TRUE(a);
  ASSERT_TRUE(eventually([&] { return server.table().len() == 1; }, kWait));
  a.send(std::span<const uint8_t>(offer_from(a.key(), a.key(), 1)).first(10));
  a.end_signal();
  EXPECT_TRUE(eventually([&] {
    a.pump(Millis(5));
    return log_->count("signal stream closed with incomplete capsule, dropping buffered bytes") == 1 &&
           log_->count("signal stream closed by peer") == 1;
  }, kWait));
  if (GetParam() == Transport::Http2) {
    const int32_t id = a.h2().submit("GET", "/", std::nullopt, {}, true);
    EXPECT_EQ(a.h2().wait_response(id, kWait), 404);
  } else {
    h3::RequestSpec get;
    get.method = "GET";
    get.path = "/";
    EXPECT_EQ(a.h3().request(get, kWait), 404);
  }
  EXPECT_FALSE(a.closed());
  EXPECT_EQ(server.table().len(), 1u);
}

TEST_P(SignalTransportsE2E, APeerWithoutSignalChannelIsClosedAfterTheDeadline) {
  lifecycle::LifecycleOptions options;
  options.claim_timeout = std::chrono::milliseconds(300);
  SignalServer server(options, only(GetParam()));
  auto p = SignalPeer::connect(server, GetParam(), 0, kWait);
  ASSERT_TRUE(p);
  if (GetParam() == Transport::Http2) {
    ASSERT_TRUE(p.h2().wait_settings(kWait));
  }
  EXPECT_TRUE(p.wait_closed(kWait));
  EXPECT_TRUE(eventually([&] {
    return log_->count("closing connection: no /signal control channel opened within timeout") == 1;
  }, kWait));
  if (GetParam() == Transport::Http2) {
    EXPECT_TRUE(eventually([&] { return log_->count("connection closed (error: no signal channel opened)") == 1; }));
    EXPECT_EQ(log_->count("peer authenticated over H2"), 1u);
    orvanta_p2p_proto::PubKey key;
    key.bytes = p.key();
    const auto pk = key.to_string();
    for (const auto& line : log_->matching("connection closed (error:")) {
      EXPECT_NE(line.find(pk), std::string::npos);
    }
  } else {
    ASSERT_TRUE(p.h3().quic().close_info().has_value());
    EXPECT_EQ(p.h3().quic().close_info()->kind, quic_test_peer::CloseInfo::Kind::Application);
    EXPECT_EQ(p.h3().quic().close_info()->code, 2u);
    EXPECT_EQ(p.h3().quic().close_info()->reason, "no signal channel opened");
    EXPECT_TRUE(eventually(
        [&] { return log_->count("INFO orvanta_p2p::server::runtime: connection closed (local)") == 1; }));
  }
  EXPECT_EQ(server.table().len(), 0u);
}

// A newer connection of a peer replaces its older one over the same transport; its connection
// over the other transport stays, and forwarded signalling reaches the newest.
TEST_P(SignalTransportsE2E, TheLatestConnectionOfAPeerWins) {
  const Transport t = GetParam();
  SignalServer server({}, TransportMode::Both);
  auto first = SignalPeer::open(server, t, 0, kWait);
  ASSERT_TRUE(first);
  ASSERT_TRUE(eventually([&] { return server.table().len() == 1; }));
  auto beside = SignalPeer::open(server, transport_fixture::other(t), 0, kWait);
  ASSERT_TRUE(beside);
  auto second = SignalPeer::open(server, t, 0, kWait);
  ASSERT_TRUE(second);

  EXPECT_TRUE(first.wait_closed(kWait));
  const std::string closed_line = t == Transport::Http2
                                      ? "connection closed (error: replaced by a new connection from the same peer)"
                                      : "connection closed (local)";
  EXPECT_TRUE(eventually([&] {
    return log_->count("closing previous connection (latest connection wins per peer transport)") == 1 &&
           log_->count(closed_line) == 1;
  }));
  if (t == Transport::Http3) {
    ASSERT_TRUE(first.h3().quic().close_info().has_value());
    EXPECT_EQ(first.h3().quic().close_info()->code, 1u);
    EXPECT_EQ(first.h3().quic().close_info()->reason, "superseded");
  }
  EXPECT_EQ(server.table().len(), 1u);
  EXPECT_FALSE(beside.closed());
  EXPECT_FALSE(second.closed());

  auto b = SignalPeer::open(server, t, 1, kWait);
  ASSERT_TRUE(b);
  ASSERT_TRUE(eventually([&] {
    return server.routed(b.key()) && transport_fixture::routed_over(server, second.key(), t);
  }, kWait));
  auto offer = offer_from(b.key(), second.key(), 7);
  b.send(offer);
  EXPECT_EQ(second.next_capsule(kWait), offer);
}

TEST_P(SignalTransportsE2E, TheEndpointsCloseOrderEndsEveryConnection) {
  SignalServer server({}, only(GetParam()));
  auto a = SignalPeer::open(server, GetParam(), 0, kWait);
  ASSERT_TRUE(a);
  ASSERT_TRUE(eventually([&] { return server.table().len() == 1; }));
  server.endpoint().close(0, {});
  EXPECT_TRUE(a.wait_closed(kWait));
  if (GetParam() == Transport::Http2) {
    EXPECT_TRUE(eventually([&] { return log_->count("connection closed (error: connection closed)") == 1; }));
  } else {
    // Code 0, no reason.
    ASSERT_TRUE(a.h3().quic().close_info().has_value());
    EXPECT_EQ(a.h3().quic().close_info()->kind, quic_test_peer::CloseInfo::Kind::Application);
    EXPECT_EQ(a.h3().quic().close_info()->code, 0u);
    EXPECT_EQ(a.h3().quic().close_info()->reason, "");
  }
  EXPECT_TRUE(eventually([&] { return server.table().len() == 0; }));
}

}  // namespace

}  // namespace signal_transports_e2e_test_file
