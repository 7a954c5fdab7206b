// A connection whose application waits on the peer (holds it back, reading nothing the peer
// sends while it waits for room of its own, or waits for the rest of what the peer sends),
// against a client after a real handshake on a virtual clock: the server probes the peer with
// PINGs, so that a peer that answers outlives the idle timeout however long it waits, and one
// that answers nothing is gone within the probe's wait rather than at the idle timeout.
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

// A peer that answers nothing while waited on is gone once its first probe has waited its time
// (the configured wait: loopback's probe timeouts are far shorter), with the idle timeout's
// error; one that is not waited on lasts until its idle timeout as ever.
TEST(WatchedPeer, ASilentPeerIsGoneOnceAProbeWentUnanswered) {
  for (const bool watched : {true, false}) {
    SCOPED_TRACE(watched ? "waited on" : "not waited on");
    Watched f(500ms);
    const Instant start = f.live.now;
    if (watched) f.conn().watch_peer(start, true);
    f.run_until(start + 2 * kIdle, false);
    ASSERT_TRUE(f.ended());
    const Instant gone = watched ? start + kIdle / 3 + 500ms : start + kIdle;
    EXPECT_LE(f.live.now, gone + 50ms);
    EXPECT_GE(f.live.now, gone - 50ms);
    EXPECT_EQ(f.lost_reason, ConnectionError::timed_out());
  }
}

}  // namespace watched_peer_test_file
