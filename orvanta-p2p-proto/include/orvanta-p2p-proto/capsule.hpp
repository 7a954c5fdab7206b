#pragma once
// The capsules of a /signal stream: Offer and Answer (forwarded byte for byte between peers) and
// ObservedAddress (sent by the super peer). Every other capsule type goes to the MASQUE decoder,
// so one decoder serves everything a peer stream can carry.
//
// Decoding works on the per-stream buffer the drivers append chunks to: complete capsules are cut
// off its front (sharing its storage), an incomplete tail stays for the next chunk.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include "common/bytes.hpp"
#include "common/socket_addr.hpp"
#include "masque-proto/capsule.hpp"
#include "orvanta-p2p-proto/pub_key.hpp"

namespace orvanta_p2p_proto {

inline constexpr uint64_t OFFER_CAPSULE_TYPE = 0x22527;
inline constexpr uint64_t ANSWER_CAPSULE_TYPE = 0x22528;
inline constexpr uint64_t OBSERVED_ADDRESS_CAPSULE_TYPE = 0x22529;
// The limit of the count field; a maximal value holds at most 3636 candidates anyway.
inline constexpr uint64_t MAX_CANDIDATES = 4096;
inline constexpr std::size_t CANDIDATE_LEN = 18;
inline constexpr std::size_t SIGNALING_FIXED_LEN = 72;  // session id and both keys
inline constexpr std::size_t OBSERVED_ADDRESS_CAPSULE_LEN = 23;

// One way to reach a peer: an IPv6 socket address (IPv4 as ::ffff:a.b.c.d), flow and scope 0.
struct PeerEndpointCandidate {
  common::SocketAddr socket_addr;
  bool operator==(const PeerEndpointCandidate&) const = default;
};

// Peers offer a handful of candidates; up to this many live inside the payload, so that decoding
// a forwarded capsule allocates no list.
inline constexpr std::size_t INLINE_CANDIDATES = 4;
using CandidateList = boost::container::small_vector<PeerEndpointCandidate, INLINE_CANDIDATES>;

struct SignalingCapsulePayload {
  uint64_t session_id = 0;
  PubKey src_pk;
  PubKey dst_pk;
  CandidateList candidates;
  bool operator==(const SignalingCapsulePayload&) const = default;
  std::string debug() const;
};

struct OfferCapsule {
  SignalingCapsulePayload payload;
  bool operator==(const OfferCapsule&) const = default;
};
struct AnswerCapsule {
  SignalingCapsulePayload payload;
  bool operator==(const AnswerCapsule&) const = default;
};
struct ObservedAddressCapsule {
  common::SocketAddr observed_addr;
  bool operator==(const ObservedAddressCapsule&) const = default;
};

using PeerCapsule = std::variant<masque_proto::DatagramCapsule, masque_proto::CompressionAssignCapsule,
                                 masque_proto::CompressionAckCapsule, masque_proto::CompressionCloseCapsule, OfferCapsule,
                                 AnswerCapsule, ObservedAddressCapsule>;

// `CompressionAck(CompressionAckCapsule { context_id: 2 })`, `Offer(OfferCapsule { payload: .. })`.
std::string debug(const PeerCapsule& c);

struct DecodedPeerCapsule {
  common::Bytes wire;  // the capsule as received (Type, Length, Value in the sizes the peer chose)
  PeerCapsule capsule;
};

struct PeerCapsuleDecodeError {
  struct Masque {
    masque_proto::CapsuleDecodeError error;  // never its UnexpectedEnd
    bool operator==(const Masque&) const = default;
  };
  struct UnexpectedEnd {
    bool operator==(const UnexpectedEnd&) const = default;
  };
  struct Malformed {
    std::string_view text;  // a fixed text
    bool operator==(const Malformed&) const = default;
  };
  using Kind = std::variant<Masque, UnexpectedEnd, Malformed>;
  Kind kind;

  static PeerCapsuleDecodeError unexpected_end() { return {UnexpectedEnd{}}; }
  static PeerCapsuleDecodeError malformed(std::string_view text) { return {Malformed{text}}; }
  // The MASQUE decoder's UnexpectedEnd becomes this type's own; every other error is wrapped.
  static PeerCapsuleDecodeError from_masque(const masque_proto::CapsuleDecodeError& e) {
    if (e.is_unexpected_end()) return unexpected_end();
    return {Masque{e}};
  }

  bool is_unexpected_end() const { return std::holds_alternative<UnexpectedEnd>(kind); }
  std::string display() const;
  std::string debug() const;
  // The wrapped MASQUE error for `Masque`, else none.
  const masque_proto::CapsuleDecodeError* source() const {
    auto* m = std::get_if<Masque>(&kind);
    return m ? &m->error : nullptr;
  }
  bool operator==(const PeerCapsuleDecodeError&) const = default;
};

template <typename T>
using PeerCapsuleDecodeResult = std::expected<T, PeerCapsuleDecodeError>;

// Takes one capsule off the front of the stream buffer. On any error the buffer is unchanged.
// A complete Offer or Answer whose value is cut short anywhere is Malformed: waiting for more bytes
// could never complete it.
PeerCapsuleDecodeResult<DecodedPeerCapsule> decode_peer_capsule(common::BytesMut& buffer);

// Decodes an Offer or Answer value (Malformed, or UnexpectedEnd when it ends at or inside the
// candidate count).
PeerCapsuleDecodeResult<SignalingCapsulePayload> decode_signaling_payload(std::span<const uint8_t> value);

// What one pass over a stream buffer yields.
struct PeerCapsuleBatch {
  // Complete capsules taken off the buffer, in stream order; they are valid even when `error` is set.
  std::vector<DecodedPeerCapsule> capsules;
  // The first error other than UnexpectedEnd. The failing capsule and everything after it are
  // still in the buffer; the driver discards them.
  std::optional<PeerCapsuleDecodeError> error;
};

// Takes every complete capsule off the front of the buffer. Capsules of a type neither decoder
// knows are skipped (RFC 9297: a receiver skips unknown capsule types). An incomplete tail stays.
PeerCapsuleBatch decode_peer_capsules(common::BytesMut& buffer);

// The same pass without gathering: each capsule goes to `take` as it is cut off the buffer (a
// stream driver handles them at once and needs no list per chunk). Returns the batch's `error`.
std::optional<PeerCapsuleDecodeError> decode_peer_capsules(common::BytesMut& buffer,
                                                           void (*take)(void* context, DecodedPeerCapsule&& capsule),
                                                           void* context);
// The same over a received chunk that owns its bytes (the stream buffer being empty): capsules
// are cut from the chunk without a copy into a buffer; an incomplete tail stays in `chunk`.
std::optional<PeerCapsuleDecodeError> decode_peer_capsules(common::Bytes& chunk,
                                                           void (*take)(void* context, DecodedPeerCapsule&& capsule),
                                                           void* context);
template <typename Buffer, typename F>
std::optional<PeerCapsuleDecodeError> for_each_peer_capsule(Buffer& buffer, F&& take) {
  using Fn = std::remove_reference_t<F>;
  return decode_peer_capsules(
      buffer, [](void* c, DecodedPeerCapsule&& d) { (*static_cast<Fn*>(c))(std::move(d)); }, &take);
}

// The 23-byte ObservedAddress capsule for `addr` (IPv4 written as ::ffff:a.b.c.d).
common::Bytes encode_observed_address_capsule(const common::SocketAddr& addr);

// An Offer or Answer capsule in shortest form. More candidates than fit one capsule (3636) is a
// caller's broken invariant.
common::Bytes encode_signaling_capsule(uint64_t capsule_type, const SignalingCapsulePayload& payload);

}  // namespace orvanta_p2p_proto

template <>
struct fmt::formatter<orvanta_p2p_proto::PeerCapsuleDecodeError> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const orvanta_p2p_proto::PeerCapsuleDecodeError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
template <>
struct fmt::formatter<orvanta_p2p_proto::PeerEndpointCandidate> : fmt::formatter<common::SocketAddr> {
  template <typename Ctx>
  auto format(const orvanta_p2p_proto::PeerEndpointCandidate& c, Ctx& ctx) const {
    return fmt::formatter<common::SocketAddr>::format(c.socket_addr, ctx);
  }
};
