// A connection whose application waits on the peer (holds it back, reading nothing the peer
// sends while it waits for room of its own, or waits for the rest of what the peer sends),
// against a client after a real handshake on a virtual clock: the server probes the peer with
// PINGs, so that a peer that answers outlives the idle timeout however long it waits, and the
// application hears of one that answers nothing within the probe's wait; the connection itself
// lasts to its idle timeout, so a peer silent for less keeps it.
#include <gtest/gtest.h>

#include "live_connection.hpp"
#include "velk-proto/testing/connection_internals.hpp"

namespace watched_peer_test_file {

using namespace live_connection;
using namespace std::chrono_literals;

namespace {

constexpr auto kIdle = 3s;

struct Watched {
  handshake_server::Server server;
  LiveConnection live{server};
  std::size_t pings = 0;  // PINGs the server sent since the handshake
  std::optional<ConnectionError> lost_reason;  // as the application hears it
  std::vector<Instant> unanswered;  // when the application heard PeerUnanswered
  // What the server's application does on PeerUnanswered: it gives up what it waited for, and so
  // waits on the peer no more.
  bool unwatch_when_unanswered = true;

  // Loopback's round trips: the probe timeouts are far shorter than the probe's wait.
  explicit Watched(common::Duration probe_wait = common::kPeerProbeWait) {
    server.tc->initial_rtt = 10ms;
    server.tc->peer_probe_wait = probe_wait;
    TransportParameters cp;
    cp.initial_src_cid = cid_of(0xc1);
    cp.initial_max_data = wire::VarInt::from_u32(1 << 20);
    cp.max_idle_timeout = wire::VarInt::from_u32(uint32_t(std::chrono::milliseconds(kIdle).count()));
    EXPECT_TRUE(live.handshake(cp));
    EXPECT_TRUE(ConnectionInternals::state(conn()).is_established());
    service();
    pings = 0;
  }

  Connection& conn() { return *live.conn; }
  bool ended() const { return ConnectionInternals::state(*live.conn).is_drained(); }

  // What the connection driver does after every event; `answer`: the client answers every PING
  // the server sends (with a packet of its own, which is all the idle timers look at), and sends
  // nothing else.
  void service(bool answer = false) {
    live.fire_due_timers();
    live.answer_endpoint_events();
    while (auto e = conn().poll()) {
      if (auto* lost = std::get_if<app_event::ConnectionLost>(&*e)) lost_reason = *lost->reason;
      if (std::holds_alternative<app_event::PeerUnanswered>(*e)) {
        unanswered.push_back(live.now);
        EXPECT_TRUE(conn().peer_unanswered());
        if (unwatch_when_unanswered) conn().watch_peer(live.now, false);
      }
    }
    std::size_t probed = 0;
    live.transmit([&](const Transmit&) {
      if (auto frames = live.open_sent())
        for (const Frame& f : *frames) probed += f.is<frame::Ping>() ? 1 : 0;
    });
    pings += probed;
    if (probed > 0 && answer && !ended()) {
      const auto bytes = frame_bytes({frame::Ping{}});
      live.receive(PathId::ZERO, server.np, bytes);
      live.fire_due_timers();
    }
  }
  // A packet from the client, as one that comes back after its path went dark.
  void hear_from_client() {
    live.receive(PathId::ZERO, server.np, frame_bytes({frame::Ping{}}));
    service();
  }
  // The virtual clock runs to `until` in steps of at most 50 ms, the connection served on the way.
  void run_until(Instant until, bool answer) {
    while (live.now < until && !ended()) {
      auto next = ConnectionInternals::timers(conn()).next_deadline();
      Instant step = std::min(until, live.now + 50ms);
      if (next && *next < step) step = std::max(live.now, *next);
      live.now = step;
      service(answer);
    }
  }
};

}  // namespace

// A peer that answers stays however long it is waited on, far past the idle timeout, probed a
// third of the idle timeout apart; no longer waited on, it is probed no more.
TEST(WatchedPeer, APeerThatAnswersOutlivesTheIdleTimeout) {
  Watched f;
  f.conn().watch_peer(f.live.now, true);
  f.run_until(f.live.now + 10 * kIdle, true);
  EXPECT_FALSE(f.ended());
  EXPECT_GE(f.pings, 27u);
  f.conn().watch_peer(f.live.now, false);
  const std::size_t probes = f.pings;
  f.run_until(f.live.now + kIdle / 2, true);
  EXPECT_EQ(f.pings, probes);
  EXPECT_FALSE(f.ended());
}

// A peer that answers nothing while waited on is heard unanswered once its first probe has waited
// its time (the configured wait: loopback's probe timeouts are far shorter), once; the probes
// never pushed the idle deadline back, so its connection ends at its idle timeout, with the idle
// timeout's error, as one not waited on does (which is never heard unanswered). A waiter that
// does not stop watching hears it once all the same.
TEST(WatchedPeer, AnUnansweredProbeIsHeardOnceAndTheIdleTimeoutEndsTheConnection) {
  struct Case {
    const char* what;
    bool watched;
    bool unwatch;
  };
  for (const Case& c : {Case{"waited on", true, true}, Case{"waited on to the end", true, false},
                        Case{"not waited on", false, false}}) {
    SCOPED_TRACE(c.what);
    Watched f(500ms);
    f.unwatch_when_unanswered = c.unwatch;
    const Instant start = f.live.now;
    if (c.watched) f.conn().watch_peer(start, true);
    f.run_until(start + 2 * kIdle, false);
    ASSERT_TRUE(f.ended());
    EXPECT_LE(f.live.now, start + kIdle + 50ms);
    EXPECT_GE(f.live.now, start + kIdle - 50ms);
    EXPECT_EQ(f.lost_reason, ConnectionError::timed_out());
    if (!c.watched) {
      EXPECT_TRUE(f.unanswered.empty());
      continue;
    }
    ASSERT_EQ(f.unanswered.size(), 1u);
    const Instant heard = start + kIdle / 3 + 500ms;
    EXPECT_LE(f.unanswered.front(), heard + 50ms);
    EXPECT_GE(f.unanswered.front(), heard - 50ms);
  }
}

// A peer whose path goes dark for less than the idle timeout while it is waited on: the
// application hears the unanswered probe and stops watching, and the connection lives on; the
// peer comes back, is waited on again, answers, and stays however long it is waited on.
TEST(WatchedPeer, APeerSilentForLessThanTheIdleTimeoutKeepsItsConnection) {
  Watched f(500ms);
  const Instant start = f.live.now;
  f.conn().watch_peer(start, true);
  f.run_until(start + kIdle * 2 / 3, false);
  ASSERT_EQ(f.unanswered.size(), 1u);
  EXPECT_FALSE(f.ended());
  EXPECT_FALSE(f.conn().peer_unanswered());  // the watch ended with it
  f.hear_from_client();
  f.conn().watch_peer(f.live.now, true);
  f.run_until(f.live.now + 5 * kIdle, true);
  EXPECT_FALSE(f.ended());
  EXPECT_EQ(f.unanswered.size(), 1u);
}

}  // namespace watched_peer_test_file
