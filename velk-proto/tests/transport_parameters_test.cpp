// Transport parameters: the server's own set, the codec against ngtcp2 as an independent peer,
// every validity rule as one table of blocks, the configuration defaults and the CID generator.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include <ngtcp2/ngtcp2.h>

#include "velk-proto/cid_generator.hpp"
#include "wire/codec.hpp"
#include "wire/varint.hpp"
#include "velk-proto/config.hpp"
#include "velk-proto/crypto/hmac_key.hpp"
#include "velk-proto/rng.hpp"
#include "velk-proto/transport_parameters.hpp"

namespace transport_parameters_test_file {

using namespace velk_proto;

namespace {

using Bytes = std::vector<uint8_t>;

// One parameter: id, length = value size, value.
Bytes param(uint64_t id, const Bytes& value) {
  Bytes out;
  wire::BufWriter w{out};
  w.var_u64(id);
  w.var_u64(value.size());
  w.append(value);
  return out;
}
// One parameter with a stated length that need not match the value.
Bytes param_len(uint64_t id, uint64_t len, const Bytes& value) {
  Bytes out;
  wire::BufWriter w{out};
  w.var_u64(id);
  w.var_u64(len);
  w.append(value);
  return out;
}
// The shortest VarInt form of v, with no id or length: 1200 becomes the two bytes 0x44 0xb0. Cases
// that need a longer form spell out their bytes.
Bytes var(uint64_t v) {
  Bytes out;
  wire::BufWriter w{out};
  w.var_u64(v);
  return out;
}
// Joins without separators, which works for whole parameters because each states its own length.
// It also builds a single value out of its fields, as for the preferred address.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Ids {
  std::vector<uint64_t> ids;
};
// The ids of an encoded block, in order.
std::vector<uint64_t> ids_of(const Bytes& block) {
  // Needs a well-formed block such as write() produces: both VarInts of a parameter are
  // dereferenced without a check.
  std::vector<uint64_t> ids;
  wire::Reader r(block);
  while (r.has_remaining()) {
    ids.push_back(*r.var_u64());
    r.skip(*r.var_u64());
  }
  return ids;
}
// The lower bound matters because the subtraction is unsigned: id 11 would wrap to 2^64 - 16,
// which is a multiple of 31, and max_ack_delay would count as grease. Ids that match are 27, 58,
// 89 and so on; 182 is 27 + 5 * 31.
bool is_grease(uint64_t id) { return id >= 27 && (id - 27) % 31 == 0; }

// The inputs for a server's parameter set, kept together so that a test can change `transport` and
// call make() again with the same connection ID and keys.
struct ServerSet {
  TransportConfig transport;
  EndpointConfig endpoint = EndpointConfig::default_config();
  HashedConnectionIdGenerator gen;
  ServerConfig server{nullptr, crypto::HkdfTokenKey::random()};
  // Drawn from gen, so it must stay declared after it: members are initialised in declaration
  // order.
  ConnectionId iscid = gen.generate_cid();

  // The seed fills two bytes of the generator's state, low byte first, so 1 and 65537 give the
  // same random stream. With the other inputs unchanged, different small seeds are what vary the
  // order and the grease.
  TransportParameters make(uint64_t seed = 1) {
    std::array<uint8_t, 32> s{};
    s[0] = uint8_t(seed);
    s[1] = uint8_t(seed >> 8);
    ChaChaRng rng(s);
    auto p = TransportParameters::create(transport, endpoint, gen, iscid, &server, rng);
    // These two belong to one connection and are filled in after create(). The tests below count
    // on them: ids 0x00 and 0x02 must each appear once in the block.
    p.original_dst_cid = ConnectionId(Bytes{1, 2, 3, 4, 5, 6, 7, 8});
    p.stateless_reset_token = ResetToken::create(*endpoint.reset_key, iscid);
    return p;
  }
};

}  // namespace

TEST(ConfigDefaults, ServerAnnouncesTheDefaults) {
  ServerSet s;
  Bytes block;
  s.make().write(block);

  ngtcp2_transport_params ng{};
  // The encrypted-extensions type tells ngtcp2 that the block comes from a server, where
  // parameters such as the reset token are allowed.
  ASSERT_EQ(ngtcp2_decode_transport_params(&ng, NGTCP2_TRANSPORT_PARAMS_TYPE_ENCRYPTED_EXTENSIONS, block.data(),
                                           block.size()),
            0);
  // ngtcp2 keeps durations in nanoseconds while the wire carries milliseconds, hence the factor.
  EXPECT_EQ(ng.max_idle_timeout, 30000 * NGTCP2_MILLISECONDS);
  EXPECT_EQ(ng.initial_max_data, uint64_t{8} << 20);
  EXPECT_EQ(ng.initial_max_stream_data_bidi_local, 1250000u);
  EXPECT_EQ(ng.initial_max_stream_data_bidi_remote, 1250000u);
  EXPECT_EQ(ng.initial_max_stream_data_uni, 1250000u);
  EXPECT_EQ(ng.initial_max_streams_bidi, 100u);
  EXPECT_EQ(ng.initial_max_streams_uni, 100u);
  EXPECT_EQ(ng.max_datagram_frame_size, 65535u);
  EXPECT_EQ(ng.max_udp_payload_size, 1472u);
  EXPECT_EQ(ng.active_connection_id_limit, 5u);
  // This and max_ack_delay are the protocol's defaults. The server leaves both out of the block,
  // as the write-order test checks, and ngtcp2 fills them in.
  EXPECT_EQ(ng.ack_delay_exponent, 3u);
  EXPECT_EQ(ng.max_ack_delay, 25 * NGTCP2_MILLISECONDS);
  EXPECT_TRUE(ng.grease_quic_bit);
  EXPECT_FALSE(ng.disable_active_migration);
  EXPECT_FALSE(ng.preferred_address_present);
  EXPECT_FALSE(ng.retry_scid_present);
  EXPECT_TRUE(ng.stateless_reset_token_present);
  EXPECT_EQ(ng.original_dcid.datalen, 8u);
  EXPECT_EQ(ng.initial_scid.datalen, 8u);
  EXPECT_EQ(0, std::memcmp(ng.initial_scid.data, s.iscid.data(), 8));

  auto ours = TransportParameters::read(Side::Client, block);
  ASSERT_TRUE(ours);
  EXPECT_FALSE(ours->initial_max_path_id);
  EXPECT_FALSE(ours->address_discovery_role.is_enabled());
  EXPECT_EQ(ours->zq_nat_traversal, 0);
  // In microseconds, unlike max_ack_delay: 1000 is 1 ms, well under the 25 ms default that bounds
  // it.
  EXPECT_EQ(ours->min_ack_delay, wire::VarInt::from_u32(1000));
  EXPECT_FALSE(ours->grease_transport_parameter);  // never stored when received

  // With two paths allowed the server announces the highest path id 1.
  s.transport.max_concurrent_multipath_paths = 2;
  s.transport.address_discovery_role.send = true;
  Bytes mp;
  s.make().write(mp);
  auto with_mp = TransportParameters::read(Side::Client, mp);
  ASSERT_TRUE(with_mp);
  EXPECT_EQ(with_mp->initial_max_path_id, PathId(1));
  EXPECT_EQ(with_mp->address_discovery_role, (address_discovery::Role{true, false}));
}

// Pins the defaults as literal values, so a deliberate change to a default has to be made here as
// well.
TEST(ConfigDefaults, RecordDefaults) {
  TransportConfig t;
  EXPECT_EQ(t.max_idle_timeout, wire::VarInt::from_u32(30000));
  EXPECT_EQ(t.initial_rtt, std::chrono::milliseconds(333));
  EXPECT_EQ(t.send_window, 10000000u);
  EXPECT_EQ(t.crypto_buffer_size, 16384u);
  EXPECT_EQ(t.datagram_send_buffer_size, 1048576u);
  EXPECT_EQ(t.packet_threshold, 3u);
  EXPECT_FLOAT_EQ(t.time_threshold, 1.125f);
  EXPECT_EQ(t.initial_mtu, 1200);
  EXPECT_EQ(t.min_mtu, 1200);
  ASSERT_TRUE(t.mtu_discovery);
  EXPECT_EQ(t.mtu_discovery->upper_bound, 1452);
  EXPECT_EQ(t.mtu_discovery->interval, std::chrono::seconds(600));
  EXPECT_FALSE(t.ack_frequency);
  EXPECT_TRUE(t.allow_spin && t.send_fairness && t.enable_segmentation_offload);
  EXPECT_FALSE(t.pad_to_mtu || t.allow_server_migration);
  // The factory is held through a base pointer. The cast gives null for any other controller, so
  // this also pins Cubic as the default.
  auto cubic = std::dynamic_pointer_cast<const connection::CubicConfig>(t.congestion_controller_factory);
  ASSERT_TRUE(cubic);
  EXPECT_EQ(cubic->initial_window, 12000u);

  auto e = EndpointConfig::default_config();
  EXPECT_EQ(e.max_udp_payload_size, wire::VarInt::from_u32(1472));
  // Vector equality depends on order, so version 1 has to stay first and the others in ascending
  // order.
  EXPECT_EQ(e.supported_versions,
            (std::vector<uint32_t>{1, 0xff00001d, 0xff00001e, 0xff00001f, 0xff000020, 0xff000021, 0xff000022}));
  EXPECT_TRUE(e.grease_quic_bit);
  EXPECT_EQ(e.min_reset_interval, std::chrono::milliseconds(20));
  ASSERT_TRUE(e.reset_key);
  EXPECT_EQ(e.reset_key->signature_len(), 32u);
  EXPECT_EQ(e.connection_id_generator_factory()->cid_len(), 8u);

  // No crypto configuration is needed for these checks; with_crypto() still has to supply a token
  // key by itself.
  auto s = ServerConfig::with_crypto(nullptr);
  ASSERT_TRUE(s.token_key);
  EXPECT_EQ(s.retry_token_lifetime, std::chrono::seconds(15));
  // 1209600 seconds are 14 days of 86400 seconds.
  EXPECT_EQ(s.validation_token.lifetime, std::chrono::seconds(1209600));
  EXPECT_EQ(s.validation_token.sent, 2u);
  EXPECT_TRUE(s.migration);
  EXPECT_EQ(s.max_incoming, 65536u);
  EXPECT_EQ(s.incoming_buffer_size, 16384u);
  ASSERT_TRUE(s.incoming_buffers);
  // In bytes: 8 << 20 is 8388608 and 256 << 10 is 262144, so the capacity equals 32 shares and the
  // open part, half the capacity, equals 16.
  EXPECT_EQ(s.incoming_buffers->capacity(), 8u << 20);
  EXPECT_EQ(s.incoming_buffers->share(), 256u << 10);
  EXPECT_EQ(s.incoming_buffers->open_part(), 4u << 20);
}

TEST(TransportParameters, WriteOrderGreaseAndStability) {
  ServerSet s;
  // Holds the distinct id sequences seen; seeds that produce the same sequence collapse into one
  // entry.
  std::set<std::vector<uint64_t>> orders;
  for (uint64_t seed = 1; seed <= 8; ++seed) {
    auto p = s.make(seed);
    Bytes a, b;
    p.write(a);
    p.write(b);
    EXPECT_EQ(a, b);  // the stored order makes encodings byte-identical
    auto ids = ids_of(a);
    EXPECT_EQ(std::count_if(ids.begin(), ids.end(), is_grease), 1);
    ASSERT_TRUE(p.grease_transport_parameter);
    EXPECT_LE(p.grease_transport_parameter->payload_len, 15);
    // The first two are ack_delay_exponent and max_ack_delay, omitted at their default values. The
    // others, preferred_address and retry_src_cid, have no value in this set.
    for (uint64_t forbidden : {0x0aull, 0x0bull, 0x0dull, 0x10ull}) EXPECT_EQ(std::count(ids.begin(), ids.end(), forbidden), 0);
    for (uint64_t needed : {0x00ull, 0x0full, 0x02ull}) EXPECT_EQ(std::count(ids.begin(), ids.end(), needed), 1);
    orders.insert(ids);
    // Decodes to the same values.
    auto back = TransportParameters::read(Side::Client, a);
    ASSERT_TRUE(back);
    // Reading does not store the grease parameter, and the write order is the sender's own. Both
    // are copied over so that the equality below compares the announced values; without the copy,
    // the grease alone would make the sets differ.
    back->grease_transport_parameter = p.grease_transport_parameter;
    back->write_order = p.write_order;
    EXPECT_EQ(*back, p);
  }
  EXPECT_GT(orders.size(), 1u);  // the order is random per set
}

TEST(TransportParameters, ClientBlockFromNgtcp2) {
  ngtcp2_transport_params ng;
  // Fills in the protocol defaults first; the struct is otherwise uninitialised, and the encoder
  // reads fields that are not assigned below.
  ngtcp2_transport_params_default(&ng);
  ng.initial_max_data = 123456;
  ng.initial_max_stream_data_bidi_local = 1000;
  ng.initial_max_streams_bidi = 50;
  ng.max_idle_timeout = 10 * NGTCP2_SECONDS;
  ng.active_connection_id_limit = 4;
  ng.max_datagram_frame_size = 1200;
  ng.grease_quic_bit = 1;
  uint8_t scid[] = {7, 7, 7, 7};
  ngtcp2_cid_init(&ng.initial_scid, scid, sizeof scid);
  Bytes block(512);
  auto n = ngtcp2_encode_transport_params(block.data(), block.size(), NGTCP2_TRANSPORT_PARAMS_TYPE_CLIENT_HELLO, &ng);
  // The encoder returns the bytes written or a negative error, which would turn into a huge size
  // in the resize. Cutting the block to n also matters: leftover zeros would be read as more
  // parameters, with id 0 and length 0.
  ASSERT_GT(n, 0);
  block.resize(size_t(n));
  auto p = TransportParameters::read(Side::Server, block);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->initial_max_data.into_inner(), 123456u);
  EXPECT_EQ(p->initial_max_stream_data_bidi_local.into_inner(), 1000u);
  EXPECT_EQ(p->initial_max_streams_bidi.into_inner(), 50u);
  // The 10 seconds set above in nanoseconds arrive as 10000 milliseconds.
  EXPECT_EQ(p->max_idle_timeout.into_inner(), 10000u);
  EXPECT_EQ(p->active_connection_id_limit.into_inner(), 4u);
  EXPECT_EQ(p->max_datagram_frame_size, wire::VarInt::from_u32(1200));
  EXPECT_TRUE(p->grease_quic_bit);
  EXPECT_EQ(p->initial_src_cid, ConnectionId(Bytes{7, 7, 7, 7}));
}

TEST(TransportParameters, ValidityRules) {
  using E = TransportParameterError;
  // All three lie above 2^30 - 1, so their ids are written as 8-byte VarInts, unlike the one-byte
  // and two-byte ids of the other rows.
  const uint64_t kObserved = 0x9f81a176, kZq = 0x3d7f91120401, kMinAck = 0xff04de1b;
  const Bytes cid8{1, 2, 3, 4, 5, 6, 7, 8};
  // A full preferred address of 45 bytes: IPv4 address and port (0x1f90 is 8080), 18 zero bytes
  // for an absent IPv6 address and port, a CID length of 4 with its bytes, and a 16-byte reset
  // token. The rows below alter one part at a time.
  Bytes pa_v4 = cat({Bytes{10, 0, 0, 1, 0x1f, 0x90}, Bytes(18, 0), Bytes{4, 1, 2, 3, 4}, Bytes(16, 9)});
  struct Case {
    const char* name;
    // The side that reads the block, not the one that sent it: Side::Server checks a block as
    // coming from a client.
    Side side;
    Bytes block;
    std::optional<E> error;  // none: decodes
  };
  // Limits are tested on both sides where it matters, such as 1199 and 1200. A number out of range
  // expects IllegalValue, except initial_max_path_id 2^32, which is Malformed; a wrong length or a
  // repeat expects Malformed, except that grease_quic_bit may repeat. The min_ack_delay rows hold
  // no max_ack_delay, so its default of 25 ms applies: 25000 microseconds pass and 25001 fail. In
  // the row with 4 announced bytes, 0x44 0xb0 already decodes to 1200 and leaves two bytes over.
  const std::vector<Case> cases = {
      {"empty block", Side::Server, {}, std::nullopt},
      {"max_udp_payload_size 1199", Side::Server, param(0x03, var(1199)), E::IllegalValue},
      {"max_udp_payload_size 1200", Side::Server, param(0x03, var(1200)), std::nullopt},
      {"2-byte VarInt announced as 4 bytes", Side::Server, param_len(0x04, 4, {0x44, 0xb0, 0, 0}), E::Malformed},
      {"non-minimal VarInt", Side::Server, param(0x04, {0x40, 0x05}), E::Malformed},
      {"duplicate max_ack_delay", Side::Server, cat({param(0x0b, var(30)), param(0x0b, var(30))}), E::Malformed},
      {"length beyond the block", Side::Server, param_len(0x04, 9, {0x05}), E::Malformed},
      {"truncated id", Side::Server, {0x80, 0x00}, E::Malformed},
      {"client sends stateless_reset_token", Side::Server, param(0x02, Bytes(16, 1)), E::IllegalValue},
      {"client sends original_dst_cid", Side::Server, param(0x00, cid8), E::IllegalValue},
      {"client sends retry_src_cid", Side::Server, param(0x10, cid8), E::IllegalValue},
      {"client sends preferred_address", Side::Server, param(0x0d, pa_v4), E::IllegalValue},
      {"server sends preferred_address", Side::Client, param(0x0d, pa_v4), std::nullopt},
      {"preferred_address without address", Side::Client,
       param(0x0d, cat({Bytes(24, 0), Bytes{4, 1, 2, 3, 4}, Bytes(16, 9)})), E::IllegalValue},
      {"preferred_address with empty CID", Side::Client,
       param(0x0d, cat({Bytes{10, 0, 0, 1, 0x1f, 0x90}, Bytes(18, 0), Bytes{0}, Bytes(16, 9)})), E::IllegalValue},
      {"preferred_address with trailing bytes", Side::Client, param(0x0d, cat({pa_v4, Bytes{0x01}})), E::Malformed},
      {"reset token of 15 bytes", Side::Client, param(0x02, Bytes(15, 1)), E::Malformed},
      {"CID of 21 bytes", Side::Server, param(0x0f, Bytes(21, 1)), E::Malformed},
      {"disable_active_migration with a value", Side::Server, param(0x0c, {0}), E::Malformed},
      {"grease_quic_bit twice", Side::Server, cat({param(0x2ab2, {}), param(0x2ab2, {})}), std::nullopt},
      {"grease_quic_bit with a value", Side::Server, param(0x2ab2, {1}), E::Malformed},
      {"observed address 3", Side::Server, param(kObserved, var(3)), E::IllegalValue},
      {"observed address 2", Side::Server, param(kObserved, var(2)), std::nullopt},
      {"observed address in 2 bytes", Side::Server, param(kObserved, {0x40, 0x01}), E::Malformed},
      {"zq byte 0", Side::Server, param(kZq, {0}), E::IllegalValue},
      {"zq length 2", Side::Server, param(kZq, {1, 1}), E::Malformed},
      {"zq twice", Side::Server, cat({param(kZq, {1}), param(kZq, {1})}), E::Malformed},
      {"unknown id 0x1c", Side::Server, param(0x1c, {1, 2, 3}), std::nullopt},
      {"grease id 31*5+27", Side::Server, param(31 * 5 + 27, Bytes(40, 0xee)), std::nullopt},
      {"reserved id 0x1b", Side::Server, param(0x1b, {1, 2, 3, 4, 5}), std::nullopt},
      // Values read within their declared length, never past or short of it.
      {"max_datagram_frame_size shorter than its length", Side::Server, param_len(0x20, 2, {0x05, 0x01}), E::Malformed},
      {"max_datagram_frame_size twice", Side::Server, cat({param(0x20, var(1200)), param(0x20, var(1200))}), E::Malformed},
      {"max_datagram_frame_size longer than 8", Side::Server, param(0x20, Bytes(9, 0)), E::Malformed},
      {"min_ack_delay shorter than its length", Side::Server, param_len(kMinAck, 3, {0x05, 0x0b, 0x00}), E::Malformed},
      {"min_ack_delay twice", Side::Server, cat({param(kMinAck, var(1000)), param(kMinAck, var(1000))}), E::Malformed},
      {"min_ack_delay above max_ack_delay", Side::Server, param(kMinAck, var(25001)), E::IllegalValue},
      {"min_ack_delay at max_ack_delay", Side::Server, param(kMinAck, var(25000)), std::nullopt},
      {"ack_delay_exponent 21", Side::Server, param(0x0a, var(21)), E::IllegalValue},
      {"max_ack_delay 16384", Side::Server, param(0x0b, var(16384)), E::IllegalValue},
      {"max_ack_delay 16383", Side::Server, param(0x0b, var(16383)), std::nullopt},
      {"active_connection_id_limit 1", Side::Server, param(0x0e, var(1)), E::IllegalValue},
      {"initial_max_streams_bidi 2^60+1", Side::Server, param(0x08, var((uint64_t{1} << 60) + 1)), E::IllegalValue},
      {"initial_max_streams_uni 2^60", Side::Server, param(0x09, var(uint64_t{1} << 60)), std::nullopt},
      {"initial_max_path_id 2^32", Side::Server, param(0x3e, var(uint64_t{1} << 32)), E::Malformed},
      {"initial_max_path_id length mismatch", Side::Server, param_len(0x3e, 2, {0x05, 0x00}), E::Malformed},
      {"initial_max_path_id 7", Side::Server, param(0x3e, var(7)), std::nullopt},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure, as all rows share the same assertions.
    SCOPED_TRACE(c.name);
    auto r = TransportParameters::read(c.side, c.block);
    if (c.error) {
      // Must be fatal, since a decoded result has no error to read on the next line. A failure
      // here ends the test, so later rows do not run.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    } else {
      // The streamed part is evaluated only when the expectation fails, so error() is not called
      // on a result that decoded.
      EXPECT_TRUE(r) << display(r.error());
    }
  }
  // The peer is told through a single transport error code; the reason text is what tells the
  // kinds of failure apart.
  auto e = to_transport_error(E::IllegalValue);
  EXPECT_EQ(e.code, TransportErrorCode::TRANSPORT_PARAMETER_ERROR);
  EXPECT_EQ(e.reason, "illegal value");
  EXPECT_EQ(display(E::Malformed), "malformed");
}

TEST(TransportParameters, ZeroRttCompatibility) {
  TransportParameters remembered;
  remembered.initial_max_data = wire::VarInt::from_u32(1000);
  remembered.max_datagram_frame_size = wire::VarInt::from_u32(1200);
  TransportParameters now = remembered;
  // The newly received set is the object and the remembered one the argument. Equal sets pass,
  // while a limit that falls by just one, from 1000 to 999, fails.
  EXPECT_TRUE(now.check_0rtt_compatible(remembered));
  now.initial_max_data = wire::VarInt::from_u32(999);
  auto r = now.check_0rtt_compatible(remembered);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason, "0-RTT accepted with incompatible transport parameters");
  // Starting again from the remembered set leaves one difference at a time, so each failure has a
  // single cause.
  now = remembered;
  // Withdrawing the datagram limit altogether is as incompatible as lowering a limit.
  now.max_datagram_frame_size.reset();
  EXPECT_FALSE(now.check_0rtt_compatible(remembered));
  now = remembered;
  now.zq_nat_traversal = 2;
  EXPECT_FALSE(now.check_0rtt_compatible(remembered));
}

TEST(HashedCid, GeneratesAndValidates) {
  // Two generators that must not share a key, so that `other` can show that IDs from elsewhere are
  // refused.
  HashedConnectionIdGenerator gen, other;
  EXPECT_EQ(gen.cid_len(), 8u);
  EXPECT_FALSE(gen.cid_lifetime());
  int cross = 0;
  for (int i = 0; i < 200; ++i) {
    ConnectionId cid = gen.generate_cid();
    ASSERT_EQ(cid.size(), 8u);
    EXPECT_TRUE(gen.validate(cid));
    if (other.validate(cid)) ++cross;
    // One flipped bit in any of bytes 3 to 7 has to make the ID invalid. Bytes 0 to 2 are not
    // altered, so this test says nothing about changes there.
    for (std::size_t pos = 3; pos < 8; ++pos) {
      // Copied afresh for each position, so earlier flips do not add up.
      std::array<uint8_t, 8> b;
      std::copy(cid.begin(), cid.end(), b.begin());
      b[pos] ^= 0x01;
      EXPECT_FALSE(gen.validate(ConnectionId(b))) << pos;
    }
    // A valid ID cut to 7 bytes, or extended to 9 as below, must fail on its length even though
    // the bytes it keeps are genuine.
    EXPECT_FALSE(gen.validate(ConnectionId(cid.span().first(7))));
    Bytes nine(cid.begin(), cid.end());
    nine.push_back(0);
    EXPECT_FALSE(gen.validate(ConnectionId(nine)));
  }
  // If both generators had the same key, all 200 IDs would pass and this would be 200.
  EXPECT_EQ(cross, 0);
  // Short foreign IDs are a plain mismatch.
  EXPECT_FALSE(gen.validate(ConnectionId()));
  EXPECT_FALSE(gen.validate(ConnectionId(Bytes{1, 2})));
  auto factory = HashedConnectionIdGenerator::factory();
  // A generator made by the factory has a key of its own and so refuses the IDs of `gen`.
  EXPECT_FALSE(factory()->validate(gen.generate_cid()));
}

TEST(HashedCid, SeededRngIsReproducible) {
  std::array<uint8_t, 32> seed{};
  seed[5] = 9;
  // Both start from the same seed, so equal output shows that nothing else, such as system
  // entropy, enters the stream.
  ChaChaRng a(seed), b(seed);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(a.next_u64(), b.next_u64());
  // The bound is exclusive: results run from 0 to 30.
  for (int i = 0; i < 1000; ++i) EXPECT_LT(a.below(31), 31u);
}

}  // namespace transport_parameters_test_file

namespace transport_parameters_test_file {
// What a connection keeps of its peer's set reads, before the set arrives, as a set left at every
// default would, and afterwards as the peer's own values.
TEST(PeerParams, KeepsTheDefaultsThenThePeersValues) {
  EXPECT_EQ(PeerParams(), PeerParams(TransportParameters{}));
  // The fields set here are moved off their defaults, so a field that the conversion failed to
  // carry over would show up as a mismatch below.
  TransportParameters p;
  p.stateless_reset_token = ResetToken(std::array<uint8_t, 16>{9});
  p.max_udp_payload_size = wire::VarInt::from_u32(1400);
  p.ack_delay_exponent = wire::VarInt::from_u32(5);
  p.active_connection_id_limit = wire::VarInt::from_u32(7);
  p.max_datagram_frame_size = wire::VarInt::from_u32(1200);
  p.min_ack_delay = wire::VarInt::from_u32(1000);
  p.initial_max_path_id = PathId(3);
  p.address_discovery_role.receive = true;
  p.grease_quic_bit = true;
  const PeerParams kept(p);
  EXPECT_EQ(kept.stateless_reset_token, p.stateless_reset_token);
  EXPECT_EQ(kept.max_udp_payload_size, p.max_udp_payload_size);
  // Kept as a plain integer and not as a VarInt, hence the unwrapping on one side only.
  EXPECT_EQ(kept.ack_delay_exponent, p.ack_delay_exponent.into_inner());
  EXPECT_EQ(kept.active_connection_id_limit, p.active_connection_id_limit);
  EXPECT_EQ(kept.max_datagram_frame_size, p.max_datagram_frame_size);
  EXPECT_EQ(kept.min_ack_delay, p.min_ack_delay);
  EXPECT_EQ(kept.initial_max_path_id, p.initial_max_path_id);
  EXPECT_EQ(kept.address_discovery_role, p.address_discovery_role);
  EXPECT_TRUE(kept.grease_quic_bit);
  // Shows that the equality used at the top can also be false; otherwise that first check would
  // prove nothing.
  EXPECT_NE(kept, PeerParams());
}

}  // namespace transport_parameters_test_file
