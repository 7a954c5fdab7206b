// The server session on GnuTLS's QUIC hooks against an in-process GnuTLS client session that
// presents an Ed25519 raw public key, exchanging only the bytes each side emits per level.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include "quic_tls_client.hpp"
#include "velk-proto/crypto/tls_session.hpp"

namespace tls_session_test_file {

using namespace velk_proto;
using namespace velk_proto::crypto;
using namespace quic_tls_client;

namespace {

// Drives a server session and an in-process GnuTLS client against each other by passing handshake
// bytes by hand, with no packets or sockets. `Server` feeds client bytes into the session and
// pumps its output back, tracking the level those bytes belong to and the keys received.
// `handshake` runs that exchange in a fixed order, and the tests then compare both ends: keys by
// sealing on one side and opening on the other, and also parameters, identity and exported
// material. Levels are 0 for Initial, 1 for Handshake and 2 for 1-RTT on both sides.
void check(int rc) { ASSERT_GE(rc, 0) << gnutls_strerror(rc); }

// `raw` is sent byte for byte, so a test can present an encoding that `TransportParameters::write`
// would not be asked to produce. The default values are asserted on the server side, so changing
// 100000 or 40 here means changing those checks too.
std::vector<uint8_t> client_params(std::optional<std::vector<uint8_t>> raw = std::nullopt) {
  if (raw) return *raw;
  TransportParameters p;
  p.initial_src_cid = ConnectionId(std::vector<uint8_t>{1, 2, 3, 4});
  p.initial_max_data = wire::VarInt::from_u32(100000);
  p.initial_max_streams_bidi = wire::VarInt::from_u32(7);
  p.max_ack_delay = wire::VarInt::from_u32(40);
  p.grease_quic_bit = true;
  std::vector<uint8_t> out;
  p.write(out);
  return out;
}

TransportParameters server_params() {
  TransportParameters p;
  p.initial_src_cid = ConnectionId(std::vector<uint8_t>{9, 9, 9, 9, 9, 9, 9, 9});
  p.original_dst_cid = ConnectionId(std::vector<uint8_t>{5, 5, 5, 5, 5, 5, 5, 5});
  p.stateless_reset_token = ResetToken(std::array<uint8_t, 16>{});
  // The client must read this 5000 back from the server's extension.
  p.initial_max_data = wire::VarInt::from_u32(5000);
  return p;
}

// True when `sealer` output opens with `opener`.
bool seal_open(const PacketKey& sealer, const PacketKey& opener) {
  std::vector<uint8_t> pkt(64, 0x61);
  // Both calls use the same path, packet number 3 and 10-byte header, so a failed open points at
  // the keys and not at the inputs. The packet is sealed in place, and the 54 bytes after the
  // header are what gets opened.
  sealer.encrypt(velk_proto::PathId(0), 3, pkt, 10);
  std::span<uint8_t> body = std::span(pkt).subspan(10);
  return opener.decrypt(velk_proto::PathId(0), 3, std::span(pkt).first(10), body).has_value();
}

struct Server {
  std::shared_ptr<TlsServerCryptoConfig> config;
  std::unique_ptr<CryptoSession> session;
  int level = 0;  // the level of the bytes `write_handshake` appends next
  // Indexed by level. `pump` raises the level before it stores, so slot 0 stays empty: Initial
  // keys do not come out of the handshake.
  std::array<std::optional<Keys>, 3> keys;
  // Counts the reads that returned true, which should happen once per connection, when the
  // handshake data becomes available.
  int reads_reported = 0;
  // Holds the last failed read and is not cleared by a later success, so a test can look at it
  // after the whole exchange.
  std::optional<TransportError> error;

  // `version` decides which transport-parameter extension the session accepts; the client's
  // extension number has to match it.
  Server(const X509Identity& id, uint32_t version = 1, std::vector<std::string> alpn = {"h3"}) {
    auto tls = TlsServerConfig::create(id.credentials(), std::move(alpn));
    EXPECT_TRUE(tls);
    auto c = TlsServerCryptoConfig::create(*tls);
    EXPECT_TRUE(c);
    config = *c;
    session = config->start_session(version, server_params());
  }
  void read(std::span<const uint8_t> data) {
    auto r = session->read_handshake(data);
    if (!r) error = r.error();
    else if (*r) ++reads_reported;
  }
  // Writes until the session has nothing more; feeds each level's bytes to the client.
  void pump(QuicClient& client) {
    // Keys returned with some bytes apply after those bytes, so the bytes are fed at the old level
    // before the level rises. In the first pump the ServerHello goes out at level 0 and brings
    // keys[1]; the next call gives level 1 bytes and no keys, which ends the loop with level at 1.
    // Raising the level first would hand the client its ServerHello as Handshake data.
    for (;;) {
      std::vector<uint8_t> buf;
      auto k = session->write_handshake(buf);
      if (!buf.empty()) client.feed(level, buf);
      if (!k) break;
      ++level;
      keys[level] = std::move(k);
    }
  }
};

// GoogleTest builds a new fixture object for each test, so every test gets its own server
// identity.
class TlsSessionLoopback : public ::testing::Test {
 protected:
  X509Identity server_id;
};

// Runs ClientHello -> server flight -> client flight; returns the server.
std::unique_ptr<Server> handshake(const X509Identity& id, QuicClient& client, uint32_t version = 1) {
  // Failures are recorded in the returned server's `error` and not asserted here, because some
  // tests expect a refusal. Callers must check it before using the keys.
  auto server = std::make_unique<Server>(id, version);
  // The client has to step first: that produces the ClientHello which `take(0)` collects.
  client.step();
  server->read(client.take(0));
  if (server->error) return server;
  server->pump(client);
  auto flight = client.take(1);
  // A client that stopped early has no flight to deliver, and the session is then left waiting.
  if (!flight.empty()) server->read(flight);
  if (server->error) return server;
  // The client's Finished has been read by now, so this pump is the one that brings the 1-RTT keys
  // into keys[2].
  server->pump(client);
  return server;
}

// The next `phases` 1-RTT key pairs of the session follow the client's "quic ku" chain.
void expect_key_updates(CryptoSession& session, const QuicClient& client, int phases) {
  auto cs = client.suite();
  // The chain starts at the client's first 1-RTT secrets, so the session must not have given out
  // any updated keys before this call. An earlier successful `next_1rtt_keys` would leave the two
  // sides a phase apart.
  tls13::Secret cw = *client.write_secret[2], cr = *client.read_secret[2];
  for (int phase = 0; phase < phases; ++phase) {
    // Both secrets advance before the comparison, since the session's first answer is already one
    // step past the keys the handshake delivered.
    cw = next_secret(cs.hash, cw);
    cr = next_secret(cs.hash, cr);
    auto next = session.next_1rtt_keys();
    ASSERT_TRUE(next);
    // Directions cross: what the server seals is opened with the client's read secret, and what
    // the client seals with its write secret is opened by the server's remote key.
    EXPECT_TRUE(seal_open(*next->local, *packet_key_from_secret(cs, cr)));
    EXPECT_TRUE(seal_open(*packet_key_from_secret(cs, cw), *next->remote));
  }
}

// A client KeyUpdate message is refused as an unexpected message, and nothing comes out after.
void expect_key_update_message_refused(CryptoSession& session, QuicClient& client) {
  // QUIC changes keys through its own packet key phase, so a TLS KeyUpdate message has no place in
  // the CRYPTO stream.
  check(gnutls_session_key_update(client.s, 0));
  auto update = client.take(2);
  ASSERT_FALSE(update.empty());
  auto r = session.read_handshake(update);
  ASSERT_FALSE(r);
  // A TLS alert maps to 0x100 plus its number; unexpected_message is alert 10, giving 0x10a.
  EXPECT_EQ(r.error().code.value, 0x10au);
  std::vector<uint8_t> out;
  EXPECT_FALSE(session.write_handshake(out));
  EXPECT_TRUE(out.empty());
}

}  // namespace

TEST_F(TlsSessionLoopback, CompletesWithRawPublicKeyClient) {
  ClientKey key(GNUTLS_PK_EDDSA_ED25519);
  QuicClient client(key.cred, kClientPriority, {"h3"}, 0x39, client_params());
  Server server(server_id);

  // Before the ClientHello there is nothing to report and no secret to derive updated keys from,
  // so both getters come back empty.
  EXPECT_TRUE(server.session->is_handshaking());
  EXPECT_FALSE(server.session->handshake_data());
  EXPECT_FALSE(server.session->next_1rtt_keys());

  client.step();
  server.read(client.take(0));
  ASSERT_FALSE(server.error) << server.error->display();
  EXPECT_EQ(server.reads_reported, 1);
  auto hd = server.session->handshake_data();
  ASSERT_TRUE(hd);
  EXPECT_EQ(hd->protocol, (std::vector<uint8_t>{'h', '3'}));
  EXPECT_EQ(hd->server_name, "peer.example");
  EXPECT_EQ(hd->cipher_suite, "TLS_AES_128_GCM_SHA256");
  // The client's parameters arrived with its ClientHello.
  auto tp = server.session->transport_parameters();
  // Two layers are checked: the outer one fails when the parameters do not parse, the inner one is
  // empty when the client did not send the expected extension.
  ASSERT_TRUE(tp && *tp);
  EXPECT_EQ((*tp)->initial_max_data.into_inner(), 100000u);
  EXPECT_EQ((*tp)->max_ack_delay.into_inner(), 40u);
  EXPECT_EQ((*tp)->initial_src_cid, ConnectionId(std::vector<uint8_t>{1, 2, 3, 4}));

  server.pump(client);
  // Handshake keys came after the Initial bytes; no Data keys before the client Finished.
  ASSERT_TRUE(server.keys[1]);
  // The server withholds these until the client has proved its identity and finished, so no 1-RTT
  // key is available to the connection for an unauthenticated peer.
  EXPECT_FALSE(server.keys[2]);
  EXPECT_EQ(server.level, 1);
  EXPECT_TRUE(server.session->is_handshaking());
  EXPECT_EQ(client.last_rc, 0) << gnutls_strerror(client.last_rc);
  ASSERT_TRUE(client.server_params);
  EXPECT_EQ(TransportParameters::read(Side::Client, *client.server_params)->initial_max_data.into_inner(), 5000u);

  // Handshake keys agree with the client's secrets in both directions.
  auto cs = client.suite();
  // The write secret goes first and becomes the client's local key; the read secret becomes its
  // remote key.
  auto c_hs = keys_from_secrets(cs, *client.write_secret[1], *client.read_secret[1]);
  EXPECT_TRUE(seal_open(*server.keys[1]->packet.local, *c_hs.packet.remote));
  EXPECT_TRUE(seal_open(*c_hs.packet.local, *server.keys[1]->packet.remote));

  server.read(client.take(1));
  ASSERT_FALSE(server.error) << server.error->display();
  EXPECT_EQ(server.reads_reported, 1);  // true exactly once
  EXPECT_FALSE(server.session->is_handshaking());
  // This pump matters for the keys it returns, even if there are no bytes to feed.
  server.pump(client);
  ASSERT_TRUE(server.keys[2]);
  auto c_app = keys_from_secrets(cs, *client.write_secret[2], *client.read_secret[2]);
  EXPECT_TRUE(seal_open(*server.keys[2]->packet.local, *c_app.packet.remote));
  EXPECT_TRUE(seal_open(*c_app.packet.local, *server.keys[2]->packet.remote));

  // Key updates follow the client's "quic ku" chain.
  expect_key_updates(*server.session, client, 3);

  // The peer's identity is its Ed25519 SubjectPublicKeyInfo.
  auto id = server.session->peer_identity();
  ASSERT_TRUE(id);
  ASSERT_EQ(id->size(), 1u);
  EXPECT_EQ((*id)[0], key.spki);
  // An Ed25519 SubjectPublicKeyInfo is a 12-byte DER prefix and the 32-byte key.
  EXPECT_EQ((*id)[0].size(), 44u);

  // Keying-material export matches the client's.
  std::array<uint8_t, 32> ours{}, theirs{};
  std::string_view label = "EXPORTER-test", ctx = "ctx";
  ASSERT_TRUE(server.session->export_keying_material(ours, std::span(reinterpret_cast<const uint8_t*>(label.data()), label.size()),
                                                     std::span(reinterpret_cast<const uint8_t*>(ctx.data()), ctx.size())));
  // GnuTLS's own exporter on the client side is the reference: equal output needs the same master
  // secret, label, context and length.
  check(gnutls_prf_rfc5705(client.s, label.size(), label.data(), ctx.size(), ctx.data(), theirs.size(),
                           reinterpret_cast<char*>(theirs.data())));
  EXPECT_EQ(ours, theirs);
  std::span<uint8_t> empty;
  // A zero-length output buffer is an error, not an empty success.
  EXPECT_FALSE(server.session->export_keying_material(empty, {}, {}));

  // Nothing more is written, and later secrets never reach the connection.
  std::vector<uint8_t> rest;
  EXPECT_FALSE(server.session->write_handshake(rest));
  EXPECT_TRUE(rest.empty());
}

TEST_F(TlsSessionLoopback, InitialKeysAndRetryOfTheSession) {
  Server server(server_id);
  ConnectionId dcid(std::vector<uint8_t>{0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08});
  // Both sides derive from the same connection ID, so the `Side` argument only decides which key
  // is local and which is remote.
  auto s = server.session->initial_keys(dcid, Side::Server);
  auto c = server.session->initial_keys(dcid, Side::Client);
  EXPECT_TRUE(seal_open(*s.packet.local, *c.packet.remote));
  auto from_config = server.config->initial_keys(0xff000021, dcid);
  ASSERT_TRUE(from_config);
  // The configuration is asked for 0xff000021 while the session runs version 1, yet the keys
  // match, so both versions must derive Initial keys alike.
  EXPECT_TRUE(seal_open(*from_config->packet.local, *c.packet.remote));
  // A version without known Initial keys yields nothing, not keys of some default version.
  EXPECT_FALSE(server.config->initial_keys(2, dcid));
  // The header takes 7 bytes: one first byte, four of version and two zero connection ID lengths.
  // The token "tok" follows.
  std::vector<uint8_t> retry = {0xf0, 0, 0, 0, 1, 0, 0, 't', 'o', 'k'};
  auto tag = server.config->retry_tag(1, dcid, retry);
  std::vector<uint8_t> payload = {'t', 'o', 'k'};
  // The session gets the header and the rest separately, so the payload is the 3 token bytes
  // followed by the integrity tag.
  payload.insert(payload.end(), tag.begin(), tag.end());
  EXPECT_TRUE(server.session->is_valid_retry(dcid, std::span(retry).first(7), payload));
}

TEST_F(TlsSessionLoopback, DraftVersionsUseTheirOwnExtension) {
  ClientKey key(GNUTLS_PK_EDDSA_ED25519);
  {
    QuicClient client(key.cred, kClientPriority, {"h3"}, 0xffa5, client_params());
    auto server = handshake(server_id, client, 0xff00001d);
    ASSERT_FALSE(server->error) << server->error->display();
    auto tp = server->session->transport_parameters();
    ASSERT_TRUE(tp && *tp);
    // The server has to answer in the draft extension as well, or this client would find no
    // parameters.
    EXPECT_TRUE(client.server_params);
  }
  {
    // A v1 extension on a draft session is not the parameters.
    QuicClient client(key.cred, kClientPriority, {"h3"}, 0x39, client_params());
    auto server = handshake(server_id, client, 0xff00001d);
    auto tp = server->session->transport_parameters();
    ASSERT_TRUE(tp);
    // The extension's absence is reported as an empty value, not as an error; the caller decides
    // what a missing set means.
    EXPECT_FALSE(*tp);
  }
}

TEST_F(TlsSessionLoopback, RefusedHandshakes) {
  ClientKey ed(GNUTLS_PK_EDDSA_ED25519);
  ClientKey ecdsa(GNUTLS_PK_ECDSA);
  ClientKey none(std::nullopt);
  ClientX509 x509;
  struct Case {
    const char* name;
    gnutls_certificate_credentials_t cred;
    const char* priority;
    std::vector<std::string> alpn;
    // Codes are 0x100 plus the TLS alert: 0x178 is no_application_protocol (120), 0x174
    // certificate_required (116) and 0x12a bad_certificate (42).
    std::optional<uint64_t> code;  // none: any TLS alert
  };
  const std::vector<Case> cases = {
      {"ALPN h2 only", ed.cred, kClientPriority, {"h2"}, 0x178},
      {"no ALPN extension", ed.cred, kClientPriority, {}, 0x178},
      {"no client key", none.cred, kClientPriority, {"h3"}, 0x174},
      {"ECDSA raw public key", ecdsa.cred, kClientPriority, {"h3"}, 0x12a},
      {"X.509 client certificate", x509.cred, kClientPriorityX509, {"h3"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QuicClient client(c.cred, c.priority, c.alpn, 0x39, client_params());
    auto server = handshake(server_id, client);
    // The error may come from either read: ALPN is settled on the ClientHello, while the client's
    // certificate arrives only in its second flight.
    ASSERT_TRUE(server->error);
    uint64_t code = server->error->code.value;
    if (c.code) EXPECT_EQ(code, *c.code) << server->error->display();
    else EXPECT_TRUE(code >= 0x100 && code <= 0x1ff) << server->error->display();
    ASSERT_TRUE(server->error->crypto);
    // The reason text is GnuTLS's message for the library error kept in `crypto`, which is
    // separate from the QUIC code checked above.
    EXPECT_EQ(server->error->reason, gnutls_strerror(server->error->crypto->code));
    EXPECT_FALSE(server->keys[2]);
    // The failure sticks.
    auto again = server->session->read_handshake({});
    // Even an empty read keeps failing, so a caller cannot revive the session by carrying on.
    EXPECT_FALSE(again);
  }
}

TEST_F(TlsSessionLoopback, DuplicatedClientParameterIsMalformed) {
  ClientKey key(GNUTLS_PK_EDDSA_ED25519);
  // max_ack_delay (0x0b) twice.
  QuicClient client(key.cred, kClientPriority, {"h3"}, 0x39, client_params(std::vector<uint8_t>{0x0b, 1, 30, 0x0b, 1, 30}));
  Server server(server_id);
  client.step();
  server.read(client.take(0));
  // The TLS layer carries the parameters as opaque bytes, so the read succeeds and the defect
  // shows only when they are asked for.
  ASSERT_FALSE(server.error);
  auto tp = server.session->transport_parameters();
  ASSERT_FALSE(tp);
  EXPECT_EQ(tp.error().code, TransportErrorCode::TRANSPORT_PARAMETER_ERROR);
  EXPECT_EQ(tp.error().reason, "malformed");
}

TEST_F(TlsSessionLoopback, PostHandshakeCryptoDataIsRefused) {
  ClientKey key(GNUTLS_PK_EDDSA_ED25519);
  QuicClient client(key.cred, kClientPriority, {"h3"}, 0x39, client_params());
  auto server = handshake(server_id, client);
  ASSERT_FALSE(server->error);
  ASSERT_TRUE(server->keys[2]);
  // A client KeyUpdate message; no new keys ever come out of the session.
  expect_key_update_message_refused(*server->session, client);
}

// Once the handshake is confirmed the GnuTLS session goes; what the connection still needs stays.
TEST_F(TlsSessionLoopback, ConfirmedHandshakeReleasesTheTlsState) {
  ClientKey key(GNUTLS_PK_EDDSA_ED25519);
  QuicClient client(key.cred, kClientPriority, {"h3"}, 0x39, client_params());
  // The steps of `handshake` are spelled out here so that a confirmation can be slipped in before
  // the client's second flight.
  auto server = std::make_unique<Server>(server_id);
  client.step();
  server->read(client.take(0));
  server->pump(client);
  // Too early: the handshake goes on as if nothing was asked.
  server->session->handshake_confirmed();
  server->read(client.take(1));
  server->pump(client);
  ASSERT_FALSE(server->error);
  ASSERT_TRUE(server->keys[2]);
  // Taken while the TLS session is still live, as the reference for the comparisons after its
  // release.
  const auto data = server->session->handshake_data();
  const auto identity = server->session->peer_identity();
  ASSERT_TRUE(data && identity);
  std::array<uint8_t, 16> exported{};
  ASSERT_TRUE(server->session->export_keying_material(exported, {}, {}));

  server->session->handshake_confirmed();
  server->session->handshake_confirmed();  // once is enough; again is harmless
  EXPECT_EQ(server->session->handshake_data(), data);
  EXPECT_EQ(server->session->peer_identity(), identity);
  EXPECT_FALSE(server->session->is_handshaking());
  // Exporting needs the live TLS session, so the call that succeeded above must now fail cleanly.
  EXPECT_FALSE(server->session->export_keying_material(exported, {}, {}));
  // Key updates go on from the secrets the session kept.
  expect_key_updates(*server->session, client, 2);
  // Handshake bytes after that are refused as before, and nothing is ever written.
  EXPECT_EQ(server->session->read_handshake({}), false);
  expect_key_update_message_refused(*server->session, client);
}

TEST_F(TlsSessionLoopback, CredentialsOutliveAReload) {
  ClientKey key(GNUTLS_PK_EDDSA_ED25519);
  QuicClient client(key.cred, kClientPriority, {"h3"}, 0x39, client_params());
  auto server = std::make_unique<Server>(server_id);
  client.step();
  server->read(client.take(0));
  // A reload replaces the configuration while the session runs.
  server->config = *TlsServerCryptoConfig::create(*TlsServerConfig::create(server_id.credentials(), {"h3"}));
  // The test's own reference to the first configuration is gone, and the client's certificate is
  // still to be checked. The session must therefore hold on to whatever it needs from the
  // credentials it started with.
  server->pump(client);
  server->read(client.take(1));
  server->pump(client);
  ASSERT_FALSE(server->error);
  EXPECT_TRUE(server->keys[2]);
}

// QUIC protects Initial packets with AES-128-GCM whatever is negotiated later. A priority string
// offering only AES-256-GCM is valid for TLS, so the first `create` succeeds and the QUIC
// configuration is what refuses it.
TEST(TlsServerConfigTest, InitialSuiteRequired) {
  X509Identity id;
  auto tls = TlsServerConfig::create(id.credentials(), {"h3"}, "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-256-GCM");
  ASSERT_TRUE(tls);
  auto c = TlsServerCryptoConfig::create(*tls);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().display(), "no initial cipher suite found");
  // A string GnuTLS cannot parse fails one step earlier, in the TLS configuration.
  EXPECT_FALSE(TlsServerConfig::create(id.credentials(), {"h3"}, "NOT-A-PRIORITY"));
}

TEST(TlsServerConfigTest, Ed25519SpkiOnly) {
  std::vector<uint8_t> spki(kEd25519SpkiPrefix.begin(), kEd25519SpkiPrefix.end());
  // Filling up to 44 bytes gives a key of all sevens: the check concerns the form, not whether the
  // key is a real curve point.
  spki.resize(44, 7);
  EXPECT_TRUE(is_ed25519_spki(spki));
  spki.push_back(0);
  EXPECT_FALSE(is_ed25519_spki(spki));
  // Drops the extra byte again, so that the changed algorithm identifier is the only defect left.
  spki.resize(44);
  // Byte 8 ends the algorithm's object identifier, which is 0x70 for Ed25519.
  spki[8] = 0x71;  // Ed448
  EXPECT_FALSE(is_ed25519_spki(spki));
}

TEST_F(TlsSessionLoopback, EverySuiteTheClientMayInsistOn) {
  ClientKey key(GNUTLS_PK_EDDSA_ED25519);
  struct Case {
    const char* cipher;
    const char* suite;
  };
  for (const Case& c : {Case{"+AES-256-GCM", "TLS_AES_256_GCM_SHA384"},
                        Case{"+CHACHA20-POLY1305", "TLS_CHACHA20_POLY1305_SHA256"}}) {
    SCOPED_TRACE(c.suite);
    // Later items override earlier ones in a GnuTLS priority string, so this removes all ciphers
    // and adds back one, leaving the server no choice.
    std::string prio = std::string(kClientPriority) + ":-CIPHER-ALL:" + c.cipher;
    QuicClient client(key.cred, prio.c_str(), {"h3"}, 0x39, client_params());
    auto server = handshake(server_id, client);
    ASSERT_FALSE(server->error) << server->error->display();
    ASSERT_TRUE(server->keys[2]);
    EXPECT_EQ(server->session->handshake_data()->cipher_suite, c.suite);
    // The suite also sets the hash for key derivation, SHA-384 for AES-256-GCM, so deriving the
    // expected keys with a fixed SHA-256 would fail here.
    auto cs = client.suite();
    auto c_app = keys_from_secrets(cs, *client.write_secret[2], *client.read_secret[2]);
    EXPECT_TRUE(seal_open(*server->keys[2]->packet.local, *c_app.packet.remote));
    EXPECT_TRUE(seal_open(*c_app.packet.local, *server->keys[2]->packet.remote));
    auto next = server->session->next_1rtt_keys();
    ASSERT_TRUE(next);
    EXPECT_TRUE(seal_open(*packet_key_from_secret(cs, next_secret(cs.hash, *client.write_secret[2])), *next->remote));
    // What is left of a confirmed handshake names the suite as the TLS session did.
    server->session->handshake_confirmed();
    std::array<uint8_t, 16> exported{};
    // The refused export shows that the TLS session is gone, so the suite name checked next must
    // come from what was kept.
    EXPECT_FALSE(server->session->export_keying_material(exported, {}, {}));
    EXPECT_EQ(server->session->handshake_data()->cipher_suite, c.suite);
  }
}

}  // namespace tls_session_test_file
