/*
 * Decodes capsules from the front of a buffer and encodes the signalling and observed-address
 * ones. Every decoding entry point for whole capsules ends in decode_one, which works on a
 * borrowed view and takes bytes off the buffer only after the value has decoded. decode_all
 * repeats that step, hands each capsule to a callback and steps over unknown types. Offer and
 * Answer share one value layout, and all addresses go through one 18-byte reader and writer, so
 * encoder and decoder must change together. Nothing is kept between calls except what remains in
 * the caller's buffer.
 */
#include "orvanta-p2p-proto/capsule.hpp"

#include <cstring>

#include "common/debug_fmt.hpp"
#include "common/fatal.hpp"
#include "common/log.hpp"
#include "wire/codec.hpp"

namespace orvanta_p2p_proto {

namespace {

constexpr std::string_view kLogTarget = "orvanta_p2p_proto";

// PeerCapsuleDecodeError::Malformed holds only a view of its text, so these must be literals that
// outlive every error.
constexpr std::string_view kMissingSessionId = "Orvanta signalling capsule: missing session id";
constexpr std::string_view kTruncatedSrc = "Orvanta signalling capsule: truncated source PubKey";
constexpr std::string_view kTruncatedDst = "Orvanta signalling capsule: truncated destination PubKey";
constexpr std::string_view kTruncatedCount = "Orvanta signalling capsule: truncated candidate count";
constexpr std::string_view kCountTooLarge = "Orvanta signalling capsule: candidate count too large";
constexpr std::string_view kTruncatedList = "Orvanta signalling capsule: truncated candidate list";
constexpr std::string_view kTrailing = "Orvanta signalling capsule: trailing bytes after candidates";
constexpr std::string_view kObservedLen = "Orvanta observed address capsule: unexpected value length";

// 16 address bytes and a big-endian port, as a candidate or an observed address carries them.
common::SocketAddr read_address18(const uint8_t* p) {
  // Reads 18 bytes without a check; both callers compare the length with CANDIDATE_LEN first.
  std::array<uint8_t, 16> ip;
  std::memcpy(ip.data(), p, 16);
  // High byte first: C0 00 gives port 49152.
  return common::SocketAddr(common::IpAddr::v6(ip), uint16_t(p[16] << 8 | p[17]));
}

// `p` must have room for 18 bytes. The mapped form makes both address families 16 bytes long,
// which keeps the field at a fixed size.
void write_address18(const common::SocketAddr& addr, uint8_t* p) {
  auto ip = addr.ip.to_v6_mapped();
  std::memcpy(p, ip.bytes.data(), 16);
  p[16] = uint8_t(addr.port >> 8);
  p[17] = uint8_t(addr.port);
}

// The outcome of one decode_one call. A nonzero `unknown_len` comes together with an error in
// `result`; zero can mean "not unknown" because a complete capsule has at least its header bytes.
struct Decoded {
  PeerCapsuleDecodeResult<DecodedPeerCapsule> result;
  // Set when the capsule is complete but of a type neither decoder knows: its full length.
  std::size_t unknown_len = 0;
  uint64_t unknown_type = 0;
};

// The front `n` bytes of the buffer as a capsule's own bytes, sharing the buffer's storage.
common::Bytes cut_front(common::BytesMut& buffer, std::size_t n) { return buffer.split_to(n).freeze(); }
common::Bytes cut_front(common::Bytes& buffer, std::size_t n) { return buffer.split_to(n); }

// Tries to decode one capsule. Every error return leaves the buffer as it was, also for an unknown
// type, where the caller gets the length to skip.
template <typename Buffer>
Decoded decode_one(Buffer& buffer) {
  auto header = masque_proto::read_capsule_header(buffer.span());
  if (!header) return {std::unexpected(PeerCapsuleDecodeError::from_masque(header.error()))};
  std::size_t total = header->header_len + header->length;
  // An observed address has a 5-byte header and 18 value bytes when sent by the encoder below, so
  // with 22 bytes buffered this reports an unexpected end and the next chunk can complete it.
  if (buffer.size() < total) return {std::unexpected(PeerCapsuleDecodeError::unexpected_end())};
  auto value = buffer.span().subspan(header->header_len, header->length);

  // Decode from the borrowed bytes first: the buffer changes only once the capsule is good.
  std::optional<PeerCapsule> capsule;
  switch (header->capsule_type) {
    case OFFER_CAPSULE_TYPE:
    case ANSWER_CAPSULE_TYPE: {
      // A value of exactly 72 bytes ends before its count and comes back as UnexpectedEnd. Passed
      // on as such, it would make decode_all stop without an error and wait for bytes that belong
      // to the next capsule.
      auto payload = decode_signaling_payload(value);
      if (!payload) {
        // The whole value is here: bytes that are missing from it can never arrive.
        if (payload.error().is_unexpected_end()) return {std::unexpected(PeerCapsuleDecodeError::malformed(kTruncatedCount))};
        return {std::unexpected(payload.error())};
      }
      if (header->capsule_type == OFFER_CAPSULE_TYPE) capsule.emplace(OfferCapsule{std::move(*payload)});
      else capsule.emplace(AnswerCapsule{std::move(*payload)});
      break;
    }
    case OBSERVED_ADDRESS_CAPSULE_TYPE:
      // The length must match exactly: a shorter value would let read_address18 run past its end,
      // and a longer one has no defined meaning here.
      if (value.size() != CANDIDATE_LEN) return {std::unexpected(PeerCapsuleDecodeError::malformed(kObservedLen))};
      capsule.emplace(ObservedAddressCapsule{read_address18(value.data())});
      break;
    case masque_proto::DATAGRAM_CAPSULE_TYPE:
      break;  // its payload is cut from `wire` below, without a copy
    default: {
      auto masque = masque_proto::decode_capsule(header->capsule_type, value);
      if (!masque) {
        Decoded d{std::unexpected(PeerCapsuleDecodeError::from_masque(masque.error()))};
        // Only an unsupported type may be skipped; any other decoder error leaves `unknown_len` at
        // zero and so is not stepped over.
        if (std::holds_alternative<masque_proto::CapsuleDecodeError::UnsupportedType>(masque.error().kind)) {
          d.unknown_len = total;
          d.unknown_type = header->capsule_type;
        }
        return d;
      }
      // The MASQUE decoder returns a variant of its own, so the visit moves whichever alternative
      // it holds into the wider PeerCapsule.
      capsule.emplace(std::visit([](auto&& c) { return PeerCapsule(std::move(c)); }, std::move(*masque)));
    }
  }

  // The only place where decode_one changes the buffer; no error is returned after it.
  common::Bytes wire = cut_front(buffer, total);
  // Only the datagram case gets here with `capsule` empty, as the others fill it or return. With a
  // 2-byte header and 5 value bytes the payload is the slice from 2 to 7.
  if (!capsule) capsule.emplace(masque_proto::DatagramCapsule{wire.slice(header->header_len, total)});
  return {DecodedPeerCapsule{std::move(wire), std::move(*capsule)}};
}

std::string debug_payload(const SignalingCapsulePayload& p) { return p.debug(); }

}  // namespace

std::string SignalingCapsulePayload::debug() const {
  std::string list = "[";
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i) list += ", ";
    fmt::format_to(std::back_inserter(list), "PeerEndpointCandidate {{ socket_addr: {} }}", candidates[i].socket_addr);
  }
  list += ']';
  return fmt::format("SignalingCapsulePayload {{ session_id: {}, src_pk: {}, dst_pk: {}, candidates: {} }}", session_id, src_pk,
                     dst_pk, list);
}

// Each alternative of PeerCapsule needs an overload in the visitor, so a newly added capsule type
// does not compile until it is handled here.
std::string debug(const PeerCapsule& c) {
  struct V {
    std::string operator()(const masque_proto::DatagramCapsule& d) const { return "Datagram(" + d.debug() + ")"; }
    std::string operator()(const masque_proto::CompressionAssignCapsule& d) const { return "CompressionAssign(" + d.debug() + ")"; }
    std::string operator()(const masque_proto::CompressionAckCapsule& d) const { return "CompressionAck(" + d.debug() + ")"; }
    std::string operator()(const masque_proto::CompressionCloseCapsule& d) const { return "CompressionClose(" + d.debug() + ")"; }
    std::string operator()(const OfferCapsule& d) const { return "Offer(OfferCapsule { payload: " + debug_payload(d.payload) + " })"; }
    std::string operator()(const AnswerCapsule& d) const {
      return "Answer(AnswerCapsule { payload: " + debug_payload(d.payload) + " })";
    }
    std::string operator()(const ObservedAddressCapsule& d) const {
      return fmt::format("ObservedAddress(ObservedAddressCapsule {{ observed_addr: {} }})", d.observed_addr);
    }
  };
  return std::visit(V{}, c);
}

std::string PeerCapsuleDecodeError::display() const {
  struct V {
    std::string operator()(const Masque& m) const { return m.error.display(); }
    std::string operator()(const UnexpectedEnd&) const { return "unexpected end of buffer"; }
    std::string operator()(const Malformed& m) const { return std::string(m.text); }
  };
  return std::visit(V{}, kind);
}

// Unlike display(), this names the alternative, so a wrapped MASQUE error can be told from one
// raised here.
std::string PeerCapsuleDecodeError::debug() const {
  struct V {
    std::string operator()(const Masque& m) const { return "Masque(" + m.error.debug() + ")"; }
    std::string operator()(const UnexpectedEnd&) const { return "UnexpectedEnd"; }
    std::string operator()(const Malformed& m) const { return "Malformed(" + common::debug_str(m.text) + ")"; }
  };
  return std::visit(V{}, kind);
}

PeerCapsuleDecodeResult<SignalingCapsulePayload> decode_signaling_payload(std::span<const uint8_t> value) {
  const std::size_t n = value.size();
  // The bounds follow the layout: 8 bytes of session id, then two 32-byte keys ending at 40 and
  // 72. Passing all three is what allows the unchecked dereferences below.
  if (n < 8) return std::unexpected(PeerCapsuleDecodeError::malformed(kMissingSessionId));
  if (n < 40) return std::unexpected(PeerCapsuleDecodeError::malformed(kTruncatedSrc));
  if (n < SIGNALING_FIXED_LEN) return std::unexpected(PeerCapsuleDecodeError::malformed(kTruncatedDst));
  wire::Reader r(value);
  SignalingCapsulePayload p;
  p.session_id = *r.u64();
  p.src_pk.bytes = *r.array<PubKey::LEN>();
  p.dst_pk.bytes = *r.array<PubKey::LEN>();
  auto count = r.var_u64();
  if (!count) return std::unexpected(PeerCapsuleDecodeError::unexpected_end());
  // Both checks come before the list is reserved, so a hostile count allocates nothing.
  if (*count > MAX_CANDIDATES) return std::unexpected(PeerCapsuleDecodeError::malformed(kCountTooLarge));
  // The count is at most 4096 here, so the product cannot overflow. A count of 2 needs exactly 36
  // bytes: 35 is a truncated list, 37 has trailing bytes.
  if (r.remaining() < CANDIDATE_LEN * *count) return std::unexpected(PeerCapsuleDecodeError::malformed(kTruncatedList));
  if (r.remaining() > CANDIDATE_LEN * *count) return std::unexpected(PeerCapsuleDecodeError::malformed(kTrailing));
  // Allocates only when the count exceeds INLINE_CANDIDATES.
  p.candidates.reserve(*count);
  // The remaining length equals 18 bytes per candidate, so each read stays in range and the last
  // skip ends at the end of the value.
  for (uint64_t i = 0; i < *count; ++i) {
    p.candidates.push_back(PeerEndpointCandidate{read_address18(r.current())});
    r.skip(CANDIDATE_LEN);
  }
  return p;
}

// Drops the unknown length, so a caller sees an unknown type as an error, with the capsule still
// at the front of the buffer.
PeerCapsuleDecodeResult<DecodedPeerCapsule> decode_peer_capsule(common::BytesMut& buffer) { return decode_one(buffer).result; }

// Each round either removes a whole capsule or returns, so the loop ends. `take` runs before the
// next capsule is decoded, so capsules before a failing one have already been delivered.
template <typename Buffer>
std::optional<PeerCapsuleDecodeError> decode_all(Buffer& buffer, void (*take)(void* context, DecodedPeerCapsule&& capsule),
                                                 void* context) {
  for (;;) {
    Decoded d = decode_one(buffer);
    if (d.result) {
      take(context, std::move(*d.result));
      continue;
    }
    // Must be tested before the error below, because an unknown capsule carries an error too and
    // would otherwise end the pass.
    if (d.unknown_len) {
      ORV_DEBUG(kLogTarget, "signal stream: skipping capsule of unknown type",
                common::log::kv("capsule_type", d.unknown_type));
      buffer.advance(d.unknown_len);
      continue;
    }
    // An unexpected end is the normal way out: what is left is no complete capsule, and the caller
    // keeps it for the next chunk.
    if (!d.result.error().is_unexpected_end()) return std::move(d.result.error());
    return std::nullopt;
  }
}

std::optional<PeerCapsuleDecodeError> decode_peer_capsules(common::BytesMut& buffer,
                                                           void (*take)(void* context, DecodedPeerCapsule&& capsule),
                                                           void* context) {
  return decode_all(buffer, take, context);
}

std::optional<PeerCapsuleDecodeError> decode_peer_capsules(common::Bytes& chunk,
                                                           void (*take)(void* context, DecodedPeerCapsule&& capsule),
                                                           void* context) {
  return decode_all(chunk, take, context);
}

PeerCapsuleBatch decode_peer_capsules(common::BytesMut& buffer) {
  PeerCapsuleBatch batch;
  // The lambda is passed on by address, which is enough because the whole pass finishes within
  // this call.
  batch.error = for_each_peer_capsule(buffer, [&](DecodedPeerCapsule&& c) { batch.capsules.push_back(std::move(c)); });
  return batch;
}

common::Bytes encode_observed_address_capsule(const common::SocketAddr& addr) {
  // 80 02 25 29 (the type in its 4-byte form), 12 (length 18), address, port.
  std::array<uint8_t, OBSERVED_ADDRESS_CAPSULE_LEN> out{0x80, 0x02, 0x25, 0x29, 0x12};
  // The address starts after 4 type bytes and 1 length byte, and its 18 bytes fill the array to
  // 23.
  write_address18(addr, out.data() + 5);
  return common::Bytes::copy_from(out);
}

common::Bytes encode_signaling_capsule(uint64_t capsule_type, const SignalingCapsulePayload& payload) {
  const uint64_t count = payload.candidates.size();
  // Two candidates give 72 + 1 + 36 = 109. From 64 candidates on the count takes 2 bytes, so 3636
  // of them give 72 + 2 + 65448 = 65522.
  const uint64_t value_len = SIGNALING_FIXED_LEN + wire::VarInt::size_of(count) + CANDIDATE_LEN * count;
  if (value_len > masque_proto::MAX_CAPSULE_VALUE_LEN) common::fatal("signalling capsule exceeds the capsule value limit");
  // A varint takes at most 8 bytes, so 16 covers type and length and the buffer need not grow.
  auto out = common::BytesMut::with_capacity(16 + value_len);
  masque_proto::write_varint(capsule_type, out);
  masque_proto::write_varint(value_len, out);
  wire::BufWriter<common::BytesMut> w{out};
  // The order and sizes must match decode_signaling_payload and add up to `value_len`, since the
  // receiver finds the next capsule by that length.
  w.u64(payload.session_id);
  w.append(payload.src_pk.bytes);
  w.append(payload.dst_pk.bytes);
  w.var_u64(count);
  for (const auto& c : payload.candidates) {
    uint8_t a[CANDIDATE_LEN];
    write_address18(c.socket_addr, a);
    w.append(a);
  }
  return std::move(out).freeze();
}

}  // namespace orvanta_p2p_proto
