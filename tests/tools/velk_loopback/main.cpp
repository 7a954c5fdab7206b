// velk-loopback: a velk server connection and an ngtcp2 client wired in memory through the
// endpoint, on a virtual clock with a seeded link. Each scenario ends with one line starting
// "ok" or "fail" and its figures; the exit status is 0 only for "ok".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/log.hpp"
#include "ngtcp2_client.hpp"
#include "ngtcp2_server.hpp"
#include "velk-proto/testing/connection_internals.hpp"
#include "velk_server.hpp"

namespace velk_loopback {
namespace {

using namespace std::chrono_literals;
using velk_proto::connection::ConnectionInternals;

// One run's settings as the command line gives them; bench fills in its own for each run.
struct Options {
  std::string scenario = "bulk";
  uint64_t bytes = 4 << 20;
  double loss = 0;
  std::optional<double> reorder;  // unset: 2 % whenever there is loss
  uint64_t seed = 1;
  uint64_t count = 100;  // handshakes of the handshake scenario
  std::string server = "velk";
};

// Addresses from the ranges reserved for documentation. They only label datagrams on the simulated
// link; no real socket uses them. kClientMoved differs from kClient in the port alone.
const SocketAddr kServer = *SocketAddr::parse("198.51.100.1:443");
const SocketAddr kClient = *SocketAddr::parse("192.0.2.10:40000");
const SocketAddr kClientMoved = *SocketAddr::parse("192.0.2.10:40001");
const SocketAddr kNat = *SocketAddr::parse("203.0.113.5:5000");
// The instant that virtual time 0 stands for, 1000 seconds. The client is driven with plain
// nanoseconds `t`, while the server and the link get kBase + t.
const Instant kBase = Instant::from_nanos(1'000'000'000'000);

// A scenario's verdict; on failure `figures` also carries the reason.
struct Result {
  bool ok = false;
  std::string figures;
};

// The link of every scenario: the loss asked for, and the reordering asked for (2 % whenever
// there is loss, unless said otherwise).
LinkOptions link_options(const Options& o) {
  LinkOptions lo;
  lo.loss = o.loss;
  // A loss of 0.01 with no reordering given yields 0.02; an explicit 0 stays 0, because the option
  // is then set.
  lo.reorder = o.reorder.value_or(o.loss > 0 ? 0.02 : 0);
  return lo;
}

// Statistics of the server's path zero, or all zeros when it has none. The server must already
// have a connection.
velk_proto::connection::PathStats path0(const VelkServer& s) {
  return s.conn()->path_stats(velk_proto::PathId::ZERO).value_or(velk_proto::connection::PathStats{});
}

// The trace hash of the last world's link, printed with every result: two runs of one seed
// must print the same.
uint64_t g_last_trace = 0;
struct World;
// The World built last, while it lives. main takes the trace from it if it is still there and from
// g_last_trace otherwise.
const World* g_current_world = nullptr;

// Client, server and link on one virtual clock.
struct World {
  Options opt;
  // Declared before the client and the server, which are both built on it, so it is destroyed
  // after them.
  Link link;
  Ngtcp2Client client;
  std::unique_ptr<ServerSide> server;
  // This pointer and the next do not own anything: `server` does. Exactly one of the two is set,
  // which is how the scenarios tell who serves.
  VelkServer* velk = nullptr;      // when velk serves
  Ngtcp2Server* ngtcp2 = nullptr;  // when ngtcp2 serves
  uint64_t t = 0;  // virtual nanoseconds since the start
  uint64_t upload_done_t = 0;  // when the client had handed its last byte to the link
  // When false the client is dead to the world: datagrams for it are discarded, and its timers and
  // sends are skipped.
  bool client_active = true;
  uint64_t steps = 0;

  // The run's seed drives the link and the server as well, replacing any seed in `so`. The server
  // options have no effect when ngtcp2 serves.
  World(const Options& o, LinkOptions lo, ClientOptions co, ServerOptions so)
      : opt(o), link(lo, o.seed), client(co, kClient, kServer, link) {
    so.seed = o.seed;
    g_current_world = this;
    if (o.server == "ngtcp2") {
      auto s = std::make_unique<Ngtcp2Server>(kServer, link, kBase, o.seed);
      ngtcp2 = s.get();
      server = std::move(s);
    } else {
      auto s = std::make_unique<VelkServer>(so, kServer, link);
      velk = s.get();
      server = std::move(s);
    }
  }

  ~World() {
    g_last_trace = link.stats.trace;
    // A newer World may already have registered itself: bulk builds the next one before the
    // previous one is destroyed, and its pointer must survive that.
    if (g_current_world == this) g_current_world = nullptr;
  }
  // A copy would leave g_current_world pointing at the wrong object.
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  Instant now() const { return kBase + std::chrono::nanoseconds(t); }
  double ms() const { return double(t) / 1e6; }

  // Delivers what is due, fires timers, lets both sides send, then advances the clock to the
  // next event. False when nothing is left to happen.
  bool step() {
    ++steps;
    // Everything due at this instant is handed over, in delivery order, before either side acts on
    // it.
    while (auto d = link.pop_due(now())) {
      if (d->dir == Dir::ToServer) server->receive(now(), *d);
      else if (client_active) client.receive(t, *d);
    }
    if (client_active && client.expiry() <= t) client.handle_expiry(t);
    server->poll(now());
    if (client_active) client.flush(t, now());
    // Zero means "not yet", so only the first moment is kept. Scenarios with no bytes to send
    // leave it at zero.
    if (!upload_done_t && client.sent_offset() == opt.bytes && opt.bytes) upload_done_t = t;
    if (sample_every && t >= next_sample) {
      next_sample = t + sample_every;
      sample();
    }
    server->poll(now());
    // The clock jumps to the earliest of the next delivery, the client's expiry and the server's
    // deadline. UINT64_MAX stands for no event at all.
    uint64_t next = UINT64_MAX;
    if (auto n = link.next_delivery()) next = std::min(next, uint64_t((*n - kBase).count()));
    if (client_active) next = std::min(next, client.expiry());
    // A deadline before kBase would become a huge number as unsigned; the clamp turns it into 0,
    // which counts as already due.
    if (auto n = server->next_deadline()) next = std::min(next, uint64_t(std::max<int64_t>(0, (*n - kBase).count())));
    if (next == UINT64_MAX) return false;
    // A deadline already due that did not go away: move on by a microsecond rather than spin.
    t = next > t ? next : t + 1000;
    return true;
  }
  // Steps until `done` holds, nothing happens any more, or `limit` of virtual time has passed.
  bool run_until(const std::function<bool()>& done, Duration limit) {
    // `done` is tested before every step, so a condition that already holds costs no virtual time.
    // The clock jumps from event to event, so the last step may end past the limit. With a
    // condition that stays false this simply lets time pass.
    const uint64_t end = t + uint64_t(limit.count());
    while (!done()) {
      if (t > end || !step()) return done();
    }
    return true;
  }
  // Both sides must agree, since they complete the handshake at different moments.
  bool handshake_done() const { return client.handshake_done() && server->handshake_complete(); }

  // VELK_LOOPBACK_SAMPLE_MS=N: both sides' congestion state every N virtual milliseconds, on
  // standard error, for looking into a run.
  uint64_t sample_every = [] {
    // Unset gives 0, which turns sampling off in step(). A value of 50 becomes 50,000,000 ns.
    const char* e = std::getenv("VELK_LOOPBACK_SAMPLE_MS");
    return e ? std::strtoull(e, nullptr, 10) * 1'000'000 : 0;
  }();
  uint64_t next_sample = 0;
  // Only reads state. A side without a connection yet shows zeros for the client or an empty text
  // for the server.
  void sample() {
    ngtcp2_conn_stat cs{};
    if (client.conn()) ngtcp2_conn_get_conn_stat(client.conn(), &cs);
    std::string srv;
    if (velk && velk->conn()) {
      auto& pd = ConnectionInternals::path_data(*velk->conn(), velk_proto::PathId::ZERO);
      srv = fmt::format("cwnd={} in_flight={} srtt_ms={:.1f} lost={} spurious={}", pd.controller->window(),
                        pd.in_flight_bytes, double(pd.rtt.get().count()) / 1e6, path0(*velk).lost_packets,
                        path0(*velk).spurious_congestion_events);
    } else if (ngtcp2 && ngtcp2->conn()) {
      ngtcp2_conn_stat ss{};
      ngtcp2_conn_get_conn_stat(ngtcp2->conn(), &ss);
      srv = fmt::format("cwnd={} in_flight={} srtt_ms={:.1f} ssthresh={} recovery_start_ms={:.0f}", ss.cwnd,
                        ss.bytes_in_flight, double(ss.smoothed_rtt) / 1e6, ss.ssthresh,
                        double(ss.congestion_recovery_start_ts) / 1e6);
    }
    // ssthresh is printed as signed, so that an all-ones "no threshold yet" value shows as -1
    // rather than a 20-digit number.
    std::fprintf(stderr, "t_ms=%.0f client: sent=%llu echoed=%llu cwnd=%llu in_flight=%llu ssthresh=%lld | server: %s\n",
                 ms(), static_cast<unsigned long long>(client.sent_offset()),
                 static_cast<unsigned long long>(client.echoed()), static_cast<unsigned long long>(cs.cwnd),
                 static_cast<unsigned long long>(cs.bytes_in_flight), static_cast<long long>(cs.ssthresh),
                 srv.c_str());
  }
};

// Keeps the text before the first parenthesis, so that "Name(details)" becomes "Name"; "none"
// while the connection is not lost.
std::string server_error(const VelkServer& s) {
  if (!s.lost()) return "none";
  auto d = s.lost()->debug();
  auto p = d.find('(');
  return p == std::string::npos ? d : d.substr(0, p);
}


// The loss, congestion and max_data figures are read from velk and stay 0 when ngtcp2 serves.
// `lost` is what the server declared lost, while link_lost is what the link dropped at random in
// both directions. A velk server must have its connection, which bulk checks first.
std::string bulk_figures(World& w) {
  uint64_t lost = 0, spurious_lost = 0, congestion = 0, spurious = 0, max_data = 0;
  if (w.velk) {
    lost = w.velk->conn()->stats().lost_packets;
    spurious_lost = path0(*w.velk).spurious_lost_packets;
    congestion = path0(*w.velk).congestion_events;
    spurious = path0(*w.velk).spurious_congestion_events;
    max_data = w.velk->conn()->stats().frame_tx.max_data;
  }
  // Key updates as the server's key phase changed (the transfer going on proves the client took
  // them); the client's own count of derived key generations is shown besides.
  return fmt::format("transferred={} server_cpu_ms={:.1f} packets={} lost={} spurious_lost={} congestion_events={} spurious={} "
                     "key_updates={} client_key_derivations={} max_data_sent={} virtual_ms={:.0f} upload_ms={:.0f} link_lost={}",
                     w.client.echoed(), double(w.server->cpu_ns()) / 1e6, w.server->datagrams_sent(), lost, spurious_lost, congestion,
                     spurious,
                     w.velk ? w.velk->key_updates() : w.client.key_updates(), w.client.key_updates(), max_data, w.ms(),
                     double(w.upload_done_t) / 1e6, w.link.stats.lost);
}

// The client sends N bytes on one stream; the server echoes them back.
Result bulk(const Options& o, LinkOptions lo, bool require_loss_figures, World** keep = nullptr) {
  ClientOptions co{o.seed, o.bytes};
  // Static, so that the World outlives the call and a caller can read it through `keep`. The
  // pointer is valid until the next call of bulk.
  static std::unique_ptr<World> last;
  last = std::make_unique<World>(o, lo, co, ServerOptions{});
  World& w = *last;
  if (keep) *keep = &w;
  // Also stops when the client fails, rather than running to the limit of 600 virtual seconds.
  bool done = w.run_until([&] { return w.client.echo_complete() || !w.client.ok(); }, 600s);
  if (!w.server->has_connection()) return {false, "no connection " + w.client.error()};
  std::string fig = bulk_figures(w);
  if (!done || !w.client.ok() || w.client.echo_mismatch())
    return {false, fmt::format("{} client_error='{}' mismatch={} mismatch_at={} server_error={}", fig,
                               w.client.error(), w.client.echo_mismatch(), w.client.mismatch_at(),
                               w.velk ? server_error(*w.velk) : w.ngtcp2->error())};
  // The key phase lasts at most 1000 packets: a longer transfer must see a routine update.
  if (w.velk && w.velk->key_updates() < 1 && w.server->datagrams_sent() > 1100)
    return {false, fig + " (no key update)"};
  // The checks after this read velk's own counters, so an ngtcp2 run is judged by its error text
  // alone.
  if (!w.velk) return {w.ngtcp2->error().empty(), fig};
  // More than the connection receive window went through: the server must have raised it.
  if (o.bytes > w.velk->conn()->transport_config().receive_window.into_inner() &&
      w.velk->conn()->stats().frame_tx.max_data == 0)
    return {false, fig + " (no MAX_DATA)"};
  auto st = w.velk->conn()->stats();
  // Asked for by the scenario run when there is loss, which must then show in the server's
  // statistics. The benchmark leaves it off, since it only compares figures.
  if (require_loss_figures && (st.lost_packets == 0 || path0(*w.velk).congestion_events == 0))
    return {false, fig + " (no loss or congestion event under loss)"};
  if (w.velk->tx_check().bad_batches) return {false, fig + " bad_gso_batches"};
  if (w.velk->lost()) return {false, fig + " server_error=" + server_error(*w.velk)};
  return {true, fig};
}

Result corrupt(const Options& o) {
  LinkOptions lo = link_options(o);
  // Five percent of datagrams get a flipped bit and five percent are cut short, on top of any loss
  // asked for. QUIC discards packets that fail authentication, so damage should look like loss to
  // both ends.
  lo.corrupt = 0.05;
  lo.truncate = 0.05;
  Options oo = o;
  // At most 1 MiB is sent, so the default of 4 MiB is reduced here.
  if (oo.bytes > (1u << 20)) oo.bytes = 1 << 20;
  ClientOptions co{o.seed, oo.bytes};
  World w(oo, lo, co, ServerOptions{});
  bool done = w.run_until([&] { return w.client.echo_complete() || !w.client.ok(); }, 600s);
  std::string fig = fmt::format("transferred={} corrupted={} truncated={} server_error={}", w.client.echoed(),
                                w.link.stats.corrupted, w.link.stats.truncated, server_error(*w.velk));
  // A run in which no bit was flipped proves nothing and fails. Truncation is only reported.
  bool ok = done && w.client.ok() && !w.client.echo_mismatch() && !w.velk->lost() && w.link.stats.corrupted > 0;
  return {ok, ok ? fig : fig + " client_error='" + w.client.error() + "'"};
}

// The client falls silent after the handshake; the server must time out by itself.
Result idle(const Options& o) {
  // With 0 bytes the client has no stream data to send, so the connection goes quiet after the
  // handshake.
  ClientOptions co{o.seed, 0};
  World w(o, link_options(o), co, ServerOptions{});
  if (!w.run_until([&] { return w.handshake_done(); }, 10s)) return {false, "handshake " + w.client.error()};
  // Let the last acknowledgements settle, then silence the client.
  w.run_until([] { return false; }, 1s);
  // From here only the server's own deadlines move the clock forward.
  w.client_active = false;
  w.run_until([&] { return w.velk->drained(); }, 120s);
  // Measured from the server's last activity, not from the moment the client was silenced.
  double after = double((w.velk->drained_at() - w.velk->last_activity()).count()) / 1e6;
  std::string fig = fmt::format("server_error={} after_ms={:.0f}", server_error(*w.velk), after);
  // The loss must be a timeout, no earlier than 30 seconds after the last activity and at most 100
  // ms late.
  bool ok = w.velk->drained() && w.velk->lost() && w.velk->lost()->is(velk_proto::ConnectionError::Kind::TimedOut) &&
            after >= 30000 && after <= 30100;
  return {ok, fig};
}

Result app_close(const Options& o) {
  ClientOptions co{o.seed, 65536};
  World w(o, link_options(o), co, ServerOptions{});
  if (!w.run_until([&] { return w.client.echo_complete(); }, 30s)) return {false, "transfer " + w.client.error()};
  // Read before the close, while the connection is still in normal operation; three times this
  // value is the longest the server may take to drain.
  auto pto = ConnectionInternals::pto_base_with_ack_delay(*w.velk->conn(), velk_proto::connection::SpaceId::Data,
                                                          velk_proto::PathId::ZERO);
  const Instant closed_at = w.now();
  w.velk->close_app(w.now(), 0);
  // Waits for both ends: the server to finish draining and the client to have seen the close.
  w.run_until([&] { return w.velk->drained() && w.client.closed_by_peer(); }, 30s);
  auto cc = w.client.peer_close();
  double drain_ms = double((w.velk->drained_at() - closed_at).count()) / 1e6;
  std::string fig =
      fmt::format("client_close={} code={} server_drained={} drain_ms={:.1f} limit_ms={:.1f}",
                  cc ? (cc->type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION ? "APPLICATION_CLOSE"
                                                                                         : "CONNECTION_CLOSE")
                     : "none",
                  cc ? cc->error_code : 0, w.velk->drained(), drain_ms, 3 * double(pto.count()) / 1e6);
  // The client must see an application close with code 0, not a transport close. The drain gets 1
  // ms of slack: with a probe timeout of 50 ms the limit is 150 ms and 151 ms still passes.
  bool ok = cc && cc->type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION && cc->error_code == 0 &&
            w.velk->drained() && drain_ms <= 3 * double(pto.count()) / 1e6 + 1.0;
  return {ok, fig};
}

// Only the client's first datagram arrives: before the address is validated the server sends at
// most three times what it received.
Result amplification(const Options& o) {
  ClientOptions co{o.seed, 0};
  World w(o, link_options(o), co, ServerOptions{});
  uint64_t received = 0, sent = 0, client_datagrams = 0;
  // The link calls the hook before it decides on random loss, so `sent` is what the server put
  // out, whether or not it arrived.
  w.link.hook = [&](Datagram& d) {
    if (d.dir == Dir::ToServer) {
      // Later client datagrams are dropped before they are added, so `received` holds the first
      // one only.
      if (++client_datagrams > 1) return false;
      received += d.bytes.size();
    } else {
      sent += d.bytes.size();
    }
    return true;
  };
  // Runs until the server gives up, so that its retransmissions count against the limit as well.
  w.run_until([&] { return w.velk->drained(); }, 120s);
  // A first datagram of 1200 bytes allows 3600 bytes in answer.
  const uint64_t limit = 3 * received;
  std::string fig = fmt::format("received={} sent={} limit={} server_drained={}", received, sent, limit,
                                w.velk->drained());
  // Both counts must be above zero, or a server that never answered would pass.
  return {received > 0 && sent > 0 && sent <= limit, fig};
}

Result datagram(const Options& o) {
  ClientOptions co{o.seed, 0};
  co.datagrams = true;
  World w(o, link_options(o), co, ServerOptions{});
  if (!w.run_until([&] { return w.handshake_done(); }, 10s)) return {false, "handshake " + w.client.error()};
  const int n = 20;
  for (int i = 0; i < n; ++i) {
    // Sizes run from 50 to 810 bytes in steps of 40, so the size alone tells which datagram came
    // back, in whatever order they arrive.
    std::vector<uint8_t> d(50 + 40 * size_t(i));
    // Byte k holds i + k modulo 256, a different pattern for each datagram.
    for (size_t k = 0; k < d.size(); ++k) d[k] = uint8_t(i + k);
    w.client.queue_datagram(std::move(d));
  }
  w.run_until([&] { return w.client.received_datagrams().size() >= size_t(n); }, 10s);
  std::size_t good = 0;
  for (auto& d : w.client.received_datagrams()) {
    // Recovers the index from the size: 130 bytes give 2, so the content must start 2, 3, 4. The
    // index is used only if the next line finds the size to be one of those sent.
    int i = int(d.size() - 50) / 40;
    bool match = d.size() >= 50 && (d.size() - 50) % 40 == 0;
    for (size_t k = 0; match && k < d.size(); ++k) match = d[k] == uint8_t(i + k);
    good += match;
  }
  const std::size_t received = w.client.received_datagrams().size();
  std::string fig = fmt::format("client_sent={} client_received={} intact={}", n, received, good);
  // Datagrams are not repeated: under loss some may be missing, but what arrives is intact.
  if (o.loss > 0) return {good == received && good > 0, fig};
  // Without loss, all 20 must be back and intact.
  return {good == size_t(n), fig};
}

// Captured log lines, which let a scenario wait for or count an event that the server only reports
// in its log.
struct LogLines {
  std::vector<std::string> lines;
  bool contains(std::string_view s) const {
    for (auto& l : lines)
      if (l.find(s) != std::string::npos) return true;
    return false;
  }
};

Result ecn_bleach(const Options& o) {
  // Static, so that the writer can reach it without a capture.
  static LogLines logs;
  common::log::set_test_writer(*common::log::Filter::parse("velk_proto=debug"),
                               [](std::string_view l) { logs.lines.emplace_back(l); });
  // The path starts clean, so the client's ACKs carry ECN counts; then a router starts clearing
  // the marks, and the counts stop growing.
  ClientOptions co{o.seed, 512 * 1024};
  World w(o, link_options(o), co, ServerOptions{});
  uint64_t marked_before = 0;
  uint64_t marked_after = 0;
  bool halted = false;
  // The hook sees each datagram before the link clears its mark, so these counts show what the
  // server sent, not what the client got.
  w.link.hook = [&](Datagram& d) {
    if (d.dir == Dir::ToClient && halted && d.ecn) ++marked_after;
    if (d.dir == Dir::ToClient && !halted && d.ecn) ++marked_before;
    return true;
  };
  w.run_until([&] {
    // Clearing starts after 64 KiB of the 512 KiB have been echoed, and repeating the call changes
    // nothing.
    if (w.client.echoed() >= 64 * 1024) w.link.set_bleach(true);
    // Stays true once set. It is checked between steps, so marks sent during the step that logs
    // the halt still count as before it.
    halted = halted || logs.contains("halting ECN due to verification failure: ECN bleaching");
    return w.client.echo_complete() || !w.client.ok();
  }, 120s);
  // Takes the capturing writer away before the results are judged.
  common::log::set_test_writer(*common::log::Filter::parse("warn"), nullptr);
  std::string fig = fmt::format("halted={} ecn_marked_before_halt={} ecn_marked_after_halt={} transferred={}", halted,
                                marked_before, marked_after, w.client.echoed());
  // The echo must come back whole and unchanged, as in bulk.
  const bool echoed = w.client.ok() && w.client.echo_complete() && !w.client.echo_mismatch();
  if (!echoed)
    fig += fmt::format(" client_error='{}' mismatch={} mismatch_at={}", w.client.error(), w.client.echo_mismatch(),
                       w.client.mismatch_at());
  // After the halt the server must send no marked datagram at all, and the transfer must not
  // suffer.
  return {halted && marked_after == 0 && echoed, fig};
}

Result migrate(const Options& o) {
  ClientOptions co{o.seed, o.bytes};
  World w(o, link_options(o), co, ServerOptions{});
  std::optional<size_t> first_to_new;
  uint64_t to_new = 0;
  // Records the size of the first datagram sent to the new address. QUIC expands datagrams that
  // carry a path challenge to at least 1200 bytes, which the verdict below requires of it.
  w.link.hook = [&](Datagram& d) {
    if (d.dir == Dir::ToClient && d.to == kClientMoved) {
      if (!first_to_new) first_to_new = d.bytes.size();
      ++to_new;
    }
    return true;
  };
  // Moving after a quarter of the echo, 1 MiB of the default 4 MiB, puts the change in the middle
  // of a running transfer.
  if (!w.run_until([&] { return w.client.echoed() >= o.bytes / 4; }, 30s)) return {false, "transfer " + w.client.error()};
  int rv = w.client.migrate(w.t, kClientMoved);
  if (rv != 0) return {false, fmt::format("ngtcp2_conn_initiate_migration: {}", ngtcp2_strerror(rv))};
  bool done = w.run_until([&] { return w.client.echo_complete() || !w.client.ok(); }, 120s);
  auto* conn = w.velk->conn();
  // The server's view of the peer: it must have switched to the new address for the run to pass.
  auto remote = ConnectionInternals::path_data(*conn, velk_proto::PathId::ZERO).network_path.remote;
  std::string fig = fmt::format(
      "first_to_new_address={} datagrams_to_new={} client_validated={} server_remote={} transferred={}",
      first_to_new.value_or(0), to_new, w.client.validated_paths(), fmt::format("{}", remote), w.client.echoed());
  // The echo must come back whole and unchanged across the move, as in bulk.
  bool ok = done && w.client.ok() && w.client.echo_complete() && !w.client.echo_mismatch() && first_to_new &&
            *first_to_new >= 1200 && w.client.validated_paths() >= 1 && remote == kClientMoved;
  return {ok, ok ? fig
                 : fmt::format("{} client_error='{}' mismatch={} mismatch_at={}", fig, w.client.error(),
                               w.client.echo_mismatch(), w.client.mismatch_at())};
}

// A NAT rebinding the server cannot answer: for a while every client datagram arrives from a
// fake address and everything sent there is lost, long enough for the validation of that address
// to fail; then the real address is back. The server must fall back to the validated address when
// the validation fails, and the transfer complete.
Result rebind_fail(const Options& o) {
  // Holds only the lines about a failed validation, so "not empty" means that the server has given
  // up on the fake address.
  static LogLines logs;
  common::log::set_test_writer(*common::log::Filter::parse("velk_proto::connection=debug"), [](std::string_view l) {
    if (l.find("path migration validation failed") != std::string_view::npos) logs.lines.emplace_back(l);
  });
  ClientOptions co{o.seed, o.bytes};
  World w(o, link_options(o), co, ServerOptions{});
  uint64_t to_fake = 0, rewrite_until = 0, rolled_back_to_real = 0;
  w.link.hook = [&](Datagram& d) {
    // While the window is open the client's datagrams seem to come from the fake address. The
    // window starts at 0, so nothing is rewritten before the rebinding.
    if (d.dir == Dir::ToServer && w.t < rewrite_until) d.from = kNat;
    // Counts only while client datagrams still carry the fake address. Sending to the real one
    // then shows that the server fell back by itself, not that it followed the client home.
    if (d.dir == Dir::ToClient && !logs.lines.empty() && w.t < rewrite_until && d.to == kClient) ++rolled_back_to_real;
    if (d.dir == Dir::ToClient && d.to == kNat) {
      ++to_fake;
      // Dropping these keeps the path challenge from ever reaching the client, so the validation
      // must fail.
      return false;
    }
    return true;
  };
  if (!w.run_until([&] { return w.client.echoed() >= o.bytes / 4; }, 30s)) return {false, "transfer " + w.client.error()};
  // The window has to outlast the server's validation attempt; the environment variable changes
  // its length, in milliseconds.
  uint64_t ms = 4000;
  if (const char* e = std::getenv("VELK_LOOPBACK_REBIND_MS")) ms = std::strtoull(e, nullptr, 10);
  rewrite_until = w.t + ms * 1000000;
  const uint64_t rebind_at = w.t;
  bool done = w.run_until([&] { return w.client.echo_complete() || !w.client.ok(); }, 60s);
  common::log::set_test_writer(*common::log::Filter::parse("warn"), nullptr);
  auto remote = ConnectionInternals::path_data(*w.velk->conn(), velk_proto::PathId::ZERO).network_path.remote;
  std::string fig = fmt::format(
      "transferred={} to_fake={} validation_failed={} sent_to_real_after_rollback={} after_rebind_ms={:.0f} "
      "server_remote={}",
      w.client.echoed(), to_fake, logs.lines.size(), rolled_back_to_real, double(w.t - rebind_at) / 1e6,
      fmt::format("{}", remote));
  // Besides a complete echo, every stage must have been seen: traffic to the fake address, the
  // failed validation and the return to the real address.
  bool ok = done && w.client.ok() && !w.client.echo_mismatch() && remote == kClient && to_fake > 0 &&
            !logs.lines.empty() && rolled_back_to_real > 0;
  return {ok, ok ? fig : fig + " client_error='" + w.client.error() + "' server_error=" + server_error(*w.velk)};
}

// Fresh client and server for each of `count` handshakes (seeds seed, seed + 1, ...).
struct HandshakeFigures {
  int done = 0;
  // Nanoseconds spent inside the server and the number of timed calls they were measured over.
  uint64_t server_ns = 0, timed_calls = 0;
};
HandshakeFigures run_handshakes(const Options& o) {
  HandshakeFigures f;
  for (uint64_t i = 0; i < o.count; ++i) {
    Options oo = o;
    // With seed 51 and count 50 the seeds are 51 to 100.
    oo.seed = o.seed + i;
    World w(oo, link_options(oo), ClientOptions{oo.seed, 0}, ServerOptions{});
    if (w.run_until([&] { return w.handshake_done(); }, 10s)) ++f.done;
    // Added for failed handshakes too, while the averages divide by the completed ones.
    f.server_ns += w.server->cpu_ns();
    f.timed_calls += w.server->timed_calls();
  }
  return f;
}

Result handshakes(const Options& o) {
  HandshakeFigures f = run_handshakes(o);
  std::string fig = fmt::format("handshakes={} completed={} server_us_per_handshake={:.1f}", o.count, f.done,
                                f.done ? double(f.server_ns) / 1e3 / f.done : 0.0);
  // One handshake that misses its 10 virtual seconds fails the scenario.
  return {f.done == int(o.count), fig};
}

Result run(const Options& o) {
  if (o.server != "velk" && o.server != "ngtcp2") return {false, "unknown server " + o.server};
  // The other scenarios use the World's `velk` pointer without a check, and it is null when ngtcp2
  // serves, so they must be refused here.
  if (o.server == "ngtcp2" && o.scenario != "bulk" && o.scenario != "datagram" && o.scenario != "handshake")
    return {false, "scenario " + o.scenario + " runs with velk only"};
  if (o.scenario == "bulk") return bulk(o, link_options(o), o.loss > 0);
  if (o.scenario == "handshake") return handshakes(o);
  if (o.scenario == "corrupt") return corrupt(o);
  if (o.scenario == "idle") return idle(o);
  if (o.scenario == "app-close") return app_close(o);
  if (o.scenario == "amplification") return amplification(o);
  if (o.scenario == "datagram") return datagram(o);
  if (o.scenario == "ecn-bleach") return ecn_bleach(o);
  if (o.scenario == "migrate") return migrate(o);
  if (o.scenario == "rebind-fail") return rebind_fail(o);
  return {false, "unknown scenario " + o.scenario};
}

// The comparison `make bench` prints: both servers on the same client, link, clock and seeds,
// run after one another (the order alternating from seed to seed, so that a slow phase of a
// shared machine falls on both), completion time on the virtual clock and the time spent inside
// the server per megabyte echoed (each byte is received and sent once).
struct Totals {
  // `runs` counts successful runs only; a failed one adds to `failed` and leaves the sums alone.
  int runs = 0, failed = 0;
  double virtual_s = 0;
  uint64_t server_ns = 0, timed_calls = 0, bytes = 0;
};

// Adds one bulk run to `t`. The benchmark functions are called only when VELK_LOOPBACK_BENCH is
// defined, hence the attribute on them.
[[maybe_unused]] void bulk_once(const Options& o, Totals& t) {
  World* w = nullptr;
  Result r = bulk(o, link_options(o), false, &w);
  if (!r.ok || !w) {
    ++t.failed;
    std::fprintf(stderr, "%s loss=%g seed=%llu failed: %s\n", o.server.c_str(), o.loss,
                 static_cast<unsigned long long>(o.seed), r.figures.c_str());
    return;
  }
  // The World is still alive here because bulk keeps it until its next call.
  ++t.runs;
  t.virtual_s += w->ms() / 1e3;
  t.server_ns += w->server->cpu_ns();
  t.timed_calls += w->server->timed_calls();
  t.bytes += o.bytes;
}

// "n/a" when either side is zero, as after a setting without a successful run.
[[maybe_unused]] std::string ratio(double a, double b) { return b > 0 && a > 0 ? fmt::format("{:.2f}", a / b) : "n/a"; }

[[maybe_unused]] int bench(uint64_t bytes, int seeds) {
  struct Setting {
    const char* name;
    double loss, reorder;
  };
  // Each row runs with every seed on both servers.
  const Setting settings[] = {{"loss 0%", 0, 0},
                              {"loss 1%", 0.01, 0},
                              {"loss 3%", 0.03, 0},
                              {"loss 10%", 0.10, 0},
                              {"loss 1% + reorder 2%", 0.01, 0.02},
                              {"reorder 2%", 0, 0.02}};
  std::printf("velk vs ngtcp2 server: one ngtcp2 client, link and virtual clock; %llu bytes echoed per run, "
              "seeds 1-%d, servers alternating\n",
              static_cast<unsigned long long>(bytes), seeds);
  std::printf("%-22s %10s %10s %6s   %12s %12s %6s\n", "setting", "velk_s", "ngtcp2_s", "ratio", "velk_ms/MB",
              "ngtcp2_ms/MB", "ratio");
  const double overhead = scope_overhead_ns();
  double worst_overhead = 0;
  for (const Setting& st : settings) {
    Totals tv, tn;
    for (int seed = 1; seed <= seeds; ++seed) {
      Options o;
      o.bytes = bytes;
      o.loss = st.loss;
      // Set even when it is 0; left unset, link_options would add 2 % of reordering to the rows
      // that are meant to have loss alone.
      o.reorder = st.reorder;
      o.seed = uint64_t(seed);
      for (int k = 0; k < 2; ++k) {
        // Odd seeds run velk first and even seeds ngtcp2 first. For seed 2, k = 0 gives true ==
        // false, so ngtcp2 starts.
        const bool velk_turn = (k == 0) == (seed % 2 == 1);
        o.server = velk_turn ? "velk" : "ngtcp2";
        bulk_once(o, velk_turn ? tv : tn);
      }
    }
    // Server milliseconds per million bytes: 80,000,000 ns over 16,000,000 bytes is 80 ms / 16 =
    // 5.
    auto per_mb = [](const Totals& t) { return t.bytes ? double(t.server_ns) / 1e6 / (double(t.bytes) / 1e6) : 0.0; };
    // Mean virtual time of the successful runs.
    auto secs = [](const Totals& t) { return t.runs ? t.virtual_s / t.runs : 0.0; };
    // The share of the measured time that the timing itself may account for: 50 ns over 10,000
    // calls is 0.5 ms, or 0.01 of a total of 50 ms. The largest share is kept for the last line.
    for (const Totals* t : {&tv, &tn})
      if (t->server_ns) worst_overhead = std::max(worst_overhead, overhead * double(t->timed_calls) / double(t->server_ns));
    std::printf("%-22s %10.3f %10.3f %6s   %12.3f %12.3f %6s%s\n", st.name, secs(tv), secs(tn),
                ratio(secs(tv), secs(tn)).c_str(), per_mb(tv), per_mb(tn), ratio(per_mb(tv), per_mb(tn)).c_str(),
                tv.failed || tn.failed ? fmt::format("  ({} velk, {} ngtcp2 runs failed)", tv.failed, tn.failed).c_str()
                                       : "");
    std::fflush(stdout);
  }
  HandshakeFigures hv, hn;
  // Four rounds of 50 handshakes with seeds 1-50, 51-100, 101-150 and 151-200. Both servers get
  // the same seeds in a round, and the one that goes first alternates.
  for (int round = 0; round < 4; ++round) {
    for (int k = 0; k < 2; ++k) {
      Options o;
      o.count = 50;
      o.seed = uint64_t(round * 50 + 1);
      const bool velk_turn = (k == 0) == (round % 2 == 0);
      o.server = velk_turn ? "velk" : "ngtcp2";
      HandshakeFigures f = run_handshakes(o);
      HandshakeFigures& into = velk_turn ? hv : hn;
      into.done += f.done;
      into.server_ns += f.server_ns;
      into.timed_calls += f.timed_calls;
    }
  }
  auto us = [](const HandshakeFigures& f) { return f.done ? double(f.server_ns) / 1e3 / f.done : 0.0; };
  // The two columns of virtual seconds stay empty, as handshakes are compared by server time only.
  std::printf("%-22s %10s %10s %6s   %12.1f %12.1f %6s  (server us per handshake, %d + %d)\n", "handshake", "", "",
              "", us(hv), us(hn), ratio(us(hv), us(hn)).c_str(), hv.done, hn.done);
  for (const HandshakeFigures* f : {&hv, &hn})
    if (f->server_ns) worst_overhead = std::max(worst_overhead, overhead * double(f->timed_calls) / double(f->server_ns));
  std::printf("timing: %.1f ns per timed server call, at most %.2f%% of any figure above\n", overhead,
              worst_overhead * 100);
  return 0;
}

}  // namespace
}  // namespace velk_loopback

int main(int argc, char** argv) {
  using namespace velk_loopback;
  Options o;
#ifdef VELK_LOOPBACK_BENCH
  // The benchmark build sends 16 MiB per run unless --bytes says otherwise.
  o.bytes = 16 << 20;
  int seeds = 5;
#endif
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Moves `i` on to the value, so the loop goes on with the next option. On a missing value `i`
    // still points at the option, which the message names.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "missing value for %s\n", argv[i]);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--scenario") o.scenario = value();
    else if (a == "--bytes") o.bytes = std::strtoull(value().c_str(), nullptr, 10);
    else if (a == "--loss") o.loss = std::strtod(value().c_str(), nullptr);
    else if (a == "--reorder") o.reorder = std::strtod(value().c_str(), nullptr);
    else if (a == "--seed") o.seed = std::strtoull(value().c_str(), nullptr, 10);
    else if (a == "--count") o.count = std::strtoull(value().c_str(), nullptr, 10);
#ifdef VELK_LOOPBACK_BENCH
    else if (a == "--seeds") seeds = std::atoi(value().c_str());
#endif
    else if (a == "--server") o.server = value();
    else {
      std::fprintf(stderr,
                   "usage: velk-loopback --scenario bulk|handshake|amplification|idle|app-close|migrate|rebind-fail|"
                   "ecn-bleach|datagram|corrupt [--bytes N] [--loss P] [--reorder P] [--seed S] [--count N] "
                   "[--server velk|ngtcp2]\n"
                   "       velk-loopback-bench [--bytes N] [--seeds N]\n");
      return 2;
    }
  }
#ifdef VELK_LOOPBACK_BENCH
  // The benchmark uses only the bytes and the seeds; the other options are parsed but have no
  // effect in that build.
  return bench(o.bytes, seeds);
#endif
  // Sends log lines to standard error, which keeps the result line alone on standard output. The
  // ecn-bleach and rebind-fail scenarios install their own writer in its place.
  if (const char* f = std::getenv("VELK_LOOPBACK_LOG")) {
    if (auto filter = common::log::Filter::parse(f))
      common::log::set_test_writer(*filter, [](std::string_view l) { std::fprintf(stderr, "%.*s\n", int(l.size()), l.data()); });
  }
  Result r = run(o);
  // After bulk the World still exists and holds the trace; the other scenarios have destroyed
  // theirs, which left its trace behind. For the handshake scenario this is the trace of the last
  // handshake.
  const uint64_t trace = g_current_world ? g_current_world->link.stats.trace : g_last_trace;
  std::printf("%s %s trace=%016llx\n", r.ok ? "ok" : "fail", r.figures.c_str(), static_cast<unsigned long long>(trace));
  return r.ok ? 0 : 1;
}
