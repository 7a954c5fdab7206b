#pragma once
// The TLS handshake of one connection (`CryptoSession`) and the server's crypto factory
// (`CryptoServerConfig`), as the protocol core sees them.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "velk-proto/connection_id.hpp"
#include "velk-proto/crypto/keys.hpp"
#include "velk-proto/error.hpp"
#include "velk-proto/stream_id.hpp"
#include "velk-proto/transport_parameters.hpp"

namespace velk_proto::crypto {

// What the handshake negotiated.
struct HandshakeData {
  std::optional<std::vector<uint8_t>> protocol;  // ALPN
  std::optional<std::string> server_name;         // the name the client asked for
  std::optional<std::string> cipher_suite;        // "TLS_AES_128_GCM_SHA256"
  bool operator==(const HandshakeData&) const = default;
};

// The peer's certificate list as DER byte strings; for a raw public key one SubjectPublicKeyInfo.
using PeerIdentity = std::vector<std::vector<uint8_t>>;

class CryptoSession {
 public:
  virtual ~CryptoSession() = default;

  virtual Keys initial_keys(const ConnectionId& dst_cid, Side side) const = 0;
  // Only once `read_handshake` has reported it available.
  virtual std::optional<HandshakeData> handshake_data() const = 0;
  virtual std::optional<PeerIdentity> peer_identity() const = 0;
  virtual std::optional<std::pair<std::unique_ptr<HeaderKey>, std::unique_ptr<PacketKey>>> early_crypto() const = 0;
  // A client's view of early data; none on the server side.
  virtual std::optional<bool> early_data_accepted() const = 0;
  virtual bool is_handshaking() const = 0;
  // Handshake bytes from CRYPTO frames of the current level. True exactly once: when handshake
  // data first becomes available.
  virtual std::expected<bool, TransportError> read_handshake(std::span<const uint8_t> data) = 0;
  // The peer's parameters; none until the handshake has carried them.
  virtual std::expected<std::optional<TransportParameters>, TransportError> transport_parameters() const = 0;
  // Appends the bytes to send at the current level; the keys of the next level once it is reached.
  virtual std::optional<Keys> write_handshake(std::vector<uint8_t>& out) = 0;
  // The packet keys of the next 1-RTT key phase (advances the stored secrets).
  virtual std::optional<KeyPair<std::unique_ptr<PacketKey>>> next_1rtt_keys() = 0;
  virtual bool is_valid_retry(const ConnectionId& orig_dst_cid, std::span<const uint8_t> header,
                              std::span<const uint8_t> payload) const = 0;
  // Unavailable once `handshake_confirmed` released the TLS state.
  virtual std::expected<void, ExportKeyingMaterialError> export_keying_material(std::span<uint8_t> output,
                                                                                std::span<const uint8_t> label,
                                                                                std::span<const uint8_t> context) const = 0;
  // The handshake is confirmed: nothing more is read or written at any level, so the TLS state
  // may go. What the connection still asks for (handshake data, peer identity, the next 1-RTT
  // keys, refusing post-handshake messages) keeps working without it.
  virtual void handshake_confirmed() {}
  // After `handshake_confirmed`: a smaller session holding only what is kept, to replace this one
  // (which answers nothing after that). Its `transport_parameters` are none: they were read while
  // the handshake ran. Null when there is nothing to hand over.
  virtual std::unique_ptr<CryptoSession> take_confirmed() { return nullptr; }
};

class CryptoServerConfig {
 public:
  virtual ~CryptoServerConfig() = default;
  // Server-side Initial keys from the client's first destination CID; none for a version without keys.
  virtual std::optional<Keys> initial_keys(uint32_t version, const ConnectionId& dst_cid) const = 0;
  // A version without keys is a broken invariant: the endpoint never asks for one.
  virtual std::array<uint8_t, 16> retry_tag(uint32_t version, const ConnectionId& orig_dst_cid,
                                            std::span<const uint8_t> packet) const = 0;
  virtual std::unique_ptr<CryptoSession> start_session(uint32_t version, const TransportParameters& params) const = 0;
};

}  // namespace velk_proto::crypto
