// The next-transmit path of an established server connection, in ns per packet: a small
// ack-eliciting packet per call, and a batch of full datagrams for segmentation offload.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "velk-proto/config.hpp"
#include "velk-proto/connection/connection.hpp"
#include "velk-proto/crypto/key_schedule.hpp"
#include "velk-proto/testing/connection_internals.hpp"

using namespace std::chrono_literals;
using namespace velk_proto;
using namespace velk_proto::connection;

namespace {

// The benchmarks start their simulated clock here and step it by hand, so the time passed to the
// connection does not come from the wall clock.
const Instant t0 = Instant::from_nanos(1'000'000'000'000);

ConnectionId cid(uint8_t fill) {
  std::vector<uint8_t> b(8, fill);
  return ConnectionId(b);
}

// Derives a key set from two constant 32-byte secrets. The first argument fills the sending secret
// and the second the receiving one, so different fill bytes give different keys.
crypto::Keys level_keys(uint8_t write, uint8_t read) {
  return crypto::keys_from_secrets(tls13::CipherSuite::initial(), tls13::Secret{std::vector<uint8_t>(32, write)},
                                   tls13::Secret{std::vector<uint8_t>(32, read)});
}

// Only what an established connection asks of its TLS session while sending.
class IdleSession final : public crypto::CryptoSession {
 public:
  crypto::Keys initial_keys(const ConnectionId& dcid, Side side) const override {
    return crypto::initial_keys(crypto::VersionFamily::V1, dcid.span(), side == Side::Server);
  }
  std::optional<crypto::HandshakeData> handshake_data() const override { return std::nullopt; }
  std::optional<crypto::PeerIdentity> peer_identity() const override { return std::nullopt; }
  std::optional<std::pair<std::unique_ptr<crypto::HeaderKey>, std::unique_ptr<crypto::PacketKey>>> early_crypto()
      const override {
    return std::nullopt;
  }
  std::optional<bool> early_data_accepted() const override { return std::nullopt; }
  // Agrees with the established state that Established forces on the connection, since no
  // handshake is run here.
  bool is_handshaking() const override { return false; }
  std::expected<bool, TransportError> read_handshake(std::span<const uint8_t>) override { return false; }
  std::expected<std::optional<TransportParameters>, TransportError> transport_parameters() const override {
    return std::nullopt;
  }
  std::optional<crypto::Keys> write_handshake(std::vector<uint8_t>&) override { return std::nullopt; }
  // Hands over packet keys alone; the header keys of the derived set are dropped, as QUIC keeps
  // its header protection keys across key updates. The fills 3 and 4 differ from the 1 and 2
  // installed for the Data space.
  std::optional<crypto::KeyPair<std::unique_ptr<crypto::PacketKey>>> next_1rtt_keys() override {
    auto k = level_keys(3, 4);
    return crypto::KeyPair<std::unique_ptr<crypto::PacketKey>>{std::move(k.packet.local), std::move(k.packet.remote)};
  }
  bool is_valid_retry(const ConnectionId&, std::span<const uint8_t>, std::span<const uint8_t>) const override {
    return false;
  }
  std::expected<void, ExportKeyingMaterialError> export_keying_material(std::span<uint8_t>, std::span<const uint8_t>,
                                                                        std::span<const uint8_t>) const override {
    return std::unexpected(ExportKeyingMaterialError{});
  }
};

// Builds a server connection and puts it into the established state by setting its internals, with
// no peer and no handshake. Members are destroyed in reverse order, so conn goes before the
// configurations and the generator it was built from.
struct Established {
  std::shared_ptr<EndpointConfig> ep = std::make_shared<EndpointConfig>(EndpointConfig::default_config());
  std::shared_ptr<TransportConfig> tc = std::make_shared<TransportConfig>();
  std::shared_ptr<ServerConfig> sc = std::make_shared<ServerConfig>(nullptr, nullptr);
  HashedConnectionIdGenerator gen{3};
  NetworkPath np{*common::SocketAddr::parse("192.0.2.1:4433"), std::nullopt};
  std::unique_ptr<Connection> conn;
  std::vector<uint8_t> buf;

  Established() {
    // Has to come before the connection is built from tc, so that MTU probes do not mix with the
    // measured packets.
    tc->mtu_discovery.reset();
    sc->transport = tc;
    std::array<uint8_t, 32> seed{1};
    conn = std::make_unique<Connection>(ep, tc, cid(0xd1), cid(0x10), cid(0xc1), np, std::make_unique<IdleSession>(),
                                        gen, t0, 1, false, seed, ServerArgs{sc, false, true});
    // From here on the steps stand in for a handshake: Initial keys go, 1-RTT keys come in, and
    // the state moves on.
    ConnectionInternals::keys(*conn).discard(SpaceId::Initial);
    ConnectionInternals::keys(*conn).slot(SpaceId::Data) = level_keys(1, 2);
    // Puts the key update out of reach, so that its cost does not land in some iterations.
    ConnectionInternals::keys(*conn).key_phase_size = UINT64_MAX;
    ConnectionInternals::highest_space(*conn) = SpaceId::Data;
    ConnectionInternals::state(*conn).move_to_established();
    // A QUIC server may send an unvalidated address at most three times what it received, and here
    // nothing was ever received.
    ConnectionInternals::path_data(*conn, PathId::ZERO).validated = true;
    space(ConnectionInternals::spaces(*conn), SpaceId::Data).pending.new_tokens.clear();
    // A short RTT, so that the pacer and the window let a whole batch go at once.
    PathData& pd = ConnectionInternals::path_data(*conn, PathId::ZERO);
    // The sample must go in before the next line, because the new pacer is built from the
    // resulting RTT.
    pd.rtt.update(0ms, 1ms);
    pd.pacer = Pacer(pd.rtt.get(), pd.controller->window(), pd.current_mtu(), t0, std::nullopt);
    buf.reserve(64 * 1024);
  }

  // What an acknowledgement would release, without the ACK processing itself.
  void forget_sent() {
    PacketNumberSpace& pns = space(ConnectionInternals::spaces(*conn), SpaceId::Data).lookup(PathId::ZERO);
    PathState& path = ConnectionInternals::paths(*conn).at(PathId::ZERO);
    // Taking a packet removes it, so the first entry is looked up again until none is left. Giving
    // its size back to the path keeps the bytes in flight from filling the congestion window over
    // many iterations.
    while (auto first = pns.sent_packets.first()) {
      auto rec = pns.take_sent_packet(*first);
      if (rec) path.remove_in_flight(rec->path_generation, rec->size, rec->ack_eliciting);
    }
  }
};

void BM_NextTransmitPing(benchmark::State& state) {
  Established e;
  PacketNumberSpace& pns = space(ConnectionInternals::spaces(*e.conn), SpaceId::Data).lookup(PathId::ZERO);
  Instant now = t0;
  std::size_t packets = 0;
  for (auto _ : state) {
    now += 1ms;
    // Requested anew for each call, so that there is something ack-eliciting to send.
    pns.send_ping = true;
    auto t = e.conn->next_transmit(now, 1, e.buf);
    benchmark::DoNotOptimize(t);
    if (t) ++packets;
    e.forget_sent();
  }
  state.counters["packets"] = double(packets);
  state.SetItemsProcessed(int64_t(packets));
}
BENCHMARK(BM_NextTransmitPing);

// Ten full datagrams of DATAGRAM frames per call.
void BM_NextTransmitGsoBatch(benchmark::State& state) {
  Established e;
  // No transport parameters are exchanged here, and without this one the peer counts as not
  // accepting DATAGRAM frames.
  ConnectionInternals::peer_params(*e.conn).max_datagram_frame_size = wire::VarInt::from_u32(65535);
  const common::Bytes payload = common::Bytes::copy_from(std::vector<uint8_t>(1100, 0x42));
  Instant now = t0;
  std::size_t datagrams = 0;
  for (auto _ : state) {
    // A longer step than the 1 ms of the ping benchmark, as ten full datagrams take far more of
    // the pacer's allowance.
    now += 50ms;
    for (int i = 0; i < 10; ++i) {
      ConnectionInternals::datagrams_mut(*e.conn).outgoing.push_back(payload);
      // The byte total must follow the queue: ten payloads of 1100 bytes add 11000 per iteration.
      ConnectionInternals::datagrams_mut(*e.conn).outgoing_total += payload.size();
    }
    auto t = e.conn->next_transmit(now, 10, e.buf);
    benchmark::DoNotOptimize(t);
    // Rounds up to count a short last segment: 11500 bytes in segments of 1200 give (11500 + 1199)
    // / 1200 = 10. Without a segment size the transmit is one datagram.
    if (t) datagrams += t->segment_size ? (t->size + *t->segment_size - 1) / *t->segment_size : 1;
    e.forget_sent();
    // Drops whatever was not sent, so that the next iteration starts from exactly ten payloads.
    ConnectionInternals::datagrams_mut(*e.conn).outgoing.clear();
    ConnectionInternals::datagrams_mut(*e.conn).outgoing_total = 0;
  }
  state.counters["datagrams"] = double(datagrams);
  state.SetItemsProcessed(int64_t(datagrams));
}
BENCHMARK(BM_NextTransmitGsoBatch);

}  // namespace

BENCHMARK_MAIN();
