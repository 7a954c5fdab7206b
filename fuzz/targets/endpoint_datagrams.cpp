// The endpoint's dispatch of received datagrams: a few datagrams from a few remote addresses,
// against an endpoint that knows one connection. Attempts it admits are refused or ignored, as
// the driver would; every answer must be a datagram no larger than the buffer it was written to.
// Keys, CIDs and the endpoint's generator are fixed per input (fuzz_quic.hpp), and nothing
// outlives an input: each replays on its own.
#include <memory>
#include <vector>

#include "fuzz_input.hpp"
#include "fuzz_quic.hpp"
#include "velk-proto/crypto/key_schedule.hpp"
#include "velk-proto/crypto/session.hpp"
#include "velk-proto/endpoint.hpp"

using namespace velk_proto;

namespace {

// Server Initial keys from the key schedule; dispatch needs no TLS session.
class InitialKeysOnly final : public crypto::CryptoServerConfig {
 public:
  std::optional<crypto::Keys> initial_keys(uint32_t version, const ConnectionId& dcid) const override {
    auto fam = crypto::version_family(version);
    if (!fam) return std::nullopt;
    return crypto::initial_keys(*fam, dcid.span(), true);
  }
  std::array<uint8_t, 16> retry_tag(uint32_t version, const ConnectionId& odcid, std::span<const uint8_t> p) const override {
    return crypto::retry_tag(*crypto::version_family(version), odcid.span(), p);
  }
  std::unique_ptr<crypto::CryptoSession> start_session(uint32_t, const TransportParameters&) const override {
    return nullptr;
  }
};

const char* const kRemotes[] = {"192.0.2.7:5000", "[2001:db8::7]:443", "198.51.100.1:1", "[::ffff:192.0.2.8]:9"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  orv_fuzz::format_and_drop_logs();
  static const auto crypto = std::make_shared<const InitialKeysOnly>();
  auto server = std::make_shared<ServerConfig>(crypto, orv_fuzz::fixed_token_key());
  server->validation_token.log = std::make_shared<BloomTokenLog>(4096, 8);
  auto clock = std::make_shared<orv_fuzz::FixedTime>();
  clock->t = SystemTime(std::chrono::seconds(1700000000));
  server->time_source = clock;
  auto config = orv_fuzz::fixed_endpoint_config();

  orv_fuzz::Input in(data, size);
  Endpoint ep(config, in.boolean() ? std::shared_ptr<const ServerConfig>(server) : nullptr, true);
  // One connection, reachable by its client's original destination CID (8 bytes of 0xaa).
  const std::vector<uint8_t> init(8, 0xaa);
  NetworkPath known{*common::SocketAddr::parse(kRemotes[0]), std::nullopt};
  auto handle = ep.next_handle();
  ep.insert_connection(ConnectionId(init), ep.new_cid(handle, PathId::ZERO), std::nullopt, known);

  Instant now = Instant::from_nanos(10'000'000'000);
  std::vector<uint8_t> buf;
  std::size_t datagrams = 0;
  while (!in.empty() && datagrams++ < 16) {
    uint8_t ctl = in.u8();
    NetworkPath path{*common::SocketAddr::parse(kRemotes[ctl & 3]), std::nullopt};
    std::optional<EcnCodepoint> ecn;
    if ((ctl >> 2 & 3) != 0) ecn = EcnCodepoint(ctl >> 2 & 3);
    now = now + std::chrono::milliseconds(ctl >> 4);
    std::size_t len = in.u16() % 1500;
    auto bytes = in.take(len);
    buf.clear();
    auto ev = ep.handle_datagram(now, path, ecn, common::BytesMut::copy_from(bytes), buf);
    if (!ev) continue;
    if (auto* t = ev->response()) {
      FUZZ_CHECK(t->size == buf.size());
      // Answers never amplify: at most what a minimal Initial may carry, or less than received.
      FUZZ_CHECK(t->size <= std::max(bytes.size(), MIN_INITIAL_SIZE));
    } else if (auto* incoming = ev->new_connection()) {
      FUZZ_CHECK(bytes.size() >= MIN_INITIAL_SIZE);
      if (ctl & 0x80) {
        buf.clear();
        auto t = ep.refuse(std::move(*incoming), buf);
        FUZZ_CHECK(t.size == buf.size());
      } else {
        ep.ignore(std::move(*incoming));
      }
      FUZZ_CHECK(ep.incoming_count() == 0);
    }
  }
  return 0;
}
