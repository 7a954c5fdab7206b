// A server connection driven through the TLS handshake by independent clients wired in memory:
// a GnuTLS client session in QUIC mode presenting an Ed25519 raw public key (the whole handshake
// to Established), and ngtcp2 0.12 with its GnuTLS helper (its padded first flight).
#include <gtest/gtest.h>

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <ngtcp2_peer/crypto_callbacks.hpp>

#include <netinet/in.h>

#include <cstring>
#include <utility>

#include "connection_test_util.hpp"
#include "handshake_server.hpp"
#include "quic_tls_client.hpp"
#include "velk-proto/crypto/tls_session.hpp"
#include "velk-proto/testing/connection_internals.hpp"

namespace handshake_test_file {

using namespace conn_test;
using namespace velk_proto::crypto;
using namespace quic_tls_client;
using namespace handshake_server;

namespace {

// Takes every queued CRYPTO item of a space (what the transmit side would send).
std::vector<uint8_t> take_crypto(Connection& c, SpaceId sid) {
  auto bytes = drain_crypto(c, sid);
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or(std::vector<uint8_t>{});
}

std::vector<std::string> event_names(Connection& c) {
  std::vector<std::string> names;
  while (auto e = c.poll()) {
    std::visit([&](const auto& v) {
      using T = std::decay_t<decltype(v)>;
      if constexpr (std::is_same_v<T, app_event::HandshakeDataReady>) names.push_back("HandshakeDataReady");
      else if constexpr (std::is_same_v<T, app_event::Connected>) names.push_back("Connected");
      else if constexpr (std::is_same_v<T, app_event::HandshakeConfirmed>) names.push_back("HandshakeConfirmed");
      else if constexpr (std::is_same_v<T, app_event::ConnectionLost>) names.push_back("ConnectionLost");
      else names.push_back("other");
    }, *e);
  }
  return names;
}

// The client's first flight, opened as the endpoint does, starts the connection; none when the
// connection refuses it.
std::unique_ptr<Connection> start_with_first_flight(Server& server, QuicClient& client, const ConnectionId& init,
                                                    const ConnectionId& scid) {
  client.step();
  auto first = seal(initial_header(init, scid, 0), 0, crypto_frame(0, client.take(0)), client_initial_keys(init), 1200);
  auto opened = open_initial(first, init);
  auto conn = server.accept(init, scid);
  if (!conn->on_first_packet(t0, server.np, std::nullopt, opened.number, std::move(opened.packet), std::move(opened.rest)))
    return nullptr;
  return conn;
}

TEST(Handshake, GnutlsClientReachesEstablished) {
  auto& log = LogCapture::start();
  Server server;
  server.tc->max_concurrent_multipath_paths = 2;
  server.tc->address_discovery_role.send = true;
  ClientKey key;
  const ConnectionId init = cid_of(0xa1), scid = cid_of(0xc1, 5);

  TransportParameters cp;
  cp.initial_src_cid = scid;
  cp.max_idle_timeout = wire::VarInt::from_u32(20000);
  cp.active_connection_id_limit = wire::VarInt::from_u32(4);
  cp.initial_max_path_id = PathId(3);
  cp.address_discovery_role.receive = true;
  cp.max_ack_delay = wire::VarInt::from_u32(40);
  QuicClient client(key.cred, encode(cp));
  auto conn = start_with_first_flight(server, client, init, scid);
  ASSERT_TRUE(conn);
  // The TLS session hands out the 1-RTT keys once both secrets exist, at the client's Finished.
  EXPECT_EQ(ConnectionInternals::highest_space(*conn), SpaceId::Handshake);
  EXPECT_EQ(log.count("Handshake keys ready"), 1u);
  EXPECT_EQ(ConnectionInternals::idle_timeout(*conn), std::chrono::seconds(20));
  EXPECT_EQ(ConnectionInternals::ack_delay(*conn).peer_max_ack_delay, std::chrono::milliseconds(40));
  EXPECT_TRUE(ConnectionInternals::send_observed_address(*conn));
  EXPECT_EQ(ConnectionInternals::local_max_path_id(*conn), 1u);
  EXPECT_EQ(ConnectionInternals::remote_max_path_id(*conn), 3u);
  EXPECT_EQ(conn->poll_endpoint_events(), EndpointEvent(EndpointEvent::NeedIdentifiers{t0, 3, PathId::ZERO}));
  EXPECT_TRUE(ConnectionInternals::state(*conn).is_handshake());

  // The server's flight reaches the client, which finishes.
  client.feed(0, take_crypto(*conn, SpaceId::Initial));
  client.feed(1, take_crypto(*conn, SpaceId::Handshake));
  ASSERT_EQ(client.last_rc, 0) << gnutls_strerror(client.last_rc);
  // Of the key shares the client sent (P-256 and X25519), the server took X25519.
  EXPECT_EQ(gnutls_group_get(client.s), GNUTLS_GROUP_X25519);
  auto finished = client.take(1);
  const Keys hs = client.keys(1);
  const Instant t1 = t0 + std::chrono::milliseconds(30);

  // The first authenticated Handshake packet ends the Initial space; the handshake goes on.
  conn->on_endpoint_event(datagram(t1, server.np, seal(handshake_header(server.loc, scid, 0), 0, ping(), hs)));
  EXPECT_FALSE(ConnectionInternals::keys(*conn).of(SpaceId::Initial).has_value());
  EXPECT_TRUE(ConnectionInternals::keys(*conn).of(SpaceId::Handshake).has_value());
  EXPECT_EQ(log.count("handshake ongoing"), 1u);
  EXPECT_TRUE(ConnectionInternals::state(*conn).is_handshake());
  EXPECT_TRUE(ConnectionInternals::spaces(*conn).early_held());  // the Handshake space lives on

  // The client's Finished completes it.
  conn->on_endpoint_event(
      datagram(t1, server.np, seal(handshake_header(server.loc, scid, 1), 1, crypto_frame(0, finished), hs)));
  EXPECT_TRUE(ConnectionInternals::state(*conn).is_established());
  EXPECT_EQ(log.count("Data keys ready"), 1u);
  EXPECT_EQ(ConnectionInternals::highest_space(*conn), SpaceId::Data);
  EXPECT_FALSE(ConnectionInternals::keys(*conn).of(SpaceId::Handshake).has_value());
  EXPECT_FALSE(ConnectionInternals::keys(*conn).handshake_levels);  // their box went with the last of them
  const auto& pending = space(ConnectionInternals::spaces(*conn), SpaceId::Data).pending;
  EXPECT_TRUE(pending.handshake_done);
  EXPECT_EQ(pending.new_tokens, (std::vector<NetworkPath>{server.np, server.np}));
  EXPECT_TRUE(ConnectionInternals::path_data(*conn, PathId::ZERO).validated);
  EXPECT_EQ(event_names(*conn), (std::vector<std::string>{"HandshakeDataReady", "HandshakeConfirmed", "Connected"}));
  // The endpoint stops counting it among the handshakes in progress.
  EXPECT_EQ(conn->poll_endpoint_events(), EndpointEvent::established());
  // Multipath: CIDs for PathId 1 = min(local, remote max), min(limit, 12) of them.
  EXPECT_EQ(conn->poll_endpoint_events(), EndpointEvent(EndpointEvent::NeedIdentifiers{t1, 4, PathId(1)}));
  EXPECT_FALSE(conn->poll_endpoint_events());
  auto identity = ConnectionInternals::keys(*conn).session->peer_identity();
  ASSERT_TRUE(identity);
  EXPECT_EQ((*identity)[0], key.spki);

  // 1-RTT keys work in both directions of the key schedule.
  conn->on_endpoint_event(datagram(t1, server.np, seal(short_header(server.loc, 0), 0, ping(), client.keys(2))));
  EXPECT_EQ(ConnectionInternals::total_authed_packets(*conn), 4u);
  EXPECT_TRUE(ConnectionInternals::state(*conn).is_established());

  // No keys are held for the next key phase before a packet in it arrives.
  EXPECT_FALSE(ConnectionInternals::keys(*conn).next);
  // Both early spaces were discarded: the record keeps neither, and sending, its timers and the
  // idle release never bring them back.
  EXPECT_FALSE(ConnectionInternals::spaces(*conn).early_held());
  std::vector<uint8_t> buf;
  for (Instant t : {t1, t1 + std::chrono::seconds(1), t1 + std::chrono::seconds(3)}) {
    conn->on_timeout(t);
    for (int i = 0; i < 8 && conn->next_transmit(t, 10, buf); ++i) buf.clear();
  }
  conn->release_idle_memory();
  EXPECT_FALSE(ConnectionInternals::spaces(*conn).early_held());
  EXPECT_FALSE(ConnectionInternals::keys(*conn).handshake_levels);
  EXPECT_FALSE(space(std::as_const(ConnectionInternals::spaces(*conn)), SpaceId::Initial).find(PathId::ZERO));

  // The idle release gave back the keys' cipher state: the next packet each way makes it again.
  const Instant t3 = t1 + std::chrono::seconds(3);
  const uint64_t authed = ConnectionInternals::total_authed_packets(*conn);
  conn->on_endpoint_event(datagram(t3, server.np, seal(short_header(server.loc, 1), 1, ping(), client.keys(2))));
  EXPECT_EQ(ConnectionInternals::total_authed_packets(*conn), authed + 1);
  buf.clear();
  const Instant t4 = t3 + std::chrono::milliseconds(100);  // past the ACK delay
  conn->on_timeout(t4);
  EXPECT_TRUE(conn->next_transmit(t4, 10, buf));  // the ACK of the PING
}

// The confirmed handshake releases the TLS state; the connection goes on without it: its peer
// identity and ALPN stay, streams work, the client updates its keys, and handshake bytes it sends
// later end the connection as an unexpected TLS message.
TEST(Handshake, ConnectionOutlivesItsTlsState) {
  Server server;
  ClientKey key;
  const ConnectionId init = cid_of(0xa3), scid = cid_of(0xc3, 5);
  TransportParameters cp;
  cp.initial_src_cid = scid;
  cp.initial_max_data = wire::VarInt::from_u32(100000);
  cp.initial_max_stream_data_bidi_local = wire::VarInt::from_u32(100000);
  QuicClient client(key.cred, encode(cp));
  auto conn = start_with_first_flight(server, client, init, scid);
  ASSERT_TRUE(conn);
  client.feed(0, take_crypto(*conn, SpaceId::Initial));
  client.feed(1, take_crypto(*conn, SpaceId::Handshake));
  ASSERT_EQ(client.last_rc, 0) << gnutls_strerror(client.last_rc);
  const Keys hs = client.keys(1);
  conn->on_endpoint_event(
      datagram(t0, server.np, seal(handshake_header(server.loc, scid, 0), 0, crypto_frame(0, client.take(1)), hs)));
  ASSERT_TRUE(ConnectionInternals::state(*conn).is_established());
  EXPECT_EQ(event_names(*conn), (std::vector<std::string>{"HandshakeDataReady", "HandshakeConfirmed", "Connected"}));

  auto& session = *ConnectionInternals::keys(*conn).session;
  std::array<uint8_t, 16> exported{};
  EXPECT_FALSE(session.export_keying_material(exported, {}, {}));  // only the TLS state could
  ASSERT_TRUE(session.peer_identity());
  EXPECT_EQ((*session.peer_identity())[0], key.spki);
  ASSERT_TRUE(session.handshake_data());
  EXPECT_EQ(session.handshake_data()->protocol, (std::vector<uint8_t>{'h', '3'}));

  // A stream, then a key update the client starts.
  Instant t = t0 + std::chrono::milliseconds(10);
  conn->on_endpoint_event(datagram(t, server.np, seal(short_header(server.loc, 0), 0, stream_frame(), client.keys(2))));
  EXPECT_EQ(ConnectionInternals::streams(*conn).recv.size(), 1u);
  const tls13::CipherSuite cs = client.suite();
  Keys updated = client.keys(2);
  updated.packet.local = packet_key_from_secret(cs, next_secret(cs.hash, *client.write_secret[2]));
  const uint64_t authed = ConnectionInternals::total_authed_packets(*conn);
  conn->on_endpoint_event(datagram(t, server.np, seal(short_header(server.loc, 1, true), 1, ping(), updated)));
  EXPECT_EQ(ConnectionInternals::total_authed_packets(*conn), authed + 1);
  EXPECT_TRUE(ConnectionInternals::keys(*conn).key_phase);
  EXPECT_TRUE(ConnectionInternals::state(*conn).is_established());

  // Handshake bytes at 1-RTT (a KeyUpdate message, forbidden in QUIC).
  ASSERT_EQ(gnutls_session_key_update(client.s, 0), 0);
  auto update = client.take(2);
  ASSERT_FALSE(update.empty());
  conn->on_endpoint_event(datagram(t, server.np, seal(short_header(server.loc, 2, true), 2, crypto_frame(0, update), updated)));
  ASSERT_TRUE(ConnectionInternals::state(*conn).is_closed());
  auto reason = ConnectionInternals::state(*conn).take_close_reason();
  ASSERT_TRUE(reason && reason->transport_error());
  EXPECT_EQ(reason->transport_error()->code.value, 0x10au) << reason->display();
}

TEST(Handshake, TlsAlertClosesWithCryptoCode) {
  Server server;
  ClientKey key;
  const ConnectionId init = cid_of(0xa2), scid = cid_of(0xc2);
  TransportParameters cp;
  cp.initial_src_cid = scid;
  // No protocol in common: the server refuses with an alert.
  QuicClient client(key.cred, kClientPriority, {"nope"}, 0x39, encode(cp), std::nullopt);
  client.step();
  auto opened = open_initial(seal(initial_header(init, scid, 0), 0, crypto_frame(0, client.take(0)),
                                  client_initial_keys(init), 1200),
                             init);
  auto conn = server.accept(init, scid);
  auto r = conn->on_first_packet(t0, server.np, std::nullopt, opened.number, std::move(opened.packet), std::nullopt);
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().transport_error());
  EXPECT_TRUE(r.error().transport_error()->code.is_crypto()) << r.error().display();
}

// ---- ngtcp2 as an independent client ----

struct Ngtcp2Client {
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  sockaddr_in local{}, remote{};
  uint8_t counter = 0;

  static void rand_fill(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
    for (size_t i = 0; i < len; ++i) dest[i] = uint8_t(i * 31 + 7);
  }
  static int new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void* user) {
    auto* self = static_cast<Ngtcp2Client*>(user);
    std::vector<uint8_t> b(len, ++self->counter);
    ngtcp2_cid_init(cid, b.data(), len);
    std::memset(token, self->counter, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
  }

  Ngtcp2Client(gnutls_certificate_credentials_t cred, const ConnectionId& dcid, const ConnectionId& scid) {
    ref.user_data = this;
    ref.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<Ngtcp2Client*>(r->user_data)->conn; };
    gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_ENABLE_RAWPK | GNUTLS_NO_END_OF_EARLY_DATA);
    ngtcp2_crypto_gnutls_configure_client_session(session);
    gnutls_session_set_ptr(session, &ref);
    gnutls_session_set_keylog_function(session, no_key_log);
    gnutls_priority_set_direct(session, kClientPriority, nullptr);
    gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, cred);
    gnutls_datum_t proto{(unsigned char*)"h3", 2};
    gnutls_alpn_set_protocols(session, &proto, 1, 0);

    ngtcp2_callbacks cb{};
    ngtcp2_peer::use_crypto_callbacks(cb, ngtcp2_peer::Side::Client);
    cb.rand = rand_fill;
    cb.get_new_connection_id = new_cid;

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = 1;
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.active_connection_id_limit = 8;
    params.max_idle_timeout = 10 * NGTCP2_SECONDS;
    params.initial_max_data = 1 << 20;
    params.initial_max_stream_data_bidi_local = 1 << 18;
    params.initial_max_streams_bidi = 10;
    params.max_ack_delay = 30 * NGTCP2_MILLISECONDS;

    local.sin_family = AF_INET;
    local.sin_port = htons(50001);
    local.sin_addr.s_addr = htonl(0xc0000207);
    remote.sin_family = AF_INET;
    remote.sin_port = htons(443);
    remote.sin_addr.s_addr = htonl(0xc6336401);
    ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local), sizeof local},
                     {reinterpret_cast<sockaddr*>(&remote), sizeof remote},
                     nullptr};
    ngtcp2_cid d, s;
    ngtcp2_cid_init(&d, dcid.data(), dcid.size());
    ngtcp2_cid_init(&s, scid.data(), scid.size());
    int rv = ngtcp2_conn_client_new(&conn, &d, &s, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr, this);
    EXPECT_EQ(rv, 0) << ngtcp2_strerror(rv);
    ngtcp2_conn_set_tls_native_handle(conn, session);
  }
  ~Ngtcp2Client() {
    ngtcp2_conn_del(conn);
    gnutls_deinit(session);
  }

  std::vector<uint8_t> first_flight() {
    std::vector<uint8_t> buf(1500);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_pkt(conn, &ps.path, &pi, buf.data(), buf.size(), 2);
    EXPECT_GT(n, 0) << ngtcp2_strerror(int(n));
    buf.resize(n > 0 ? size_t(n) : 0);
    return buf;
  }
};

// ---- through the endpoint ----

struct EndpointHarness {
  X509Identity id;
  std::shared_ptr<TlsServerCryptoConfig> crypto;
  std::shared_ptr<ServerConfig> sc;
  std::unique_ptr<Endpoint> ep;
  NetworkPath np = path_from("192.0.2.7:50000", "198.51.100.1");
  std::vector<uint8_t> buf;

  EndpointHarness() {
    auto tls = TlsServerConfig::create(id.credentials(), {"h3"});
    EXPECT_TRUE(tls);
    crypto = *TlsServerCryptoConfig::create(*tls);
    sc = std::make_shared<ServerConfig>(ServerConfig::with_crypto(crypto));
    ep = std::make_unique<Endpoint>(std::make_shared<EndpointConfig>(EndpointConfig::default_config()), sc, true);
  }
  std::optional<DatagramEvent> receive(Instant at, const std::vector<uint8_t>& d) {
    buf.clear();
    return ep->handle_datagram(at, np, std::nullopt, common::BytesMut::copy_from(d), buf);
  }
  Incoming incoming(Instant at, const std::vector<uint8_t>& d) {
    auto e = receive(at, d);
    EXPECT_TRUE(e && e->new_connection());
    return std::move(*e->new_connection());
  }
  // Routes a datagram of a known connection to it.
  void route(Instant at, const std::vector<uint8_t>& d, Connection& conn) {
    auto e = receive(at, d);
    ASSERT_TRUE(e && e->connection_event());
    conn.on_endpoint_event(std::move(e->connection_event()->event));
  }
  // Hands the connection's endpoint events to the endpoint and its answers back.
  void exchange_events(ConnectionHandle h, Connection& conn) {
    while (auto ev = conn.poll_endpoint_events())
      if (auto back = ep->handle_event(h, *ev)) conn.on_endpoint_event(std::move(*back));
  }
};

TEST(EndpointAccept, GnutlsHandshakeThroughTheEndpoint) {
  EndpointHarness h;
  ClientKey key;
  const ConnectionId init = cid_of(0xa5), scid = cid_of(0xc5);
  TransportParameters cp;
  cp.initial_src_cid = scid;
  cp.active_connection_id_limit = wire::VarInt::from_u32(4);
  QuicClient client(key.cred, encode(cp));
  client.step();
  auto first = seal(initial_header(init, scid, 0), 0, crypto_frame(0, client.take(0)), client_initial_keys(init), 1200);

  auto accepted = h.ep->accept(h.incoming(t0, first), t0, h.buf);
  ASSERT_TRUE(accepted) << accepted.error().cause.display();
  Connection& conn = *accepted->connection;
  EXPECT_EQ(h.ep->connection_count(), 1u);
  EXPECT_EQ(h.ep->incoming_count(), 0u);
  h.exchange_events(accepted->handle, conn);
  EXPECT_EQ(space(ConnectionInternals::spaces(conn), SpaceId::Data).pending.new_cids.size(), 3u);  // min(4, 12) - 1

  client.feed(0, take_crypto(conn, SpaceId::Initial));
  client.feed(1, take_crypto(conn, SpaceId::Handshake));
  ASSERT_EQ(client.last_rc, 0);
  h.route(t0, seal(handshake_header(conn.handshake_cid(), scid, 0), 0, crypto_frame(0, client.take(1)), client.keys(1)),
          conn);
  EXPECT_TRUE(ConnectionInternals::state(conn).is_established());
  EXPECT_EQ(event_names(conn), (std::vector<std::string>{"HandshakeDataReady", "HandshakeConfirmed", "Connected"}));
  // The new CIDs route to the connection too.
  const auto& cids = space(ConnectionInternals::spaces(conn), SpaceId::Data).pending.new_cids;
  h.route(t0, seal(short_header(cids[0].id, 0), 0, ping(), client.keys(2)), conn);
  EXPECT_EQ(ConnectionInternals::total_authed_packets(conn), 3u);
}

TEST(EndpointAccept, BufferedDatagramsComeFirst) {
  EndpointHarness h;
  const ConnectionId init = cid_of(0xa6), scid = cid_of(0xc6);
  auto keys = client_initial_keys(init);
  Incoming inc = h.incoming(t0, seal(initial_header(init, scid, 0), 0, ping(), keys, 1200));
  // A second Initial reaches the attempt before it is accepted: it waits in the attempt's buffer.
  EXPECT_FALSE(h.receive(t0, seal(initial_header(init, scid, 1), 1, ping(), keys, 1200)));
  EXPECT_GT(h.ep->incoming_buffered_bytes(), 0u);
  auto accepted = h.ep->accept(std::move(inc), t0, h.buf);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(ConnectionInternals::total_authed_packets(*accepted->connection), 2u);
  EXPECT_EQ(h.ep->incoming_buffered_bytes(), 0u);
}

TEST(EndpointAccept, Failures) {
  using namespace std::chrono_literals;
  struct Case {
    std::string name;
    Duration delay;
    std::optional<ConnectionError::Kind> kind;  // none: accepted
    bool handshake_timeout = true;              // else only the idle timeout makes an attempt stale
  };
  // The handshake timeout (10 s) makes an attempt stale before the idle timeout (30 s) would. (A
  // payload that does not authenticate never becomes an attempt: see Endpoint.AdmissionChecks.)
  const Case cases[] = {{"stale", 10s, ConnectionError::Kind::TimedOut},
                        {"just in time", 9999ms, std::nullopt},
                        {"stale at the idle timeout", 30s, ConnectionError::Kind::TimedOut, false},
                        {"just in time for the idle timeout", 29999ms, std::nullopt, false}};
  for (const auto& c : cases) {
    EndpointHarness h;
    if (!c.handshake_timeout) h.sc->handshake_timeout.reset();
    const ConnectionId init = cid_of(0xa7), scid = cid_of(0xc7);
    auto bytes = seal(initial_header(init, scid, 0), 0, ping(), client_initial_keys(init), 1200);
    auto accepted = h.ep->accept(h.incoming(t0, bytes), t0 + c.delay, h.buf);
    EXPECT_EQ(accepted.has_value(), !c.kind) << c.name;
    if (c.kind && !accepted) {
      EXPECT_EQ(accepted.error().cause.kind(), *c.kind) << c.name;
      EXPECT_FALSE(accepted.error().response) << c.name;
      EXPECT_EQ(h.ep->connection_count(), 0u) << c.name;
    }
    EXPECT_EQ(h.ep->incoming_count(), 0u) << c.name;
  }
}

// An accepted attempt takes no place among the process's connections (the server takes one once
// its peer proved its key), and a new attempt is refused while the limit has none for it.
TEST(EndpointAccept, AConnectionInItsHandshakeHoldsNoPlace) {
  EndpointHarness h;
  auto limit = common::ConnectionLimit::create(1);
  h.sc->connection_limit = limit;
  const ConnectionId init = cid_of(0xa9), scid = cid_of(0xc9);
  auto accepted =
      h.ep->accept(h.incoming(t0, seal(initial_header(init, scid, 0), 0, ping(), client_initial_keys(init), 1200)), t0,
                   h.buf);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(limit->in_use(), 0u);
  common::ConnectionSlot place = limit->take(*common::SocketAddr::parse("192.0.2.1:443"));
  ASSERT_TRUE(place);
  const ConnectionId other = cid_of(0xaa);
  auto refused = h.receive(t0, seal(initial_header(other, scid, 0), 0, ping(), client_initial_keys(other), 1200));
  ASSERT_TRUE(refused && refused->response());
  EXPECT_EQ(h.ep->incoming_count(), 0u);
  EXPECT_EQ(limit->refused(common::HoldBack::Full), 1u);
  h.ep->handle_event(accepted->handle, EndpointEvent::drained());
  EXPECT_EQ(limit->in_use(), 1u);
}

// Once every place among the handshakes in progress is held by attempts whose peers stopped
// (nothing heard for 3 s), a new client from another address handshakes all the same: its first
// Initial gets a Retry (an address not proven takes no one's place), its next one takes the place
// silent longest, and it reaches Established, giving its place back. The connection whose place
// went is told why; an attempt whose place went before it was accepted is refused with
// CONNECTION_REFUSED when it is.
TEST(EndpointAccept, ANewClientHandshakesWhileThePlacesAreFullOfAttemptsThatStopped) {
  using namespace std::chrono_literals;
  EndpointHarness h;
  auto places = common::HandshakePlaces::create(2);
  h.sc->handshakes = places;
  // Two peers send a first Initial and nothing more: one becomes a connection in its handshake,
  // the other waits to be accepted.
  auto stalled = [&](uint8_t n, const char* from) {
    h.np = path_from(from, "198.51.100.1");
    const ConnectionId init = cid_of(uint8_t(0xb0 + n)), scid = cid_of(uint8_t(0xd0 + n));
    return h.incoming(t0, seal(initial_header(init, scid, 0), 0, ping(), client_initial_keys(init), 1200));
  };
  auto stopped = h.ep->accept(stalled(0, "192.0.2.1:4000"), t0, h.buf);
  ASSERT_TRUE(stopped);
  Incoming unaccepted = stalled(1, "192.0.2.2:4000");
  EXPECT_EQ(places->in_use(), 2u);
  EXPECT_FALSE(stopped->connection->poll_place_lost(common::async::Waker()));

  // 3.5 s later, a client from another address.
  const Instant later = t0 + 3500ms;
  h.np = path_from("192.0.2.9:5000", "198.51.100.1");
  ClientKey key;
  const ConnectionId init = cid_of(0xa5), scid = cid_of(0xc5);
  TransportParameters cp;
  cp.initial_src_cid = scid;
  cp.active_connection_id_limit = wire::VarInt::from_u32(4);
  QuicClient client(key.cred, encode(cp));
  client.step();
  const std::vector<uint8_t> hello = client.take(0);
  auto first =
      h.receive(later, seal(initial_header(init, scid, 0), 0, crypto_frame(0, hello), client_initial_keys(init), 1200));
  ASSERT_TRUE(first && first->response());
  auto retry = read_retry(h.buf);
  ASSERT_TRUE(retry);
  EXPECT_EQ(places->evicted(common::Eviction::Stopped), 0u);
  Incoming attempt = h.incoming(later, seal(initial_header(retry->scid, scid, 1, retry->token), 1,
                                            crypto_frame(0, hello), client_initial_keys(retry->scid), 1200));
  EXPECT_TRUE(attempt.token.validated);
  EXPECT_EQ(places->evicted(common::Eviction::Stopped), 1u);
  EXPECT_EQ(stopped->connection->poll_place_lost(common::async::Waker()), common::Eviction::Stopped);

  auto accepted = h.ep->accept(std::move(attempt), later, h.buf);
  ASSERT_TRUE(accepted) << accepted.error().cause.display();
  Connection& conn = *accepted->connection;
  h.exchange_events(accepted->handle, conn);
  client.feed(0, take_crypto(conn, SpaceId::Initial));
  client.feed(1, take_crypto(conn, SpaceId::Handshake));
  ASSERT_EQ(client.last_rc, 0);
  h.route(later,
          seal(handshake_header(conn.handshake_cid(), scid, 0), 0, crypto_frame(0, client.take(1)), client.keys(1)),
          conn);
  EXPECT_TRUE(ConnectionInternals::state(conn).is_established());
  EXPECT_EQ(places->in_use(), 1u);  // its place went back as it was established
  EXPECT_FALSE(conn.poll_place_lost(common::async::Waker()));

  // Another proven newcomer takes the place of the attempt still waiting to be accepted, which is
  // then refused.
  h.np = path_from("192.0.2.10:5000", "198.51.100.1");
  EXPECT_EQ(places->in_use(), 1u);
  common::HandshakePlace filler = places->take(*common::SocketAddr::parse("192.0.2.11:5000"), later, true);
  ASSERT_TRUE(places->full());
  const ConnectionId init2 = cid_of(0xa6), scid2 = cid_of(0xc6);
  ASSERT_TRUE(h.receive(later, seal(initial_header(init2, scid2, 0), 0, ping(), client_initial_keys(init2), 1200)));
  auto retry2 = read_retry(h.buf);
  ASSERT_TRUE(retry2);
  Incoming newcomer = h.incoming(later, seal(initial_header(retry2->scid, scid2, 1, retry2->token), 1, ping(),
                                             client_initial_keys(retry2->scid), 1200));
  EXPECT_EQ(places->evicted(common::Eviction::Stopped), 2u);
  auto refused = h.ep->accept(std::move(unaccepted), later, h.buf);
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().cause.transport_error());
  EXPECT_EQ(refused.error().cause.transport_error()->code, TransportErrorCode::CONNECTION_REFUSED);
  EXPECT_TRUE(refused.error().response);
  EXPECT_EQ(places->in_use(), 2u);
  h.ep->ignore(std::move(newcomer));
  EXPECT_EQ(places->in_use(), 1u);
}

// A handshake's place is stamped by what its client is heard to send: a packet that decrypts,
// whether it reaches the connection at once or waited with its attempt to be accepted. A
// datagram that does not (forged, or mangled on its way) shows nothing: the handshake stays as
// silent as it was and its place goes before that of a peer heard since.
TEST(EndpointAccept, OnlyAPacketThatDecryptsStampsItsHandshakesPlace) {
  using namespace std::chrono_literals;
  struct Case {
    const char* what;
    bool decrypts;
    bool accepted_first;  // else the datagram waits with the attempt
  };
  for (const Case c : {Case{"decrypts, to the connection", true, true}, Case{"mangled, to the connection", false, true},
                       Case{"decrypts, kept for the attempt", true, false},
                       Case{"mangled, kept for the attempt", false, false}}) {
    SCOPED_TRACE(c.what);
    EndpointHarness h;
    auto places = common::HandshakePlaces::create(2);
    h.sc->handshakes = places;
    h.np = path_from("192.0.2.1:4000", "198.51.100.1");
    const ConnectionId init = cid_of(0xb7), scid = cid_of(0xd7);
    Incoming attempt = h.incoming(t0, seal(initial_header(init, scid, 0), 0, ping(), client_initial_keys(init), 1200));
    common::HandshakePlace other = places->take(*common::SocketAddr::parse("192.0.2.2:4000"), t0 + 1s, true);

    std::vector<uint8_t> again = seal(initial_header(init, scid, 1), 1, ping(), client_initial_keys(init), 1200);
    if (!c.decrypts) again.back() ^= 0x01;  // its authentication tag
    std::optional<Endpoint::Accepted> accepted;
    auto accept = [&](Instant at) {
      auto a = h.ep->accept(std::move(attempt), at, h.buf);
      ASSERT_TRUE(a) << a.error().cause.display();
      accepted.emplace(std::move(*a));
      h.exchange_events(accepted->handle, *accepted->connection);
    };
    if (c.accepted_first) {
      accept(t0);
      h.route(t0 + 2s, again, *accepted->connection);
    } else {
      EXPECT_FALSE(h.receive(t0 + 2s, again));
      accept(t0 + 2200ms);
    }
    ASSERT_TRUE(accepted);

    // A newcomer at 2.5 s takes the place silent longest.
    common::HandshakePlace newcomer = places->take(*common::SocketAddr::parse("192.0.2.3:4000"), t0 + 2500ms, true);
    ASSERT_TRUE(newcomer);
    const auto lost = accepted->connection->poll_place_lost(common::async::Waker());
    if (c.decrypts) {
      EXPECT_FALSE(lost);
      EXPECT_EQ(other.evicted(), common::Eviction::LongestSilent);
    } else {
      EXPECT_EQ(lost, common::Eviction::LongestSilent);
      EXPECT_FALSE(other.evicted());
    }
  }
}

TEST(EndpointAccept, HandshakeFailureUndoesTheConnection) {
  EndpointHarness h;
  ClientKey key;
  const ConnectionId init = cid_of(0xa8), scid = cid_of(0xc8);
  TransportParameters cp;
  cp.initial_src_cid = cid_of(0x99);  // not the packet's source CID
  QuicClient client(key.cred, encode(cp));
  client.step();
  auto first = seal(initial_header(init, scid, 0), 0, crypto_frame(0, client.take(0)), client_initial_keys(init), 1200);
  auto accepted = h.ep->accept(h.incoming(t0, first), t0, h.buf);
  ASSERT_FALSE(accepted);
  ASSERT_TRUE(accepted.error().cause.transport_error());
  EXPECT_EQ(accepted.error().cause.transport_error()->reason, "CID authentication failure");
  EXPECT_TRUE(accepted.error().response);  // an Initial carrying CONNECTION_CLOSE
  EXPECT_EQ(h.ep->connection_count(), 0u);
  EXPECT_EQ(h.ep->local_cid_count(), 0u);
  // The original destination CID no longer routes anywhere: a new attempt starts afresh.
  EXPECT_TRUE(h.receive(t0, first)->new_connection());
}

TEST(Handshake, Ngtcp2FirstFlight) {
  auto& log = LogCapture::start();
  EndpointHarness h;
  ClientKey key;
  const ConnectionId init = cid_of(0xb7, 18), scid = cid_of(0xb8, 12);
  Ngtcp2Client client(key.cred, init, scid);
  auto flight = client.first_flight();
  EXPECT_GE(flight.size(), 1200u);

  auto accepted = h.ep->accept(h.incoming(t0, flight), t0, h.buf);
  ASSERT_TRUE(accepted) << accepted.error().cause.display();
  Connection& conn = *accepted->connection;
  // The 1-RTT keys come with the client's Finished; the Handshake keys are there.
  EXPECT_EQ(ConnectionInternals::highest_space(conn), SpaceId::Handshake);
  EXPECT_EQ(ConnectionInternals::idle_timeout(conn), std::chrono::seconds(10));
  EXPECT_EQ(log.count("negotiated max idle timeout 10s"), 1u);
  EXPECT_EQ(conn.poll_endpoint_events(), EndpointEvent(EndpointEvent::NeedIdentifiers{t0, 7, PathId::ZERO}));
  // The parameters as ngtcp2 sent them (its initial_source_connection_id was checked, or the
  // accept had failed): what the connection keeps of them, and the effect of the others.
  EXPECT_EQ(ConnectionInternals::peer_params(conn).active_connection_id_limit.into_inner(), 8u);
  EXPECT_EQ(ConnectionInternals::streams(conn).initial_max_stream_data_bidi_local, uint64_t(1) << 18);
  EXPECT_EQ(ConnectionInternals::streams(conn).max[0], 10u);
  EXPECT_EQ(ConnectionInternals::streams(conn).max_data, uint64_t(1) << 20);
  EXPECT_EQ(ConnectionInternals::ack_delay(conn).peer_max_ack_delay, std::chrono::milliseconds(30));
  EXPECT_FALSE(take_crypto(conn, SpaceId::Initial).empty());
  EXPECT_FALSE(take_crypto(conn, SpaceId::Handshake).empty());
}


// 1-byte local CIDs, handed out in turn.
class OneByteCids final : public ConnectionIdGenerator {
 public:
  ConnectionId generate_cid() override {
    std::vector<uint8_t> b{next_++};
    return ConnectionId(b);
  }
  bool validate(const ConnectionId&) const override { return true; }
  std::size_t cid_len() const override { return 1; }
  std::optional<common::Duration> cid_lifetime() const override { return std::nullopt; }

 private:
  uint8_t next_ = 0;
};

// Initial keys of the real schedule, a scripted TLS session.
class ScriptedCrypto final : public CryptoServerConfig {
 public:
  std::optional<Keys> initial_keys(uint32_t, const ConnectionId& dcid) const override {
    return crypto::initial_keys(VersionFamily::V1, dcid.span(), true);
  }
  std::array<uint8_t, 16> retry_tag(uint32_t, const ConnectionId&, std::span<const uint8_t>) const override {
    return {};
  }
  std::unique_ptr<CryptoSession> start_session(uint32_t, const TransportParameters&) const override {
    return std::make_unique<FakeSession>();
  }
};

TEST(EndpointAccept, CidExhaustionRefuses) {
  auto cfg = std::make_shared<EndpointConfig>(EndpointConfig::default_config());
  cfg->connection_id_generator_factory = [] { return std::make_unique<OneByteCids>(); };
  auto sc = std::make_shared<ServerConfig>(ServerConfig::with_crypto(std::make_shared<ScriptedCrypto>()));
  sc->max_handshakes_per_source = sc->handshakes->max();  // every attempt comes from one address
  Endpoint ep(cfg, sc, true);
  const NetworkPath np = path_from("192.0.2.7:50000");
  std::vector<uint8_t> buf;
  auto attempt = [&](uint16_t i) {
    const ConnectionId dcid(std::vector<uint8_t>{0xd0, uint8_t(i >> 8), uint8_t(i), 1, 2, 3, 4, 5});
    auto bytes = seal(initial_header(dcid, cid_of(0xc9), 0), 0, ping(), client_initial_keys(dcid), 1200);
    buf.clear();
    auto e = ep.handle_datagram(t0, np, std::nullopt, common::BytesMut::copy_from(bytes), buf);
    EXPECT_TRUE(e && e->new_connection()) << i;
    return std::move(*e->new_connection());
  };
  Incoming last = attempt(1000);
  // 193 live 1-byte CIDs are more than three quarters of the space (256 - 64 = 192).
  for (uint16_t i = 0; i < 193; ++i) ASSERT_TRUE(ep.accept(attempt(i), t0, buf)) << i;
  auto refused = ep.accept(std::move(last), t0, buf);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().cause.kind(), ConnectionError::Kind::CidsExhausted);
  ASSERT_TRUE(refused.error().response);
  EXPECT_GT(refused.error().response->size, 0u);
}

}  // namespace

}  // namespace handshake_test_file
