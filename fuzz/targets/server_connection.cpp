// A whole server connection under the fuzzer: the in-memory TLS handshake with the test client,
// then records of fuzzer bytes, each the frame payload of one protected 1-RTT packet from one of a
// few client addresses on PathIds 0 to 3, through the real receive pipeline, with the virtual clock
// advanced between them; due timers fire, new connection IDs are handed out as the endpoint
// would, the application reads what arrived, and every transmit is taken. Beyond not crashing:
// an address the server has not validated never gets more than three times the bytes it sent.
//
// Input: a flags byte (multipath, ACK frequency both ways, datagrams, observed addresses), then
// records of [control byte][delay byte][2-byte length][payload]. Control: bits 0-1 the source
// address, bit 2 adds 1 and bit 6 adds 2 to the PathId (a packet on a PathId the server has
// issued no CIDs for is dropped, as the endpoint would), bit 3 pad the datagram to 1200 bytes,
// bit 4 repeat the last packet number, bit 5 the application reads.
#include <array>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "fuzz_input.hpp"
#include "live_connection.hpp"
#include "velk-proto/connection/streams/handles.hpp"
#include "velk-proto/testing/connection_internals.hpp"

using namespace live_connection;

namespace {

constexpr std::size_t kMaxRecords = 48;

const char* const kClients[] = {"192.0.2.7:50000", "192.0.2.7:50001", "203.0.113.9:4000", "[2001:db8::9]:443"};

struct Run {
  LiveConnection live;
  std::map<common::SocketAddr, uint64_t> sent;
  std::set<common::SocketAddr> validated;

  Connection& conn() { return *live.conn; }

  NetworkPath from(std::size_t i) const {
    return NetworkPath{*common::SocketAddr::parse(kClients[i]), live.server.np.local_ip};
  }

  void read_everything() {
    for (Dir dir : {Dir::Bi, Dir::Uni}) {
      while (auto id = conn().accept_stream(dir)) {
        auto reader = conn().recv_stream(*id).read(true);
        if (!reader) continue;
        for (int i = 0; i < 64; ++i) {
          auto chunk = reader->next(SIZE_MAX);
          if (!chunk || !*chunk) break;
        }
        reader->finalize();
      }
    }
    while (conn().recv_datagram()) {
    }
  }

  void note_validated() {
    for (const auto& [id, ps] : ConnectionInternals::paths(conn())) {
      if (ps.data.validated) validated.insert(ps.data.network_path.remote);
      if (ps.prev && ps.prev->first.validated) validated.insert(ps.prev->first.network_path.remote);
    }
  }

  void transmit() {
    live.transmit([&](const Transmit& t) {
      FUZZ_CHECK(t.size == live.buf.size());
      note_validated();
      uint64_t& out = sent[t.destination];
      out += t.size;
      if (!validated.contains(t.destination)) FUZZ_CHECK(out <= 3 * live.received[t.destination]);
    });
  }

  void service(bool app_reads) {
    live.fire_due_timers();
    live.answer_endpoint_events();
    while (conn().poll()) {
    }
    if (app_reads && conn().is_open()) read_everything();
    transmit();
    live.answer_endpoint_events();
  }

  bool handshake(uint8_t flags) {
    TransportParameters cp;
    cp.initial_src_cid = cid_of(0xc1);
    cp.active_connection_id_limit = wire::VarInt::from_u32(4);
    cp.initial_max_data = wire::VarInt::from_u32(1 << 20);
    cp.initial_max_stream_data_bidi_local = wire::VarInt::from_u32(1 << 16);
    cp.initial_max_streams_bidi = wire::VarInt::from_u32(10);
    TransportConfig& tc = *live.server.tc;
    if (flags & 1) {
      tc.max_concurrent_multipath_paths = 2;
      cp.initial_max_path_id = PathId(3);
    }
    if (flags & 2) cp.min_ack_delay = wire::VarInt::from_u32(1000);
    if (flags & 4) tc.ack_frequency = AckFrequencyConfig{};
    if (flags & 8) cp.max_datagram_frame_size = wire::VarInt::from_u32(65535);
    if (flags & 16) {
      tc.address_discovery_role.send = true;
      cp.address_discovery_role.receive = true;
    }
    if (!live.handshake(cp)) return false;
    FUZZ_CHECK(conn().is_established());
    validated.insert(live.server.np.remote);
    service(false);
    return true;
  }

  void packet(uint8_t ctl, std::span<const uint8_t> payload) {
    const PathId path(uint32_t((ctl >> 2) & 1) | uint32_t((ctl >> 5) & 2));
    live.receive(path, from(ctl & 3), payload, (ctl & 8) ? 1200 : 0, ctl & 16);
    service(ctl & 32);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  orv_fuzz::format_and_drop_logs();
  static handshake_server::Server server;
  server.tc = std::make_shared<TransportConfig>();

  orv_fuzz::Input in(data, size);
  Run run{LiveConnection(server), {}, {}};
  if (!run.handshake(in.u8())) return 0;
  Instant& now = run.live.now;
  for (std::size_t r = 0; r < kMaxRecords && !in.empty() && !run.conn().is_drained(); ++r) {
    const uint8_t ctl = in.u8();
    const uint8_t delay = in.u8();
    // Up to 200 ms in steps of one; beyond, whole seconds (idle and validation timeouts).
    now = now + (delay < 200 ? std::chrono::milliseconds(delay) : std::chrono::milliseconds(1000 * (delay - 199)));
    const std::size_t len = in.u16() % 1400;
    run.packet(ctl, in.take(len));
  }
  // Let the timers play out for a while.
  for (int i = 0; i < 16 && !run.conn().is_drained(); ++i) {
    auto deadline = run.conn().next_timeout();
    if (!deadline || *deadline > now + std::chrono::seconds(60)) break;
    now = std::max(now, *deadline);
    run.service(true);
  }
  return 0;
}
