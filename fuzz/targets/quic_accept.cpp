// The QUIC accept path under the fuzzer: datagrams from up to two clients into a real `Endpoint`
// (`handle_datagram`), its attempts accepted (`accept`), refused or ignored at once or later, and
// the server connections they become, through their handshakes: Initial, Handshake, 0-RTT and
// 1-RTT packets, coalesced in one datagram or not, CRYPTO frames cut, repeated, reordered or left
// with gaps, ACKs, any other frames, tokens (none, garbage, a NEW_TOKEN the server sent, or Retry
// tokens valid, for another address or expired), client addresses that change, and a virtual
// clock with every due timer fired. The TLS handshake is either the scripted one of
// scripted_tls.hpp (every run of an input identical) or the real GnuTLS server session against
// the in-memory GnuTLS client of the connection tests (TLS randomness changes the bytes, never
// their sizes or what this code does with them).
//
// Checks beyond not crashing:
//  - every datagram a server connection sends its client decodes with the client's keys (a client
//    follows the first connection its attempts became, not a later one): packets for the
//    client's first CID (other CIDs the input announced are not followed) come in long headers
//    of the client's version from one server CID, every one the client has keys for opens (but
//    for Handshake and 1-RTT packets after GnuTLS read a ClientHello with a changed byte: its
//    transcript, and so its keys, are no longer the client's), its frames decode, Initial and
//    Handshake packets carry only the frames those spaces allow;
//  - the server's transport parameters name the client's original destination CID, the server's
//    CID and the Retry CID exactly as the attempt used them (a Retry token lets in one attempt);
//  - an address no connection has validated never gets more than three times the bytes it sent;
//  - endpoint answers are written into their buffer; the endpoint's attempt count matches what is
//    pending, and once every connection has run out its timers the endpoint holds no connection,
//    attempt, buffered byte or connection ID.
//
// Input: a flags byte (bit 0: GnuTLS, bit 1: attempts decided by the input, bit 2: a small crypto
// buffer, bit 3: small attempt buffers, bit 4: a preferred address, bit 5: one attempt at a time,
// bit 6: a 2 s idle timeout, bit 7: the draft-29 version), then up to 48 steps, each an op byte
// (low 3 bits the kind, bit 3 the client) and its arguments; see `step`.
#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "fuzz_input.hpp"
#include "fuzz_quic.hpp"
#include "packet_forge.hpp"
#include "quic_tls_client.hpp"
#include "scripted_tls.hpp"
#include "velk-proto/crypto/tls_session.hpp"
#include "velk-proto/endpoint.hpp"
#include "velk-proto/frame.hpp"
#include "velk-proto/token.hpp"
#include "velk-proto/testing/connection_internals.hpp"

using namespace conn_test;
namespace stls = orv_fuzz::scripted_tls;

namespace {

constexpr std::size_t kMaxSteps = 48;
constexpr uint32_t kDraft29 = 0xff00001d;
const SystemTime kWallClock = SystemTime(std::chrono::seconds(1700000000));
// Client slot i sends from address i, or from address i + 2 after it moved.
const char* const kAddrs[] = {"192.0.2.7:50000", "[2001:db8::9]:443", "192.0.2.7:50001", "203.0.113.9:4000"};
const common::IpAddr kLocalIp = common::IpAddr::v4(198, 51, 100, 1);

// The GnuTLS server: an Ed25519 certificate, so that every signature has the same size.
struct GnutlsServer {
  gnutls_x509_crt_t crt = nullptr;
  gnutls_x509_privkey_t key = nullptr;
  std::shared_ptr<velk_proto::crypto::TlsServerCryptoConfig> crypto;
  GnutlsServer() {
    gnutls_x509_privkey_init(&key);
    gnutls_x509_privkey_generate(key, GNUTLS_PK_EDDSA_ED25519, 0, 0);
    gnutls_x509_crt_init(&crt);
    gnutls_x509_crt_set_version(crt, 3);
    unsigned char serial[] = {1};
    gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
    gnutls_x509_crt_set_activation_time(crt, time(nullptr) - 3600);
    gnutls_x509_crt_set_expiration_time(crt, time(nullptr) + 86400 * 365);
    gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, "localhost", 9);
    gnutls_x509_crt_set_key(crt, key);
    if (gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA512, 0) < 0) std::abort();
    gnutls_certificate_credentials_t cred;
    gnutls_certificate_allocate_credentials(&cred);
    gnutls_x509_crt_t list[] = {crt};
    gnutls_certificate_set_x509_key(cred, list, 1, key);
    auto tls = velk_proto::crypto::TlsServerConfig::create(cred, {"h3"});
    if (!tls) std::abort();
    crypto = *velk_proto::crypto::TlsServerCryptoConfig::create(*tls);
  }
};

// One TLS client of either kind.
struct ClientTls {
  std::unique_ptr<quic_tls_client::QuicClient> gnutls;
  std::unique_ptr<stls::Client> scripted;
  std::array<std::optional<Keys>, 3> cached;

  void feed(int level, std::span<const uint8_t> data) {
    if (gnutls) {
      if (gnutls->last_rc < 0 && gnutls->last_rc != GNUTLS_E_AGAIN) return;  // failed for good
      gnutls->feed(level, data);
    } else {
      scripted->feed(level, data);
    }
  }
  std::vector<uint8_t> take(int level) { return gnutls ? gnutls->take(level) : scripted->take(level); }
  const Keys* keys(int level) {
    if (!cached[level]) {
      if (gnutls) {
        if (gnutls->write_secret[level] && gnutls->read_secret[level]) cached[level] = gnutls->keys(level);
      } else {
        cached[level] = scripted->keys(level);
      }
    }
    return cached[level] ? &*cached[level] : nullptr;
  }
  std::optional<std::vector<uint8_t>> server_params() const { return gnutls ? gnutls->server_params : scripted->server_params(); }
};

enum class TokenKind { None, Raw, NewToken, Retry, RetryElsewhere, RetryExpired };

struct Client {
  int slot = 0;
  bool moved = false;
  uint32_t version = 1;
  ConnectionId first_dcid, scid;
  std::optional<ConnectionId> retry_odcid;  // the original destination CID inside a Retry token
  TokenKind token_kind = TokenKind::None;
  std::vector<uint8_t> token;
  ClientTls tls;
  Keys initial;
  std::optional<ConnectionId> server_cid;
  std::array<uint64_t, 3> next_pn{};
  std::array<std::vector<uint8_t>, 3> crypto_out;
  std::array<uint64_t, 3> crypto_sent{};
  std::array<std::map<uint64_t, std::vector<uint8_t>>, 3> crypto_in;
  std::array<uint64_t, 3> crypto_read{};
  std::array<std::optional<uint64_t>, 3> largest_rx, smallest_rx;
  bool params_checked = false;
  // GnuTLS derives the Handshake and 1-RTT keys from the transcript: after a ClientHello with a
  // changed byte the server's keys for those spaces are not the client's.
  bool keys_differ = false;
  // The client follows the first connection its attempts became. A later one (the first ran out
  // its idle time and the client kept sending Initials) has a handshake of its own, with another
  // server CID, that this client's state does not know: what it sends is not decoded.
  bool following = false;

  common::SocketAddr addr() const { return *common::SocketAddr::parse(kAddrs[slot + (moved ? 2 : 0)]); }
  void collect_output() {
    for (int l = 0; l < 3; ++l) {
      auto out = tls.take(l);
      crypto_out[l].insert(crypto_out[l].end(), out.begin(), out.end());
    }
  }
};

struct Conn {
  std::unique_ptr<Connection> conn;
  std::shared_ptr<Client> client;  // the attempt's client (even after its slot started another), if it follows this one
};

using SpaceIdx = int;  // 0 Initial, 1 Handshake, 2 Data (0-RTT and 1-RTT)

std::vector<uint8_t> ack_frame(uint64_t largest, uint64_t smallest) {
  std::vector<uint8_t> out;
  wire::BufWriter w(out);
  w.var_u64(0x02);
  w.var_u64(largest);
  w.var_u64(0);
  w.var_u64(0);
  w.var_u64(largest - smallest);
  return out;
}

bool allowed_in_handshake_spaces(const Frame& f) {
  if (const auto* c = f.get<Close>()) return c->connection() != nullptr;
  return f.is<frame::Padding>() || f.is<frame::Ping>() || f.is<frame::Ack>() || f.is<frame::Crypto>();
}

struct Run {
  uint8_t flags;
  std::shared_ptr<ServerConfig> server;
  std::shared_ptr<TransportConfig> transport = std::make_shared<TransportConfig>();
  std::unique_ptr<Endpoint> ep;
  Instant now = t0;
  std::vector<uint8_t> buf;
  std::array<std::shared_ptr<Client>, 2> clients;
  int attempts = 0;
  std::map<std::size_t, Conn> conns;
  std::deque<std::pair<Incoming, std::shared_ptr<Client>>> pending;
  std::map<common::SocketAddr, uint64_t> received_from, sent_to;
  std::set<common::SocketAddr> validated;
  std::vector<std::vector<uint8_t>> new_tokens;

  explicit Run(uint8_t f) : flags(f) {
    static const auto scripted = std::make_shared<const stls::ServerConfig>();
    std::shared_ptr<const crypto::CryptoServerConfig> crypto = scripted;
    if (flags & 1) {
      static GnutlsServer gnutls;
      crypto = gnutls.crypto;
    }
    server = std::make_shared<ServerConfig>(crypto, orv_fuzz::fixed_token_key());
    auto clock = std::make_shared<orv_fuzz::FixedTime>();
    clock->t = kWallClock;
    server->time_source = clock;
    server->validation_token.log = std::make_shared<BloomTokenLog>(4096, 8);
    if (flags & 4) transport->crypto_buffer_size = 2048;
    if (flags & 8) {
      server->incoming_buffer_size = 3000;
      server->incoming_buffers = velk_proto::incoming_buffer_budget(5000);
    }
    if (flags & 16) server->preferred_address_v4 = *common::SocketAddr::parse("198.51.100.1:4433");
    if (flags & 32) server->max_incoming = 1;
    if (flags & 64) transport->max_idle_timeout = wire::VarInt::from_u32(2000);
    server->transport = transport;
    ep = std::make_unique<Endpoint>(orv_fuzz::fixed_endpoint_config(), server, true);
  }

  // ---- attempts ----

  void new_attempt(int slot, orv_fuzz::Input& in) {
    static quic_tls_client::ClientKey ed25519_key;
    auto c = std::make_shared<Client>();
    c->slot = slot;
    c->version = (flags & 128) ? kDraft29 : 1;
    const int n = ++attempts;
    const uint8_t odcid_len = in.u8(), scid_len = in.u8();
    c->first_dcid = cid_of(uint8_t(0xa0 + n), odcid_len < 200 ? 8 : odcid_len % 21);
    c->scid = cid_of(uint8_t(0xc0 + n), scid_len < 200 ? 8 : scid_len % 21);
    const uint8_t token_choice = in.u8();
    switch (token_choice % 6) {
      case 1: {
        c->token_kind = TokenKind::Raw;
        auto raw = in.take(in.u8());
        c->token.assign(raw.begin(), raw.end());
        break;
      }
      case 2:
        if (!new_tokens.empty()) {
          c->token_kind = TokenKind::NewToken;
          c->token = new_tokens.back();
        }
        break;
      case 3:
      case 4:
      case 5: {
        // A Retry this server could have sent: the client now addresses the Retry's CID.
        c->token_kind = token_choice % 6 == 3 ? TokenKind::Retry : token_choice % 6 == 4 ? TokenKind::RetryElsewhere : TokenKind::RetryExpired;
        c->retry_odcid = c->first_dcid;
        c->first_dcid = cid_of(uint8_t(0xe0 + n), 8 + in.u8() % 13);
        common::SocketAddr for_addr = c->addr();
        // Another port than any client address has: with port ^ 1 a client that moved from
        // 50000 to 50001 sent from the very address the token names, and the token held.
        if (c->token_kind == TokenKind::RetryElsewhere) for_addr.port ^= 0x100;
        SystemTime issued = c->token_kind == TokenKind::RetryExpired ? kWallClock - std::chrono::seconds(60) : kWallClock;
        Token t{RetryTokenPayload{for_addr, *c->retry_odcid, c->first_dcid, server->retry_token_log->issue(), issued},
                {}};
        t.nonce.fill(uint8_t(n));
        c->token = t.encode(*orv_fuzz::fixed_token_key());
        break;
      }
      default: break;
    }
    c->initial = crypto::initial_keys(*crypto::version_family(c->version), c->first_dcid.span(), false);

    // The client's transport parameters.
    const uint8_t pf = in.u8();
    TransportParameters cp;
    cp.initial_src_cid = c->scid;
    if (pf & 1) cp.initial_src_cid = cid_of(0x99);
    if (pf & 2) cp.initial_src_cid.reset();
    cp.active_connection_id_limit = wire::VarInt::from_u32((pf & 4) ? 8 : 2);
    cp.initial_max_data = wire::VarInt::from_u32(1 << 20);
    cp.initial_max_stream_data_bidi_local = wire::VarInt::from_u32(1 << 16);
    cp.initial_max_streams_bidi = wire::VarInt::from_u32(10);
    if (pf & 8) cp.max_datagram_frame_size = wire::VarInt::from_u32(65535);
    if (pf & 16) cp.disable_active_migration = true;
    if (pf & 32) cp.min_ack_delay = wire::VarInt::from_u32(1000);
    if (pf & 64) cp.original_dst_cid = c->first_dcid;  // a client must not send it
    std::vector<uint8_t> params;
    cp.write(params);
    if (pf & 128) {
      // Bytes of the input after the encoded set: whatever the decoder makes of them.
      auto raw = in.take(in.u8());
      params.insert(params.end(), raw.begin(), raw.end());
    }

    if (flags & 1) {
      // The draft versions carry the parameters in their own extension.
      c->tls.gnutls = std::make_unique<quic_tls_client::QuicClient>(
          ed25519_key.cred, quic_tls_client::kClientPriority, std::vector<std::string>{"h3"},
          c->version == 1 ? 0x39u : 0xffa5u, std::move(params), std::nullopt);
      c->tls.gnutls->step();
    } else {
      // The scripted ClientHello: ALPN, SNI, the size of the server's certificate, parameters.
      const uint8_t hf = in.u8();
      std::vector<uint8_t> hello;
      const std::string alpn = (hf & 3) == 0 ? "h3" : (hf & 3) == 1 ? "" : "hq-interop";
      hello.push_back(uint8_t(alpn.size()));
      hello.insert(hello.end(), alpn.begin(), alpn.end());
      const std::string sni = (hf & 4) ? "peer.example" : "";
      hello.push_back(uint8_t(sni.size()));
      hello.insert(hello.end(), sni.begin(), sni.end());
      const uint16_t cert = (hf & 8) ? in.u16() % 12000 : 400;
      hello.push_back(uint8_t(cert >> 8));
      hello.push_back(uint8_t(cert));
      hello.insert(hello.end(), params.begin(), params.end());
      // The client's flight after the server's Finished: its raw key (Ed25519 or not), or an alert.
      std::vector<uint8_t> flight;
      if (hf & 16) {
        stls::message(flight, stls::kAlert, std::vector<uint8_t>{40});
      } else {
        std::vector<uint8_t> spki = ed25519_key.spki;
        if (hf & 32) spki[spki.size() - 1] ^= 1;  // still Ed25519
        if (hf & 64) spki.resize(91, 0x30);       // not Ed25519
        stls::message(flight, stls::kCertificate, spki);
        stls::message(flight, stls::kCertificateVerify, std::vector<uint8_t>(64, 0x5c));
        stls::message(flight, stls::kFinished, std::vector<uint8_t>(32, 0xf2));
      }
      c->tls.scripted = std::make_unique<stls::Client>(std::move(hello), std::move(flight));
    }
    c->collect_output();
    clients[slot] = std::move(c);
  }

  // ---- what a client sends ----

  // The client's next handshake bytes of a space. Spec: the length in 40-byte units (0: all), and
  // where they start: 0 where the last ended, 1 at 0 again, 2 after a gap, 3 overlapping what went
  // before; 4 to 7 as 0 with one byte changed (the TLS stack sees bytes no client would send).
  std::vector<uint8_t> crypto_chunk(Client& c, SpaceIdx s, uint8_t spec, orv_fuzz::Input& in) {
    const auto& out = c.crypto_out[s];
    uint64_t& sent = c.crypto_sent[s];
    const std::size_t len = (spec & 31) == 0 ? SIZE_MAX : std::size_t(spec & 31) * 40;
    const int mode = spec >> 5;
    uint64_t from = sent;
    if (mode == 1) from = 0;
    if (mode == 2) from = std::min<uint64_t>(sent + 8, out.size());
    if (mode == 3) from = sent / 2;
    const std::size_t n = std::min<std::size_t>(len, out.size() - from);
    if (mode != 2) sent = std::max<uint64_t>(sent, from + n);
    auto frame = crypto_frame(from, std::span(out).subspan(from, n));
    if (mode >= 4 && n > 0) {
      const std::size_t at = frame.size() - n + in.u16() % n;
      frame[at] ^= uint8_t(in.u8() | 1);
      if (s == 0 && c.tls.gnutls) c.keys_differ = true;
    }
    return frame;
  }

  std::vector<uint8_t> packet(Client& c, uint8_t ctl, orv_fuzz::Input& in, std::size_t min_len) {
    const int kind = ctl & 3;  // 0 Initial, 1 Handshake, 2 1-RTT, 3 0-RTT
    const SpaceIdx s = kind == 0 ? 0 : kind == 1 ? 1 : 2;
    std::vector<uint8_t> frames;
    if (ctl & 4) {
      auto f = crypto_chunk(c, s, in.u8(), in);
      frames.insert(frames.end(), f.begin(), f.end());
    }
    if ((ctl & 8) && c.largest_rx[s]) {
      auto f = ack_frame(*c.largest_rx[s], *c.smallest_rx[s]);
      frames.insert(frames.end(), f.begin(), f.end());
    }
    if (ctl & 16) {
      auto raw = in.take(in.u8());
      frames.insert(frames.end(), raw.begin(), raw.end());
    }
    if (ctl & 32) frames.push_back(0x01);  // PING
    if (frames.empty()) frames.push_back(0x01);
    const bool alternate = ctl & 64;
    const ConnectionId server_or_first = c.server_cid.value_or(c.first_dcid);
    uint64_t& next = c.next_pn[s];
    const uint64_t pn = (ctl & 128) && next > 0 ? next - 1 : next++;
    const Keys* keys = nullptr;
    Keys made_up;
    switch (kind) {
      case 0: {
        const ConnectionId& dcid = alternate ? server_or_first : c.first_dcid;
        Header h(InitialHeader{dcid, c.scid, common::Bytes::copy_from(c.token), PacketNumber::u32(uint32_t(pn)), c.version});
        return seal(h, pn, std::move(frames), c.initial, min_len);
      }
      case 1: keys = c.tls.keys(1); break;
      case 2: keys = c.tls.keys(2); break;
      default: break;
    }
    if (!keys) {
      // Keys the client does not have: made up (the scripted ones, which it may have guessed).
      made_up = stls::level_keys(kind == 1 ? 1 : 2, false);
      keys = &made_up;
    }
    if (kind == 1) {
      Header h(LongHeader{LongType::Handshake, alternate ? c.first_dcid : server_or_first, c.scid, PacketNumber::u32(uint32_t(pn)), c.version});
      return seal(h, pn, std::move(frames), *keys, min_len);
    }
    if (kind == 3) {
      Header h(LongHeader{LongType::ZeroRtt, alternate ? server_or_first : c.first_dcid, c.scid, PacketNumber::u32(uint32_t(pn)), c.version});
      return seal(h, pn, std::move(frames), *keys, min_len);
    }
    return seal(short_header(alternate ? c.first_dcid : server_or_first, pn), pn, std::move(frames), *keys, min_len);
  }

  // A datagram of one to three coalesced packets; with the pad flag its last packet fills it to
  // 1200 bytes; a byte may be flipped after sealing.
  void client_datagram(const std::shared_ptr<Client>& client, orv_fuzz::Input& in) {
    Client& c = *client;
    const uint8_t shape = in.u8();
    const int count = 1 + std::min(shape & 3, 2);
    std::vector<uint8_t> d;
    for (int i = 0; i < count; ++i) {
      const uint8_t ctl = in.u8();
      const bool last = i + 1 == count;
      const std::size_t min_len = last && (shape & 4) && d.size() < 1200 ? 1200 - d.size() : 0;
      auto p = packet(c, ctl, in, min_len);
      d.insert(d.end(), p.begin(), p.end());
    }
    if (shape & 8) {
      const std::size_t at = in.u16() % d.size();
      d[at] ^= uint8_t(1 + in.u8() % 255);
    }
    deliver(client, std::move(d));
  }

  void deliver(const std::shared_ptr<Client>& c, std::vector<uint8_t> d) {
    const common::SocketAddr from = c->addr();
    received_from[from] += d.size();
    buf.clear();
    auto ev = ep->handle_datagram(now, NetworkPath{from, kLocalIp}, std::nullopt, common::BytesMut::copy_from(d), buf);
    if (!ev) return;
    if (auto* routed = ev->connection_event()) {
      auto it = conns.find(routed->handle.value);
      FUZZ_CHECK(it != conns.end());
      it->second.conn->on_endpoint_event(std::move(routed->event));
    } else if (auto* inc = ev->new_connection()) {
      pending.emplace_back(std::move(*inc), c);
      if (!(flags & 2)) settle(0);
    } else if (auto* t = ev->response()) {
      FUZZ_CHECK(t->size == buf.size());
      sent_to[t->destination] += t->size;
      check_amplification(t->destination);
    }
    FUZZ_CHECK(ep->incoming_count() == pending.size());
  }

  // choice 0 accepts, 1 refuses, 2 ignores the oldest attempt.
  void settle(uint8_t choice) {
    if (pending.empty()) return;
    auto [inc, client] = std::move(pending.front());
    pending.pop_front();
    buf.clear();
    if (choice % 3 == 1) {
      auto t = ep->refuse(std::move(inc), buf);
      FUZZ_CHECK(t.size == buf.size());
      sent_to[t.destination] += t.size;
      check_amplification(t.destination);
      return;
    }
    if (choice % 3 == 2) {
      ep->ignore(std::move(inc));
      return;
    }
    auto accepted = ep->accept(std::move(inc), now, buf);
    if (!accepted) {
      (void)accepted.error().cause.display();
      if (accepted.error().response) {
        FUZZ_CHECK(accepted.error().response->size == buf.size());
        sent_to[accepted.error().response->destination] += buf.size();
      }
      return;
    }
    FUZZ_CHECK(!conns.contains(accepted->handle.value));
    if (client->following) client = nullptr;
    else client->following = true;
    conns.emplace(accepted->handle.value, Conn{std::move(accepted->connection), std::move(client)});
  }

  // ---- the server's side of every connection, as its driver would run it ----

  void note_validated(Connection& conn) {
    for (const auto& [id, ps] : ConnectionInternals::paths(conn)) {
      if (ps.data.validated) validated.insert(ps.data.network_path.remote);
      if (ps.prev && ps.prev->first.validated) validated.insert(ps.prev->first.network_path.remote);
    }
  }

  void check_amplification(const common::SocketAddr& to) {
    if (!validated.contains(to)) FUZZ_CHECK(sent_to[to] <= 3 * received_from[to]);
  }

  void service() {
    for (auto it = conns.begin(); it != conns.end();) {
      Connection& conn = *it->second.conn;
      const ConnectionHandle handle{it->first};
      for (int i = 0; i < 32; ++i) {
        auto deadline = conn.next_timeout();
        if (!deadline || *deadline > now) break;
        conn.on_timeout(now);
      }
      bool drained = false;
      while (auto e = conn.poll_endpoint_events()) {
        drained |= e->is_drained();
        if (auto back = ep->handle_event(handle, *e)) conn.on_endpoint_event(std::move(*back));
      }
      while (conn.poll()) {
      }
      Client* c = it->second.client.get();
      for (int i = 0; i < 32 && !drained; ++i) {
        auto t = conn.next_transmit(now, 10, buf);
        if (!t) break;
        FUZZ_CHECK(t->size == buf.size());
        note_validated(conn);
        const std::size_t seg = t->segment_size.value_or(t->size);
        for (std::size_t pos = 0; pos < t->size; pos += seg) {
          const std::size_t n = std::min(seg, t->size - pos);
          sent_to[t->destination] += n;
          check_amplification(t->destination);
          if (c) receive(*c, std::span(buf).subspan(pos, n));
        }
      }
      if (drained) it = conns.erase(it);
      else ++it;
    }
  }

  // ---- what the client makes of it ----

  void receive(Client& c, std::span<const uint8_t> datagram) {
    const uint32_t versions[] = {1, kDraft29};
    std::optional<common::BytesMut> rest = common::BytesMut::copy_from(datagram);
    while (rest && !rest->empty()) {
      auto d = PartialDecode::decode(std::move(*rest), c.scid.size(), versions, true);
      FUZZ_CHECK(d.has_value());
      rest = std::move(d->rest);
      PartialDecode& pd = d->packet;
      FUZZ_CHECK(!pd.is_0rtt() && !pd.is_retry() && !pd.is_version_negotiate());
      SpaceIdx s = 2;
      const Keys* keys = nullptr;
      // A CID the client announced in frames of the input may replace its first one.
      if (pd.dst_cid() != c.scid) return;
      if (pd.has_long_header()) {
        FUZZ_CHECK(pd.version() == c.version);
        const ConnectionId& src = pd.is_initial() ? std::get<ProtectedInitialHeader>(pd.header()).src_cid
                                                  : std::get<ProtectedLongHeader>(pd.header()).src_cid;
        if (!c.server_cid) c.server_cid = src;
        FUZZ_CHECK(src == *c.server_cid);
        s = pd.is_initial() ? 0 : 1;
        keys = s == 0 ? &c.initial : c.tls.keys(1);
      } else {
        keys = c.tls.keys(2);
      }
      if (!keys) return;  // the client cannot read this (yet)
      auto p = std::move(pd).finish(keys->header.remote.get());
      FUZZ_CHECK(p.has_value());
      const bool may_not_open = s > 0 && c.keys_differ;
      if (!p->reserved_bits_valid()) {
        FUZZ_CHECK(may_not_open);
        continue;
      }
      if (p->header.key_phase()) return;  // a key update: no longer followed here
      const uint64_t pn = *p->header.number()->expand(c.largest_rx[s] ? *c.largest_rx[s] + 1 : 0);
      if (!keys->packet.remote->decrypt(PathId::ZERO, pn, p->header_data.span(), p->payload)) {
        FUZZ_CHECK(may_not_open);
        continue;
      }
      c.largest_rx[s] = std::max(c.largest_rx[s].value_or(0), pn);
      c.smallest_rx[s] = std::min(c.smallest_rx[s].value_or(pn), pn);
      FrameIter it(std::move(p->payload).freeze());
      while (auto f = it.next()) {
        FUZZ_CHECK(f->has_value());
        const Frame& fr = **f;
        if (s < 2) FUZZ_CHECK(allowed_in_handshake_spaces(fr));
        if (const auto* cr = fr.get<frame::Crypto>()) {
          auto& slot = c.crypto_in[s][cr->offset];
          if (cr->data.size() > slot.size()) slot.assign(cr->data.begin(), cr->data.end());
        } else if (const auto* nt = fr.get<frame::NewToken>()) {
          FUZZ_CHECK(!nt->token.empty());
          if (new_tokens.size() < 4) new_tokens.emplace_back(nt->token.begin(), nt->token.end());
        }
      }
      feed_crypto(c, s);
    }
  }

  void feed_crypto(Client& c, SpaceIdx s) {
    auto& in = c.crypto_in[s];
    uint64_t& read = c.crypto_read[s];
    for (auto it = in.begin(); it != in.end() && it->first <= read;) {
      const uint64_t end = it->first + it->second.size();
      if (end > read) {
        c.tls.feed(s, std::span(it->second).subspan(read - it->first));
        read = end;
      }
      it = in.erase(it);
    }
    c.collect_output();
    check_server_params(c);
  }

  void check_server_params(Client& c) {
    if (c.params_checked) return;
    auto raw = c.tls.server_params();
    if (!raw) return;
    c.params_checked = true;
    auto p = TransportParameters::read(Side::Client, *raw);
    FUZZ_CHECK(p.has_value());
    FUZZ_CHECK(c.server_cid && p->initial_src_cid == c.server_cid);
    // A Retry token lets in one attempt: a later attempt of the same client (its first one refused
    // or ignored) is one without a token.
    if (c.token_kind == TokenKind::Retry && p->retry_src_cid) {
      FUZZ_CHECK(p->original_dst_cid == c.retry_odcid);
      FUZZ_CHECK(p->retry_src_cid == c.first_dcid);
    } else {
      FUZZ_CHECK(p->original_dst_cid == c.first_dcid);
      FUZZ_CHECK(!p->retry_src_cid);
    }
  }

  // ---- one step ----

  void step(orv_fuzz::Input& in) {
    const uint8_t op = in.u8();
    const int slot = (op >> 3) & 1;
    if (!clients[slot] && (op & 7) <= 3) new_attempt(slot, in);
    switch (op & 7) {
      case 0:
      case 1:
      case 2:
        client_datagram(clients[slot], in);
        break;
      case 3: {  // a datagram of raw bytes
        auto raw = in.take(in.u16() % 1500);
        deliver(clients[slot], std::vector<uint8_t>(raw.begin(), raw.end()));
        break;
      }
      case 4:
        new_attempt(slot, in);
        break;
      case 5:
        settle(op >> 4);
        break;
      case 6: {
        const uint8_t delay = in.u8();
        now = now + (delay < 200 ? std::chrono::milliseconds(delay) : std::chrono::milliseconds(1000 * (delay - 199)));
        break;
      }
      default:
        if (clients[slot]) clients[slot]->moved = !clients[slot]->moved;
        break;
    }
    service();
  }

  void finish() {
    while (!pending.empty()) settle(0);
    service();
    // Every connection runs out its timers: idle timeouts end even a handshake that stalled.
    for (int i = 0; i < 256 && !conns.empty(); ++i) {
      std::optional<Instant> next;
      for (auto& [h, c] : conns) {
        auto d = c.conn->next_timeout();
        if (d && (!next || *d < *next)) next = d;
      }
      FUZZ_CHECK(next.has_value());
      now = std::max(now, *next);
      service();
    }
    FUZZ_CHECK(conns.empty());
    FUZZ_CHECK(ep->connection_count() == 0);
    FUZZ_CHECK(ep->incoming_count() == 0);
    FUZZ_CHECK(ep->incoming_buffered_bytes() == 0);
    FUZZ_CHECK(ep->local_cid_count() == 0);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  orv_fuzz::format_and_drop_logs();
  orv_fuzz::Input in(data, size);
  Run run(in.u8());
  for (std::size_t i = 0; i < kMaxSteps && !in.empty(); ++i) run.step(in);
  run.finish();
  return 0;
}
