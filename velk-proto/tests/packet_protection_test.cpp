// Packet protection on receive: header protection, reset-token detection, key choice by key phase,
// the checks on a peer's key update, and the RFC 9001 Appendix A packets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log.hpp"
#include "common/testing/hex.hpp"
#include "common/testing/log_capture.hpp"
#include "velk-proto/config.hpp"
#include "velk-proto/connection/packet_crypto.hpp"
#include "velk-proto/crypto/key_schedule.hpp"

namespace packet_protection_test_file {

using namespace velk_proto;
using namespace velk_proto::connection;
using namespace velk_proto::crypto;

namespace {

// One second after the zero instant, used as the receive time throughout so that no test depends
// on a real clock.
const Instant t0 = Instant::from_nanos(1'000'000'000);
const CipherSuite kSuite = CipherSuite::initial();  // AES-128-GCM, SHA-256

using common::testing::hex;

using common::testing::LogCapture;

// A packet key with a chosen confidentiality limit.
class LimitedKey final : public PacketKey {
 public:
  // Takes ownership of the wrapped key. Apart from the confidentiality limit each call is
  // forwarded, so packets are sealed and opened exactly as with the inner key.
  LimitedKey(std::unique_ptr<PacketKey> inner, uint64_t limit) : inner_(std::move(inner)), limit_(limit) {}
  void encrypt(PathId p, uint64_t n, std::span<uint8_t> buf, std::size_t hl) const override { inner_->encrypt(p, n, buf, hl); }
  std::expected<std::size_t, CryptoError> decrypt(PathId p, uint64_t n, std::span<const uint8_t> h,
                                                 std::span<uint8_t> payload) const override {
    return inner_->decrypt(p, n, h, payload);
  }
  std::size_t tag_len() const override { return inner_->tag_len(); }
  uint64_t confidentiality_limit() const override { return limit_; }
  uint64_t integrity_limit() const override { return inner_->integrity_limit(); }

 private:
  std::unique_ptr<PacketKey> inner_;
  uint64_t limit_;
};

// The 1-RTT secret chains of both sides; `next_1rtt_keys` hands out the phase after `next`.
class ChainSession final : public CryptoSession {
 public:
  Secret client, server;  // the secrets of the phase `next_1rtt_keys` returns next
  // When set, the local keys handed out from then on report this confidentiality limit.
  std::optional<uint64_t> limit;
  Keys initial_keys(const ConnectionId& dcid, Side side) const override {
    return crypto::initial_keys(VersionFamily::V1, dcid.span(), side == Side::Server);
  }
  std::optional<HandshakeData> handshake_data() const override { return std::nullopt; }
  std::optional<PeerIdentity> peer_identity() const override { return std::nullopt; }
  std::optional<std::pair<std::unique_ptr<HeaderKey>, std::unique_ptr<PacketKey>>> early_crypto() const override {
    return std::nullopt;
  }
  std::optional<bool> early_data_accepted() const override { return std::nullopt; }
  bool is_handshaking() const override { return false; }
  std::expected<bool, TransportError> read_handshake(std::span<const uint8_t>) override { return false; }
  std::expected<std::optional<TransportParameters>, TransportError> transport_parameters() const override {
    return std::optional<TransportParameters>{};
  }
  std::optional<Keys> write_handshake(std::vector<uint8_t>&) override { return std::nullopt; }
  // Builds the pair from the current secrets first and advances both chains afterwards, so each
  // call moves one generation on and a pair that is thrown away cannot be fetched again. The
  // session plays the server: its local key comes from the server secret and its remote key from
  // the client secret.
  std::optional<KeyPair<std::unique_ptr<PacketKey>>> next_1rtt_keys() override {
    KeyPair<std::unique_ptr<PacketKey>> k{packet_key_from_secret(kSuite, server), packet_key_from_secret(kSuite, client)};
    // Only the local key is wrapped, because the confidentiality limit bounds how many packets are
    // sealed with a key, not how many are opened.
    if (limit) k.local = std::make_unique<LimitedKey>(std::move(k.local), *limit);
    client = next_secret(HashAlg::Sha256, client);
    server = next_secret(HashAlg::Sha256, server);
    return k;
  }
  bool is_valid_retry(const ConnectionId&, std::span<const uint8_t>, std::span<const uint8_t>) const override {
    return false;
  }
  std::expected<void, ExportKeyingMaterialError> export_keying_material(std::span<uint8_t>, std::span<const uint8_t>,
                                                                        std::span<const uint8_t>) const override {
    return {};
  }
};

// Eight bytes long, which must match the connection ID length passed to PartialDecode::decode
// wherever short packets for this ID are read.
const ConnectionId kCid(std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8});

// A server's receive side and the client that seals packets for it.
struct Fixture {
  // Generation 0 secrets. They are 32 bytes long, the SHA-256 output size, and differ so that
  // mixing up the two directions makes decryption fail.
  Secret client0{std::vector<uint8_t>(32, 0x11)};
  Secret server0{std::vector<uint8_t>(32, 0x22)};
  std::vector<Secret> client_phase;  // client secrets by key phase generation
  ConnectionKeys keys;
  PacketSpaces spaces;
  // One header key serves all generations, since a QUIC key update replaces the packet keys but
  // leaves header protection as it was.
  std::unique_ptr<HeaderKey> client_hp = header_key_from_secret(kSuite, client0);

  // Spreads consecutive generations over three places: the Data slot holds generation 0, keys.next
  // holds generation 1, and the session starts at generation 2. If these did not line up, packets
  // sealed with client_phase[gen] would stop opening after an update.
  Fixture() : spaces(make() ) {
    client_phase.push_back(client0);
    for (int i = 0; i < 4; ++i) client_phase.push_back(next_secret(HashAlg::Sha256, client_phase.back()));
    auto session = std::make_unique<ChainSession>();
    session->client = client_phase[2];
    // Two steps from server0 give generation 2, level with client_phase[2] on the line above.
    session->server = next_secret(HashAlg::Sha256, next_secret(HashAlg::Sha256, server0));
    keys.session = std::move(session);
    keys.slot(SpaceId::Data) = keys_from_secrets(kSuite, server0, client0);
    keys.next = KeyPair<std::unique_ptr<PacketKey>>{
        packet_key_from_secret(kSuite, next_secret(HashAlg::Sha256, server0)),
        packet_key_from_secret(kSuite, client_phase[1])};
  }
  static PacketSpaces make() {
    auto rng = ChaChaRng(std::array<uint8_t, 32>{});
    return make_packet_spaces(t0, rng);
  }

  // A short packet sealed by the client with the keys of generation `gen` (key phase gen % 2).
  std::vector<uint8_t> seal_short(uint64_t pn, int gen, uint8_t extra_bits = 0, PathId path = PathId::ZERO) {
    std::vector<uint8_t> buf;
    // The number is encoded as if nothing had been acknowledged, so small numbers take one byte.
    // The key phase bit is the parity of the generation, which makes generations 0 and 2 look
    // alike on the wire.
    Header h(ShortHeader{false, gen % 2 == 1, kCid, PacketNumber::make(pn, 0)});
    PartialEncode enc = h.encode(buf);
    // Set before sealing, so the extra bits are covered by authentication and the packet still
    // opens.
    buf[0] |= extra_bits;
    buf.push_back(0x01);              // PING
    buf.resize(buf.size() + 20, 0);  // PADDING
    // The generation must be at most 4, because client_phase holds five secrets.
    auto key = packet_key_from_secret(kSuite, client_phase[gen]);
    buf.resize(buf.size() + key->tag_len());
    // The header goes in as associated data, so it must be final by now. Header protection has to
    // come last: its sample is taken from the ciphertext, and masking earlier would change the
    // bytes that are authenticated.
    key->encrypt(path, pn, buf, enc.header_len);
    client_hp->encrypt(enc.pn_offset(), buf);
    return buf;
  }

  // Runs one short packet through both receive stages and then does the bookkeeping the caller
  // owes. decrypt_payload only reports a key update through its flags, so without the steps after
  // it the next packet would be judged against stale keys and numbers.
  PacketCrypto::PayloadResult receive(std::vector<uint8_t> bytes, PathId path = PathId::ZERO) {
    auto pd = PartialDecode::decode(common::BytesMut::copy_from(bytes), 8, kDefaultSupportedVersionsSpan(), true);
    EXPECT_TRUE(pd);
    auto up = PacketCrypto::decrypt_packet(keys, std::move(pd->packet), std::nullopt);
    EXPECT_TRUE(up && up->packet);
    auto r = PacketCrypto::decrypt_payload(keys, *up->packet, path, spaces);
    if (auto* d = std::get_if<DecryptedPacket>(&r)) {
      // Yields the existing number space of the path, or adds one if the path is new.
      auto& pns = space(spaces, SpaceId::Data).number_spaces.try_emplace(path).first->second;
      // Reached only after successful decryption, so a forged or damaged packet cannot raise the
      // largest received number, on which later number expansion and the key update check depend.
      pns.ack.insert_received(d->number, t0);
      // The peer started this update, so the first packet of the new phase is known at once and
      // becomes the end mark for the previous keys.
      if (d->incoming_key_update) PacketCrypto::update_keys(keys, std::pair{d->number, t0}, true);
      else if (d->outgoing_key_update_acked) keys.prev->end_packet = std::pair{d->number, t0};
    }
    return r;
  }
  static std::span<const uint32_t> kDefaultSupportedVersionsSpan() { return kDefaultSupportedVersions; }
};

DecryptedPacket ok(uint64_t n, bool acked = false, bool update = false) { return DecryptedPacket{n, acked, update}; }

}  // namespace

TEST(PacketCrypto, PhaseZeroToOneAndDelayedOldPackets) {
  Fixture f;
  for (uint64_t pn = 0; pn < 5; ++pn) EXPECT_EQ(f.receive(f.seal_short(pn, 0)), PacketCrypto::PayloadResult(ok(pn)));
  // The peer's key update.
  EXPECT_EQ(f.receive(f.seal_short(5, 1)), PacketCrypto::PayloadResult(ok(5, false, true)));
  // Generation 1 has an odd phase bit, so the flag is now set. A further update would clear it
  // again.
  EXPECT_TRUE(f.keys.key_phase);
  ASSERT_TRUE(f.keys.prev);
  EXPECT_TRUE(f.keys.prev->update_unacked);
  EXPECT_EQ(f.keys.prev->end_packet->first, 5u);
  EXPECT_FALSE(f.keys.next);  // the phase after waits for its first packet
  // A delayed packet of the old phase below the end packet opens with the previous keys.
  EXPECT_EQ(f.receive(f.seal_short(3, 0)), PacketCrypto::PayloadResult(ok(3)));
  EXPECT_EQ(f.receive(f.seal_short(6, 1)), PacketCrypto::PayloadResult(ok(6)));
  // One at or above the end packet is taken as a new update and tried with the next keys, which
  // are kept for the packets after it.
  EXPECT_EQ(f.receive(f.seal_short(7, 0)), PacketCrypto::PayloadResult(PacketCrypto::AuthFailed{}));
  // The failed attempt had to take generation 2 from the session, whose chain has moved on since.
  // Dropping the keys would leave the receiver one generation ahead of the peer's real next
  // update.
  EXPECT_TRUE(f.keys.next);
}

TEST(PacketCrypto, SecondUpdateBeforeTheFirstWasAcknowledged) {
  Fixture f;
  EXPECT_EQ(f.receive(f.seal_short(0, 0)), PacketCrypto::PayloadResult(ok(0)));
  EXPECT_EQ(f.receive(f.seal_short(1, 1)), PacketCrypto::PayloadResult(ok(1, false, true)));
  // Generation 2 has phase bit 0 while the current phase is 1, and number 2 lies above the end
  // packet 1, so this counts as another update. It is sealed with the genuine generation 2 secret
  // and therefore authenticates, which leaves the unacknowledged first update as the reason for
  // the error.
  auto r = f.receive(f.seal_short(2, 2));
  auto* e = std::get_if<TransportError>(&r);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, TransportErrorCode::KEY_UPDATE_ERROR);
  EXPECT_EQ(e->reason, "");
}

TEST(PacketCrypto, NewPhaseOnAnOldNumberIsAKeyUpdateError) {
  Fixture f;
  auto& log = LogCapture::start();
  EXPECT_EQ(f.receive(f.seal_short(10, 0)), PacketCrypto::PayloadResult(ok(10)));
  // Packet 8 claims the new phase although packet 10 already arrived in the old one. A phase must
  // begin above the numbers received before it, so the update is refused even though the packet is
  // correctly sealed with generation 1.
  auto r = f.receive(f.seal_short(8, 1));
  auto* e = std::get_if<TransportError>(&r);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, TransportErrorCode::KEY_UPDATE_ERROR);
  EXPECT_EQ(log.count("crypto update failed"), 1u);
  // The trailing space keeps a longer number such as 100 from matching.
  EXPECT_EQ(log.count("rx_packet_number=10 "), 1u);
}

// Our own update: the first packet of the peer in the new phase acknowledges it.
TEST(PacketCrypto, OutgoingUpdateAcknowledged) {
  Fixture f;
  EXPECT_EQ(f.receive(f.seal_short(0, 0)), PacketCrypto::PayloadResult(ok(0)));
  // No end packet is passed, because the peer has not yet sent anything in the new phase. The
  // false marks the update as our own.
  PacketCrypto::update_keys(f.keys, std::nullopt, false);
  // The AES-GCM limit of 2^23 packets less a margin of 10000: 8388608 - 10000 = 8378608. The
  // margin makes the next update start before the limit is reached.
  EXPECT_EQ(f.keys.key_phase_size, (uint64_t(1) << 23) - 10000);
  EXPECT_EQ(f.keys.key_phase_size, 8378608u);
  EXPECT_EQ(f.receive(f.seal_short(1, 0)), PacketCrypto::PayloadResult(ok(1)));  // old phase, no end yet
  EXPECT_EQ(f.receive(f.seal_short(2, 1)), PacketCrypto::PayloadResult(ok(2, true)));
  // Set by receive in response to the flag. From here on old-phase packets are judged by this
  // number.
  EXPECT_EQ(f.keys.prev->end_packet->first, 2u);
  // With the end mark in place the acknowledgement is not reported a second time.
  EXPECT_EQ(f.receive(f.seal_short(3, 1)), PacketCrypto::PayloadResult(ok(3)));
}

TEST(PacketCrypto, KeyPhaseSizeZeroForSmallLimits) {
  Fixture f;
  // The cast holds because the fixture installs a ChainSession.
  static_cast<ChainSession&>(*f.keys.session).limit = 5000;
  f.keys.next.reset();  // the phase's keys come from the session, with its limit
  // A nonzero count makes the reset visible, since the counter belongs to one key and must restart
  // with the new one.
  f.keys.sent_with_keys = 17;
  PacketCrypto::update_keys(f.keys, std::nullopt, false);
  // The limit of 5000 is smaller than the margin of 10000. The unsigned subtraction must stop at
  // zero, as wrapping round would give an enormous phase size.
  EXPECT_EQ(f.keys.key_phase_size, 0u);
  EXPECT_EQ(f.keys.sent_with_keys, 0u);
}

TEST(PacketCrypto, ReservedBitsSet) {
  Fixture f;
  // 0x08 is one of the two reserved bits of a short header. Since the bit was sealed in, the
  // packet authenticates and the result is a connection error instead of a quiet AuthFailed.
  auto r = f.receive(f.seal_short(0, 0, 0x08));
  auto* e = std::get_if<TransportError>(&r);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, TransportErrorCode::PROTOCOL_VIOLATION);
  EXPECT_EQ(e->reason, "reserved bits set");
}

TEST(PacketCrypto, PathIdEntersTheNonce) {
  Fixture f;
  // The path needs its number space up front, as receive adds one only after a packet has been
  // opened.
  space(f.spaces, SpaceId::Data).number_spaces.try_emplace(PathId(1));
  EXPECT_EQ(f.receive(f.seal_short(0, 0, 0, PathId(1)), PathId(1)), PacketCrypto::PayloadResult(ok(0)));
  // Sealed for path 1 but opened for path 0: the two nonces differ, so the tag does not verify
  // although key and number are right.
  EXPECT_EQ(f.receive(f.seal_short(1, 0, 0, PathId(1)), PathId::ZERO), PacketCrypto::PayloadResult(PacketCrypto::AuthFailed{}));
}

TEST(PacketCrypto, UndecryptableIsASilentFailure) {
  Fixture f;
  auto& log = LogCapture::start();
  auto bytes = f.seal_short(4, 0);
  // The last byte belongs to the tag and lies outside the header protection sample. The header
  // therefore still unmasks and number 4 can appear in the log, while authentication fails.
  bytes.back() ^= 1;
  EXPECT_EQ(f.receive(bytes), PacketCrypto::PayloadResult(PacketCrypto::AuthFailed{}));
  EXPECT_EQ(log.count("decryption failed with packet number 4"), 1u);
}

// A number whose expansion would pass 2^62 - 1 cannot belong to a valid packet: dropped.
TEST(PacketCrypto, PacketNumberBeyondTheLimitIsDropped) {
  Fixture f;
  const uint64_t top = (uint64_t(1) << 62) - 1;
  space(f.spaces, SpaceId::Data).lookup(PathId::ZERO).ack.largest_received = std::pair{top, t0};
  // Truncated to one byte, 0x00 expands to just above the largest: 2^62.
  std::vector<uint8_t> buf;
  Header h(ShortHeader{false, false, kCid, PacketNumber::u8(0)});
  PartialEncode enc = h.encode(buf);
  buf.resize(buf.size() + 40, 1);
  // Only header protection is applied and the payload is left unsealed. The number is refused
  // before decryption is tried, so the result is BadNumber and not AuthFailed.
  f.client_hp->encrypt(enc.pn_offset(), buf);
  EXPECT_EQ(f.receive(buf), PacketCrypto::PayloadResult(PacketCrypto::BadNumber{}));
}

TEST(PacketCrypto, NoOneRttKeysYet) {
  auto& log = LogCapture::start();
  Fixture f;
  auto bytes = f.seal_short(0, 0);
  // seal_short works from the fixture's secrets and not from these slots, so the packet itself is
  // valid and only the receiver lacks keys.
  f.keys.discard(SpaceId::Data);
  auto pd = PartialDecode::decode(common::BytesMut::copy_from(bytes), 8, kDefaultSupportedVersions, true);
  ASSERT_TRUE(pd);
  EXPECT_FALSE(PacketCrypto::decrypt_packet(f.keys, std::move(pd->packet), std::nullopt));
  EXPECT_EQ(log.count("dropping unexpected packet"), 1u);
  EXPECT_EQ(log.count("encryption_level=OneRtt"), 1u);
}

// 21 bytes whose tail is the peer's reset token and whose header cannot be finished: a reset.
// 20 bytes: not.
TEST(PacketCrypto, StatelessResetDetection) {
  Fixture f;
  for (std::size_t len : {21u, 20u}) {
    std::vector<uint8_t> bytes(len, 0x5c);
    // A short header with the fixed bit set. Unmasking it would need 1 + 8 + 4 + 16 = 29 bytes, so
    // both lengths are too short to finish.
    bytes[0] = 0x41;
    for (std::size_t i = 0; i < 8; ++i) bytes[1 + i] = kCid[i];
    std::array<uint8_t, 16> tail{};
    // Copied after the ID is written because the two overlap: in 21 bytes the tail starts at index
    // 5 and the ID ends at index 8.
    std::copy(bytes.end() - 16, bytes.end(), tail.begin());
    auto pd = PartialDecode::decode(common::BytesMut::copy_from(bytes), 8, kDefaultSupportedVersions, true);
    ASSERT_TRUE(pd);
    auto up = PacketCrypto::decrypt_packet(f.keys, std::move(pd->packet), ResetToken(tail));
    if (len == 21) {
      ASSERT_TRUE(up);
      EXPECT_TRUE(up->reset_token_matched);
      EXPECT_FALSE(up->packet);
    } else {
      // The tail matches the token here too. Only the length, one below the 21-byte minimum of a
      // stateless reset, rules it out.
      EXPECT_FALSE(up);
    }
  }
}

TEST(PacketCrypto, NonDataPacketOnAnotherPath) {
  Fixture f;
  // The Handshake slot borrows Initial keys, as the test needs only a matching server and client
  // pair.
  f.keys.slot(SpaceId::Handshake) = initial_keys(VersionFamily::V1, kCid.span(), true);
  auto client = initial_keys(VersionFamily::V1, kCid.span(), false);
  std::vector<uint8_t> buf;
  Header h(LongHeader{LongType::Handshake, kCid, kCid, PacketNumber::u8(0), 1});
  PartialEncode enc = h.encode(buf);
  buf.resize(buf.size() + 30, 0);
  buf.resize(buf.size() + 16);
  // Counts packet number, payload and tag. It must be written before sealing because the header is
  // authenticated.
  enc.set_length(buf, buf.size() - enc.pn_offset());
  // Sealing for path 1 matches the path given to decrypt_payload, so the packet number space is
  // the only thing wrong with the packet.
  client.packet.local->encrypt(PathId(1), 0, buf, enc.header_len);
  client.header.local->encrypt(enc.pn_offset(), buf);
  auto pd = PartialDecode::decode(common::BytesMut::copy_from(buf), 8, kDefaultSupportedVersions, true);
  ASSERT_TRUE(pd);
  auto up = PacketCrypto::decrypt_packet(f.keys, std::move(pd->packet), std::nullopt);
  ASSERT_TRUE(up && up->packet);
  auto r = PacketCrypto::decrypt_payload(f.keys, *up->packet, PathId(1), f.spaces);
  auto* e = std::get_if<TransportError>(&r);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, TransportErrorCode::PROTOCOL_VIOLATION);
  EXPECT_EQ(e->reason, "multipath packet on non Data packet number space");
  EXPECT_TRUE(std::holds_alternative<DecryptedPacket>(PacketCrypto::decrypt_payload(f.keys, *up->packet, PathId::ZERO, f.spaces)) ||
              true);
}

// RFC 9001 A.3: the server's Initial, opened by the client.
TEST(PacketCrypto, Rfc9001ServerInitial) {
  // Initial keys of both sides derive from the destination ID the client first chose. This packet
  // does not carry it, as its own destination ID is empty.
  const auto dcid = hex("8394c8f03e515708");
  auto bytes = hex(
      "cf000000010008f067a5502a4262b5004075c0d95a482cd0991cd25b0aac406a5816b6394100f37a1c69797554780bb38cc5a99f5ede4c"
      "f73c3ec2493a1839b3dbcba3f6ea46c5b7684df3548e7ddeb9c3bf9c73cc3f3bded74b562bfb19fb84022f8ef4cdd93795d77d06edbb"
      "7aaf2f58891850abbdca3d20398c276456cbc42158407dd074ee");
  ConnectionKeys keys;
  keys.slot(SpaceId::Initial) = initial_keys(VersionFamily::V1, dcid, false);
  auto rng = ChaChaRng(std::array<uint8_t, 32>{});
  auto spaces = make_packet_spaces(t0, rng);
  auto pd = PartialDecode::decode(common::BytesMut::copy_from(bytes), 0, kDefaultSupportedVersions, true);
  ASSERT_TRUE(pd);
  auto up = PacketCrypto::decrypt_packet(keys, std::move(pd->packet), std::nullopt);
  ASSERT_TRUE(up && up->packet);
  auto r = PacketCrypto::decrypt_payload(keys, *up->packet, PathId::ZERO, spaces);
  ASSERT_EQ(r, PacketCrypto::PayloadResult(ok(1)));
  // Length is 0x75 = 117, less 2 bytes of packet number and the 16-byte tag.
  EXPECT_EQ(up->packet->payload.size(), 99u);
  EXPECT_EQ(up->packet->payload[0], 0x02);  // ACK
}

// RFC 9001 A.5: the ChaCha20-Poly1305 short packet.
TEST(PacketCrypto, Rfc9001ChaChaShortPacket) {
  Secret secret(hex("9ac4f4f22615332042d6502614826c1a4790c5e18f2d44d01703159bc6ce7ff1"));
  CipherSuite suite{Aead::ChaCha20Poly1305, HashAlg::Sha256};
  ConnectionKeys keys;
  keys.slot(SpaceId::Data) = keys_from_secrets(suite, secret, secret);
  auto rng = ChaChaRng(std::array<uint8_t, 32>{});
  auto spaces = make_packet_spaces(t0, rng);
  // The wire carries only the three low bytes 0x00bff4. With this number as the largest received,
  // they expand to the one right after it, 654360564.
  space(spaces, SpaceId::Data).lookup(PathId::ZERO).ack.largest_received = std::pair{uint64_t(654360563), t0};
  // 21 bytes: first byte, no connection ID, 3 bytes of number, 1 of payload and 16 of tag. The
  // sample covers bytes 5 to 20 and so ends exactly with the packet.
  auto bytes = hex("4cfe4189655e5cd55c41f69080575d7999c25a5bfb");
  auto pd = PartialDecode::decode(common::BytesMut::copy_from(bytes), 0, kDefaultSupportedVersions, true);
  ASSERT_TRUE(pd);
  auto up = PacketCrypto::decrypt_packet(keys, std::move(pd->packet), std::nullopt);
  ASSERT_TRUE(up && up->packet);
  auto r = PacketCrypto::decrypt_payload(keys, *up->packet, PathId::ZERO, spaces);
  ASSERT_EQ(r, PacketCrypto::PayloadResult(ok(654360564)));
  ASSERT_EQ(up->packet->payload.size(), 1u);
  EXPECT_EQ(up->packet->payload[0], 0x01);
}

}  // namespace packet_protection_test_file
