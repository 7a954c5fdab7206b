// A whole server connection under the fuzzer: the in-memory TLS handshake with the test client,
// then records of fuzzer bytes, each the frame payload of one protected 1-RTT packet from one of a
// few client addresses on PathId 0 or 1, through the real receive pipeline, with the virtual clock
// advanced between them; due timers fire, new connection IDs are handed out as the endpoint
// would, the application reads what arrived, and every transmit is taken. Beyond not crashing:
// an address the server has not validated never gets more than three times the bytes it sent.
//
// Input: a flags byte (multipath, ACK frequency both ways, datagrams, observed addresses), then
// records of [control byte][delay byte][2-byte length][payload]. Control: bits 0-1 the source
// address, bit 2 PathId 1, bit 3 pad the datagram to 1200 bytes, bit 4 repeat the last packet
// number, bit 5 the application reads.
#include <array>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "fuzz_input.hpp"
#include "handshake_server.hpp"
#include "packet_forge.hpp"
#include "quic_tls_client.hpp"
#include "velk-proto/connection/streams/handles.hpp"

using namespace conn_test;

namespace {

constexpr std::size_t kMaxRecords = 48;

const char* const kClients[] = {"192.0.2.7:50000", "192.0.2.7:50001", "203.0.113.9:4000", "[2001:db8::9]:443"};

struct Run {
  handshake_server::Server& server;
  std::unique_ptr<Connection> conn;
  Keys one_rtt;
  Instant now = t0;
  std::vector<uint8_t> buf;
  std::map<common::SocketAddr, uint64_t> received, sent;
  std::set<common::SocketAddr> validated;
  std::array<uint64_t, 2> next_pn{};
  std::map<PathId, uint64_t> next_cid_seq;
  uint64_t cid_fill = 0;

  NetworkPath from(std::size_t i) const {
    const NetworkPath& np = server.np;
    return NetworkPath{*common::SocketAddr::parse(kClients[i]), np.local_ip};
  }

  // The server's own CIDs, as the endpoint issues them.
  void answer_endpoint_events() {
    while (auto e = conn->poll_endpoint_events()) {
      const auto* need = std::get_if<EndpointEvent::NeedIdentifiers>(&e->value);
      if (!need) continue;
      std::vector<IssuedCid> ids;
      uint64_t& seq = next_cid_seq.try_emplace(need->path_id, need->path_id == PathId::ZERO ? 1 : 0).first->second;
      for (uint64_t i = 0; i < std::min<uint64_t>(need->count, 8); ++i) {
        ResetToken token;
        token.bytes.fill(uint8_t(++cid_fill));
        ids.push_back(IssuedCid{need->path_id, seq++, cid_of(uint8_t(cid_fill)), token});
      }
      conn->on_endpoint_event(ConnectionEvent(ConnectionEvent::NewIdentifiers{std::move(ids), now, 8, std::nullopt}));
    }
  }

  void read_everything() {
    auto& pending = space(conn->spaces, SpaceId::Data).pending;
    for (Dir dir : {Dir::Bi, Dir::Uni}) {
      while (auto id = conn->streams.accept(dir)) {
        auto reader = streams::RecvStream(conn->streams, pending, *id).read(true);
        if (!reader) continue;
        for (int i = 0; i < 64; ++i) {
          auto chunk = reader->next(SIZE_MAX);
          if (!chunk || !*chunk) break;
        }
        reader->finalize();
      }
    }
    while (conn->recv_datagram()) {
    }
  }

  void note_validated() {
    for (const auto& [id, ps] : conn->paths) {
      if (ps.data.validated) validated.insert(ps.data.network_path.remote);
      if (ps.prev && ps.prev->first.validated) validated.insert(ps.prev->first.network_path.remote);
    }
  }

  void transmit() {
    for (int i = 0; i < 32; ++i) {
      auto t = conn->next_transmit(now, 10, buf);
      if (!t) return;
      FUZZ_CHECK(t->size == buf.size());
      note_validated();
      uint64_t& out = sent[t->destination];
      out += t->size;
      if (!validated.contains(t->destination)) FUZZ_CHECK(out <= 3 * received[t->destination]);
    }
  }

  void service(bool app_reads) {
    for (int i = 0; i < 32; ++i) {
      auto deadline = conn->timers.next_deadline();
      if (!deadline || *deadline > now) break;
      conn->on_timeout(now);
    }
    answer_endpoint_events();
    while (conn->poll()) {
    }
    if (app_reads && (conn->state.is_established() || conn->state.is_handshake())) read_everything();
    transmit();
    answer_endpoint_events();
  }

  bool handshake(uint8_t flags) {
    static quic_tls_client::ClientKey key;
    const ConnectionId init = cid_of(0xa1), scid = cid_of(0xc1);
    TransportParameters cp;
    cp.initial_src_cid = scid;
    cp.active_connection_id_limit = VarInt::from_u32(4);
    cp.initial_max_data = VarInt::from_u32(1 << 20);
    cp.initial_max_stream_data_bidi_local = VarInt::from_u32(1 << 16);
    cp.initial_max_streams_bidi = VarInt::from_u32(10);
    if (flags & 1) {
      server.tc->max_concurrent_multipath_paths = 2;
      cp.initial_max_path_id = PathId(3);
    }
    if (flags & 2) cp.min_ack_delay = VarInt::from_u32(1000);
    if (flags & 4) server.tc->ack_frequency = AckFrequencyConfig{};
    if (flags & 8) cp.max_datagram_frame_size = VarInt::from_u32(65535);
    if (flags & 16) {
      server.tc->address_discovery_role.send = true;
      cp.address_discovery_role.receive = true;
    }
    quic_tls_client::QuicClient client(key.cred, handshake_server::encode(cp));
    client.step();
    auto first = seal(initial_header(init, scid, 0), 0, crypto_frame(0, client.take(0)), client_initial_keys(init), 1200);
    received[server.np.remote] += first.size();
    auto opened = try_open_initial(first, init);
    FUZZ_CHECK(opened.has_value());
    conn = server.accept(init, scid);
    if (!conn->on_first_packet(now, server.np, std::nullopt, opened->number, std::move(opened->packet),
                               std::move(opened->rest)))
      return false;
    client.feed(0, drain_crypto(*conn, SpaceId::Initial).value_or(std::vector<uint8_t>{}));
    client.feed(1, drain_crypto(*conn, SpaceId::Handshake).value_or(std::vector<uint8_t>{}));
    if (client.last_rc != 0) return false;
    auto finished = seal(handshake_header(server.loc, scid, 0), 0, crypto_frame(0, client.take(1)), client.keys(1));
    received[server.np.remote] += finished.size();
    conn->on_endpoint_event(*routed_datagram(now, server.np, std::move(finished)));
    FUZZ_CHECK(conn->state.is_established());
    one_rtt = client.keys(2);
    validated.insert(server.np.remote);
    service(false);
    return true;
  }

  void packet(uint8_t ctl, std::span<const uint8_t> payload) {
    const NetworkPath np = from(ctl & 3);
    const PathId path = (ctl & 4) ? PathId(1) : PathId::ZERO;
    uint64_t& next = next_pn[path.value];
    const uint64_t pn = (ctl & 16) && next > 0 ? next - 1 : next++;
    auto bytes = seal(short_header(server.loc, pn), pn, std::vector<uint8_t>(payload.begin(), payload.end()), one_rtt,
                      (ctl & 8) ? 1200 : 0, 0, path);
    received[np.remote] += bytes.size();
    if (auto ev = routed_datagram(now, np, std::move(bytes), path)) conn->on_endpoint_event(std::move(*ev));
    service(ctl & 32);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  orv_fuzz::format_and_drop_logs();
  static handshake_server::Server server;
  server.tc = std::make_shared<TransportConfig>();

  orv_fuzz::Input in(data, size);
  Run run{server, nullptr, {}};
  if (!run.handshake(in.u8())) return 0;
  for (std::size_t r = 0; r < kMaxRecords && !in.empty() && !run.conn->state.is_drained(); ++r) {
    const uint8_t ctl = in.u8();
    const uint8_t delay = in.u8();
    // Up to 200 ms in steps of one; beyond, whole seconds (idle and validation timeouts).
    run.now = run.now + (delay < 200 ? std::chrono::milliseconds(delay) : std::chrono::milliseconds(1000 * (delay - 199)));
    const std::size_t len = in.u16() % 1400;
    run.packet(ctl, in.take(len));
  }
  // Let the timers play out for a while.
  for (int i = 0; i < 16 && !run.conn->state.is_drained(); ++i) {
    auto deadline = run.conn->timers.next_deadline();
    if (!deadline || *deadline > run.now + std::chrono::seconds(60)) break;
    run.now = std::max(run.now, *deadline);
    run.service(true);
  }
  return 0;
}
