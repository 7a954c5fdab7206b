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
#include "velk_server.hpp"

namespace velk_loopback {
namespace {

using namespace std::chrono_literals;

struct Options {
  std::string scenario = "bulk";
  uint64_t bytes = 4 << 20;
  double loss = 0;
  uint64_t seed = 1;
  std::string server = "velk";
};

const SocketAddr kServer = *SocketAddr::parse("198.51.100.1:443");
const SocketAddr kClient = *SocketAddr::parse("192.0.2.10:40000");
const SocketAddr kClientMoved = *SocketAddr::parse("192.0.2.10:40001");
const SocketAddr kNat = *SocketAddr::parse("203.0.113.5:5000");
const Instant kBase = Instant::from_nanos(1'000'000'000'000);

struct Result {
  bool ok = false;
  std::string figures;
};

// The link of every scenario: the loss asked for, with some reordering when there is loss.
LinkOptions link_options(const Options& o) {
  LinkOptions lo;
  lo.loss = o.loss;
  lo.reorder = o.loss > 0 ? 0.02 : 0;
  return lo;
}

// The trace hash of the last world's link, printed with every result: two runs of one seed
// must print the same.
uint64_t g_last_trace = 0;
struct World;
const World* g_current_world = nullptr;

// Client, server and link on one virtual clock.
struct World {
  Options opt;
  Link link;
  Ngtcp2Client client;
  std::unique_ptr<ServerSide> server;
  VelkServer* velk = nullptr;      // when velk serves
  Ngtcp2Server* ngtcp2 = nullptr;  // when ngtcp2 serves
  uint64_t t = 0;  // virtual nanoseconds since the start
  bool client_active = true;
  uint64_t steps = 0;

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
    if (g_current_world == this) g_current_world = nullptr;
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  Instant now() const { return kBase + std::chrono::nanoseconds(t); }
  double ms() const { return double(t) / 1e6; }

  // Delivers what is due, fires timers, lets both sides send, then advances the clock to the
  // next event. False when nothing is left to happen.
  bool step() {
    ++steps;
    while (auto d = link.pop_due(now())) {
      if (d->dir == Dir::ToServer) server->receive(now(), *d);
      else if (client_active) client.receive(t, *d);
    }
    if (client_active && client.expiry() <= t) client.handle_expiry(t);
    server->poll(now());
    if (client_active) client.flush(t, now());
    server->poll(now());
    uint64_t next = UINT64_MAX;
    if (auto n = link.next_delivery()) next = std::min(next, uint64_t((*n - kBase).count()));
    if (client_active) next = std::min(next, client.expiry());
    if (auto n = server->next_deadline()) next = std::min(next, uint64_t(std::max<int64_t>(0, (*n - kBase).count())));
    if (next == UINT64_MAX) return false;
    // A deadline already due that did not go away: move on by a microsecond rather than spin.
    t = next > t ? next : t + 1000;
    return true;
  }
  // Steps until `done` holds, nothing happens any more, or `limit` of virtual time has passed.
  bool run_until(const std::function<bool()>& done, Duration limit) {
    const uint64_t end = t + uint64_t(limit.count());
    while (!done()) {
      if (t > end || !step()) return done();
    }
    return true;
  }
  bool handshake_done() const { return client.handshake_done() && server->handshake_complete(); }
};

std::string server_error(const VelkServer& s) {
  if (!s.lost()) return "none";
  auto d = s.lost()->debug();
  auto p = d.find('(');
  return p == std::string::npos ? d : d.substr(0, p);
}

velk_proto::connection::PathStats path0(const VelkServer& s) {
  return s.conn()->path_stats(velk_proto::PathId::ZERO).value_or(velk_proto::connection::PathStats{});
}

std::string bulk_figures(World& w) {
  uint64_t lost = 0, congestion = 0, max_data = 0;
  if (w.velk) {
    lost = w.velk->conn()->stats().lost_packets;
    congestion = path0(*w.velk).congestion_events;
    max_data = w.velk->conn()->stats().frame_tx.max_data;
  }
  // Key updates as the server's key phase changed (the transfer going on proves the client took
  // them); the client's own count of derived key generations is shown besides.
  return fmt::format("transferred={} server_cpu_ms={:.1f} packets={} lost={} congestion_events={} key_updates={} "
                     "client_key_derivations={} max_data_sent={} virtual_ms={:.0f} link_lost={}",
                     w.client.echoed(), double(w.server->cpu_ns()) / 1e6, w.server->datagrams_sent(), lost, congestion,
                     w.velk ? w.velk->key_updates() : w.client.key_updates(), w.client.key_updates(), max_data, w.ms(),
                     w.link.stats.lost);
}

// The client sends N bytes on one stream; the server echoes them back.
Result bulk(const Options& o, LinkOptions lo, bool require_loss_figures, World** keep = nullptr) {
  ClientOptions co{o.seed, o.bytes};
  static std::unique_ptr<World> last;
  last = std::make_unique<World>(o, lo, co, ServerOptions{});
  World& w = *last;
  if (keep) *keep = &w;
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
  if (!w.velk) return {w.ngtcp2->error().empty(), fig};
  // More than the connection receive window went through: the server must have raised it.
  if (o.bytes > w.velk->conn()->config->receive_window.into_inner() &&
      w.velk->conn()->stats().frame_tx.max_data == 0)
    return {false, fig + " (no MAX_DATA)"};
  auto st = w.velk->conn()->stats();
  if (require_loss_figures && (st.lost_packets == 0 || path0(*w.velk).congestion_events == 0))
    return {false, fig + " (no loss or congestion event under loss)"};
  if (w.velk->tx_check().bad_batches) return {false, fig + " bad_gso_batches"};
  if (w.velk->lost()) return {false, fig + " server_error=" + server_error(*w.velk)};
  return {true, fig};
}

Result corrupt(const Options& o) {
  LinkOptions lo = link_options(o);
  lo.corrupt = 0.05;
  lo.truncate = 0.05;
  Options oo = o;
  if (oo.bytes > (1u << 20)) oo.bytes = 1 << 20;
  ClientOptions co{o.seed, oo.bytes};
  World w(oo, lo, co, ServerOptions{});
  bool done = w.run_until([&] { return w.client.echo_complete() || !w.client.ok(); }, 600s);
  std::string fig = fmt::format("transferred={} corrupted={} truncated={} server_error={}", w.client.echoed(),
                                w.link.stats.corrupted, w.link.stats.truncated, server_error(*w.velk));
  bool ok = done && w.client.ok() && !w.client.echo_mismatch() && !w.velk->lost() && w.link.stats.corrupted > 0;
  return {ok, ok ? fig : fig + " client_error='" + w.client.error() + "'"};
}

// The client falls silent after the handshake; the server must time out by itself.
Result idle(const Options& o) {
  ClientOptions co{o.seed, 0};
  World w(o, link_options(o), co, ServerOptions{});
  if (!w.run_until([&] { return w.handshake_done(); }, 10s)) return {false, "handshake " + w.client.error()};
  // Let the last acknowledgements settle, then silence the client.
  w.run_until([] { return false; }, 1s);
  w.client_active = false;
  w.run_until([&] { return w.velk->drained(); }, 120s);
  double after = double((w.velk->drained_at() - w.velk->last_activity()).count()) / 1e6;
  std::string fig = fmt::format("server_error={} after_ms={:.0f}", server_error(*w.velk), after);
  bool ok = w.velk->drained() && w.velk->lost() && w.velk->lost()->is(velk_proto::ConnectionError::Kind::TimedOut) &&
            after >= 30000 && after <= 30100;
  return {ok, fig};
}

Result app_close(const Options& o) {
  ClientOptions co{o.seed, 65536};
  World w(o, link_options(o), co, ServerOptions{});
  if (!w.run_until([&] { return w.client.echo_complete(); }, 30s)) return {false, "transfer " + w.client.error()};
  auto pto = w.velk->conn()->pto_base_with_ack_delay(velk_proto::connection::SpaceId::Data, velk_proto::PathId::ZERO);
  const Instant closed_at = w.now();
  w.velk->close_app(w.now(), 0);
  w.run_until([&] { return w.velk->drained() && w.client.closed_by_peer(); }, 30s);
  auto cc = w.client.peer_close();
  double drain_ms = double((w.velk->drained_at() - closed_at).count()) / 1e6;
  std::string fig =
      fmt::format("client_close={} code={} server_drained={} drain_ms={:.1f} limit_ms={:.1f}",
                  cc ? (cc->type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION ? "APPLICATION_CLOSE"
                                                                                         : "CONNECTION_CLOSE")
                     : "none",
                  cc ? cc->error_code : 0, w.velk->drained(), drain_ms, 3 * double(pto.count()) / 1e6);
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
  w.link.hook = [&](Datagram& d) {
    if (d.dir == Dir::ToServer) {
      if (++client_datagrams > 1) return false;
      received += d.bytes.size();
    } else {
      sent += d.bytes.size();
    }
    return true;
  };
  w.run_until([&] { return w.velk->drained(); }, 120s);
  const uint64_t limit = 3 * received;
  std::string fig = fmt::format("received={} sent={} limit={} server_drained={}", received, sent, limit,
                                w.velk->drained());
  return {received > 0 && sent > 0 && sent <= limit, fig};
}

Result datagram(const Options& o) {
  ClientOptions co{o.seed, 0};
  co.datagrams = true;
  World w(o, link_options(o), co, ServerOptions{});
  if (!w.run_until([&] { return w.handshake_done(); }, 10s)) return {false, "handshake " + w.client.error()};
  const int n = 20;
  for (int i = 0; i < n; ++i) {
    std::vector<uint8_t> d(50 + 40 * size_t(i));
    for (size_t k = 0; k < d.size(); ++k) d[k] = uint8_t(i + k);
    w.client.queue_datagram(std::move(d));
  }
  w.run_until([&] { return w.client.received_datagrams().size() >= size_t(n); }, 10s);
  std::size_t good = 0;
  for (auto& d : w.client.received_datagrams()) {
    int i = int(d.size() - 50) / 40;
    bool match = d.size() >= 50 && (d.size() - 50) % 40 == 0;
    for (size_t k = 0; match && k < d.size(); ++k) match = d[k] == uint8_t(i + k);
    good += match;
  }
  const std::size_t received = w.client.received_datagrams().size();
  std::string fig = fmt::format("client_sent={} client_received={} intact={}", n, received, good);
  // Datagrams are not repeated: under loss some may be missing, but what arrives is intact.
  if (o.loss > 0) return {good == received && good > 0, fig};
  return {good == size_t(n), fig};
}

struct LogLines {
  std::vector<std::string> lines;
  bool contains(std::string_view s) const {
    for (auto& l : lines)
      if (l.find(s) != std::string::npos) return true;
    return false;
  }
};

Result ecn_bleach(const Options& o) {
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
  w.link.hook = [&](Datagram& d) {
    if (d.dir == Dir::ToClient && halted && d.ecn) ++marked_after;
    if (d.dir == Dir::ToClient && !halted && d.ecn) ++marked_before;
    return true;
  };
  w.run_until([&] {
    if (w.client.echoed() >= 64 * 1024) w.link.set_bleach(true);
    halted = halted || logs.contains("halting ECN due to verification failure: ECN bleaching");
    return w.client.echo_complete() || !w.client.ok();
  }, 120s);
  common::log::set_test_writer(*common::log::Filter::parse("warn"), nullptr);
  std::string fig = fmt::format("halted={} ecn_marked_before_halt={} ecn_marked_after_halt={} transferred={}", halted,
                                marked_before, marked_after, w.client.echoed());
  // The echo must come back whole and unchanged, as in bulk.
  const bool echoed = w.client.ok() && w.client.echo_complete() && !w.client.echo_mismatch();
  if (!echoed)
    fig += fmt::format(" client_error='{}' mismatch={} mismatch_at={}", w.client.error(), w.client.echo_mismatch(),
                       w.client.mismatch_at());
  return {halted && marked_after == 0 && echoed, fig};
}

Result migrate(const Options& o) {
  ClientOptions co{o.seed, o.bytes};
  World w(o, link_options(o), co, ServerOptions{});
  std::optional<size_t> first_to_new;
  uint64_t to_new = 0;
  w.link.hook = [&](Datagram& d) {
    if (d.dir == Dir::ToClient && d.to == kClientMoved) {
      if (!first_to_new) first_to_new = d.bytes.size();
      ++to_new;
    }
    return true;
  };
  if (!w.run_until([&] { return w.client.echoed() >= o.bytes / 4; }, 30s)) return {false, "transfer " + w.client.error()};
  int rv = w.client.migrate(w.t, kClientMoved);
  if (rv != 0) return {false, fmt::format("ngtcp2_conn_initiate_migration: {}", ngtcp2_strerror(rv))};
  bool done = w.run_until([&] { return w.client.echo_complete() || !w.client.ok(); }, 120s);
  auto* conn = w.velk->conn();
  auto remote = conn->path_data(velk_proto::PathId::ZERO).network_path.remote;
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
  static LogLines logs;
  common::log::set_test_writer(*common::log::Filter::parse("velk_proto::connection=debug"), [](std::string_view l) {
    if (l.find("path migration validation failed") != std::string_view::npos) logs.lines.emplace_back(l);
  });
  ClientOptions co{o.seed, o.bytes};
  World w(o, link_options(o), co, ServerOptions{});
  uint64_t to_fake = 0, rewrite_until = 0, rolled_back_to_real = 0;
  w.link.hook = [&](Datagram& d) {
    if (d.dir == Dir::ToServer && w.t < rewrite_until) d.from = kNat;
    if (d.dir == Dir::ToClient && !logs.lines.empty() && w.t < rewrite_until && d.to == kClient) ++rolled_back_to_real;
    if (d.dir == Dir::ToClient && d.to == kNat) {
      ++to_fake;
      return false;
    }
    return true;
  };
  if (!w.run_until([&] { return w.client.echoed() >= o.bytes / 4; }, 30s)) return {false, "transfer " + w.client.error()};
  uint64_t ms = 4000;
  if (const char* e = std::getenv("VELK_LOOPBACK_REBIND_MS")) ms = std::strtoull(e, nullptr, 10);
  rewrite_until = w.t + ms * 1000000;
  const uint64_t rebind_at = w.t;
  bool done = w.run_until([&] { return w.client.echo_complete() || !w.client.ok(); }, 60s);
  common::log::set_test_writer(*common::log::Filter::parse("warn"), nullptr);
  auto remote = w.velk->conn()->path_data(velk_proto::PathId::ZERO).network_path.remote;
  std::string fig = fmt::format(
      "transferred={} to_fake={} validation_failed={} sent_to_real_after_rollback={} after_rebind_ms={:.0f} "
      "server_remote={}",
      w.client.echoed(), to_fake, logs.lines.size(), rolled_back_to_real, double(w.t - rebind_at) / 1e6,
      fmt::format("{}", remote));
  bool ok = done && w.client.ok() && !w.client.echo_mismatch() && remote == kClient && to_fake > 0 &&
            !logs.lines.empty() && rolled_back_to_real > 0;
  return {ok, ok ? fig : fig + " client_error='" + w.client.error() + "' server_error=" + server_error(*w.velk)};
}

Result run(const Options& o) {
  if (o.server != "velk" && o.server != "ngtcp2") return {false, "unknown server " + o.server};
  if (o.server == "ngtcp2" && o.scenario != "bulk" && o.scenario != "datagram")
    return {false, "scenario " + o.scenario + " runs with velk only"};
  if (o.scenario == "bulk") return bulk(o, link_options(o), o.loss > 0);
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

// Handshakes per second of server CPU: fresh client and server each time, the server's
// thread CPU time summed over the handshakes.
double handshakes_per_second(const std::string& server, int n) {
  uint64_t cpu = 0;
  int done = 0;
  for (int i = 0; i < n; ++i) {
    Options o;
    o.server = server;
    o.seed = uint64_t(i + 1);
    World w(o, LinkOptions{}, ClientOptions{o.seed, 0}, ServerOptions{});
    if (w.run_until([&] { return w.handshake_done(); }, 10s)) ++done;
    cpu += w.server->cpu_ns();
  }
  return cpu ? double(done) / (double(cpu) / 1e9) : 0;
}

// Server CPU per transferred megabyte (echoed, so each byte is received and sent once), best of
// a few runs to keep scheduling noise out.
std::optional<double> cpu_per_mb(const std::string& server, double loss, uint64_t bytes) {
  std::optional<double> best;
  for (uint64_t seed = 1; seed <= 3; ++seed) {
    Options o;
    o.server = server;
    o.bytes = bytes;
    o.loss = loss;
    o.seed = seed;
    World* w = nullptr;
    Result r = bulk(o, link_options(o), false, &w);
    if (!r.ok || !w) continue;
    double v = double(w->server->cpu_ns()) / 1e6 / (double(bytes) / 1e6);
    if (!best || v < *best) best = v;
  }
  return best;
}

[[maybe_unused]] int bench() {
  const uint64_t bytes = 16 << 20;
  std::printf("velk vs ngtcp2 server, same ngtcp2 client, link and virtual clock (%llu bytes echoed)\n",
              static_cast<unsigned long long>(bytes));
  for (double loss : {0.0, 0.03}) {
    auto v = cpu_per_mb("velk", loss, bytes);
    auto n = cpu_per_mb("ngtcp2", loss, bytes);
    std::printf("bulk loss=%.0f%%: server_cpu_ms_per_mb velk=%s ngtcp2=%s ratio=%s\n", loss * 100,
                v ? fmt::format("{:.3f}", *v).c_str() : "failed", n ? fmt::format("{:.3f}", *n).c_str() : "failed",
                v && n && *n > 0 ? fmt::format("{:.2f}", *v / *n).c_str() : "n/a");
  }
  const double hv = handshakes_per_second("velk", 200);
  const double hn = handshakes_per_second("ngtcp2", 200);
  std::printf("handshakes_per_second (server CPU) velk=%.0f ngtcp2=%.0f ratio=%.2f\n", hv, hn, hn > 0 ? hv / hn : 0);
  return 0;
}

}  // namespace
}  // namespace velk_loopback

int main(int argc, char** argv) {
  using namespace velk_loopback;
#ifdef VELK_LOOPBACK_BENCH
  (void)argc;
  (void)argv;
  return bench();
#endif
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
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
    else if (a == "--seed") o.seed = std::strtoull(value().c_str(), nullptr, 10);
    else if (a == "--server") o.server = value();
    else {
      std::fprintf(stderr,
                   "usage: velk-loopback --scenario bulk|amplification|idle|app-close|migrate|rebind-fail|"
                   "ecn-bleach|datagram|corrupt [--bytes N] [--loss P] [--seed S] [--server velk|ngtcp2]\n");
      return 2;
    }
  }
  if (const char* f = std::getenv("VELK_LOOPBACK_LOG")) {
    if (auto filter = common::log::Filter::parse(f))
      common::log::set_test_writer(*filter, [](std::string_view l) { std::fprintf(stderr, "%.*s\n", int(l.size()), l.data()); });
  }
  Result r = run(o);
  const uint64_t trace = g_current_world ? g_current_world->link.stats.trace : g_last_trace;
  std::printf("%s %s trace=%016llx\n", r.ok ? "ok" : "fail", r.figures.c_str(), static_cast<unsigned long long>(trace));
  return r.ok ? 0 : 1;
}
