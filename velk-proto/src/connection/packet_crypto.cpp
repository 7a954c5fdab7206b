/*
 * Unprotects received packets in two steps and moves the connection to its next 1-RTT keys. The
 * first step picks a header key by packet type, finishes the decoding and compares the packet's
 * tail with the peer's reset token. The second expands the packet number, picks a payload key,
 * decrypts, and reports whether the packet begins a key update. It leaves the keys in use as they
 * are and at most fills keys.next; update_keys makes the switch.
 */
#include "velk-proto/connection/packet_crypto.hpp"

#include <fmt/format.h>

#include "common/fatal.hpp"
#include "common/log.hpp"

namespace velk_proto::connection {

namespace {
constexpr std::string_view kPacketCryptoTarget = "velk_proto::connection::packet_crypto";
constexpr std::size_t kMinResetPacket = 20;  // a reset is longer than this
}  // namespace

std::optional<UnprotectedPacket> PacketCrypto::decrypt_packet(const ConnectionKeys& keys, PartialDecode&& packet,
                                                             const std::optional<ResetToken>& peer_reset_token) {
  std::optional<UnprotectedPacket> out(std::in_place);
  if (!decrypt_packet(keys, std::move(packet), peer_reset_token, *out)) out.reset();
  return out;
}

// False means drop the packet. True covers two cases: decoding succeeded, or the token matched
// although decoding failed, so look at out.reset_token_matched before relying on out.packet.
bool PacketCrypto::decrypt_packet(const ConnectionKeys& keys, PartialDecode&& packet,
                                  const std::optional<ResetToken>& peer_reset_token, UnprotectedPacket& out) {
  const crypto::HeaderKey* key = nullptr;
  std::optional<crypto::EncryptionLevel> level;
  if (packet.is_initial()) {
    level = crypto::EncryptionLevel::Initial;
    if (const auto& k = keys.of(SpaceId::Initial)) key = k->header.remote.get();
  } else if (packet.is_handshake()) {
    level = crypto::EncryptionLevel::Handshake;
    if (const auto& k = keys.of(SpaceId::Handshake)) key = k->header.remote.get();
  } else if (packet.is_0rtt()) {
    level = crypto::EncryptionLevel::ZeroRtt;
    if (keys.zero_rtt) key = keys.zero_rtt->first.get();
  } else if (packet.is_short()) {
    level = crypto::EncryptionLevel::OneRtt;
    if (const auto& k = keys.of(SpaceId::Data)) key = k->header.remote.get();
  }
  // A packet of none of the four types has no level and goes on with a null key. One with a level
  // but no key, such as 0-RTT while keys.zero_rtt is empty, stops here.
  if (level && !key) {
    ORV_DEBUG(kPacketCryptoTarget, "dropping unexpected packet", common::log::kv("encryption_level", *level),
              common::log::kv("bytes", packet.len()));
    return false;
  }

  // The token is compared with the bytes as they arrived, so this must come before finish_into
  // consumes the packet.
  bool reset_token_matched = false;
  if (packet.len() > kMinResetPacket && peer_reset_token) {
    auto data = packet.data();
    reset_token_matched = peer_reset_token->ct_eq(data.subspan(data.size() - ResetToken::SIZE));
  }

  out.reset_token_matched = reset_token_matched;
  auto failed = std::move(packet).finish_into(key, out.packet);
  if (!failed || reset_token_matched) return true;
  ORV_TRACE(kPacketCryptoTarget, fmt::format("unable to complete packet decoding: {}", *failed));
  return false;
}

PacketCrypto::PayloadResult PacketCrypto::decrypt_payload(ConnectionKeys& keys, Packet& packet, PathId path_id,
                                                          const PacketSpaces& spaces) {
  const Header& h = packet.header;
  // A 1-RTT packet (nearly every one) is told by one look at the header.
  const ShortHeader* sh = std::get_if<ShortHeader>(&h.value);
  if (!sh && (h.is_retry() || h.is_version_negotiate())) return NotNumbered{};
  const bool is_0rtt = !sh && h.is_0rtt();
  // 0-RTT shares the Data space with 1-RTT and so takes the last branch.
  const SpaceId sid = sh                ? SpaceId::Data
                      : h.is_initial()   ? SpaceId::Initial
                      : h.is_handshake() ? SpaceId::Handshake
                                         : SpaceId::Data;

  if (sid != SpaceId::Data && path_id != PathId::ZERO)
    return TransportError::protocol_violation("multipath packet on non Data packet number space");

  std::optional<uint64_t> rx_largest;
  if (const PacketNumberSpace* pns = space(spaces, sid).find(path_id))
    if (pns->ack.largest_received) rx_largest = pns->ack.largest_received->first;
  const uint64_t expected = rx_largest ? *rx_largest + 1 : 0;
  // The header carries only the low bytes of the number. With 999 as the largest received,
  // expected is 1000, and a one-byte 234 expands to 1002, the nearest number ending in that byte.
  auto number = (sh ? sh->number : *h.number()).expand(expected);
  if (!number) {
    ORV_TRACE(kPacketCryptoTarget, "dropping packet with a packet number beyond 2^62 - 1");
    return BadNumber{};
  }

  const crypto::PacketKey* key = nullptr;
  bool key_update_candidate = false;
  const bool packet_phase = sh && sh->key_phase;
  if (is_0rtt) {
    if (keys.zero_rtt) key = keys.zero_rtt->second.get();
  } else if (sid != SpaceId::Data || packet_phase == keys.key_phase) {
    if (const auto& k = keys.of(sid)) key = k->packet.remote.get();
  } else if (keys.prev && (!keys.prev->end_packet || *number < keys.prev->end_packet->first)) {
    // The other phase bit can mean a late packet. If the old phase ended at 500, number 480 still
    // gets the old key, while 520 falls through to the next one.
    key = keys.prev->crypto.remote.get();
  } else {
    // Once per key phase: a failed attempt keeps the keys for the packets after it.
    if (!keys.next && keys.session) keys.next = keys.session->next_1rtt_keys();
    if (keys.next) key = keys.next->remote.get();
    key_update_candidate = true;
  }

  if (!key || !key->decrypt(path_id, *number, packet.header_data.span(), packet.payload)) {
    ORV_TRACE(kPacketCryptoTarget, fmt::format("decryption failed with packet number {}", *number));
    return AuthFailed{};
  }

  // Tested after decryption, when the header has been authenticated along with the payload. For a
  // short header, a first byte of 0x58 leaves 0x18 under the mask and is refused.
  const bool reserved_clear =
      sh ? packet.header_data.empty() || (packet.header_data[0] & 0x18) == 0 : packet.reserved_bits_valid();
  if (!reserved_clear) return TransportError::protocol_violation("reserved bits set");

  if (key_update_candidate) {
    // A new phase must start above everything received on this path: with 700 already seen, a
    // candidate numbered 690 is an error.
    bool stale = rx_largest && *rx_largest >= *number;
    bool unacked = keys.prev && keys.prev->update_unacked;
    if (stale || unacked) {
      ORV_TRACE(kPacketCryptoTarget, "crypto update failed", common::log::kv("packet_number", *number),
                common::log::kv("rx_packet_number", rx_largest),
                common::log::kv("path_id", path_id));
      return TransportError::key_update_error("");
    }
  }

  DecryptedPacket out;
  out.number = *number;
  out.incoming_key_update = key_update_candidate;
  // For a 1-RTT packet this says that the peer has followed into the current phase while the end
  // of the previous one was still unrecorded.
  out.outgoing_key_update_acked = keys.prev && !keys.prev->end_packet && packet_phase == keys.key_phase;
  return out;
}

// Needs 1-RTT keys and is fatal without them. The old packet keys stay in keys.prev for late
// packets, replacing whatever was there; the header keys are untouched, since QUIC keeps them
// across updates.
void PacketCrypto::update_keys(ConnectionKeys& keys, std::optional<std::pair<uint64_t, common::Instant>> end_packet,
                               bool remote) {
  ORV_TRACE(kPacketCryptoTarget, "executing key update");
  if (!keys.next) keys.next = keys.session->next_1rtt_keys();
  if (!keys.next) common::fatal("only called for `Data` packets");
  const uint64_t limit = keys.next->local->confidentiality_limit();
  // The phase ends 10000 packets short of the cipher's limit, so 50000 gives 40000; a limit of
  // 10000 or less gives 0. It is read before the local key is moved out below.
  keys.key_phase_size = limit > 10000 ? limit - 10000 : 0;

  auto& data = keys.data;
  if (!data) common::fatal("a key update without 1-RTT keys");
  PrevKeys prev;
  prev.crypto.local = std::move(data->packet.local);
  prev.crypto.remote = std::move(data->packet.remote);
  prev.end_packet = end_packet;
  prev.update_unacked = remote;
  keys.prev = std::move(prev);
  data->packet.local = std::move(keys.next->local);
  data->packet.remote = std::move(keys.next->remote);
  // The phase after this one is derived at its first use: an idle connection keeps no keys for it.
  keys.next.reset();
  keys.key_phase = !keys.key_phase;
  keys.sent_with_keys = 0;
}

}  // namespace velk_proto::connection
