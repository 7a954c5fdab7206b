// The endpoint fed with crafted datagrams: routing, version negotiation, stateless resets,
// admission of first Initials, buffering for pending attempts, Initial closes and the events
// connections report back.
#include <gtest/gtest.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <functional>
#include <string>
#include <vector>

#include "alloc_counter.hpp"
#include "packet_forge.hpp"
#include "common/log.hpp"
#include "common/testing/log_capture.hpp"
#include "velk-proto/crypto/key_schedule.hpp"
#include "velk-proto/crypto/session.hpp"
#include "velk-proto/endpoint.hpp"
#include "velk-proto/frame.hpp"

namespace endpoint_test_file {

using namespace velk_proto;
using namespace velk_proto::crypto;

namespace {

const Instant t0 = Instant::from_nanos(10'000'000'000);
Instant at_ms(int64_t ms) { return t0 + std::chrono::milliseconds(ms); }

using common::testing::LogCapture;
using conn_test::read_retry;

// Server Initial keys from the key schedule; sessions are not needed to dispatch.
class InitialKeysOnly final : public CryptoServerConfig {
 public:
  std::optional<Keys> initial_keys(uint32_t version, const ConnectionId& dcid) const override {
    auto fam = version_family(version);
    if (!fam) return std::nullopt;
    return crypto::initial_keys(*fam, dcid.span(), true);
  }
  std::array<uint8_t, 16> retry_tag(uint32_t version, const ConnectionId& odcid, std::span<const uint8_t> p) const override {
    return crypto::retry_tag(*version_family(version), odcid.span(), p);
  }
  std::unique_ptr<CryptoSession> start_session(uint32_t, const TransportParameters&) const override { return nullptr; }
};

ConnectionId cid_of(uint8_t fill, std::size_t len = 8) {
  std::vector<uint8_t> b(len, fill);
  return ConnectionId(b);
}

NetworkPath path_from(const char* remote) { return NetworkPath{*common::SocketAddr::parse(remote), std::nullopt}; }

// A client's Initial sealed with the client keys for `dcid`, padded to `datagram_len` (or as
// small as it gets); `tail` is appended as coalesced packets.
std::vector<uint8_t> client_initial(const ConnectionId& dcid, const ConnectionId& scid, std::size_t datagram_len,
                                    std::vector<uint8_t> token = {}, uint32_t version = 1,
                                    const std::vector<uint8_t>& tail = {}, uint8_t extra_bits = 0) {
  auto keys = initial_keys(*version_family(version), dcid.span(), false);
  std::vector<uint8_t> buf;
  Header h(InitialHeader{dcid, scid, common::Bytes::copy_from(token), PacketNumber::u32(0), version});
  PartialEncode enc = h.encode(buf);
  buf[0] |= extra_bits;
  buf.push_back(0x01);  // PING
  std::size_t want = datagram_len > tail.size() ? datagram_len - tail.size() : 0;
  std::size_t min_len = buf.size() + 20 + keys.packet.local->tag_len();
  std::size_t plain_end = std::max(want, min_len) - keys.packet.local->tag_len();
  buf.resize(plain_end, 0);  // PADDING
  buf.resize(buf.size() + keys.packet.local->tag_len());
  enc.set_length(buf, buf.size() - enc.pn_offset());
  keys.packet.local->encrypt(PathId::ZERO, 0, buf, enc.header_len);
  keys.header.local->encrypt(enc.pn_offset(), buf);
  buf.insert(buf.end(), tail.begin(), tail.end());
  return buf;
}

// A long header with an unsupported version, padded to `len`.
std::vector<uint8_t> unknown_version(uint32_t version, std::size_t len) {
  std::vector<uint8_t> d = {0xc0, uint8_t(version >> 24), uint8_t(version >> 16), uint8_t(version >> 8), uint8_t(version)};
  d.push_back(8);
  d.insert(d.end(), 8, 0x11);
  d.push_back(8);
  d.insert(d.end(), 8, 0x22);
  d.resize(len, 0);
  return d;
}

std::vector<uint8_t> short_packet(const ConnectionId& dcid, std::size_t len, uint8_t fill = 0x33) {
  std::vector<uint8_t> d(std::max(len, 1 + dcid.size()), fill);
  d[0] = 0x40;
  for (std::size_t i = 0; i < dcid.size(); ++i) d[1 + i] = dcid[i];
  d.resize(len);
  return d;
}

struct Fixture {
  std::shared_ptr<EndpointConfig> config = std::make_shared<EndpointConfig>(EndpointConfig::default_config());
  std::shared_ptr<ServerConfig> server;
  std::unique_ptr<Endpoint> ep;
  std::vector<uint8_t> buf;
  std::size_t copies = 0;  // datagrams the endpoint kept, and so copied

  explicit Fixture(bool with_server = true) {
    config->rng_seed = std::array<uint8_t, 32>{7};
    if (with_server) server = std::make_shared<ServerConfig>(ServerConfig::with_crypto(std::make_shared<InitialKeysOnly>()));
    ep = std::make_unique<Endpoint>(config, server, true);
  }
  std::optional<DatagramEvent> feed(const std::vector<uint8_t>& d, const char* remote = "192.0.2.7:5000",
                                    Instant now = t0) {
    buf.clear();
    // Borrowed bytes, as the endpoint driver passes them: copied only when kept.
    const std::function<common::BytesMut()> own = [&] {
      ++copies;
      return common::BytesMut::copy_from(d);
    };
    return ep->handle_datagram(now, path_from(remote), std::nullopt, std::span<const uint8_t>(d), own, buf);
  }
};

uint32_t be32(const std::vector<uint8_t>& b, std::size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

}  // namespace

// Unsupported versions: answered only in datagrams of at least 1200 bytes, and only by a server.
TEST(Endpoint, VersionNegotiation) {
  struct Case {
    uint32_t version;
    std::size_t len;
    bool server;
    bool answered;
    uint32_t first_listed;
  };
  const Case cases[] = {
      {0x0a1a2a3a, 1200, true, true, 0x0a1a2a4a}, {0x12345678, 1200, true, true, 0x0a1a2a3a},
      {0x12345678, 1199, true, false, 0},         {0x0a1a2a3a, 30, true, false, 0},
      {0x12345678, 1200, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    auto& log = LogCapture::start();
    Fixture f(c.server);
    auto ev = f.feed(unknown_version(c.version, c.len));
    if (!c.answered) {
      EXPECT_FALSE(ev);
      EXPECT_EQ(log.count("dropping packet with unsupported version"), 1u);
      continue;
    }
    ASSERT_TRUE(ev && ev->response());
    const auto& d = f.buf;
    EXPECT_EQ(ev->response()->size, d.size());
    EXPECT_EQ(ev->response()->destination, *common::SocketAddr::parse("192.0.2.7:5000"));
    EXPECT_EQ(d[0] & 0xc0, 0xc0);
    EXPECT_EQ(be32(d, 1), 0u);
    EXPECT_EQ(d[5], 8);
    EXPECT_EQ(std::vector<uint8_t>(d.begin() + 6, d.begin() + 14), std::vector<uint8_t>(8, 0x22));
    EXPECT_EQ(d[14], 8);
    EXPECT_EQ(std::vector<uint8_t>(d.begin() + 15, d.begin() + 23), std::vector<uint8_t>(8, 0x11));
    std::vector<uint32_t> versions;
    for (std::size_t i = 23; i + 4 <= d.size(); i += 4) versions.push_back(be32(d, i));
    std::vector<uint32_t> expected = {c.first_listed, 1, 0xff00001d, 0xff00001e, 0xff00001f, 0xff000020, 0xff000021,
                                      0xff000022};
    EXPECT_EQ(versions, expected);
    EXPECT_EQ(log.count("sending version negotiation"), 1u);
  }
}

TEST(Endpoint, MalformedAndUnknownPacketsAreDropped) {
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    const char* log;
  };
  Fixture f;
  const Case cases[] = {
      {"truncated long header", {0xc0, 0, 0, 0, 1, 8, 1}, "malformed header: "},
      {"handshake for unknown connection", [] {
         std::vector<uint8_t> d = {0xe0, 0, 0, 0, 1, 8};
         d.insert(d.end(), 8, 0x44);
         d.push_back(0);
         d.push_back(0x40);
         d.push_back(30);
         d.resize(d.size() + 30, 0);
         return d;
       }(), "ignoring non-initial packet for unknown connection 4444444444444444"},
      {"short header, CID not ours", short_packet(cid_of(0x55), 60), "dropping packet with invalid CID"},
      {"initial below 1200 bytes", client_initial(cid_of(0x66), cid_of(0x77), 1199),
       "ignoring short initial for connection 6666666666666666"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& log = LogCapture::start();
    EXPECT_FALSE(f.feed(c.datagram));
    EXPECT_EQ(log.count(c.log), 1u);
  }
  EXPECT_EQ(f.ep->incoming_count(), 0u);
  EXPECT_EQ(f.copies, 0u);  // nothing dropped was copied first
}

TEST(Endpoint, InitialWithoutServerConfig) {
  auto& log = LogCapture::start();
  Fixture f(false);
  EXPECT_FALSE(f.feed(client_initial(cid_of(0x66), cid_of(0x77), 1200)));
  EXPECT_EQ(log.count("packet for unrecognized connection 6666666666666666"), 1u);
  EXPECT_EQ(f.copies, 0u);
}

// Initials beyond the limit on connection attempts are dropped before they are copied.
TEST(Endpoint, InitialsBeyondTheAttemptLimitAreNotCopied) {
  auto& log = LogCapture::start();
  Fixture f;
  f.server->max_incoming = 1;
  f.ep = std::make_unique<Endpoint>(f.config, f.server, true);
  auto first = f.feed(client_initial(cid_of(0x66), cid_of(0x77), 1200));
  ASSERT_TRUE(first && first->new_connection());
  EXPECT_EQ(f.copies, 1u);
  EXPECT_FALSE(f.feed(client_initial(cid_of(0x68), cid_of(0x77), 1200)));
  EXPECT_EQ(log.count("ignoring initial for connection 6868686868686868 due to saturation"), 1u);
  EXPECT_EQ(f.copies, 1u);
  f.ep->ignore(std::move(*first->new_connection()));
}

// Sizes: padding of [25, max) below a 60-byte datagram, max itself below 26.
TEST(Endpoint, StatelessResetSizes) {
  struct Case {
    std::size_t len;
    std::size_t min, max;  // reset length bounds, inclusive; 0 = none
  };
  const Case cases[] = {{60, 41, 58}, {40, 39, 39}, {22, 21, 21}, {21, 0, 0}, {1500, 41, 1498}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    auto& log = LogCapture::start();
    for (int rep = 0; rep < 20; ++rep) {
      Fixture f;
      f.config->rng_seed = std::array<uint8_t, 32>{uint8_t(rep)};
      f.ep = std::make_unique<Endpoint>(f.config, f.server, true);
      ConnectionId cid = f.ep->cid_generator().generate_cid();
      auto ev = f.feed(short_packet(cid, c.len));
      if (c.max == 0) {
        EXPECT_FALSE(ev);
        continue;
      }
      ASSERT_TRUE(ev && ev->response());
      const auto& d = f.buf;
      EXPECT_GE(d.size(), c.min);
      EXPECT_LE(d.size(), c.max);
      EXPECT_LT(d.size(), c.len);
      EXPECT_EQ(d[0] & 0xc0, 0x40);
      ResetToken t = ResetToken::create(*f.config->reset_key, cid);
      EXPECT_TRUE(std::equal(t.bytes.begin(), t.bytes.end(), d.end() - 16));
    }
    if (c.max == 0)
      EXPECT_EQ(log.count("ignoring unexpected 21 byte packet: not larger than minimum stateless reset size"), 20u);
    else
      EXPECT_EQ(log.count("sending stateless reset"), 20u);
  }
}

TEST(Endpoint, StatelessResetRateLimit) {
  auto& log = LogCapture::start();
  Fixture f;
  ConnectionId cid = f.ep->cid_generator().generate_cid();
  EXPECT_TRUE(f.feed(short_packet(cid, 60), "192.0.2.7:5000", at_ms(0)));
  EXPECT_FALSE(f.feed(short_packet(cid, 60), "192.0.2.7:5000", at_ms(10)));
  EXPECT_EQ(log.count("ignoring unexpected packet within minimum stateless reset interval"), 1u);
  EXPECT_TRUE(f.feed(short_packet(cid, 60), "192.0.2.7:5000", at_ms(20)));
  // A too-small datagram does not restart the interval.
  EXPECT_FALSE(f.feed(short_packet(cid, 21), "192.0.2.7:5000", at_ms(40)));
  EXPECT_TRUE(f.feed(short_packet(cid, 60), "192.0.2.7:5000", at_ms(41)));
}

TEST(Endpoint, FirstInitialBecomesAnAttempt) {
  Fixture f;
  // 1200 bytes, with a Handshake packet coalesced behind the Initial.
  std::vector<uint8_t> hs = {0xe0, 0, 0, 0, 1, 8};
  hs.insert(hs.end(), 8, 0x66);
  hs.push_back(8);
  hs.insert(hs.end(), 8, 0x77);
  hs.push_back(0x40);
  hs.push_back(40);
  hs.resize(hs.size() + 40, 0xab);
  auto ev = f.feed(client_initial(cid_of(0x66), cid_of(0x77), 1200, {}, 1, hs));
  ASSERT_TRUE(ev);
  Incoming* in = ev->new_connection();
  ASSERT_TRUE(in);
  EXPECT_EQ(in->orig_dst_cid(), cid_of(0x66));
  EXPECT_EQ(in->remote_cid(), cid_of(0x77));
  EXPECT_EQ(in->version(), 1u);
  EXPECT_EQ(in->header().number.value, 0u);
  ASSERT_TRUE(in->rest);
  EXPECT_EQ(in->rest->size(), hs.size());
  EXPECT_FALSE(in->token.validated);
  EXPECT_EQ(in->token.orig_dst_cid, cid_of(0x66));
  EXPECT_EQ(f.ep->incoming_count(), 1u);
  // The payload was opened with the attempt's Initial keys.
  EXPECT_EQ(in->packet.payload[0], 0x01);

  // A second datagram of the same attempt is buffered, not answered.
  auto& log = LogCapture::start();
  EXPECT_FALSE(f.feed(client_initial(cid_of(0x66), cid_of(0x77), 1200)));
  EXPECT_EQ(f.ep->incoming_buffered_bytes(), 1200u);
  EXPECT_EQ(log.count("ignoring"), 0u);
  f.ep->ignore(std::move(*in));
  EXPECT_EQ(f.ep->incoming_count(), 0u);
  EXPECT_EQ(f.ep->incoming_buffered_bytes(), 0u);
  // Once settled, the same CID is a new attempt again.
  auto again = f.feed(client_initial(cid_of(0x66), cid_of(0x77), 1200));
  ASSERT_TRUE(again && again->new_connection());
  f.ep->ignore(std::move(*again->new_connection()));
}

TEST(Endpoint, BufferLimitsForPendingAttempts) {
  Fixture f;
  auto sc = std::make_shared<ServerConfig>(*f.server);
  sc->incoming_buffer_size = 2500;
  sc->incoming_buffers = std::make_shared<common::SourceBudget>(3700, 3700);  // one source may take it all
  f.ep->set_server_config(sc);
  auto a = f.feed(client_initial(cid_of(0x61), cid_of(0x71), 1200));
  auto b = f.feed(client_initial(cid_of(0x62), cid_of(0x72), 1200));
  ASSERT_TRUE(a && b && a->new_connection() && b->new_connection());
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(f.feed(client_initial(cid_of(0x61), cid_of(0x71), 1200)));
  EXPECT_EQ(f.ep->incoming_buffered_bytes(), 2400u);  // the third exceeds the attempt's 2500
  EXPECT_FALSE(f.feed(client_initial(cid_of(0x62), cid_of(0x72), 1200)));
  EXPECT_EQ(f.ep->incoming_buffered_bytes(), 3600u);
  EXPECT_FALSE(f.feed(client_initial(cid_of(0x62), cid_of(0x72), 1200)));  // the total would pass 3700
  EXPECT_EQ(f.ep->incoming_buffered_bytes(), 3600u);
  f.ep->ignore(std::move(*a->new_connection()));
  EXPECT_EQ(f.ep->incoming_buffered_bytes(), 1200u);
  f.ep->ignore(std::move(*b->new_connection()));
}

// A 0-RTT packet to the attempt's CID, `len` bytes in all; its payload is never opened.
std::vector<uint8_t> zero_rtt_packet(const ConnectionId& dcid, const ConnectionId& scid, std::size_t len) {
  std::vector<uint8_t> d = {0xd0, 0, 0, 0, 1, uint8_t(dcid.size())};
  d.insert(d.end(), dcid.data(), dcid.data() + dcid.size());
  d.push_back(uint8_t(scid.size()));
  d.insert(d.end(), scid.data(), scid.data() + scid.size());
  const std::size_t rest = len - d.size() - 2;
  d.push_back(uint8_t(0x40 | (rest >> 8)));
  d.push_back(uint8_t(rest));
  d.resize(len, 0x5a);
  return d;
}

// An attempt keeps only what its handshake can use: further Initials of its client in datagrams
// of at least 1200 bytes. The server takes no early data, and a client pads every datagram that
// carries an Initial: the rest is dropped without a copy.
TEST(Endpoint, AttemptsKeepOnlyWhatTheirHandshakeCanUse) {
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    bool kept;
  };
  const ConnectionId dcid = cid_of(0x66), scid = cid_of(0x77);
  const Case cases[] = {
      {"an Initial of 1200 bytes", client_initial(dcid, scid, 1200), true},
      {"an Initial of 1472 bytes", client_initial(dcid, scid, 1472), true},
      {"an Initial in a datagram of 1199 bytes", client_initial(dcid, scid, 1199), false},
      {"a 0-RTT packet", zero_rtt_packet(dcid, scid, 1200), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto ev = f.feed(client_initial(dcid, scid, 1200));
    ASSERT_TRUE(ev && ev->new_connection());
    const std::size_t copies = f.copies;
    EXPECT_FALSE(f.feed(c.datagram));
    EXPECT_EQ(f.ep->incoming_buffered_bytes(), c.kept ? c.datagram.size() : 0u);
    EXPECT_EQ(f.copies, copies + (c.kept ? 1 : 0));
    f.ep->ignore(std::move(*ev->new_connection()));
  }
}

TEST(Endpoint, TooManyLiveAttemptsIsSaturation) {
  auto& log = LogCapture::start();
  Fixture f;
  auto sc = std::make_shared<ServerConfig>(*f.server);
  sc->max_incoming = 1;
  f.ep->set_server_config(sc);
  auto a = f.feed(client_initial(cid_of(0x61), cid_of(0x71), 1200));
  ASSERT_TRUE(a && a->new_connection());
  EXPECT_FALSE(f.feed(client_initial(cid_of(0x62), cid_of(0x72), 1200)));
  EXPECT_EQ(log.count("ignoring initial for connection 6262626262626262 due to saturation"), 1u);
  f.ep->ignore(std::move(*a->new_connection()));
}

// Opens an Initial close as the client would and returns the CONNECTION_CLOSE frame.
static ConnectionClose open_close(const std::vector<uint8_t>& d, const ConnectionId& orig_dcid,
                                         const ConnectionId& client_scid) {
  auto keys = initial_keys(VersionFamily::V1, orig_dcid.span(), false);
  auto pd = PartialDecode::decode(common::BytesMut::copy_from(d), 8, kDefaultSupportedVersions, true);
  EXPECT_TRUE(pd);
  EXPECT_FALSE(pd->rest);
  auto p = std::move(pd->packet).finish(keys.header.remote.get());
  EXPECT_TRUE(p);
  const auto& h = std::get<InitialHeader>(p->header.value);
  EXPECT_EQ(h.dst_cid, client_scid);
  EXPECT_EQ(h.src_cid.size(), 8u);
  EXPECT_NE(h.src_cid, orig_dcid);
  EXPECT_TRUE(h.token.empty());
  auto payload = std::move(p->payload);
  EXPECT_TRUE(keys.packet.remote->decrypt(PathId::ZERO, h.number.value, p->header_data.span(), payload));
  wire::Reader r(payload.span());
  EXPECT_EQ(*r.var_u64(), 0x1cu);
  ConnectionClose cc;
  cc.error_code = TransportErrorCode(*r.var_u64());
  (void)r.var_u64();
  auto len = *r.var_u64();
  auto reason = r.bytes(len);
  cc.reason = common::Bytes::copy_from(*reason);
  return cc;
}

TEST(Endpoint, DestinationCidLengthRule) {
  struct Case {
    std::size_t dcid_len;
    bool token;
    bool admitted;
  };
  const Case cases[] = {{4, false, false}, {4, true, false}, {8, true, true}, {8, false, true}, {20, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dcid_len * 10 + c.token);
    Fixture f;
    ConnectionId dcid = cid_of(0x31, c.dcid_len);
    auto ev = f.feed(client_initial(dcid, cid_of(0x41), 1200, c.token ? std::vector<uint8_t>(30, 9) : std::vector<uint8_t>{}));
    ASSERT_TRUE(ev);
    if (c.admitted) {
      ASSERT_TRUE(ev->new_connection());
      f.ep->ignore(std::move(*ev->new_connection()));
      continue;
    }
    ASSERT_TRUE(ev->response());
    EXPECT_LT(f.buf.size(), 1200u);  // not padded
    auto cc = open_close(f.buf, dcid, cid_of(0x41));
    EXPECT_EQ(cc.error_code, TransportErrorCode::PROTOCOL_VIOLATION);
    EXPECT_EQ(cc.reason.as_string_view(), "invalid destination CID length");
  }
}

TEST(Endpoint, RefuseSendsConnectionRefused) {
  Fixture f;
  auto ev = f.feed(client_initial(cid_of(0x66), cid_of(0x77), 1200));
  ASSERT_TRUE(ev && ev->new_connection());
  std::vector<uint8_t> out;
  Transmit t = f.ep->refuse(std::move(*ev->new_connection()), out);
  EXPECT_EQ(t.size, out.size());
  auto cc = open_close(out, cid_of(0x66), cid_of(0x77));
  EXPECT_EQ(cc.error_code, TransportErrorCode::CONNECTION_REFUSED);
  EXPECT_TRUE(cc.reason.empty());
  EXPECT_EQ(f.ep->incoming_count(), 0u);
}

// Known connections: by local CID (with its path), by original destination CID, by reset token.
TEST(Endpoint, RoutesToConnections) {
  Fixture f;
  ConnectionHandle h0 = f.ep->insert_connection(cid_of(0x66), cid_of(0), std::nullopt, path_from("192.0.2.7:5000"));
  ConnectionId loc = f.ep->new_cid(h0, PathId::ZERO);
  ConnectionHandle h1 = f.ep->insert_connection(cid_of(0x67), loc, std::nullopt, path_from("192.0.2.8:5000"));
  EXPECT_EQ(h0.value, 0u);
  EXPECT_EQ(h1.value, 1u);

  auto ev = f.feed(short_packet(loc, 80));
  ASSERT_TRUE(ev && ev->connection_event());
  EXPECT_EQ(ev->connection_event()->handle, h1);
  auto* dg = ev->connection_event()->event.datagram();
  ASSERT_TRUE(dg);
  EXPECT_EQ(dg->path_id, PathId::ZERO);
  EXPECT_EQ(dg->first_decode.len(), 80u);

  // A second path's CID carries its path id.
  auto issued = f.ep->issue_cids(t0, h1, PathId(1), 2);
  auto* ids = issued.new_identifiers();
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->ids.size(), 2u);
  EXPECT_EQ(ids->ids[0].sequence, 0u);
  EXPECT_EQ(ids->ids[1].sequence, 1u);
  EXPECT_EQ(ids->ids[1].reset_token, ResetToken::create(*f.config->reset_key, ids->ids[1].id));
  ev = f.feed(short_packet(ids->ids[1].id, 50));
  ASSERT_TRUE(ev && ev->connection_event());
  EXPECT_EQ(ev->connection_event()->event.datagram()->path_id, PathId(1));

  // A retransmitted Initial for the original destination CID, coalesced with 0-RTT.
  std::vector<uint8_t> zero_rtt = {0xd0, 0, 0, 0, 1, 8};
  zero_rtt.insert(zero_rtt.end(), 8, 0x67);
  zero_rtt.push_back(0);
  zero_rtt.push_back(0x40);
  zero_rtt.push_back(30);
  zero_rtt.resize(zero_rtt.size() + 30, 0);
  ev = f.feed(client_initial(cid_of(0x67), cid_of(0x77), 1200, {}, 1, zero_rtt));
  ASSERT_TRUE(ev && ev->connection_event());
  EXPECT_EQ(ev->connection_event()->handle, h1);
  ASSERT_TRUE(ev->connection_event()->event.datagram()->remaining);
  EXPECT_EQ(ev->connection_event()->event.datagram()->remaining->size(), zero_rtt.size());

  // The peer's reset token, only from the address it was registered for.
  std::array<uint8_t, 16> tb{};
  tb.fill(0x9d);
  ResetToken token(tb);
  EXPECT_FALSE(f.ep->handle_event(h0, EndpointEvent::ResetToken{*common::SocketAddr::parse("192.0.2.7:5000"),
                                                                 PathId::ZERO, token}));
  ConnectionId unknown = f.ep->cid_generator().generate_cid();
  auto reset_like = short_packet(unknown, 40, 0x9d);
  ev = f.feed(reset_like, "192.0.2.7:5000");
  ASSERT_TRUE(ev && ev->connection_event());
  EXPECT_EQ(ev->connection_event()->handle, h0);
  ev = f.feed(reset_like, "192.0.2.9:5000");
  ASSERT_TRUE(ev && ev->response());  // not routed: answered with our own reset
}

TEST(Endpoint, ConnectionEvents) {
  auto& log = LogCapture::start();
  Fixture f;
  const auto remote = *common::SocketAddr::parse("192.0.2.7:5000");
  ConnectionHandle a = f.ep->insert_connection(cid_of(0x61), f.ep->cid_generator().generate_cid(), std::nullopt,
                                               path_from("192.0.2.7:5000"));
  ConnectionHandle b = f.ep->insert_connection(cid_of(0x62), f.ep->cid_generator().generate_cid(), std::nullopt,
                                               path_from("192.0.2.7:5001"));
  EXPECT_EQ(f.ep->local_cid_count(), 2u);

  // NeedIdentifiers then retiring sequence 1 with more wanted: one new CID, numbered next.
  auto ev = f.ep->handle_event(a, EndpointEvent::NeedIdentifiers{t0, 3, PathId::ZERO});
  ASSERT_TRUE(ev && ev->new_identifiers());
  EXPECT_EQ(ev->new_identifiers()->ids.front().sequence, 1u);
  EXPECT_EQ(ev->new_identifiers()->cid_len, 8u);
  EXPECT_EQ(f.ep->local_cid_count(), 5u);
  ev = f.ep->handle_event(a, EndpointEvent::RetireConnectionId{t0, PathId::ZERO, 3, true});
  ASSERT_TRUE(ev && ev->new_identifiers());
  ASSERT_EQ(ev->new_identifiers()->ids.size(), 1u);
  EXPECT_EQ(ev->new_identifiers()->ids[0].sequence, 4u);
  EXPECT_EQ(log.count("local CID retired 3: "), 1u);
  EXPECT_FALSE(f.ep->handle_event(a, EndpointEvent::RetireConnectionId{t0, PathId::ZERO, 3, true}));
  EXPECT_FALSE(f.ep->handle_event(a, EndpointEvent::RetireConnectionId{t0, PathId(9), 0, true}));
  EXPECT_EQ(f.ep->local_cid_count(), 5u);

  // The same token from two connections for one address: the second wins, with a warning.
  ResetToken token(std::array<uint8_t, 16>{1, 2, 3});
  f.ep->handle_event(a, EndpointEvent::ResetToken{remote, PathId::ZERO, token});
  f.ep->handle_event(b, EndpointEvent::ResetToken{remote, PathId::ZERO, token});
  EXPECT_EQ(log.count("duplicate reset token"), 1u);
  auto pkt = short_packet(f.ep->cid_generator().generate_cid(), 40);
  std::copy(token.bytes.begin(), token.bytes.end(), pkt.end() - 16);
  auto routed = f.feed(pkt);
  ASSERT_TRUE(routed && routed->connection_event());
  EXPECT_EQ(routed->connection_event()->handle, b);
  f.ep->handle_event(b, EndpointEvent::RetireResetToken{PathId::ZERO});
  routed = f.feed(pkt, "192.0.2.7:5000", at_ms(100));
  ASSERT_TRUE(routed);
  EXPECT_TRUE(routed->response());

  // Draining changes nothing; Drained removes every route; a second Drained is only logged.
  EXPECT_FALSE(f.ep->handle_event(a, EndpointEvent::draining()));
  EXPECT_FALSE(f.ep->handle_event(a, EndpointEvent::drained()));
  EXPECT_EQ(f.ep->connection_count(), 1u);
  EXPECT_EQ(f.ep->local_cid_count(), 1u);
  EXPECT_FALSE(f.ep->handle_event(a, EndpointEvent::drained()));
  EXPECT_EQ(log.count("unknown connection drained"), 1u);
  // The freed handle is handed out again.
  EXPECT_EQ(f.ep->insert_connection(cid_of(0x63), cid_of(0x64), std::nullopt, path_from("192.0.2.7:5002")), a);
}

// Several connections behind one address each keep their own token: retiring one (or draining its
// connection) leaves the others routed.
TEST(Endpoint, ResetTokensOfOneAddressGoOneByOne) {
  Fixture f;
  const auto remote = *common::SocketAddr::parse("192.0.2.7:5000");
  std::vector<ConnectionHandle> conns;
  std::vector<ResetToken> tokens;
  for (uint8_t i = 0; i < 3; ++i) {
    conns.push_back(f.ep->insert_connection(cid_of(uint8_t(0x61 + i)), f.ep->cid_generator().generate_cid(),
                                            std::nullopt, path_from(("192.0.2.7:" + std::to_string(5001 + i)).c_str())));
    tokens.emplace_back(std::array<uint8_t, 16>{uint8_t(0xa0 + i), 7});
    EXPECT_FALSE(f.ep->handle_event(conns.back(), EndpointEvent::ResetToken{remote, PathId::ZERO, tokens.back()}));
  }
  // Which connection a reset-like packet with `i`'s token reaches; none when it is answered.
  auto routed_to = [&](std::size_t i, int ms, const char* from = "192.0.2.7:5000") -> std::optional<ConnectionHandle> {
    auto pkt = short_packet(f.ep->cid_generator().generate_cid(), 40);
    std::copy(tokens[i].bytes.begin(), tokens[i].bytes.end(), pkt.end() - 16);
    auto ev = f.feed(pkt, from, at_ms(ms));
    if (ev && ev->connection_event()) return ev->connection_event()->handle;
    return std::nullopt;
  };
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(routed_to(i, 0), conns[i]);
  // A token counts only from the address that announced it.
  EXPECT_FALSE(routed_to(1, 50, "192.0.2.7:5009"));
  EXPECT_FALSE(routed_to(1, 60, "192.0.2.8:5000"));
  f.ep->handle_event(conns[0], EndpointEvent::RetireResetToken{PathId::ZERO});
  EXPECT_FALSE(routed_to(0, 100));
  EXPECT_EQ(routed_to(1, 200), conns[1]);
  EXPECT_EQ(routed_to(2, 300), conns[2]);
  // A new token for a path replaces its old one.
  const ResetToken old = tokens[2];
  tokens[2] = ResetToken(std::array<uint8_t, 16>{0xb2, 7});
  f.ep->handle_event(conns[2], EndpointEvent::ResetToken{remote, PathId::ZERO, tokens[2]});
  EXPECT_EQ(routed_to(2, 400), conns[2]);
  tokens.push_back(old);
  EXPECT_FALSE(routed_to(3, 500));
  f.ep->handle_event(conns[1], EndpointEvent::drained());
  EXPECT_FALSE(routed_to(1, 600));
  EXPECT_EQ(routed_to(2, 700), conns[2]);
  f.ep->handle_event(conns[2], EndpointEvent::RetireResetToken{PathId::ZERO});
  EXPECT_FALSE(routed_to(2, 800));
}

TEST(Endpoint, UnsettledIncomingWarns) {
  auto& log = LogCapture::start();
  Fixture f;
  {
    auto ev = f.feed(client_initial(cid_of(0x66), cid_of(0x77), 1200));
    ASSERT_TRUE(ev && ev->new_connection());
  }
  EXPECT_EQ(log.count("velk_proto::Incoming dropped without passing to Endpoint::accept/refuse/retry/ignore"), 1u);
}

using EndpointDeathTest = ::testing::Test;
TEST(EndpointDeathTest, UnknownHandleIsABrokenInvariant) {
  Fixture f;
  EXPECT_DEATH(f.ep->handle_event(ConnectionHandle{5}, EndpointEvent::RetireResetToken{PathId::ZERO}), "invalid key");
}

namespace {
// Sequential IDs of a fixed length.
class CountingGenerator final : public ConnectionIdGenerator {
 public:
  explicit CountingGenerator(std::size_t len) : len_(len) {}
  ConnectionId generate_cid() override {
    std::vector<uint8_t> b(len_);
    uint64_t v = next_++;
    for (std::size_t i = 0; i < len_; ++i) b[len_ - 1 - i] = uint8_t(v >> (8 * i));
    return ConnectionId(b);
  }
  bool validate(const ConnectionId& c) const override { return c.size() == len_; }
  std::size_t cid_len() const override { return len_; }
  std::optional<common::Duration> cid_lifetime() const override { return std::nullopt; }

 private:
  std::size_t len_;
  uint64_t next_ = 0;
};

Fixture with_cid_len(std::size_t len) {
  Fixture f;
  f.config->connection_id_generator_factory = [len] { return std::make_unique<CountingGenerator>(len); };
  f.ep = std::make_unique<Endpoint>(f.config, f.server, true);
  return f;
}
}  // namespace

TEST(Endpoint, ThreeQuartersOfOneByteCidsIsSaturation) {
  auto& log = LogCapture::start();
  Fixture f = with_cid_len(1);
  ConnectionHandle h = f.ep->insert_connection(ConnectionId(), f.ep->cid_generator().generate_cid(), std::nullopt,
                                               path_from("192.0.2.7:5000"));
  for (int i = 1; i < 192; ++i) f.ep->new_cid(h, PathId::ZERO);
  ASSERT_EQ(f.ep->local_cid_count(), 192u);
  auto ev = f.feed(client_initial(cid_of(0x66), cid_of(0x77), 1200));
  ASSERT_TRUE(ev && ev->new_connection());
  f.ep->ignore(std::move(*ev->new_connection()));
  f.ep->new_cid(h, PathId::ZERO);  // the 193rd
  EXPECT_FALSE(f.feed(client_initial(cid_of(0x66), cid_of(0x77), 1200)));
  EXPECT_EQ(log.count("due to saturation"), 1u);
}

TEST(Endpoint, FourByteDcidMatchingTheLocalLength) {
  Fixture f = with_cid_len(4);
  auto ev = f.feed(client_initial(cid_of(0x31, 4), cid_of(0x41), 1200));
  ASSERT_TRUE(ev && ev->new_connection());
  f.ep->ignore(std::move(*ev->new_connection()));
  ev = f.feed(client_initial(cid_of(0x31, 4), cid_of(0x41), 1200, std::vector<uint8_t>(20, 1)));
  ASSERT_TRUE(ev && ev->response());
}

TEST(Endpoint, ZeroLengthCidsRouteByNetworkPath) {
  auto& log = LogCapture::start();
  Fixture f = with_cid_len(0);
  ConnectionHandle h = f.ep->insert_connection(cid_of(0x66), ConnectionId(), std::nullopt, path_from("192.0.2.7:5000"));
  EXPECT_EQ(f.ep->local_cid_count(), 0u);
  auto ev = f.feed(short_packet(ConnectionId(), 40));
  ASSERT_TRUE(ev && ev->connection_event());
  EXPECT_EQ(ev->connection_event()->handle, h);
  EXPECT_FALSE(f.feed(short_packet(ConnectionId(), 40), "192.0.2.7:5001"));
  EXPECT_EQ(log.count("dropping unrecognized short packet without ID"), 1u);
  f.ep->handle_event(h, EndpointEvent::drained());
  EXPECT_FALSE(f.feed(short_packet(ConnectionId(), 40)));
}

TEST(Endpoint, AdmissionChecks) {
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>(Fixture&)> datagram;
    const char* log;
    std::optional<TransportErrorCode> close;
  };
  const Case cases[] = {
      {"reserved bits", [](Fixture&) { return client_initial(cid_of(0x66), cid_of(0x77), 1200, {}, 1, {}, 0x0c); },
       "dropping connection attempt with invalid reserved bits", std::nullopt},
      {"version without Initial keys", [](Fixture&) { return client_initial(cid_of(0x66), cid_of(0x77), 1200, {}, 1); },
       "ignoring initial packet version 0x2", std::nullopt},
      {"retry token for another client",
       [](Fixture& f) {
         Token t{RetryTokenPayload{*common::SocketAddr::parse("198.51.100.1:1"), cid_of(0x55), cid_of(0x66),
                                   f.server->retry_token_log->issue(), std::chrono::system_clock::now()}};
         return client_initial(cid_of(0x66), cid_of(0x77), 1200, t.encode(*f.server->token_key));
       },
       "rejecting invalid retry token", TransportErrorCode::INVALID_TOKEN},
      {"header protection sample missing",
       [](Fixture&) {
         std::vector<uint8_t> d = {0xc3, 0, 0, 0, 1, 8};
         d.insert(d.end(), 8, 0x66);
         d.push_back(8);
         d.insert(d.end(), 8, 0x77);
         d.push_back(0);     // no token
         d.push_back(0x40);  // Length 6: too short for a sample
         d.push_back(6);
         d.resize(1200, 0);
         return d;
       },
       "unable to decode initial packet: ", std::nullopt},
      {"payload does not authenticate",
       [](Fixture&) {
         auto d = client_initial(cid_of(0x66), cid_of(0x77), 1200);
         d[d.size() - 3] ^= 0x40;  // inside the tag
         return d;
       },
       "failed to authenticate initial packet", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& log = LogCapture::start();
    Fixture f;
    if (std::string_view(c.name) == "version without Initial keys") {
      f.config->supported_versions = {2};
      f.ep = std::make_unique<Endpoint>(f.config, f.server, true);
    }
    std::vector<uint8_t> d = c.datagram(f);
    if (std::string_view(c.name) == "version without Initial keys") {
      // Same packet, version 2 on the wire (the keys above are v1's: the endpoint never gets that far).
      d[4] = 2;
    }
    auto ev = f.feed(d);
    EXPECT_EQ(log.count(c.log), 1u);
    EXPECT_EQ(f.ep->incoming_count(), 0u);
    if (!c.close) {
      EXPECT_FALSE(ev);
      continue;
    }
    ASSERT_TRUE(ev && ev->response());
    EXPECT_EQ(open_close(f.buf, cid_of(0x66), cid_of(0x77)).error_code, *c.close);
  }
}

// ---- handshakes in progress: Retry, shares and places ----

namespace {
struct ManualWallClock final : TimeSource {
  SystemTime t = SystemTime(std::chrono::seconds(1'700'000'000));
  SystemTime now() const override { return t; }
};

// The Initial a client from `from` sends after the Retry of its first one (its CIDs numbered by
// `n`), with the CIDs the Retry gave it; empty when no Retry came.
struct ProvenInitial {
  std::vector<uint8_t> initial;
  ConnectionId dcid, scid;
};
ProvenInitial proven_initial(Fixture& f, uint8_t n, const char* from, Instant now = t0) {
  f.feed(client_initial(cid_of(n), cid_of(uint8_t(n + 0x80), 6), 1200), from, now);
  auto retry = read_retry(f.buf);
  EXPECT_TRUE(retry);
  if (!retry) return {};
  return {client_initial(retry->scid, retry->dcid, 1200, retry->token), retry->scid, retry->dcid};
}

ngtcp2_cid ngtcp2_cid_of(const ConnectionId& c) {
  ngtcp2_cid out;
  ngtcp2_cid_init(&out, c.data(), c.size());
  return out;
}

// The endpoint's server configuration with the limits on handshakes in progress changed.
std::shared_ptr<ServerConfig> with_limits(Fixture& f, std::size_t retry_threshold, std::size_t max_handshakes) {
  auto sc = std::make_shared<ServerConfig>(*f.server);
  sc->retry_threshold = retry_threshold;
  sc->handshakes = common::HandshakePlaces::create(max_handshakes);
  f.ep->set_server_config(sc);
  return sc;
}
}  // namespace

// Past the threshold an Initial without a token gets a Retry and leaves nothing behind. The Retry
// is byte for byte what an independent stack writes for the same connection IDs and token, its
// integrity tag included, and smaller than the Initial it answers. It is decided on the header:
// the datagram is not copied, and nothing of ours is allocated for it.
TEST(Endpoint, RetryPastTheThreshold) {
  Fixture f;
  with_limits(f, 1, 1024);
  auto first = f.feed(client_initial(cid_of(0x61), cid_of(0x71), 1200));
  ASSERT_TRUE(first && first->new_connection());
  EXPECT_EQ(f.ep->handshakes_in_progress(), 1u);
  f.buf.reserve(1500);  // as the endpoint driver's
  const std::size_t copies = f.copies;

  const ConnectionId odcid = cid_of(0x62, 12), client_scid = cid_of(0x72, 6);
  const auto initial = client_initial(odcid, client_scid, 1200);
  test_alloc::Scope allocations;
  auto ev = f.feed(initial, "192.0.2.9:6000");
  EXPECT_EQ(allocations.count(), 0u);
  EXPECT_EQ(f.copies, copies);
  ASSERT_TRUE(ev && ev->response());
  EXPECT_EQ(ev->response()->destination, *common::SocketAddr::parse("192.0.2.9:6000"));
  EXPECT_EQ(ev->response()->size, f.buf.size());
  EXPECT_LT(f.buf.size(), initial.size() / 3);
  EXPECT_EQ(f.ep->incoming_count(), 1u);
  EXPECT_EQ(f.ep->handshakes_in_progress(), 1u);

  auto retry = read_retry(f.buf);
  ASSERT_TRUE(retry);
  EXPECT_EQ(retry->first, 0xf0);
  EXPECT_EQ(retry->version, 1u);
  EXPECT_EQ(retry->dcid, client_scid);
  EXPECT_EQ(retry->scid.size(), 8u);
  EXPECT_TRUE(f.ep->cid_generator().validate(retry->scid));
  std::vector<uint8_t> theirs(256);
  const ngtcp2_cid d = ngtcp2_cid_of(retry->dcid), sc = ngtcp2_cid_of(retry->scid), o = ngtcp2_cid_of(odcid);
  const ngtcp2_ssize n = ngtcp2_crypto_write_retry(theirs.data(), theirs.size(), NGTCP2_PROTO_VER_V1, &d, &sc, &o,
                                                   retry->token.data(), retry->token.size());
  ASSERT_GT(n, 0);
  theirs.resize(std::size_t(n));
  EXPECT_EQ(f.buf, theirs);
  f.ep->ignore(std::move(*first->new_connection()));
}

// The client's next Initial goes to the Retry's source CID and carries its token. From the same
// address within the token's 15 seconds it is let in as validated, however many handshakes are in
// progress, with the connection IDs the server's transport parameters must name; from another
// address or later it is refused with INVALID_TOKEN; a damaged token counts as none.
TEST(Endpoint, RetryTokenOfTheNextInitial) {
  enum class Outcome { Admitted, InvalidToken, RetryAgain };
  struct Case {
    const char* name;
    const char* from;
    int later_s;
    bool damaged;
    Outcome outcome;
  };
  const Case cases[] = {
      {"same address", "192.0.2.9:6000", 0, false, Outcome::Admitted},
      {"15 s later", "192.0.2.9:6000", 15, false, Outcome::Admitted},
      {"16 s later", "192.0.2.9:6000", 16, false, Outcome::InvalidToken},
      {"other port", "192.0.2.9:6001", 0, false, Outcome::InvalidToken},
      {"other address", "192.0.2.10:6000", 0, false, Outcome::InvalidToken},
      {"damaged token", "192.0.2.9:6000", 0, true, Outcome::RetryAgain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto sc = with_limits(f, 0, 1024);  // every attempt of an address not yet proven gets a Retry
    auto clock = std::make_shared<ManualWallClock>();
    sc->time_source = clock;
    const ConnectionId odcid = cid_of(0x62, 12), client_scid = cid_of(0x72, 6);
    ASSERT_TRUE(f.feed(client_initial(odcid, client_scid, 1200), "192.0.2.9:6000"));
    auto retry = read_retry(f.buf);
    ASSERT_TRUE(retry);
    if (c.damaged) retry->token[3] ^= 1;
    clock->t += std::chrono::seconds(c.later_s);

    auto ev = f.feed(client_initial(retry->scid, client_scid, 1200, retry->token), c.from);
    ASSERT_TRUE(ev);
    switch (c.outcome) {
      case Outcome::Admitted: {
        ASSERT_TRUE(ev->new_connection());
        const Incoming& inc = *ev->new_connection();
        ASSERT_TRUE(inc.token.retry_number);
        EXPECT_EQ(inc.token, (IncomingToken{retry->scid, odcid, true, inc.token.retry_number}));
        EXPECT_EQ(f.ep->handshakes_in_progress(), 1u);
        f.ep->ignore(std::move(*ev->new_connection()));
        break;
      }
      case Outcome::InvalidToken:
        ASSERT_TRUE(ev->response());
        EXPECT_EQ(open_close(f.buf, retry->scid, client_scid).error_code, TransportErrorCode::INVALID_TOKEN);
        break;
      case Outcome::RetryAgain:
        ASSERT_TRUE(ev->response());
        ASSERT_TRUE(read_retry(f.buf));
        EXPECT_EQ(f.buf[0], 0xf0);
        break;
    }
    EXPECT_EQ(f.ep->incoming_count(), 0u);
  }
}

// A Retry token lets in the one attempt its Retry answered. Put on an Initial to a fresh CID, or
// used a second time once its attempt is gone, it counts as no token: the Initial gets a Retry of
// its own, and one Retry never lets in more than one handshake.
TEST(Endpoint, RetryTokenStartsOneHandshake) {
  struct Case {
    const char* name;
    bool fresh_cid;
  };
  const Case cases[] = {{"replayed under a fresh connection ID", true}, {"used twice", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    with_limits(f, 0, 1024);
    const ConnectionId client_scid = cid_of(0x72, 6);
    ASSERT_TRUE(f.feed(client_initial(cid_of(0x62, 12), client_scid, 1200)));
    auto retry = read_retry(f.buf);
    ASSERT_TRUE(retry);
    auto first = f.feed(client_initial(retry->scid, client_scid, 1200, retry->token));
    ASSERT_TRUE(first && first->new_connection());
    EXPECT_TRUE(first->new_connection()->token.validated);
    f.ep->ignore(std::move(*first->new_connection()));

    const ConnectionId dcid = c.fresh_cid ? cid_of(0x63, 8) : retry->scid;
    auto replayed = f.feed(client_initial(dcid, client_scid, 1200, retry->token));
    ASSERT_TRUE(replayed && replayed->response());
    auto again = read_retry(f.buf);
    ASSERT_TRUE(again);
    EXPECT_NE(again->token, retry->token);
    EXPECT_EQ(f.ep->handshakes_in_progress(), 0u);
  }
}

// A Retry token is used up only by an Initial that authenticates: packets forged from the
// client's address with its genuine token (copied from its Initial) but a payload of their own
// are dropped, and the client's Initial still gets in with the token.
TEST(Endpoint, ForgedInitialDoesNotUseUpAGenuineToken) {
  Fixture f;
  with_limits(f, 0, 1024);
  const ConnectionId client_scid = cid_of(0x72, 6);
  ASSERT_TRUE(f.feed(client_initial(cid_of(0x62, 12), client_scid, 1200)));
  auto retry = read_retry(f.buf);
  ASSERT_TRUE(retry);
  const auto genuine = client_initial(retry->scid, client_scid, 1200, retry->token);
  auto forged = genuine;
  forged[forged.size() - 3] ^= 0x40;  // inside the tag
  for (int i = 0; i < 3; ++i) {
    auto ev = f.feed(forged);
    EXPECT_FALSE(ev);
    // Were it taken on, its connection would fail to authenticate it and go.
    if (ev && ev->new_connection()) f.ep->ignore(std::move(*ev->new_connection()));
  }
  EXPECT_EQ(f.ep->handshakes_in_progress(), 0u);
  auto ev = f.feed(genuine);
  ASSERT_TRUE(ev && ev->new_connection());
  EXPECT_TRUE(ev->new_connection()->token.validated);
  f.ep->ignore(std::move(*ev->new_connection()));
}

// One source (an IPv4 address, an IPv6 /64) holds at most its share of the handshakes in progress,
// however few others there are: at its share its attempts not yet proven get a Retry, and its
// proven ones wait, while another source still gets in. Proven attempts have a share of their
// own, so that Initials forged in a source's name (never proven) do not lock its real clients
// out; a settled attempt gives its place back.
TEST(Endpoint, EachSourceHoldsItsShareOfHandshakes) {
  Fixture f;
  auto sc = with_limits(f, 1024, 1024);
  sc->max_handshakes_per_source = 2;
  std::vector<Incoming> held;
  uint8_t next = 0x10;
  // A first Initial without a token from `from`: the attempt, or the answer (a Retry, a close).
  auto attempt = [&](const char* from) {
    const uint8_t n = next++;
    return f.feed(client_initial(cid_of(n), cid_of(uint8_t(n + 0x80), 6), 1200), from);
  };
  auto admitted = [&](std::optional<DatagramEvent> ev) {
    if (!ev || !ev->new_connection()) return false;
    held.push_back(std::move(*ev->new_connection()));
    return true;
  };
  // The Initial that follows the Retry of `ev` with its token.
  auto follow = [&](std::optional<DatagramEvent> ev, const char* from) -> std::optional<DatagramEvent> {
    auto retry = ev && ev->response() ? read_retry(f.buf) : std::nullopt;
    if (!retry) return std::nullopt;
    return f.feed(client_initial(retry->scid, retry->dcid, 1200, retry->token), from);
  };

  const char* const a = "192.0.2.9:6000";
  EXPECT_TRUE(admitted(attempt(a)));
  EXPECT_TRUE(admitted(attempt("192.0.2.9:6001")));
  auto over = attempt(a);
  ASSERT_TRUE(over && over->response());
  EXPECT_EQ(f.buf[0], 0xf0);  // a Retry, keeping nothing
  EXPECT_EQ(f.ep->incoming_count(), 2u);
  // Proven by their Retries, two more get in; past those the source's proven attempts wait,
  // unanswered.
  EXPECT_TRUE(admitted(follow(std::move(over), a)));
  EXPECT_TRUE(admitted(follow(attempt(a), a)));
  ASSERT_TRUE(attempt(a));
  auto retry = read_retry(f.buf);
  ASSERT_TRUE(retry);
  const auto proven = client_initial(retry->scid, retry->dcid, 1200, retry->token);
  EXPECT_FALSE(f.feed(proven, a));
  EXPECT_EQ(f.ep->incoming_count(), 4u);
  // Other sources are not touched: another address, and one IPv6 /64 beside another.
  EXPECT_TRUE(admitted(attempt("192.0.2.10:6000")));
  EXPECT_TRUE(admitted(attempt("[2001:db8:0:1::5]:6000")));
  EXPECT_TRUE(admitted(attempt("[2001:db8:0:1::6]:6000")));
  auto same_64 = attempt("[2001:db8:0:1::7]:6000");
  EXPECT_TRUE(same_64 && same_64->response() && f.buf[0] == 0xf0);
  EXPECT_TRUE(admitted(attempt("[2001:db8:0:2::5]:6000")));
  // A settled proven attempt makes room for its source again: the waiting one starts, its client
  // sending nothing again.
  EXPECT_FALSE(f.ep->start_waiting(t0, f.buf));
  f.ep->ignore(std::move(held[2]));
  held.erase(held.begin() + 2);
  EXPECT_TRUE(admitted(f.ep->start_waiting(t0, f.buf)));
  EXPECT_EQ(f.ep->waiting_count(), 0u);
  for (auto& inc : held) f.ep->ignore(std::move(inc));
  EXPECT_EQ(f.ep->handshakes_in_progress(), 0u);
}

// Proven attempts that find their source at its share of proven handshakes wait, each started as
// soon as one of the source's proven handshakes ends, without its client sending anything again:
// clients behind one address that start together wait about a handshake, not for their own
// retransmission. The client's datagrams meanwhile are buffered for its attempt. A source's
// waiting attempts are bounded (twice its share; past that its proven Initials go unanswered),
// one that waited past its handshake deadline goes, and one that finds every place among the
// handshakes taken takes the place of the handshake silent longest.
TEST(Endpoint, ProvenAttemptsOverTheShareWaitForRoom) {
  Fixture f;
  auto sc = with_limits(f, 0, 5);  // every first Initial gets a Retry
  sc->max_handshakes_per_source = 2;
  uint8_t next = 0x10;
  auto proven = [&](const char* from) { return proven_initial(f, next++, from); };
  const char* const a = "192.0.2.9:6000";
  std::vector<Incoming> held;
  for (int i = 0; i < 2; ++i) {
    auto ev = f.feed(proven(a).initial, a);
    ASSERT_TRUE(ev && ev->new_connection());
    held.push_back(std::move(*ev->new_connection()));
  }
  std::vector<ProvenInitial> waiting;
  for (int i = 0; i < 5; ++i) {
    waiting.push_back(proven(a));
    EXPECT_FALSE(f.feed(waiting.back().initial, a));
  }
  EXPECT_EQ(f.ep->waiting_count(), 4u);  // the fifth went unanswered, and is not kept
  EXPECT_EQ(f.ep->handshakes_in_progress(), 2u);
  EXPECT_FALSE(f.ep->start_waiting(t0, f.buf));
  // A waiting client's Initial again: buffered for its attempt, not a new one.
  EXPECT_FALSE(f.feed(waiting[0].initial, a));
  EXPECT_EQ(f.ep->waiting_count(), 4u);
  EXPECT_EQ(f.ep->incoming_buffered_bytes(), 1200u);

  // A proven handshake of the source ends: the oldest waiting attempt starts, with what was
  // buffered for it; then the source is at its share again.
  f.ep->ignore(std::move(held[0]));
  held.erase(held.begin());
  auto started = f.ep->start_waiting(at_ms(1), f.buf);
  ASSERT_TRUE(started && started->new_connection());
  Incoming& first = *started->new_connection();
  EXPECT_EQ(first.orig_dst_cid(), waiting[0].dcid);
  EXPECT_TRUE(first.token.validated);
  EXPECT_EQ(first.received_at, t0);
  EXPECT_EQ(f.ep->incoming_buffered_bytes(), 1200u);
  EXPECT_FALSE(f.ep->start_waiting(at_ms(1), f.buf));
  EXPECT_EQ(f.ep->waiting_count(), 3u);
  held.push_back(std::move(first));

  // Other sources take the last places (5) while the next waiting attempt's turn comes: it takes
  // the place of the handshake silent longest.
  auto other = f.feed(proven("192.0.2.10:6000").initial, "192.0.2.10:6000");
  ASSERT_TRUE(other && other->new_connection());
  held.push_back(std::move(*other->new_connection()));
  auto unproven_room = f.feed(proven("192.0.2.11:6000").initial, "192.0.2.11:6000");
  ASSERT_TRUE(unproven_room && unproven_room->new_connection());
  held.push_back(std::move(*unproven_room->new_connection()));
  EXPECT_EQ(f.ep->handshakes_in_progress(), 4u);
  f.ep->ignore(std::move(held[0]));  // a proven handshake of `a`: 3 in progress
  held.erase(held.begin());
  auto refill = f.feed(proven("192.0.2.12:6000").initial, "192.0.2.12:6000");
  ASSERT_TRUE(refill && refill->new_connection());
  held.push_back(std::move(*refill->new_connection()));
  auto refill2 = f.feed(proven("192.0.2.13:6000").initial, "192.0.2.13:6000");
  ASSERT_TRUE(refill2 && refill2->new_connection());
  held.push_back(std::move(*refill2->new_connection()));
  EXPECT_EQ(f.ep->handshakes_in_progress(), 5u);
  auto second = f.ep->start_waiting(at_ms(2), f.buf);
  ASSERT_TRUE(second && second->new_connection());
  EXPECT_EQ(second->new_connection()->orig_dst_cid(), waiting[1].dcid);
  EXPECT_EQ(sc->handshakes->evicted(common::Eviction::LongestSilent), 1u);
  EXPECT_EQ(sc->handshakes->in_use(), 5u);
  held.push_back(std::move(*second->new_connection()));
  EXPECT_EQ(f.ep->waiting_count(), 2u);

  // The handshake deadline (10 s from the first Initial) passes: the rest go, unanswered.
  for (auto& inc : held) f.ep->ignore(std::move(inc));
  held.clear();
  EXPECT_FALSE(f.ep->start_waiting(at_ms(10'000), f.buf));
  EXPECT_EQ(f.ep->waiting_count(), 0u);
  EXPECT_EQ(f.ep->incoming_buffered_bytes(), 0u);
  EXPECT_EQ(f.ep->handshakes_in_progress(), 0u);
  // Their clients' Initials are new attempts again (their tokens were used: a Retry).
  auto again = f.feed(waiting[2].initial, a);
  ASSERT_TRUE(again && again->response());
  EXPECT_TRUE(read_retry(f.buf));

  // A source whose last waiting attempt started, and whose handshakes all ended before the next
  // look at the waiting attempts: nothing is left to start.
  for (int i = 0; i < 2; ++i) {
    auto ev = f.feed(proven(a).initial, a);
    ASSERT_TRUE(ev && ev->new_connection());
    held.push_back(std::move(*ev->new_connection()));
  }
  EXPECT_FALSE(f.feed(proven(a).initial, a));
  ASSERT_EQ(f.ep->waiting_count(), 1u);
  f.ep->ignore(std::move(held[0]));
  auto last = f.ep->start_waiting(t0, f.buf);
  ASSERT_TRUE(last && last->new_connection());
  f.ep->ignore(std::move(held[1]));
  f.ep->ignore(std::move(*last->new_connection()));
  held.clear();
  EXPECT_FALSE(f.ep->start_waiting(t0, f.buf));
  EXPECT_EQ(f.ep->handshakes_in_progress(), 0u);
}

// Datagrams to a waiting attempt's CID, which its client may send for as long as it waits, are
// kept up to what a handshake needs (16 KiB: 13 of 1200 bytes), and one source's attempts keep at
// most its share of what all attempts may keep once half of that is held: one address that
// floods the CIDs of its waiting attempts leaves another source's attempt room for its own.
TEST(Endpoint, WhatWaitingAttemptsBufferIsBoundedPerAttemptAndSource) {
  Fixture f;
  auto sc = with_limits(f, 0, 64);  // every first Initial gets a Retry
  sc->max_handshakes_per_source = 2;
  auto budget = std::make_shared<common::SourceBudget>(40'000, 10'000, 20'000);
  sc->incoming_buffers = budget;
  uint8_t next = 0x10;
  auto proven = [&](const char* from) { return proven_initial(f, next++, from).initial; };
  const char* const a = "192.0.2.9:6000";
  std::vector<Incoming> held;
  std::vector<std::vector<uint8_t>> initials;  // of a's attempts, handed out and waiting
  for (int i = 0; i < 6; ++i) {
    initials.push_back(proven(a));
    auto ev = f.feed(initials.back(), a);
    if (ev && ev->new_connection()) held.push_back(std::move(*ev->new_connection()));
  }
  ASSERT_EQ(held.size(), 2u);
  ASSERT_EQ(f.ep->waiting_count(), 4u);

  // One waiting attempt's client sends its Initial again and again: 13 are kept.
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(f.feed(initials[2], a));
  EXPECT_EQ(f.ep->incoming_buffered_bytes(), 13u * 1200);
  // The rest of the source's attempts flood as well: the source stops at the open part (20,000),
  // past its share (10,000).
  for (std::size_t k = 0; k < initials.size(); ++k)
    for (int i = 0; i < 20; ++i) f.feed(initials[k], a);
  EXPECT_EQ(f.ep->incoming_buffered_bytes(), 16u * 1200);
  EXPECT_EQ(budget->held_by(common::IpAddr::v4(192, 0, 2, 9)), 16u * 1200);

  // Another source's attempt keeps every datagram its client sends.
  const char* const b = "192.0.2.10:6000";
  const auto other = proven(b);
  auto ev = f.feed(other, b);
  ASSERT_TRUE(ev && ev->new_connection());
  held.push_back(std::move(*ev->new_connection()));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(f.feed(other, b));
  EXPECT_EQ(f.ep->incoming_buffered_bytes(), 19u * 1200);

  // Every byte comes back as the attempts go.
  for (auto& inc : held) f.ep->ignore(std::move(inc));
  EXPECT_FALSE(f.ep->start_waiting(at_ms(10'000), f.buf));
  EXPECT_EQ(f.ep->waiting_count(), 0u);
  EXPECT_EQ(f.ep->incoming_buffered_bytes(), 0u);
  EXPECT_EQ(budget->held(), 0u);
}

// The process's connections over all its transports, in which a connection takes its place once
// its peer proved its key (the server takes it): an attempt takes none, and one from a source the
// limit would not admit now is refused with CONNECTION_REFUSED, keeping nothing, not sent a Retry
// first, and counted as refused. Below half of the limit one source gets any number of places;
// from half on, a source at its share is refused while another still gets in.
TEST(Endpoint, AttemptsTheConnectionLimitWouldNotAdmitAreRefused) {
  Fixture f;
  auto sc = with_limits(f, 1024, 1024);
  auto limit = common::ConnectionLimit::create(4);  // a share of 1 from 2 in use
  sc->connection_limit = limit;
  uint8_t next = 0x10;
  auto attempt = [&](const char* from) {
    const uint8_t n = next++;
    return f.feed(client_initial(cid_of(n), cid_of(uint8_t(n + 0x80), 6), 1200), from);
  };
  auto refused = [&](std::optional<DatagramEvent> ev) {
    return ev && ev->response() && f.buf[0] != 0xf0 &&
           open_close(f.buf, cid_of(uint8_t(next - 1)), cid_of(uint8_t(next - 1 + 0x80), 6)).error_code ==
               TransportErrorCode::CONNECTION_REFUSED;
  };
  std::vector<Incoming> held;
  auto admitted = [&](const char* from) {
    auto ev = attempt(from);
    if (!ev || !ev->new_connection()) return false;
    held.push_back(std::move(*ev->new_connection()));
    return true;
  };
  // Attempts hold no place: any number of them while the limit is empty.
  for (const char* from : {"192.0.2.9:6000", "192.0.2.9:6001", "192.0.2.9:6002"}) EXPECT_TRUE(admitted(from)) << from;
  EXPECT_EQ(limit->in_use(), 0u);
  // Two authenticated connections of that source: it holds its share once half is in use.
  std::vector<common::ConnectionSlot> places;
  for (const char* from : {"192.0.2.9:6000", "192.0.2.9:6001"}) places.push_back(limit->take(*common::SocketAddr::parse(from)));
  EXPECT_TRUE(refused(attempt("192.0.2.9:6003")));
  EXPECT_EQ(limit->refused(common::HoldBack::SourceShare), 1u);
  EXPECT_EQ(f.ep->incoming_count(), 3u);
  EXPECT_TRUE(admitted("192.0.2.10:6000"));
  for (const char* from : {"192.0.2.10:6000", "[2001:db8::1]:6000"}) places.push_back(limit->take(*common::SocketAddr::parse(from)));
  EXPECT_EQ(limit->in_use(), 4u);
  // Full: refused rather than sent a Retry, even where every new address would get one.
  sc->retry_threshold = 0;
  EXPECT_TRUE(refused(attempt("192.0.2.11:6000")));
  EXPECT_EQ(limit->refused(common::HoldBack::Full), 1u);
  EXPECT_EQ(f.ep->incoming_count(), 4u);
  places.pop_back();
  auto retry = attempt("192.0.2.11:6000");
  ASSERT_TRUE(retry && retry->response());
  EXPECT_EQ(f.buf[0], 0xf0);
  for (auto& inc : held) f.ep->ignore(std::move(inc));
  EXPECT_EQ(limit->in_use(), 3u);
}

// Attempts not yet settled (and connections not yet established) hold the places of the
// handshakes in progress. While places are free any attempt gets one; once all are taken, an
// attempt whose address is not proven gets a Retry (a forged address takes no one's place), and a
// proven one takes the place of the attempt whose client has been silent longest ("stopped" after
// 3 s; only a packet that decrypts shows its client is there), whatever its own source holds.
// A settled attempt gives its place back.
TEST(Endpoint, OnceThePlacesAreTakenANewAttemptTakesThePlaceOfOneThatStopped) {
  using common::Eviction;
  Fixture f;
  auto sc = with_limits(f, 1024, 3);
  const auto places = sc->handshakes;
  std::vector<Incoming> held;
  auto admitted = [&](std::optional<DatagramEvent> ev) {
    if (!ev || !ev->new_connection()) return false;
    held.push_back(std::move(*ev->new_connection()));
    return true;
  };
  std::vector<std::vector<uint8_t>> first;
  for (uint8_t n = 0; n < 3; ++n) {
    first.push_back(client_initial(cid_of(uint8_t(0x10 + n)), cid_of(uint8_t(0x90 + n), 6), 1200));
    const std::string from = "192.0.2." + std::to_string(n + 1) + ":6000";
    ASSERT_TRUE(admitted(f.feed(first.back(), from.c_str(), t0))) << int(n);
  }
  EXPECT_EQ(places->in_use(), 3u);
  EXPECT_EQ(f.ep->handshakes_in_progress(), 3u);
  // The second one's client sends its Initial again at 2.5 s: kept for its connection, which
  // stamps the place once it decrypts it; here nothing shows its client is there.
  EXPECT_FALSE(f.feed(first[1], "192.0.2.2:6000", at_ms(2500)));

  // At 3.5 s new clients: each gets a Retry first, and with its token takes a place.
  uint8_t next = 0x40;
  auto proven = [&](const char* from) {
    const auto p = proven_initial(f, next++, from, at_ms(3500));
    EXPECT_FALSE(p.initial.empty()) << from;
    return f.feed(p.initial, from, at_ms(3500));
  };
  auto held_by = [&](const char* host) {
    return places->held_by(*common::SocketAddr::parse(std::string(host) + ":1"));
  };
  // All three attempts stopped (nothing heard since t0): theirs go first, the oldest first.
  ASSERT_TRUE(admitted(proven("192.0.2.9:7000")));
  EXPECT_EQ(places->evicted(Eviction::Stopped), 1u);
  EXPECT_EQ(held_by("192.0.2.1"), 0u);
  ASSERT_TRUE(admitted(proven("192.0.2.10:7000")));
  EXPECT_EQ(held_by("192.0.2.2"), 0u);
  ASSERT_TRUE(admitted(proven("192.0.2.11:7000")));
  EXPECT_EQ(held_by("192.0.2.3"), 0u);
  EXPECT_EQ(places->evicted(Eviction::Stopped), 3u);
  EXPECT_EQ(places->in_use(), 3u);
  // Nobody has stopped now: the place silent longest goes, even to an address holding a place
  // already, whose own it is (all three heard at 3.5 s, it first).
  ASSERT_TRUE(admitted(proven("192.0.2.9:7001")));
  EXPECT_EQ(held_by("192.0.2.9"), 1u);
  EXPECT_EQ(places->evicted(Eviction::LongestSilent), 1u);
  EXPECT_EQ(places->in_use(), 3u);
  // One not proven gets a Retry, whoever it is, and takes no place.
  auto retry = f.feed(client_initial(cid_of(0x70), cid_of(0xf0, 6), 1200), "192.0.2.12:6000", at_ms(3500));
  ASSERT_TRUE(retry && retry->response());
  EXPECT_EQ(f.buf[0], 0xf0);
  EXPECT_EQ(places->refused(), 0u);
  EXPECT_EQ(places->in_use(), 3u);

  // The attempts whose places went give nothing back as they are settled; the others do.
  for (std::size_t i = 0; i < 3; ++i) f.ep->ignore(std::move(held[i]));
  EXPECT_EQ(places->in_use(), 3u);
  f.ep->ignore(std::move(held[3]));  // 192.0.2.9:7000, whose place went to its own address's next
  EXPECT_EQ(places->in_use(), 3u);
  for (std::size_t i = 4; i < held.size(); ++i) f.ep->ignore(std::move(held[i]));
  EXPECT_EQ(places->in_use(), 0u);
  EXPECT_EQ(f.ep->handshakes_in_progress(), 0u);
}

// Attempts not yet settled and connections not yet established are the handshakes in progress
// (what the Retry threshold and the sources' shares are measured against): a connection that
// completes its handshake, or drains before, leaves the count, and so does a settled attempt.
TEST(Endpoint, HandshakesInProgressEndAtEstablishmentOrDrain) {
  Fixture f;
  with_limits(f, 1024, 2);
  auto a = f.feed(client_initial(cid_of(0x61), cid_of(0x71), 1200));
  ASSERT_TRUE(a && a->new_connection());
  const ConnectionHandle h =
      f.ep->insert_connection(cid_of(0x90), f.ep->new_cid(f.ep->next_handle(), PathId::ZERO), std::nullopt,
                              path_from("192.0.2.8:5000"));
  EXPECT_EQ(f.ep->handshakes_in_progress(), 2u);

  // Established: no longer in progress, even when it drains later.
  f.ep->handle_event(h, EndpointEvent::established());
  EXPECT_EQ(f.ep->handshakes_in_progress(), 1u);
  auto b = f.feed(client_initial(cid_of(0x64), cid_of(0x74), 1200));
  ASSERT_TRUE(b && b->new_connection());
  EXPECT_EQ(f.ep->handshakes_in_progress(), 2u);
  f.ep->handle_event(h, EndpointEvent::drained());
  EXPECT_EQ(f.ep->handshakes_in_progress(), 2u);

  // Settled attempts and connections drained in their handshake leave the count.
  f.ep->ignore(std::move(*a->new_connection()));
  const ConnectionHandle h2 =
      f.ep->insert_connection(cid_of(0x91), f.ep->new_cid(f.ep->next_handle(), PathId::ZERO), std::nullopt,
                              path_from("192.0.2.8:5001"));
  EXPECT_EQ(f.ep->handshakes_in_progress(), 2u);
  f.ep->handle_event(h2, EndpointEvent::drained());
  std::vector<uint8_t> out;
  f.ep->refuse(std::move(*b->new_connection()), out);
  EXPECT_EQ(f.ep->handshakes_in_progress(), 0u);
}

// The common case allocates nothing: a routed 1-RTT datagram.
TEST(Endpoint, RoutingAllocatesNothing) {
  Fixture f;
  ConnectionId loc = f.ep->new_cid(f.ep->next_handle(), PathId::ZERO);
  f.ep->insert_connection(cid_of(0x66), loc, std::nullopt, path_from("192.0.2.7:5000"));
  const NetworkPath np = path_from("192.0.2.7:5000");
  std::vector<common::BytesMut> datagrams;
  for (int i = 0; i < 100; ++i) datagrams.push_back(common::BytesMut::copy_from(short_packet(loc, 1200)));
  std::vector<uint8_t> out;
  test_alloc::Scope scope;
  std::size_t routed = 0;
  for (auto& d : datagrams) {
    auto ev = f.ep->handle_datagram(t0, np, std::nullopt, std::move(d), out);
    routed += ev && ev->connection_event();
  }
  EXPECT_EQ(scope.count(), 0u);
  EXPECT_EQ(routed, 100u);
}

// A datagram is read in place where it was received: only one that is kept asks for storage of
// its own, once, and then no longer refers to the receive buffer; a dropped or answered one is
// never copied.
TEST(Endpoint, OnlyKeptDatagramsAreCopiedOutOfTheReceiveBuffer) {
  Fixture f;
  ConnectionId loc = f.ep->new_cid(f.ep->next_handle(), PathId::ZERO);
  f.ep->insert_connection(cid_of(0x66), loc, std::nullopt, path_from("192.0.2.7:5000"));
  const NetworkPath np = path_from("192.0.2.7:5000");
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool kept;
  };
  const Case cases[] = {
      {"routed to a connection", short_packet(loc, 300), true},
      {"a new attempt", client_initial(cid_of(0x68), cid_of(0x78), 1200), true},
      {"malformed", {0x40}, false},
      {"unknown connection, answered with a reset", short_packet(f.ep->cid_generator().generate_cid(), 300), false},
      {"unsupported version, answered with a list", unknown_version(0x12345678, 1200), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> received = c.bytes;
    int copies = 0;
    f.buf.clear();
    auto ev = f.ep->handle_datagram(
        t0, np, std::nullopt, received,
        [&] {
          ++copies;
          return common::BytesMut::copy_from(received);
        },
        f.buf);
    EXPECT_EQ(copies, c.kept ? 1 : 0);
    std::fill(received.begin(), received.end(), 0);  // the receive buffer is reused
    if (auto* routed = ev ? ev->connection_event() : nullptr) {
      const auto& pd = routed->event.datagram()->first_decode;
      EXPECT_TRUE(std::equal(pd.data().begin(), pd.data().end(), c.bytes.begin(), c.bytes.end()));
    }
    if (auto* in = ev ? ev->new_connection() : nullptr) f.ep->ignore(std::move(*in));
  }
}

}  // namespace endpoint_test_file
