#pragma once
// Packet protection on receive: header-protection removal with stateless-reset detection, payload
// decryption with the key chosen by key phase and the checks on a peer's key update, and the 1-RTT
// key update itself.
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include "common/time.hpp"
#include "velk-proto/connection/spaces.hpp"
#include "velk-proto/error.hpp"
#include "velk-proto/packet.hpp"
#include "velk-proto/path_id.hpp"
#include "velk-proto/reset_token.hpp"

namespace velk_proto::connection {

struct DecryptedPacket {
  uint64_t number = 0;
  bool outgoing_key_update_acked = false;
  bool incoming_key_update = false;
  bool operator==(const DecryptedPacket&) const = default;
};

// Header protection removed (or not, when only the reset token matched).
struct UnprotectedPacket {
  std::optional<Packet> packet;
  bool reset_token_matched = false;
};

struct PacketCrypto {
  // Retry and Version Negotiation packets carry no packet number.
  struct NotNumbered {
    bool operator==(const NotNumbered&) const = default;
  };
  // The payload did not open; counted against the integrity limit by the caller.
  struct AuthFailed {
    bool operator==(const AuthFailed&) const = default;
  };
  // The packet number would lie beyond 2^62 - 1: no valid packet has it, so it is dropped.
  struct BadNumber {
    bool operator==(const BadNumber&) const = default;
  };
  using PayloadResult = std::variant<DecryptedPacket, NotNumbered, AuthFailed, BadNumber, TransportError>;

  // None: the packet is dropped.
  static std::optional<UnprotectedPacket> decrypt_packet(const ConnectionKeys& keys, PartialDecode&& packet,
                                                         const std::optional<ResetToken>& peer_reset_token);
  // The same into the caller's `out` (false: dropped), where the packet is built in place.
  static bool decrypt_packet(const ConnectionKeys& keys, PartialDecode&& packet,
                             const std::optional<ResetToken>& peer_reset_token, UnprotectedPacket& out);
  // Opens the payload in place (the packet's payload becomes the plaintext frames). The first
  // packet in the next key phase derives that phase's keys, which are kept for the ones after it.
  static PayloadResult decrypt_payload(ConnectionKeys& keys, Packet& packet, PathId path_id,
                                       const PacketSpaces& spaces);
  // Rotates the 1-RTT packet keys: current to previous, next (derived now unless a packet in the
  // next phase derived them already) to current; the phase after waits for its first use.
  static void update_keys(ConnectionKeys& keys, std::optional<std::pair<uint64_t, common::Instant>> end_packet,
                          bool remote);
};

}  // namespace velk_proto::connection
