// The server's own flights, assembled by the transmit side, take an independent GnuTLS client
// (QUIC mode, Ed25519 raw public key, wired in memory) through the whole handshake: Initial and
// Handshake datagrams out, the client's Finished in, HANDSHAKE_DONE in the first 1-RTT packet.
#include <gtest/gtest.h>

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <algorithm>
#include <map>

#include "connection_test_util.hpp"
#include "velk-proto/crypto/tls_session.hpp"

using namespace conn_test;
using namespace velk_proto::crypto;

namespace {

constexpr const char* kClientPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CTYPE-CLI-ALL:+CTYPE-CLI-RAWPK:-CTYPE-SRV-ALL:+CTYPE-SRV-X509:"
    "%DISABLE_TLS13_COMPAT_MODE";

// A self-signed ECDSA certificate for the server.
struct X509Identity {
  gnutls_x509_crt_t crt = nullptr;
  gnutls_x509_privkey_t key = nullptr;
  X509Identity() {
    gnutls_x509_privkey_init(&key);
    gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
    gnutls_x509_crt_init(&crt);
    gnutls_x509_crt_set_version(crt, 3);
    unsigned char serial[] = {1};
    gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
    gnutls_x509_crt_set_activation_time(crt, time(nullptr) - 3600);
    gnutls_x509_crt_set_expiration_time(crt, time(nullptr) + 86400);
    gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, "localhost", 9);
    gnutls_x509_crt_set_key(crt, key);
    gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0);
  }
  ~X509Identity() {
    gnutls_x509_crt_deinit(crt);
    gnutls_x509_privkey_deinit(key);
  }
  gnutls_certificate_credentials_t credentials() const {
    gnutls_certificate_credentials_t c;
    gnutls_certificate_allocate_credentials(&c);
    gnutls_x509_crt_t list[] = {crt};
    gnutls_certificate_set_x509_key(c, list, 1, key);
    return c;
  }
};

// Client credentials holding a fresh Ed25519 raw public key.
struct Ed25519ClientKey {
  std::vector<uint8_t> spki;
  gnutls_certificate_credentials_t cred = nullptr;
  Ed25519ClientKey() {
    gnutls_certificate_allocate_credentials(&cred);
    gnutls_privkey_t priv;
    gnutls_privkey_init(&priv);
    gnutls_privkey_generate(priv, GNUTLS_PK_EDDSA_ED25519, 0, 0);
    gnutls_pubkey_t pub;
    gnutls_pubkey_init(&pub);
    gnutls_pubkey_import_privkey(pub, priv, 0, 0);
    gnutls_datum_t der;
    gnutls_pubkey_export2(pub, GNUTLS_X509_FMT_DER, &der);
    spki.assign(der.data, der.data + der.size);
    gnutls_free(der.data);
    gnutls_pcert_st pcert;
    gnutls_pcert_import_rawpk(&pcert, pub, 0);
    gnutls_certificate_set_key(cred, nullptr, 0, &pcert, 1, priv);  // takes the key and the certificate
  }
  ~Ed25519ClientKey() { gnutls_certificate_free_credentials(cred); }
};

// A GnuTLS client session in QUIC mode; handshake bytes and secrets per level (0 Initial,
// 1 Handshake, 2 application).
struct QuicClient {
  gnutls_session_t s = nullptr;
  std::array<std::vector<uint8_t>, 3> out;
  std::array<std::optional<Secret>, 3> read_secret, write_secret;
  std::vector<uint8_t> params;
  int last_rc = 0;
  gnutls_cipher_algorithm_t cipher = GNUTLS_CIPHER_UNKNOWN;
  std::string alpn = "h3";

  static QuicClient* self(gnutls_session_t s) { return static_cast<QuicClient*>(gnutls_session_get_ptr(s)); }
  static int idx(gnutls_record_encryption_level_t l) {
    return l == GNUTLS_ENCRYPTION_LEVEL_INITIAL ? 0 : l == GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE ? 1 : 2;
  }

  QuicClient(gnutls_certificate_credentials_t cred, std::vector<uint8_t> tp) : params(std::move(tp)) {
    gnutls_init(&s, GNUTLS_CLIENT | GNUTLS_ENABLE_RAWPK | GNUTLS_NO_END_OF_EARLY_DATA);
    gnutls_session_set_ptr(s, this);
    gnutls_session_set_keylog_function(s, no_key_log);
    gnutls_priority_set_direct(s, kClientPriority, nullptr);
    gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred);
    gnutls_datum_t proto{reinterpret_cast<unsigned char*>(alpn.data()), unsigned(alpn.size())};
    gnutls_alpn_set_protocols(s, &proto, 1, 0);
    gnutls_handshake_set_secret_function(s, [](gnutls_session_t s, gnutls_record_encryption_level_t l, const void* r,
                                               const void* w, size_t n) -> int {
      auto* c = self(s);
      c->cipher = gnutls_cipher_get(s);
      if (r) c->read_secret[idx(l)].emplace(std::span(static_cast<const uint8_t*>(r), n));
      if (w) c->write_secret[idx(l)].emplace(std::span(static_cast<const uint8_t*>(w), n));
      return 0;
    });
    gnutls_handshake_set_read_function(s, [](gnutls_session_t s, gnutls_record_encryption_level_t l,
                                             gnutls_handshake_description_t t, const void* d, size_t n) -> int {
      if (t == GNUTLS_HANDSHAKE_CHANGE_CIPHER_SPEC) return 0;
      auto& o = self(s)->out[idx(l)];
      o.insert(o.end(), static_cast<const uint8_t*>(d), static_cast<const uint8_t*>(d) + n);
      return 0;
    });
    gnutls_alert_set_read_function(
        s, [](gnutls_session_t, gnutls_record_encryption_level_t, gnutls_alert_level_t, gnutls_alert_description_t)
               -> int { return 0; });
    gnutls_session_ext_register(
        s, "QUIC Transport Parameters", 0x39, GNUTLS_EXT_TLS,
        [](gnutls_session_t, const unsigned char*, size_t) -> int { return 0; },
        [](gnutls_session_t s, gnutls_buffer_t b) -> int {
          auto& p = self(s)->params;
          gnutls_buffer_append_data(b, p.data(), p.size());
          return int(p.size());
        },
        nullptr, nullptr, nullptr, GNUTLS_EXT_FLAG_TLS | GNUTLS_EXT_FLAG_CLIENT_HELLO | GNUTLS_EXT_FLAG_EE);
    gnutls_transport_set_pull_function(s, [](gnutls_transport_ptr_t, void*, size_t) -> ssize_t {
      errno = EAGAIN;
      return -1;
    });
    gnutls_transport_set_push_function(s, [](gnutls_transport_ptr_t, const void*, size_t) -> ssize_t {
      errno = EIO;
      return -1;
    });
  }
  ~QuicClient() { gnutls_deinit(s); }

  void step() { last_rc = gnutls_handshake(s); }
  void feed(int level, std::span<const uint8_t> data) {
    auto l = level == 0 ? GNUTLS_ENCRYPTION_LEVEL_INITIAL
             : level == 1 ? GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE
                          : GNUTLS_ENCRYPTION_LEVEL_APPLICATION;
    last_rc = gnutls_handshake_write(s, l, data.data(), data.size());
    if (last_rc >= 0) step();
  }
  std::vector<uint8_t> take(int level) { return std::exchange(out[level], {}); }
  CipherSuite suite() const {
    return cipher == GNUTLS_CIPHER_AES_256_GCM ? CipherSuite{Aead::Aes256Gcm, HashAlg::Sha384}
           : cipher == GNUTLS_CIPHER_CHACHA20_POLY1305 ? CipherSuite{Aead::ChaCha20Poly1305, HashAlg::Sha256}
                                                       : CipherSuite::initial();
  }
  // The client's keys of a level: local = what the client writes.
  Keys keys(int level) const { return keys_from_secrets(suite(), *write_secret[level], *read_secret[level]); }
};

// The server side as the endpoint sets it up: TLS configuration, parameters, a connection.
struct Server {
  X509Identity id;
  std::shared_ptr<EndpointConfig> ep = std::make_shared<EndpointConfig>(EndpointConfig::default_config());
  std::shared_ptr<TransportConfig> tc = std::make_shared<TransportConfig>();
  std::shared_ptr<TlsServerCryptoConfig> crypto;
  std::shared_ptr<ServerConfig> sc;
  HashedConnectionIdGenerator gen{7};
  ConnectionId loc = cid_of(0x5e);
  NetworkPath np = path_from("192.0.2.7:50000", "198.51.100.1");

  Server() {
    auto tls = TlsServerConfig::create(id.credentials(), {"h3"});
    EXPECT_TRUE(tls);
    crypto = *TlsServerCryptoConfig::create(*tls);
    sc = std::make_shared<ServerConfig>(crypto, nullptr);
  }

  std::unique_ptr<Connection> accept(const ConnectionId& init, const ConnectionId& scid) {
    TransportParameters p;
    p.initial_src_cid = loc;
    p.original_dst_cid = init;
    p.stateless_reset_token = ResetToken(std::array<uint8_t, 16>{9});
    p.initial_max_data = VarInt::from_u32(1 << 20);
    p.initial_max_streams_bidi = VarInt::from_u32(100);
    std::array<uint8_t, 32> seed{};
    sc->transport = tc;
    return std::make_unique<Connection>(ep, tc, init, loc, scid, np, crypto->start_session(1, p), gen, t0, 1, true,
                                        seed, ServerArgs{sc, false, false});
  }
};

std::vector<uint8_t> encode(const TransportParameters& p) {
  std::vector<uint8_t> out;
  p.write(out);
  return out;
}

struct Opened {
  SpaceId space;
  std::vector<Frame> frames;
};

// Every packet of one datagram, opened with the client's keys of its level (skipped without).
std::vector<Opened> open_datagram(std::span<const uint8_t> datagram, std::size_t local_cid_len,
                                  const std::array<const Keys*, 3>& keys) {
  std::vector<Opened> out;
  std::optional<common::BytesMut> rest = common::BytesMut::copy_from(datagram);
  const std::array<uint32_t, 1> versions{1};
  while (rest && rest->size() > 0) {
    const uint8_t b0 = rest->span()[0];
    auto d = PartialDecode::decode(std::move(*rest), local_cid_len, versions, false);
    EXPECT_TRUE(d.has_value());
    if (!d) break;
    rest = std::move(d->rest);
    SpaceId sid = SpaceId::Data;
    if (b0 & 0x80) sid = ((b0 >> 4) & 3) == 0 ? SpaceId::Initial : SpaceId::Handshake;
    const Keys* k = keys[std::size_t(sid)];
    if (!k) continue;  // a level the client has no keys for yet
    auto p = std::move(d->packet).finish(k->header.remote.get());
    EXPECT_TRUE(p.has_value());
    if (!p) break;
    const uint64_t n = *p->header.number()->expand(0);
    EXPECT_TRUE(k->packet.remote->decrypt(PathId::ZERO, n, p->header_data.span(), p->payload).has_value());
    Opened o{sid, {}};
    FrameIter it(common::Bytes::copy_from(p->payload.span()));
    while (auto f = it.next()) {
      EXPECT_TRUE(f->has_value());
      if (!f->has_value()) break;
      if (!std::holds_alternative<frame::Padding>((*f)->value)) o.frames.push_back(std::move(**f));
    }
    out.push_back(std::move(o));
  }
  return out;
}

// CRYPTO bytes of one level, put in order.
std::vector<uint8_t> crypto_stream(const std::vector<Opened>& pkts, SpaceId sid) {
  std::map<uint64_t, std::vector<uint8_t>> parts;
  for (const auto& p : pkts)
    if (p.space == sid)
      for (const auto& f : p.frames)
        if (const auto* c = std::get_if<frame::Crypto>(&f.value))
          parts[c->offset].assign(c->data.span().begin(), c->data.span().end());
  std::vector<uint8_t> out;
  for (const auto& [off, bytes] : parts) {
    EXPECT_EQ(off, out.size());
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

}  // namespace

TEST(TransmitHandshake, ServerFlightsCompleteTheHandshakeWithGnutls) {
  Server server;
  Ed25519ClientKey key;
  const ConnectionId init = cid_of(0xa1), scid = cid_of(0xc1, 5);
  TransportParameters cp;
  cp.initial_src_cid = scid;
  QuicClient client(key.cred, encode(cp));
  client.step();

  auto first = seal(initial_header(init, scid, 0), 0, crypto_frame(0, client.take(0)), client_initial_keys(init), 1200);
  const std::size_t first_len = first.size();
  auto opened = open_initial(first, init);
  auto conn = server.accept(init, scid);
  ASSERT_TRUE(conn->on_first_packet(t0, server.np, std::nullopt, opened.number, std::move(opened.packet),
                                    std::move(opened.rest)));

  // The server's flight: every transmit until it has nothing more, within 3 × what it received.
  const Keys initial = client_initial_keys(init);
  std::vector<std::vector<uint8_t>> datagrams;
  std::vector<uint8_t> buf;
  std::size_t sent = 0;
  for (int i = 0; i < 20; ++i) {
    auto t = conn->next_transmit(t0 + std::chrono::milliseconds(100 * i), 10, buf);
    if (!t) break;
    EXPECT_EQ(t->destination, server.np.remote);
    const std::size_t seg = t->segment_size.value_or(t->size);
    for (std::size_t at = 0; at < t->size; at += seg)
      datagrams.emplace_back(buf.begin() + at, buf.begin() + std::min(t->size, at + seg));
    sent += t->size;
  }
  ASSERT_FALSE(datagrams.empty());
  EXPECT_LE(sent, 3 * first_len);
  for (const auto& d : datagrams) {
    if ((d[0] & 0x80) && ((d[0] >> 4) & 3) == 0) {
      EXPECT_GE(d.size(), MIN_INITIAL_SIZE);  // the server's Initial datagrams carry CRYPTO
    }
  }

  // The client reads the Initial level, then the Handshake level with the keys it now has.
  std::vector<Opened> initial_pkts, handshake_pkts;
  for (const auto& d : datagrams) {
    auto pkts = open_datagram(d, scid.size(), {&initial, nullptr, nullptr});
    for (auto& p : pkts) (p.space == SpaceId::Initial ? initial_pkts : handshake_pkts).push_back(std::move(p));
  }
  // Datagrams holding Handshake packets are opened again, now with the Handshake keys.
  client.feed(0, crypto_stream(initial_pkts, SpaceId::Initial));
  ASSERT_TRUE(client.read_secret[1]);
  const Keys hs = client.keys(1);
  handshake_pkts.clear();
  for (const auto& d : datagrams)
    for (auto& p : open_datagram(d, scid.size(), {&initial, &hs, nullptr}))
      if (p.space == SpaceId::Handshake) handshake_pkts.push_back(std::move(p));
  ASSERT_FALSE(handshake_pkts.empty());
  client.feed(1, crypto_stream(handshake_pkts, SpaceId::Handshake));
  ASSERT_EQ(client.last_rc, 0) << gnutls_strerror(client.last_rc);

  // The client's Finished completes the handshake on the server.
  const Instant t1 = t0 + std::chrono::seconds(3);
  conn->on_endpoint_event(
      datagram(t1, server.np, seal(handshake_header(server.loc, scid, 0), 0, crypto_frame(0, client.take(1)), hs)));
  ASSERT_TRUE(conn->state.is_established());

  // The next transmits carry HANDSHAKE_DONE in a 1-RTT packet the client opens with its keys.
  const Keys app = client.keys(2);
  bool handshake_done = false;
  for (int i = 0; i < 10 && !handshake_done; ++i) {
    auto t = conn->next_transmit(t1 + std::chrono::milliseconds(100 * i), 1, buf);
    if (!t) break;
    for (auto& p : open_datagram(std::span<const uint8_t>(buf).first(t->size), scid.size(), {&initial, &hs, &app}))
      for (const auto& f : p.frames) handshake_done |= std::holds_alternative<frame::HandshakeDone>(f.value);
  }
  EXPECT_TRUE(handshake_done);
}
