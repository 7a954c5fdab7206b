/*
 * Lets a test drive a connection with scripted TLS answers instead of a real handshake.
 * FakeSession reads its answers from a shared Script, so a test that keeps a copy of that pointer
 * can change them while the session is in use. ServerParts gathers configuration, connection IDs
 * and a path, which a fixture can adjust before it fills in the connection. LimitedKey wraps a
 * working packet key and changes only the usage limits it reports, while the two free functions
 * check that a decode succeeded and unwrap its result.
 */
#pragma once
// Shared by the connection tests: the packet forge with test expectations, a scriptable TLS
// session, and a fixture that builds a server connection as the endpoint would.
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
#include "wire/codec.hpp"
#include "wire/varint.hpp"
#include "velk-proto/config.hpp"
#include "velk-proto/connection/connection.hpp"
#include "velk-proto/crypto/key_schedule.hpp"
#include "packet_forge.hpp"

namespace conn_test {

// The forge's datagram, which the test expects to decode.
inline ConnectionEvent datagram(Instant now, const NetworkPath& np, std::vector<uint8_t> bytes, PathId path = PathId::ZERO,
                                std::size_t cid_len = 8) {
  // The buffer is moved on, so a test that wants to send the same bytes twice must pass a copy
  // each time.
  auto e = routed_datagram(now, np, std::move(bytes), path, cid_len);
  EXPECT_TRUE(e.has_value());
  return std::move(*e);
}

inline OpenedInitial open_initial(std::vector<uint8_t> bytes, const ConnectionId& dcid) {
  auto o = try_open_initial(std::move(bytes), dcid);
  EXPECT_TRUE(o.has_value());
  return std::move(*o);
}

// ---- a scriptable TLS session ----

class FakeSession final : public crypto::CryptoSession {
 public:
  // With the defaults the session is still handshaking, offers no transport parameters, has no
  // keys to hand out and accepts whatever it reads.
  struct Script {
    std::optional<TransportParameters> params;
    std::optional<TransportError> params_error;
    std::optional<TransportError> read_error;
    bool handshaking = true;
    // An empty entry makes one call return no keys while later entries stay queued, so {empty, K}
    // yields nothing first and K on the second call.
    std::deque<std::optional<Keys>> writes;  // keys handed out by successive write_handshake calls
    std::vector<uint8_t> bytes_read;
  };
  // Held by shared pointer so that the const methods see changes a test makes after the session
  // has been handed over.
  std::shared_ptr<Script> script = std::make_shared<Script>();

  // The version family is fixed to V1, so packets for this session must be protected with V1
  // Initial keys.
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
    // The error is checked first, so bytes from a failing read are not added to bytes_read.
    if (script->read_error) return std::unexpected(*script->read_error);
    script->bytes_read.insert(script->bytes_read.end(), data.begin(), data.end());
    return false;
  }
  std::expected<std::optional<TransportParameters>, TransportError> transport_parameters() const override {
    // An error wins over params when both are set.
    if (script->params_error) return std::unexpected(*script->params_error);
    return script->params;
  }
  // The output buffer is left untouched: a call can hand out keys but never produces handshake
  // bytes. An exhausted queue returns no keys.
  std::optional<Keys> write_handshake(std::vector<uint8_t>&) override {
    if (script->writes.empty()) return std::nullopt;
    auto k = std::move(script->writes.front());
    script->writes.pop_front();
    return k;
  }
  // Each call starts from a fresh LevelKeys and advances both secrets by one step, so repeated
  // calls return the same generation rather than moving further along the chain.
  std::optional<crypto::KeyPair<std::unique_ptr<crypto::PacketKey>>> next_1rtt_keys() override {
    LevelKeys k;
    k.client_secret = crypto::next_secret(tls13::HashAlg::Sha256, k.client_secret);
    k.server_secret = crypto::next_secret(tls13::HashAlg::Sha256, k.server_secret);
    auto s = k.server();
    return crypto::KeyPair<std::unique_ptr<crypto::PacketKey>>{std::move(s.packet.local), std::move(s.packet.remote)};
  }
  // Every Retry is refused, whatever its tag.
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
  // Declared last, so it is destroyed first, while the generator and configurations above still
  // exist.
  std::unique_ptr<Connection> conn;
};

// A packet key with usage limits chosen by the test; a limit left empty is the inner key's.
class LimitedKey final : public crypto::PacketKey {
 public:
  // Zero is a real limit here, not an empty one. With integrity set to 2 and confidentiality empty
  // over an AES-128-GCM key, the wrapper reports 2 and the inner key's 2^23.
  struct Limits {
    std::optional<uint64_t> confidentiality, integrity;
  };
  LimitedKey(std::unique_ptr<crypto::PacketKey> inner, Limits limits) : inner_(std::move(inner)), limits_(limits) {}
  // The limits are reported, not enforced: sealing and opening go straight to the inner key
  // however often they are called. The inner key must not be null.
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
