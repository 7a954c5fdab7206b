/*
 * Both ends of the handshake derive their keys from the same built-in secrets, so no key exchange
 * or signature takes place. ServerConfig encodes the transport parameters and starts a
 * ServerSession, whose read_handshake buffers client bytes, cuts them into messages and, on the
 * ClientHello, queues the whole server flight by level. write_handshake then drains one level per
 * call and hands over the next level's keys, so it has to be called repeatedly. Client mirrors
 * this: feed takes server bytes, take hands out queued ones, and keys answers according to what
 * feed has seen.
 */
#pragma once
// A scripted TLS handshake for the QUIC accept-path target: a server `CryptoSession` and the
// client that talks to it, exchanging handshake-shaped messages ([type][2-byte length][body]) at
// the Initial and Handshake levels and installing keys from fixed secrets at the points where a
// TLS 1.3 server would. Everything is a function of the bytes exchanged, so a run replays exactly;
// the fuzzer controls every byte of the client's side.
//
// Client: Initial  ClientHello (1): [ALPN length][ALPN][SNI length][SNI][2-byte certificate size
//                  the server is to send][the client's transport parameters]
// Server: Initial  ServerHello (2)                      -> Handshake keys
//         Handshake EncryptedExtensions (8, the server's transport parameters), Certificate (11,
//                  of the size asked for), Finished (20)
// Client: Handshake Certificate (11, the client's SubjectPublicKeyInfo), CertificateVerify (15),
//                  Finished (20)                         -> complete, 1-RTT keys
// An Alert (21) from the client fails the handshake with its description; anything else out of
// place fails it with unexpected_message, a raw key other than Ed25519 with bad_certificate.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velk-proto/crypto/key_schedule.hpp"
#include "velk-proto/crypto/session.hpp"
#include "velk-proto/crypto/tls_session.hpp"
#include "velk-proto/transport_parameters.hpp"

namespace orv_fuzz::scripted_tls {

using velk_proto::TransportError;
using velk_proto::TransportParameters;
using velk_proto::crypto::Keys;

// The handshake values are the TLS handshake type numbers. 21 is the TLS record type for alerts,
// carried here in the same framing as the rest.
enum Msg : uint8_t {
  kClientHello = 1,
  kServerHello = 2,
  kEncryptedExtensions = 8,
  kCertificate = 11,
  kCertificateVerify = 15,
  kFinished = 20,
  kAlert = 21,
};
inline constexpr uint8_t kUnexpectedMessage = 10;
inline constexpr uint8_t kBadCertificate = 42;
// A partial message longer than this fails the handshake (a TLS stack bounds its messages too).
inline constexpr std::size_t kMaxMessage = 1 << 15;

// The length is big-endian, so a body of 300 bytes gets the header bytes type, 0x01, 0x2c. Only
// the low 16 bits are written, so a body must not exceed 65535 bytes or the reader loses the
// message boundaries.
inline void message(std::vector<uint8_t>& out, uint8_t type, std::span<const uint8_t> body) {
  out.push_back(type);
  out.push_back(uint8_t(body.size() >> 8));
  out.push_back(uint8_t(body.size()));
  out.insert(out.end(), body.begin(), body.end());
}

// The secrets both sides derive their keys from: level 1 (Handshake) and 2 (1-RTT).
inline tls13::Secret secret(int level, bool server) {
  // Each level and side fills its 32 bytes with a value of its own: 0x42 client and 0x43 server at
  // level 1, 0x44 and 0x45 at level 2.
  return tls13::Secret(std::vector<uint8_t>(32, uint8_t(0x40 + 2 * level + (server ? 1 : 0))));
}
inline Keys level_keys(int level, bool server) {
  // The caller's own secret goes first and the peer's second, so the two ends get mirrored keys by
  // passing opposite `server` flags.
  return velk_proto::crypto::keys_from_secrets(tls13::CipherSuite::initial(), secret(level, server), secret(level, !server));
}

// Takes whole messages off the front of `buf`; none while the first one is incomplete.
struct Parsed {
  uint8_t type;
  std::vector<uint8_t> body;
};
// An incomplete message leaves `buf` untouched, so the caller can append more bytes and try again.
// With 01 00 02 aa bb 08 the length is 2: the result is type 1 with body aa bb, and 08 stays for
// the next call.
inline std::optional<Parsed> next_message(std::vector<uint8_t>& buf) {
  if (buf.size() < 3) return std::nullopt;
  const std::size_t len = std::size_t(buf[1]) << 8 | buf[2];
  if (buf.size() < 3 + len) return std::nullopt;
  Parsed p{buf[0], std::vector<uint8_t>(buf.begin() + 3, buf.begin() + 3 + std::ptrdiff_t(len))};
  buf.erase(buf.begin(), buf.begin() + 3 + std::ptrdiff_t(len));
  return p;
}

// read_level_ moves from 0 to 1 on the ClientHello and to 2 on the client's Finished; write_level_
// follows as write_handshake hands out keys. Once failed_ is set, read_handshake returns that same
// error on every later call.
class ServerSession final : public velk_proto::crypto::CryptoSession {
 public:
  ServerSession(velk_proto::crypto::VersionFamily family, std::vector<uint8_t> params)
      : family_(family), params_(std::move(params)) {}

  Keys initial_keys(const velk_proto::ConnectionId& dst_cid, velk_proto::Side side) const override {
    return velk_proto::crypto::initial_keys(family_, dst_cid.span(), side == velk_proto::Side::Server);
  }
  std::optional<velk_proto::crypto::HandshakeData> handshake_data() const override {
    // Nothing is reported until a ClientHello has been accepted. An empty ALPN field leaves the
    // protocol unset, and an empty SNI the server name.
    if (!reported_) return std::nullopt;
    velk_proto::crypto::HandshakeData d;
    d.protocol = alpn_;
    if (!sni_.empty()) d.server_name = sni_;
    d.cipher_suite = "TLS_AES_128_GCM_SHA256";
    return d;
  }
  std::optional<velk_proto::crypto::PeerIdentity> peer_identity() const override {
    // The key is available as soon as a Certificate passes its check, before the handshake
    // completes.
    if (!peer_key_) return std::nullopt;
    return velk_proto::crypto::PeerIdentity{*peer_key_};
  }
  std::optional<std::pair<std::unique_ptr<velk_proto::crypto::HeaderKey>, std::unique_ptr<velk_proto::crypto::PacketKey>>>
  early_crypto() const override {
    return std::nullopt;
  }
  std::optional<bool> early_data_accepted() const override { return std::nullopt; }
  bool is_handshaking() const override { return !complete_; }

  // The result is true only for the call that accepts the ClientHello. The level of the data is
  // not passed in; read_level_ alone decides which messages are acceptable.
  std::expected<bool, TransportError> read_handshake(std::span<const uint8_t> data) override {
    if (failed_) return std::unexpected(*failed_);
    if (complete_) {
      if (data.empty()) return false;
      return fail(kUnexpectedMessage, "post-handshake message");
    }
    in_.insert(in_.end(), data.begin(), data.end());
    bool first_data = false;
    while (auto m = next_message(in_)) {
      // This comes before the level check, so an alert is recognised at either level. An empty
      // body counts as description 0.
      if (m->type == kAlert) return fail(m->body.empty() ? 0 : m->body[0], "alert from the client");
      if (read_level_ == 0) {
        if (m->type != kClientHello || !client_hello(m->body)) return fail(kUnexpectedMessage, "expected a ClientHello");
        // Nothing may follow the ClientHello at its level.
        if (!in_.empty()) return fail(kUnexpectedMessage, "data after the ClientHello");
        first_data = !reported_;
        reported_ = true;
        read_level_ = 1;
        break;
      }
      // The Certificate has to come first, since the other two branches need peer_key_. The bodies
      // of CertificateVerify and Finished are not read, and Finished must be the last thing
      // buffered.
      if (m->type == kCertificate) {
        if (!velk_proto::crypto::is_ed25519_spki(m->body)) return fail(kBadCertificate, "not an Ed25519 raw public key");
        peer_key_ = m->body;
      } else if (m->type == kCertificateVerify && peer_key_) {
      } else if (m->type == kFinished && peer_key_ && in_.empty()) {
        complete_ = true;
        read_level_ = 2;
      } else {
        return fail(kUnexpectedMessage, "unexpected handshake message");
      }
    }
    // Only an unfinished message is left in in_ here, so the limit covers the bytes waiting,
    // header included. A longer message that arrived whole has already been taken by the loop.
    if (in_.size() > kMaxMessage) return fail(kUnexpectedMessage, "handshake message too long");
    return first_data;
  }

  // The stored bytes are parsed anew on each call, so malformed parameters surface here and not in
  // read_handshake, and they do not set failed_.
  std::expected<std::optional<TransportParameters>, TransportError> transport_parameters() const override {
    if (!peer_params_) return std::optional<TransportParameters>();
    auto p = TransportParameters::read(velk_proto::Side::Server, *peer_params_);
    if (!p) return std::unexpected(velk_proto::to_transport_error(p.error()));
    return std::optional<TransportParameters>(std::move(*p));
  }

  // Bytes appended by a call belong to the level in force before any keys it returns. After a
  // ClientHello, the first call gives the ServerHello and the Handshake keys, and the second gives
  // the Handshake flight and no keys. Once the client's Finished is read, the next call gives the
  // 1-RTT keys.
  std::optional<Keys> write_handshake(std::vector<uint8_t>& out) override {
    auto& pending = out_[write_level_];
    out.insert(out.end(), pending.begin(), pending.end());
    pending.clear();
    if (write_level_ == 0 && read_level_ >= 1) {
      write_level_ = 1;
      return level_keys(1, true);
    }
    if (write_level_ == 1 && complete_ && !data_keys_given_) {
      write_level_ = 2;
      data_keys_given_ = true;
      // The keys returned below use the level 2 secrets themselves, so next_ starts one generation
      // later, with the server's secret first.
      next_ = {velk_proto::crypto::next_secret(tls13::CipherSuite::initial().hash, secret(2, true)),
               velk_proto::crypto::next_secret(tls13::CipherSuite::initial().hash, secret(2, false))};
      return level_keys(2, true);
    }
    return std::nullopt;
  }

  std::optional<velk_proto::crypto::KeyPair<std::unique_ptr<velk_proto::crypto::PacketKey>>> next_1rtt_keys() override {
    if (!next_) return std::nullopt;
    const auto suite = tls13::CipherSuite::initial();
    velk_proto::crypto::KeyPair<std::unique_ptr<velk_proto::crypto::PacketKey>> k{
        velk_proto::crypto::packet_key_from_secret(suite, next_->first),
        velk_proto::crypto::packet_key_from_secret(suite, next_->second)};
    // Both new secrets are computed from the old pair before the assignment replaces it, so each
    // call yields the following key generation.
    next_ = {velk_proto::crypto::next_secret(suite.hash, next_->first), velk_proto::crypto::next_secret(suite.hash, next_->second)};
    return k;
  }
  bool is_valid_retry(const velk_proto::ConnectionId&, std::span<const uint8_t>, std::span<const uint8_t>) const override {
    // In QUIC it is the client that validates a Retry, so the server side has none to accept.
    return false;
  }
  std::expected<void, velk_proto::ExportKeyingMaterialError> export_keying_material(std::span<uint8_t>, std::span<const uint8_t>,
                                                                                    std::span<const uint8_t>) const override {
    return std::unexpected(velk_proto::ExportKeyingMaterialError{});
  }

 private:
  // The body 02 68 33 00 00 05 means ALPN "h3", no SNI and a 5-byte certificate, with the
  // remaining bytes as transport parameters. A body that is too short returns false before any
  // member is changed.
  bool client_hello(const std::vector<uint8_t>& b) {
    std::size_t pos = 0;
    auto field = [&](std::vector<uint8_t>& out) {
      // The first test keeps the subtraction from wrapping. A length byte of 0 at the very end is
      // still a valid empty field.
      if (pos >= b.size() || b.size() - pos - 1 < b[pos]) return false;
      out.assign(b.begin() + std::ptrdiff_t(pos + 1), b.begin() + std::ptrdiff_t(pos + 1 + b[pos]));
      pos += 1 + b[pos];
      return true;
    };
    std::vector<uint8_t> alpn, sni;
    if (!field(alpn) || !field(sni) || b.size() - pos < 2) return false;
    if (!alpn.empty()) alpn_ = alpn;
    sni_.assign(sni.begin(), sni.end());
    const std::size_t cert_size = std::size_t(b[pos]) << 8 | b[pos + 1];
    pos += 2;
    peer_params_ = std::vector<uint8_t>(b.begin() + std::ptrdiff_t(pos), b.end());
    const std::vector<uint8_t> random(32, 0x11);
    message(out_[0], kServerHello, random);
    message(out_[1], kEncryptedExtensions, params_);
    // The cap keeps the size within the 2-byte length field: a request for 65535 bytes gets 32768.
    message(out_[1], kCertificate, std::vector<uint8_t>(std::min(cert_size, kMaxMessage), 0xce));
    message(out_[1], kFinished, std::vector<uint8_t>(32, 0xf1));
    return true;
  }

  // Storing the error before returning it is what makes a failure permanent.
  std::unexpected<TransportError> fail(uint8_t alert, std::string reason) {
    failed_ = TransportError::crypto_alert(alert, std::move(reason));
    return std::unexpected(*failed_);
  }

  velk_proto::crypto::VersionFamily family_;
  std::vector<uint8_t> params_;
  std::vector<uint8_t> in_;
  // Indexed by write_level_. Nothing is queued at level 2, but write_handshake still reads that
  // slot after the 1-RTT keys are out.
  std::array<std::vector<uint8_t>, 3> out_;
  int read_level_ = 0, write_level_ = 0;
  std::optional<std::vector<uint8_t>> alpn_;
  std::string sni_;
  std::optional<std::vector<uint8_t>> peer_params_;
  std::optional<std::vector<uint8_t>> peer_key_;
  std::optional<std::pair<tls13::Secret, tls13::Secret>> next_;
  std::optional<TransportError> failed_;
  bool reported_ = false, complete_ = false, data_keys_given_ = false;
};

class ServerConfig final : public velk_proto::crypto::CryptoServerConfig {
 public:
  std::optional<Keys> initial_keys(uint32_t version, const velk_proto::ConnectionId& dst_cid) const override {
    auto family = velk_proto::crypto::version_family(version);
    if (!family) return std::nullopt;
    return velk_proto::crypto::initial_keys(*family, dst_cid.span(), true);
  }
  std::array<uint8_t, 16> retry_tag(uint32_t version, const velk_proto::ConnectionId& odcid,
                                    std::span<const uint8_t> packet) const override {
    // The version must be one that version_family knows, because there is no empty result here as
    // there is in initial_keys.
    return velk_proto::crypto::retry_tag(*velk_proto::crypto::version_family(version), odcid.span(), packet);
  }
  std::unique_ptr<velk_proto::crypto::CryptoSession> start_session(uint32_t version,
                                                                   const TransportParameters& params) const override {
    std::vector<uint8_t> encoded;
    params.write(encoded);
    return std::make_unique<ServerSession>(*velk_proto::crypto::version_family(version), std::move(encoded));
  }
};

// The client of a scripted handshake. `hello` is the ClientHello's body; `flight` the messages
// it answers the server's Finished with.
class Client {
 public:
  // The ClientHello is queued at once, so take(0) yields it before anything is fed. `hello` is
  // framed here, while `flight` is later sent as it stands and must carry its own message headers.
  Client(std::vector<uint8_t> hello, std::vector<uint8_t> flight) : flight_(std::move(flight)) {
    message(out_[0], kClientHello, hello);
  }
  // Data above the Handshake level is ignored, and each level has its own buffer, so partial
  // messages of two levels never mix. Messages of other types are dropped without an error.
  void feed(int level, std::span<const uint8_t> data) {
    if (level > 1) return;
    in_[level].insert(in_[level].end(), data.begin(), data.end());
    while (auto m = next_message(in_[level])) {
      if (level == 0 && m->type == kServerHello) has_hs_ = true;
      if (level == 1 && m->type == kEncryptedExtensions) server_params_ = m->body;
      // The finished_ test keeps a repeated Finished from queuing the flight twice.
      if (level == 1 && m->type == kFinished && !finished_) {
        finished_ = true;
        out_[1].insert(out_[1].end(), flight_.begin(), flight_.end());
      }
    }
  }
  // The queue is left empty, so each byte is handed out once.
  std::vector<uint8_t> take(int level) { return std::exchange(out_[level], {}); }
  // Level 2 keys are available once the server's Finished is seen, without waiting for the server
  // to read the flight. Level 0 has none here, and asking again returns the same keys.
  std::optional<Keys> keys(int level) const {
    if (level == 1 && has_hs_) return level_keys(1, false);
    if (level == 2 && finished_) return level_keys(2, false);
    return std::nullopt;
  }
  const std::optional<std::vector<uint8_t>>& server_params() const { return server_params_; }

 private:
  std::vector<uint8_t> flight_;
  std::array<std::vector<uint8_t>, 3> out_, in_;
  std::optional<std::vector<uint8_t>> server_params_;
  bool has_hs_ = false, finished_ = false;
};

}  // namespace orv_fuzz::scripted_tls
