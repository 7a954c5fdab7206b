// The QUIC server session on GnuTLS's QUIC hooks.
//
// GnuTLS hands out the handshake bytes it wants to send per encryption level, and the traffic
// secrets as it derives them: the Handshake pair at once, then the 1-RTT write secret after the
// server Finished and the 1-RTT read secret only once the client Finished is verified. The session
// buffers output per level and advances its write level in `write_handshake`, so that bytes always
// go out in the space that was current before the call; the Data keys are handed out once both
// 1-RTT secrets exist, that is once the handshake is complete.
#include "velk-proto/crypto/tls_session.hpp"

#include <cerrno>
#include <cstring>

#include <gnutls/crypto.h>

#include "common/fatal.hpp"
#include "tls13/negotiated_suite.hpp"

namespace velk_proto::crypto {

namespace {

enum Level : uint8_t { kInitial = 0, kHandshake = 1, kApplication = 2 };

gnutls_record_encryption_level_t gnutls_level(Level l) {
  return l == kInitial ? GNUTLS_ENCRYPTION_LEVEL_INITIAL
         : l == kHandshake ? GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE
                           : GNUTLS_ENCRYPTION_LEVEL_APPLICATION;
}

constexpr uint8_t kAlertUnexpectedMessage = 10;
// Bytes of the client's first handshake message a session holds itself before it starts the TLS
// library's session: a ClientHello is a few hundred bytes to two kilobytes.
constexpr std::size_t kMaxHeldClientHello = 4096;

// The first handshake message is whole in `bytes` (a 4-byte header with a 24-bit length).
bool first_message_whole(std::span<const uint8_t> bytes) {
  if (bytes.size() < 4) return false;
  const std::size_t len = std::size_t(bytes[1]) << 16 | std::size_t(bytes[2]) << 8 | bytes[3];
  return bytes.size() - 4 >= len;
}

std::string_view suite_name(tls13::CipherSuite s) {
  return s.aead == tls13::Aead::Aes128Gcm   ? "TLS_AES_128_GCM_SHA256"
         : s.aead == tls13::Aead::Aes256Gcm ? "TLS_AES_256_GCM_SHA384"
                                     : "TLS_CHACHA20_POLY1305_SHA256";
}

struct NextSecrets {
  tls13::Secret write;
  tls13::Secret read;
};

// The keys of the next key phase; the secrets move on to the phase after it.
KeyPair<std::unique_ptr<PacketKey>> take_next_keys(tls13::CipherSuite suite, NextSecrets& next) {
  KeyPair<std::unique_ptr<PacketKey>> keys{packet_key_from_secret(suite, next.write),
                                           packet_key_from_secret(suite, next.read)};
  next = NextSecrets{next_secret(suite.hash, next.write), next_secret(suite.hash, next.read)};
  return keys;
}

std::unexpected<TransportError> unexpected_handshake_message() {
  constexpr int rc = GNUTLS_E_UNEXPECTED_HANDSHAKE_PACKET;
  TransportError e = TransportError::crypto_alert(kAlertUnexpectedMessage, gnutls_strerror(rc));
  e.crypto = std::make_shared<const TlsError>(TlsError{rc, gnutls_strerror(rc)});
  return std::unexpected(std::move(e));
}

// What a confirmed handshake leaves behind: the secrets of the next key phase and what the
// handshake established. It replaces the whole TLS session in a connection, so an idle connection
// keeps only these few bytes.
class ConfirmedSession final : public CryptoSession {
 public:
  // `peers`: the peer's certificate list as the TLS library holds it (empty for none).
  ConfirmedSession(VersionFamily family, tls13::CipherSuite suite, NextSecrets next, std::optional<HandshakeData> data,
                   std::span<const gnutls_datum_t> peers)
      : next_(std::move(next)), suite_(suite), family_(family) {
    keep_peer(peers);
    if (!data) return;
    has_data_ = true;
    // The protocol (at most 255 bytes in TLS) and the server name share one string, which holds
    // the usual short pair without a heap block of its own.
    if (data->protocol) {
      has_protocol_ = true;
      protocol_len_ = static_cast<uint16_t>(data->protocol->size());
      names_.assign(data->protocol->begin(), data->protocol->end());
    }
    if (data->server_name) {
      has_server_name_ = true;
      names_ += *data->server_name;
    }
    // The suite's name is nearly always the one its keys tell: made again when asked rather than
    // kept, and kept only when it was another.
    if (data->cipher_suite && *data->cipher_suite == suite_name(suite)) suite_named_ = true;
    else if (data->cipher_suite) unusual_mut().suite_name = std::move(*data->cipher_suite);
  }

  Keys initial_keys(const ConnectionId& dst_cid, Side side) const override {
    return crypto::initial_keys(family_, dst_cid.span(), side == Side::Server);
  }
  std::optional<HandshakeData> handshake_data() const override {
    if (!has_data_) return std::nullopt;
    HandshakeData d{std::nullopt, std::nullopt, std::nullopt};
    const std::string_view names(names_);
    if (has_protocol_) d.protocol.emplace(names.begin(), names.begin() + protocol_len_);
    if (has_server_name_) d.server_name.emplace(names.substr(protocol_len_));
    if (suite_named_) d.cipher_suite = std::string(suite_name(suite_));
    else if (unusual_) d.cipher_suite = unusual_->suite_name;
    return d;
  }
  std::optional<PeerIdentity> peer_identity() const override {
    if (peer_ed25519_) {
      std::vector<uint8_t> spki(kEd25519SpkiPrefix.size() + ed25519_key_.size());
      std::copy(kEd25519SpkiPrefix.begin(), kEd25519SpkiPrefix.end(), spki.begin());
      std::copy(ed25519_key_.begin(), ed25519_key_.end(), spki.begin() + kEd25519SpkiPrefix.size());
      PeerIdentity id;
      id.push_back(std::move(spki));
      return id;
    }
    if (unusual_ && unusual_->peer) return unusual_->peer;
    return std::nullopt;
  }
  std::optional<std::pair<std::unique_ptr<HeaderKey>, std::unique_ptr<PacketKey>>> early_crypto() const override {
    return std::nullopt;
  }
  std::optional<bool> early_data_accepted() const override { return std::nullopt; }
  bool is_handshaking() const override { return false; }

  std::expected<bool, TransportError> read_handshake(std::span<const uint8_t> data) override {
    // Post-handshake messages (KeyUpdate, tickets) are forbidden in QUIC; the first one ends it.
    if (!refused_ && data.empty()) return false;
    refused_ = true;
    return unexpected_handshake_message();
  }
  std::expected<std::optional<TransportParameters>, TransportError> transport_parameters() const override {
    // Read once, while the handshake ran; the connection keeps its own copy.
    return std::optional<TransportParameters>();
  }
  std::optional<Keys> write_handshake(std::vector<uint8_t>&) override { return std::nullopt; }

  std::optional<KeyPair<std::unique_ptr<PacketKey>>> next_1rtt_keys() override { return take_next_keys(suite_, next_); }
  bool is_valid_retry(const ConnectionId& orig_dst_cid, std::span<const uint8_t> header,
                      std::span<const uint8_t> payload) const override {
    return crypto::is_valid_retry(family_, orig_dst_cid.span(), header, payload);
  }
  std::expected<void, ExportKeyingMaterialError> export_keying_material(std::span<uint8_t>, std::span<const uint8_t>,
                                                                        std::span<const uint8_t>) const override {
    return std::unexpected(ExportKeyingMaterialError{});  // the exporter secret went with the TLS state
  }

 private:
  // A client's identity is nearly always one Ed25519 key: its 32 bytes are kept, the fixed
  // prefix of its SubjectPublicKeyInfo is added back when asked. Anything else is kept as it came.
  // Read straight from the TLS library's list: the usual key costs no copy on the heap on its way.
  void keep_peer(std::span<const gnutls_datum_t> peers) {
    if (peers.empty()) return;
    if (peers.size() == 1 && is_ed25519_spki({peers[0].data, peers[0].size})) {
      peer_ed25519_ = true;
      std::copy(peers[0].data + kEd25519SpkiPrefix.size(), peers[0].data + peers[0].size, ed25519_key_.begin());
      return;
    }
    PeerIdentity& peer = unusual_mut().peer.emplace();
    for (const gnutls_datum_t& c : peers) peer.emplace_back(c.data, c.data + c.size);
  }

  NextSecrets next_;
  tls13::CipherSuite suite_;
  VersionFamily family_;
  // Flags as bits, so that the record fits its block (below).
  bool has_data_ : 1 = false;
  bool suite_named_ : 1 = false;
  bool refused_ : 1 = false;
  bool has_protocol_ : 1 = false;
  bool has_server_name_ : 1 = false;
  bool peer_ed25519_ : 1 = false;
  uint16_t protocol_len_ = 0;
  std::array<uint8_t, 32> ed25519_key_{};
  // What the handshake established (HandshakeData), in parts: the protocol's bytes followed by
  // the server name's.
  std::string names_;
  // What a peer of this system never makes the handshake establish, in one box made by the
  // first of them: a suite named otherwise than its keys tell, an identity other than one
  // Ed25519 key.
  struct Unusual {
    std::optional<std::string> suite_name;
    std::optional<PeerIdentity> peer;
  };
  Unusual& unusual_mut() {
    if (!unusual_) unusual_ = std::make_unique<Unusual>();
    return *unusual_;
  }
  std::unique_ptr<Unusual> unusual_;
};
// At most 192 bytes with the allocator's header: every idle connection keeps one.
static_assert(sizeof(ConfirmedSession) + sizeof(void*) <= 192, "the confirmed session grew past its block");

// The TLS library's session (several kilobytes, more once it has read a ClientHello) starts only
// when the client's ClientHello is whole: until then its bytes wait in the session, so that an
// attempt that never sends all of it holds no more than what it sent.
class TlsSession final : public CryptoSession {
 public:
  TlsSession(std::shared_ptr<const TlsServerConfig> config, VersionFamily family, std::vector<uint8_t> params)
      : config_(std::move(config)), family_(family), params_(std::move(params)) {}

  ~TlsSession() override {
    if (s_) gnutls_deinit(s_);
  }
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  Keys initial_keys(const ConnectionId& dst_cid, Side side) const override {
    return crypto::initial_keys(family_, dst_cid.span(), side == Side::Server);
  }

  std::optional<HandshakeData> handshake_data() const override {
    if (!handshake_data_reported_) return std::nullopt;
    if (released_) return released_->handshake_data();
    HandshakeData d;
    gnutls_datum_t proto;
    if (gnutls_alpn_get_selected_protocol(s_, &proto) == 0) d.protocol = std::vector<uint8_t>(proto.data, proto.data + proto.size);
    char name[256];
    std::size_t len = sizeof name;
    unsigned type = 0;
    if (gnutls_server_name_get(s_, name, &len, &type, 0) == 0 && type == GNUTLS_NAME_DNS)
      d.server_name = std::string(name, strnlen(name, len));
    // GnuTLS names the suite only once the handshake is done; the secrets tell it earlier.
    if (const char* suite = gnutls_ciphersuite_get(s_)) d.cipher_suite = suite;
    else if (suite_known_) d.cipher_suite = std::string(suite_name(suite_));
    return d;
  }

  std::optional<PeerIdentity> peer_identity() const override {
    if (released_) return released_->peer_identity();
    const std::span<const gnutls_datum_t> certs = peers();
    if (certs.empty()) return std::nullopt;
    PeerIdentity out;
    for (const gnutls_datum_t& c : certs) out.emplace_back(c.data, c.data + c.size);
    return out;
  }
  // The peer's certificate list as GnuTLS holds it; empty for none.
  std::span<const gnutls_datum_t> peers() const {
    if (!s_) return {};
    unsigned n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(s_, &n);
    if (!certs) return {};
    return {certs, n};
  }

  std::optional<std::pair<std::unique_ptr<HeaderKey>, std::unique_ptr<PacketKey>>> early_crypto() const override {
    return std::nullopt;  // 0-RTT is not enabled on these sessions
  }
  std::optional<bool> early_data_accepted() const override { return std::nullopt; }
  bool is_handshaking() const override { return !complete_; }

  std::expected<bool, TransportError> read_handshake(std::span<const uint8_t> data) override {
    if (released_) return released_->read_handshake(data);
    if (failed_) return std::unexpected(*failed_);
    if (complete_) {
      if (data.empty()) return false;
      // Post-handshake messages (KeyUpdate, tickets) are forbidden in QUIC; passing them on would
      // re-key GnuTLS behind the connection's back.
      return fail(TransportError::crypto_alert(kAlertUnexpectedMessage, gnutls_strerror(GNUTLS_E_UNEXPECTED_HANDSHAKE_PACKET)),
                  GNUTLS_E_UNEXPECTED_HANDSHAKE_PACKET);
    }
    if (!s_) {
      // Bytes that do not complete the ClientHello are held (up to a bound; beyond it the library
      // takes over as for any long message), and handed over together once they do.
      if (!held_.empty() || !first_message_whole(data)) {
        held_.insert(held_.end(), data.begin(), data.end());
        if (!first_message_whole(held_) && held_.size() < kMaxHeldClientHello) return false;
        data = held_;
      }
      start();
    }
    if (!data.empty()) {
      int rc = gnutls_handshake_write(s_, gnutls_level(read_level_), data.data(), data.size());
      held_ = std::vector<uint8_t>();
      if (rc < 0) return tls_failure(rc);
    }
    int rc = gnutls_handshake(s_);
    if (rc == 0) {
      complete_ = true;
    } else if (rc != GNUTLS_E_AGAIN && rc != GNUTLS_E_INTERRUPTED && gnutls_error_is_fatal(rc)) {
      return tls_failure(rc);
    }
    if (hs_read_ && read_level_ < kHandshake) read_level_ = kHandshake;
    if (app_read_) read_level_ = kApplication;
    if (!handshake_data_reported_) {
      gnutls_datum_t proto;
      char name[256];
      std::size_t len = sizeof name;
      unsigned type = 0;
      if (complete_ || gnutls_alpn_get_selected_protocol(s_, &proto) == 0 ||
          gnutls_server_name_get(s_, name, &len, &type, 0) == 0) {
        handshake_data_reported_ = true;
        return true;
      }
    }
    return false;
  }

  std::expected<std::optional<TransportParameters>, TransportError> transport_parameters() const override {
    if (!peer_params_) return std::optional<TransportParameters>();
    auto p = TransportParameters::read(Side::Server, *peer_params_);
    if (!p) return std::unexpected(to_transport_error(p.error()));
    return std::optional<TransportParameters>(std::move(*p));
  }

  std::optional<Keys> write_handshake(std::vector<uint8_t>& out) override {
    auto& pending = out_[write_level_];
    // Handed over rather than copied when the caller's buffer is empty: the session keeps no room
    // for a flight once it is written.
    if (out.empty()) out.swap(pending);
    else out.insert(out.end(), pending.begin(), pending.end());
    pending = std::vector<uint8_t>();
    if (write_level_ == kInitial && hs_write_ && hs_read_) {
      write_level_ = kHandshake;
      Keys k = keys_from_secrets(suite_, *hs_write_, *hs_read_);
      hs_write_.reset();
      hs_read_.reset();
      return k;
    }
    if (write_level_ == kHandshake && app_write_ && app_read_ && !data_keys_given_) {
      write_level_ = kApplication;
      data_keys_given_ = true;
      Keys k = keys_from_secrets(suite_, *app_write_, *app_read_);
      next_ = NextSecrets{next_secret(suite_.hash, *app_write_), next_secret(suite_.hash, *app_read_)};
      app_write_.reset();
      app_read_.reset();
      return k;
    }
    return std::nullopt;
  }

  std::optional<KeyPair<std::unique_ptr<PacketKey>>> next_1rtt_keys() override {
    if (released_) return released_->next_1rtt_keys();
    if (!next_) return std::nullopt;
    return take_next_keys(suite_, *next_);
  }

  bool is_valid_retry(const ConnectionId& orig_dst_cid, std::span<const uint8_t> header,
                      std::span<const uint8_t> payload) const override {
    return crypto::is_valid_retry(family_, orig_dst_cid.span(), header, payload);
  }

  void handshake_confirmed() override {
    // Only a complete handshake whose output was all taken: GnuTLS would have nothing more to say
    // (no tickets are sent) and every later handshake message is refused without it.
    if (!s_ || !complete_ || !data_keys_given_ || failed_) return;
    for (const auto& o : out_)
      if (!o.empty()) return;
    released_ = std::make_unique<ConfirmedSession>(family_, suite_, std::move(*next_), handshake_data(), peers());
    next_.reset();
    gnutls_deinit(s_);
    s_ = nullptr;
    config_.reset();
    params_ = std::vector<uint8_t>();
    out_ = {};
  }

  std::unique_ptr<CryptoSession> take_confirmed() override { return std::move(released_); }

  std::expected<void, ExportKeyingMaterialError> export_keying_material(std::span<uint8_t> output,
                                                                        std::span<const uint8_t> label,
                                                                        std::span<const uint8_t> context) const override {
    // The exporter secret exists once the server Finished has been written.
    if (output.empty() || !s_ || !(data_keys_given_ || app_write_)) return std::unexpected(ExportKeyingMaterialError{});
    int rc = gnutls_prf_rfc5705(s_, label.size(), reinterpret_cast<const char*>(label.data()), context.size(),
                                reinterpret_cast<const char*>(context.data()), output.size(),
                                reinterpret_cast<char*>(output.data()));
    if (rc < 0) return std::unexpected(ExportKeyingMaterialError{});
    return {};
  }

 private:
  static TlsSession* self(gnutls_session_t s) { return static_cast<TlsSession*>(gnutls_session_get_ptr(s)); }

  // The TLS library's session, set up for this connection.
  void start() {
    unsigned flags = GNUTLS_SERVER | GNUTLS_ENABLE_RAWPK | GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_NO_END_OF_EARLY_DATA;
    if (gnutls_init(&s_, flags) < 0) common::fatal("TLS session setup failed");
    gnutls_session_set_ptr(s_, this);
    bool ok = gnutls_priority_set(s_, config_->priority()) >= 0 &&
              gnutls_credentials_set(s_, GNUTLS_CRD_CERTIFICATE, config_->credentials()) >= 0;
    gnutls_certificate_server_set_request(s_, GNUTLS_CERT_REQUIRE);
    gnutls_session_set_verify_function(s_, verify_ed25519_raw_public_key);
    gnutls_session_set_keylog_function(s_, no_key_log);
    gnutls_handshake_set_timeout(s_, GNUTLS_INDEFINITE_TIMEOUT);

    std::vector<gnutls_datum_t> protos;
    for (const auto& p : config_->alpn())
      protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())), static_cast<unsigned>(p.size())});
    if (!protos.empty())
      ok = ok && gnutls_alpn_set_protocols(s_, protos.data(), static_cast<unsigned>(protos.size()),
                                           GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE) >= 0;
    gnutls_handshake_set_post_client_hello_function(s_, &TlsSession::on_client_hello);

    gnutls_handshake_set_secret_function(s_, &TlsSession::on_secret);
    gnutls_handshake_set_read_function(s_, &TlsSession::on_handshake_output);
    gnutls_alert_set_read_function(s_, &TlsSession::on_alert);
    ok = ok && gnutls_session_ext_register(s_, "QUIC Transport Parameters", transport_parameters_extension(family_),
                                           GNUTLS_EXT_TLS, &TlsSession::on_params_received, &TlsSession::on_params_send,
                                           nullptr, nullptr, nullptr,
                                           GNUTLS_EXT_FLAG_TLS | GNUTLS_EXT_FLAG_CLIENT_HELLO | GNUTLS_EXT_FLAG_EE) >= 0;
    // No record ever reaches a socket: input comes through gnutls_handshake_write only.
    gnutls_transport_set_pull_function(s_, &TlsSession::pull);
    gnutls_transport_set_push_function(s_, &TlsSession::push);
    if (!ok) common::fatal("TLS session setup failed");
  }

  std::unexpected<TransportError> fail(TransportError e, int rc) {
    e.crypto = std::make_shared<const TlsError>(TlsError{rc, gnutls_strerror(rc)});
    failed_ = e;
    return std::unexpected(std::move(e));
  }

  std::unexpected<TransportError> tls_failure(int rc) {
    // With the alert hook installed this records the alert instead of writing a record.
    if (!alert_) gnutls_alert_send_appropriate(s_, rc);
    if (alert_) return fail(TransportError::crypto_alert(*alert_, gnutls_strerror(rc)), rc);
    return fail(TransportError::protocol_violation(fmt::format("TLS error: {}", gnutls_strerror(rc))), rc);
  }

  static int on_client_hello(gnutls_session_t s) noexcept {
    // GnuTLS lets a ClientHello without the ALPN extension through; QUIC requires a protocol.
    gnutls_datum_t proto;
    if (!self(s)->config_->alpn().empty() && gnutls_alpn_get_selected_protocol(s, &proto) < 0)
      return GNUTLS_E_NO_APPLICATION_PROTOCOL;
    return 0;
  }

  static int on_secret(gnutls_session_t s, gnutls_record_encryption_level_t level, const void* read_secret,
                       const void* write_secret, size_t size) noexcept {
    TlsSession* t = self(s);
    // Anything after the Data keys (a re-key) never reaches the connection.
    if (t->data_keys_given_) return 0;
    if (size == 0 || size > 48) return GNUTLS_E_INTERNAL_ERROR;
    const std::optional<tls13::CipherSuite> suite = tls13::negotiated_suite(s);
    if (!suite) return GNUTLS_E_UNKNOWN_CIPHER_SUITE;
    t->suite_ = *suite;
    if (size != t->suite_.hash_len()) return GNUTLS_E_INTERNAL_ERROR;
    t->suite_known_ = true;
    auto take = [&](std::optional<tls13::Secret>& slot, const void* p) {
      if (p) slot.emplace(std::span(static_cast<const uint8_t*>(p), size));
    };
    if (level == GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE) {
      take(t->hs_read_, read_secret);
      take(t->hs_write_, write_secret);
    } else if (level == GNUTLS_ENCRYPTION_LEVEL_APPLICATION) {
      take(t->app_read_, read_secret);
      take(t->app_write_, write_secret);
    }
    return 0;
  }

  static int on_handshake_output(gnutls_session_t s, gnutls_record_encryption_level_t level,
                                 gnutls_handshake_description_t htype, const void* data, size_t size) noexcept {
    if (htype == GNUTLS_HANDSHAKE_CHANGE_CIPHER_SPEC) return 0;  // not carried by QUIC
    TlsSession* t = self(s);
    Level l = level == GNUTLS_ENCRYPTION_LEVEL_INITIAL     ? kInitial
              : level == GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE ? kHandshake
              : level == GNUTLS_ENCRYPTION_LEVEL_APPLICATION ? kApplication
                                                             : kInitial;
    if (level == GNUTLS_ENCRYPTION_LEVEL_EARLY) return GNUTLS_E_INTERNAL_ERROR;
    auto* p = static_cast<const uint8_t*>(data);
    t->out_[l].insert(t->out_[l].end(), p, p + size);
    return 0;
  }

  static int on_alert(gnutls_session_t s, gnutls_record_encryption_level_t, gnutls_alert_level_t,
                      gnutls_alert_description_t desc) noexcept {
    TlsSession* t = self(s);
    if (!t->alert_) t->alert_ = static_cast<uint8_t>(desc);
    return 0;
  }

  static int on_params_received(gnutls_session_t s, const unsigned char* data, size_t len) noexcept {
    self(s)->peer_params_ = std::vector<uint8_t>(data, data + len);
    return 0;
  }

  static int on_params_send(gnutls_session_t s, gnutls_buffer_t extdata) noexcept {
    const auto& p = self(s)->params_;
    int rc = gnutls_buffer_append_data(extdata, p.data(), p.size());
    return rc < 0 ? rc : static_cast<int>(p.size());
  }

  static ssize_t pull(gnutls_transport_ptr_t, void*, size_t) noexcept {
    errno = EAGAIN;
    return -1;
  }
  static ssize_t push(gnutls_transport_ptr_t, const void*, size_t) noexcept {
    errno = EIO;
    return -1;
  }

  std::shared_ptr<const TlsServerConfig> config_;
  VersionFamily family_;
  std::vector<uint8_t> params_;
  gnutls_session_t s_ = nullptr;
  std::optional<std::vector<uint8_t>> peer_params_;
  // The beginning of the ClientHello while the library's session has not started.
  std::vector<uint8_t> held_;
  std::array<std::vector<uint8_t>, 3> out_;
  Level write_level_ = kInitial;
  Level read_level_ = kInitial;
  tls13::CipherSuite suite_ = tls13::CipherSuite::initial();
  std::optional<tls13::Secret> hs_read_, hs_write_, app_read_, app_write_;
  std::optional<NextSecrets> next_;
  std::optional<uint8_t> alert_;
  std::optional<TransportError> failed_;
  // What is kept once the TLS state is gone; this session answers from it until it is taken.
  std::unique_ptr<ConfirmedSession> released_;
  bool complete_ = false;
  bool handshake_data_reported_ = false;
  bool data_keys_given_ = false;
  bool suite_known_ = false;
};

}  // namespace

bool is_ed25519_spki(std::span<const uint8_t> der) {
  return der.size() == 44 && std::memcmp(der.data(), kEd25519SpkiPrefix.data(), kEd25519SpkiPrefix.size()) == 0;
}

int verify_ed25519_raw_public_key(gnutls_session_t session) {
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_CLIENT) != GNUTLS_CRT_RAWPK) return GNUTLS_E_CERTIFICATE_ERROR;
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (!certs || n != 1 || !is_ed25519_spki({certs[0].data, certs[0].size})) return GNUTLS_E_CERTIFICATE_ERROR;
  return 0;
}

int no_key_log(gnutls_session_t, const char*, const gnutls_datum_t*) { return 0; }

std::expected<std::shared_ptr<TlsServerConfig>, std::string> TlsServerConfig::create(
    gnutls_certificate_credentials_t credentials, std::vector<std::string> alpn, std::string_view priority) {
  gnutls_priority_t prio = nullptr;
  std::string p(priority);
  int rc = gnutls_priority_init2(&prio, p.c_str(), nullptr, 0);
  if (rc < 0) {
    gnutls_certificate_free_credentials(credentials);
    return std::unexpected(std::string(gnutls_strerror(rc)));
  }
  return std::shared_ptr<TlsServerConfig>(new TlsServerConfig(credentials, prio, std::move(alpn)));
}

TlsServerConfig::~TlsServerConfig() {
  gnutls_priority_deinit(priority_);
  gnutls_certificate_free_credentials(credentials_);
}

bool TlsServerConfig::offers_initial_suite() const {
  const unsigned* list = nullptr;
  int n = gnutls_priority_cipher_list(priority_, &list);
  for (int i = 0; i < n; ++i)
    if (list[i] == GNUTLS_CIPHER_AES_128_GCM) return true;
  return false;
}

std::expected<std::shared_ptr<TlsServerCryptoConfig>, NoInitialCipherSuite> TlsServerCryptoConfig::create(
    std::shared_ptr<const TlsServerConfig> tls) {
  if (!tls || !tls->offers_initial_suite()) return std::unexpected(NoInitialCipherSuite{false});
  return std::shared_ptr<TlsServerCryptoConfig>(new TlsServerCryptoConfig(std::move(tls)));
}

std::optional<Keys> TlsServerCryptoConfig::initial_keys(uint32_t version, const ConnectionId& dst_cid) const {
  auto family = version_family(version);
  if (!family) return std::nullopt;
  return crypto::initial_keys(*family, dst_cid.span(), true);
}

std::array<uint8_t, 16> TlsServerCryptoConfig::retry_tag(uint32_t version, const ConnectionId& orig_dst_cid,
                                                         std::span<const uint8_t> packet) const {
  auto family = version_family(version);
  if (!family) common::fatal("unsupported QUIC version");
  return crypto::retry_tag(*family, orig_dst_cid.span(), packet);
}

std::unique_ptr<CryptoSession> TlsServerCryptoConfig::start_session(uint32_t version,
                                                                    const TransportParameters& params) const {
  auto family = version_family(version);
  if (!family) common::fatal("unsupported QUIC version");
  std::vector<uint8_t> encoded;
  params.write(encoded);
  return std::make_unique<TlsSession>(tls_, *family, std::move(encoded));
}

}  // namespace velk_proto::crypto
