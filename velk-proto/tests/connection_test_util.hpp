#pragma once
// Shared by the connection tests: a client-side packet forge over the real packet protection, a
// few frame encoders, a scriptable TLS session, and a fixture that builds a server connection as
// the endpoint would.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "common/testing/log_capture.hpp"
#include "velk-proto/cid_generator.hpp"
#include "velk-proto/codec.hpp"
#include "velk-proto/config.hpp"
#include "velk-proto/connection/connection.hpp"
#include "velk-proto/crypto/key_schedule.hpp"

namespace conn_test {

using namespace velk_proto;
using namespace velk_proto::connection;
using velk_proto::crypto::Keys;

inline const Instant t0 = Instant::from_nanos(1'000'000'000'000);

inline ConnectionId cid_of(uint8_t fill, std::size_t len = 8) {
  std::vector<uint8_t> b(len, fill);
  return ConnectionId(b);
}

inline NetworkPath path_from(const char* remote, const char* local = nullptr) {
  return NetworkPath{*common::SocketAddr::parse(remote),
                     local ? std::optional(*common::IpAddr::parse(local)) : std::nullopt};
}

// ---- frames ----

inline std::vector<uint8_t> ping() { return {0x01}; }
inline std::vector<uint8_t> padding(std::size_t n) { return std::vector<uint8_t>(n, 0); }
inline std::vector<uint8_t> crypto_frame(uint64_t offset, std::span<const uint8_t> data) {
  std::vector<uint8_t> out;
  BufWriter w(out);
  w.u8(0x06);
  w.var_u64(offset);
  w.var_u64(data.size());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}
inline std::vector<uint8_t> connection_close(uint64_t code, std::string_view reason) {
  std::vector<uint8_t> out;
  BufWriter w(out);
  w.u8(0x1c);
  w.var_u64(code);
  w.var_u64(0);
  w.var_u64(reason.size());
  out.insert(out.end(), reason.begin(), reason.end());
  return out;
}
inline std::vector<uint8_t> stream_frame() { return {0x08, 0x00, 'h', 'i'}; }
// PATH_ACK (0x3e) for path 0, largest 0, no delay, one range.
inline std::vector<uint8_t> path_ack_frame() {
  std::vector<uint8_t> out;
  BufWriter w(out);
  w.var_u64(0x3e);
  for (uint64_t v : {0, 0, 0, 0, 0}) w.var_u64(v);
  return out;
}
inline std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// ---- packets ----

// One packet sealed with `keys.local` (the client's keys), padded up to `min_len` bytes when
// given. Packet numbers are written in 4 bytes, so the header-protection sample always exists.
// `extra_bits` are set in the first byte before header protection (reserved bits).
inline std::vector<uint8_t> seal(const Header& h, uint64_t pn, std::vector<uint8_t> frames, const Keys& keys,
                                 std::size_t min_len = 0, uint8_t extra_bits = 0) {
  std::vector<uint8_t> buf;
  PartialEncode enc = h.encode(buf);
  buf[0] |= extra_bits;
  buf.insert(buf.end(), frames.begin(), frames.end());
  const std::size_t tag = keys.packet.local->tag_len();
  if (min_len > tag && buf.size() < min_len - tag) buf.resize(min_len - tag, 0);
  buf.resize(buf.size() + tag);
  if (enc.pn && enc.pn->has_length) enc.set_length(buf, buf.size() - enc.pn_offset());
  keys.packet.local->encrypt(PathId::ZERO, pn, buf, enc.header_len);
  keys.header.local->encrypt(enc.pn_offset(), buf);
  return buf;
}

inline Header initial_header(const ConnectionId& dcid, const ConnectionId& scid, uint64_t pn,
                             std::vector<uint8_t> token = {}) {
  return Header(InitialHeader{dcid, scid, common::Bytes::copy_from(token), PacketNumber::u32(uint32_t(pn)), 1});
}
inline Header handshake_header(const ConnectionId& dcid, const ConnectionId& scid, uint64_t pn) {
  return Header(LongHeader{LongType::Handshake, dcid, scid, PacketNumber::u32(uint32_t(pn)), 1});
}
inline Header short_header(const ConnectionId& dcid, uint64_t pn, bool key_phase = false) {
  return Header(ShortHeader{false, key_phase, dcid, PacketNumber::u32(uint32_t(pn))});
}

inline Keys client_initial_keys(const ConnectionId& dcid) {
  return crypto::initial_keys(crypto::VersionFamily::V1, dcid.span(), false);
}

// Keys of one level shared by a made-up client and the server (local = client write).
struct LevelKeys {
  crypto::Secret client_secret{std::vector<uint8_t>(32, 0x41)};
  crypto::Secret server_secret{std::vector<uint8_t>(32, 0x42)};
  Keys client() const {
    return crypto::keys_from_secrets(crypto::CipherSuite::initial(), client_secret, server_secret);
  }
  Keys server() const {
    return crypto::keys_from_secrets(crypto::CipherSuite::initial(), server_secret, client_secret);
  }
};

inline ConnectionEvent datagram(Instant now, const NetworkPath& np, std::vector<uint8_t> bytes, PathId path = PathId::ZERO,
                                std::size_t cid_len = 8) {
  const uint32_t versions[] = {1};
  auto d = PartialDecode::decode(common::BytesMut::copy_from(bytes), cid_len, versions, true);
  EXPECT_TRUE(d.has_value());
  return ConnectionEvent(DatagramConnectionEvent{now, np, path, std::nullopt, std::move(d->packet), std::move(d->rest)});
}

// What the endpoint does before it builds the connection: header protection off and the first
// payload opened with the server's Initial keys.
struct OpenedInitial {
  Packet packet;
  uint64_t number;
  std::optional<common::BytesMut> rest;
};
inline OpenedInitial open_initial(std::vector<uint8_t> bytes, const ConnectionId& dcid) {
  const uint32_t versions[] = {1};
  auto d = PartialDecode::decode(common::BytesMut::copy_from(bytes), 8, versions, true);
  EXPECT_TRUE(d.has_value());
  auto keys = crypto::initial_keys(crypto::VersionFamily::V1, dcid.span(), true);
  auto p = std::move(d->packet).finish(keys.header.remote.get());
  EXPECT_TRUE(p.has_value());
  const uint64_t n = *p->header.number()->expand(0);
  EXPECT_TRUE(keys.packet.remote->decrypt(PathId::ZERO, n, p->header_data.span(), p->payload).has_value());
  return {std::move(*p), n, std::move(d->rest)};
}

// ---- a scriptable TLS session ----

class FakeSession final : public crypto::CryptoSession {
 public:
  struct Script {
    std::optional<TransportParameters> params;
    std::optional<TransportError> params_error;
    std::optional<TransportError> read_error;
    bool handshaking = true;
    std::deque<std::optional<Keys>> writes;  // keys handed out by successive write_handshake calls
    std::vector<uint8_t> bytes_read;
  };
  std::shared_ptr<Script> script = std::make_shared<Script>();

  Keys initial_keys(const ConnectionId& dcid, Side side) const override {
    return crypto::initial_keys(crypto::VersionFamily::V1, dcid.span(), side == Side::Server);
  }
  std::optional<crypto::HandshakeData> handshake_data() const override { return std::nullopt; }
  std::optional<crypto::PeerIdentity> peer_identity() const override { return std::nullopt; }
  std::optional<std::pair<std::unique_ptr<crypto::HeaderKey>, std::unique_ptr<crypto::PacketKey>>> early_crypto()
      const override {
    return std::nullopt;
  }
  std::optional<bool> early_data_accepted() const override { return std::nullopt; }
  bool is_handshaking() const override { return script->handshaking; }
  std::expected<bool, TransportError> read_handshake(std::span<const uint8_t> data) override {
    if (script->read_error) return std::unexpected(*script->read_error);
    script->bytes_read.insert(script->bytes_read.end(), data.begin(), data.end());
    return false;
  }
  std::expected<std::optional<TransportParameters>, TransportError> transport_parameters() const override {
    if (script->params_error) return std::unexpected(*script->params_error);
    return script->params;
  }
  std::optional<Keys> write_handshake(std::vector<uint8_t>&) override {
    if (script->writes.empty()) return std::nullopt;
    auto k = std::move(script->writes.front());
    script->writes.pop_front();
    return k;
  }
  std::optional<crypto::KeyPair<std::unique_ptr<crypto::PacketKey>>> next_1rtt_keys() override {
    LevelKeys k;
    k.client_secret = crypto::next_secret(crypto::HashAlg::Sha256, k.client_secret);
    k.server_secret = crypto::next_secret(crypto::HashAlg::Sha256, k.server_secret);
    auto s = k.server();
    return crypto::KeyPair<std::unique_ptr<crypto::PacketKey>>{std::move(s.packet.local), std::move(s.packet.remote)};
  }
  bool is_valid_retry(const ConnectionId&, std::span<const uint8_t>, std::span<const uint8_t>) const override {
    return false;
  }
  std::expected<void, ExportKeyingMaterialError> export_keying_material(std::span<uint8_t>, std::span<const uint8_t>,
                                                                        std::span<const uint8_t>) const override {
    return std::unexpected(ExportKeyingMaterialError{});
  }
};

using common::testing::LogCapture;

// What a server connection is built from, as the endpoint sets it up for the connection tests:
// configuration, connection IDs, the path, and the connection once a fixture builds it.
struct ServerParts {
  std::shared_ptr<EndpointConfig> ep = std::make_shared<EndpointConfig>(EndpointConfig::default_config());
  std::shared_ptr<TransportConfig> tc = std::make_shared<TransportConfig>();
  std::shared_ptr<ServerConfig> sc = std::make_shared<ServerConfig>(nullptr, nullptr);
  HashedConnectionIdGenerator gen{3};
  ConnectionId init = cid_of(0xd1), loc = cid_of(0x10), rem = cid_of(0xc1);
  NetworkPath np = path_from("192.0.2.1:4433", "198.51.100.1");
  std::unique_ptr<Connection> conn;
};

// A packet key with usage limits chosen by the test; a limit left empty is the inner key's.
class LimitedKey final : public crypto::PacketKey {
 public:
  struct Limits {
    std::optional<uint64_t> confidentiality, integrity;
  };
  LimitedKey(std::unique_ptr<crypto::PacketKey> inner, Limits limits) : inner_(std::move(inner)), limits_(limits) {}
  void encrypt(PathId p, uint64_t n, std::span<uint8_t> buf, std::size_t hl) const override {
    inner_->encrypt(p, n, buf, hl);
  }
  std::expected<std::size_t, CryptoError> decrypt(PathId p, uint64_t n, std::span<const uint8_t> h,
                                                 std::span<uint8_t> payload) const override {
    return inner_->decrypt(p, n, h, payload);
  }
  std::size_t tag_len() const override { return inner_->tag_len(); }
  uint64_t confidentiality_limit() const override {
    return limits_.confidentiality.value_or(inner_->confidentiality_limit());
  }
  uint64_t integrity_limit() const override { return limits_.integrity.value_or(inner_->integrity_limit()); }

 private:
  std::unique_ptr<crypto::PacketKey> inner_;
  Limits limits_;
};

}  // namespace conn_test
