#pragma once
// QUIC packet headers.
//
// Receiving takes two steps: `PartialDecode::decode` reads what header protection leaves readable
// (form, version, connection IDs, token, Length), checks it and splits off any further coalesced
// packets without copying; `PartialDecode::finish` removes header protection in place with the
// space's header key and yields the plain `Header`, the header bytes and the encrypted payload.
// Sending: `Header::encode` writes a header and says where the Length field and the packet number lie.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/bytes.hpp"
#include "wire/codec.hpp"
#include "wire/varint.hpp"
#include "velk-proto/connection_id.hpp"

namespace velk_proto {

namespace crypto {
class HeaderKey;
}

// Datagrams carrying a client's first flight are padded to this size; smaller datagrams with an
// unsupported version get no version negotiation answer (no amplification of spoofed probes).
inline constexpr std::size_t MIN_INITIAL_SIZE = 1200;

// The long packet type of packets that are neither Initial nor Retry.
enum class LongType : uint8_t { Handshake, ZeroRtt };

// A packet number truncated to its 1 to 4 wire bytes.
struct PacketNumber {
  uint8_t len = 1;     // 1, 2, 3 or 4
  uint32_t value = 0;  // the truncated number

  static constexpr PacketNumber u8(uint8_t v) { return {1, v}; }
  static constexpr PacketNumber u16(uint16_t v) { return {2, v}; }
  static constexpr PacketNumber u24(uint32_t v) { return {3, v & 0xffffff}; }
  static constexpr PacketNumber u32(uint32_t v) { return {4, v}; }

  // The shortest form that the peer can expand, knowing it has `largest_acked` (0 when none):
  // twice the distance must fit. A distance of 2^31 or more is a broken invariant.
  static PacketNumber make(uint64_t n, uint64_t largest_acked);
  // Reads `len` bytes big-endian.
  static wire::DecodeResult<PacketNumber> decode(std::size_t len, wire::Reader& r);

  std::size_t size() const { return len; }
  // The length code of the first byte.
  uint8_t tag() const { return uint8_t(len - 1); }

  template <typename W>
  void encode(W& w) const {
    for (int i = len - 1; i >= 0; --i) w.u8(uint8_t(value >> (8 * i)));
  }

  // The full packet number closest to `expected` (the largest received number + 1, or 0). None
  // when the closest candidate lies beyond 2^62 - 1: such a packet cannot be valid and is dropped.
  // Inline: every received packet asks.
  std::optional<uint64_t> expand(uint64_t expected) const {
    constexpr uint64_t limit = uint64_t{1} << 62;
    const uint64_t win = uint64_t{1} << (8 * len);
    const uint64_t hwin = win / 2;
    const uint64_t mask = win - 1;
    const uint64_t candidate = (expected & ~mask) | value;
    uint64_t result;
    if (expected >= hwin && candidate <= expected - hwin && candidate < limit - win) {
      result = candidate + win;
    } else if (candidate > expected + hwin && candidate >= win) {
      result = candidate - win;
    } else {
      result = candidate;
    }
    if (result >= limit) return std::nullopt;
    return result;
  }

  constexpr bool operator==(const PacketNumber&) const = default;
};

struct InitialHeader {
  ConnectionId dst_cid;
  ConnectionId src_cid;
  common::Bytes token;
  PacketNumber number;
  uint32_t version = 0;
  bool operator==(const InitialHeader&) const = default;
};

struct LongHeader {
  LongType ty = LongType::Handshake;
  ConnectionId dst_cid;
  ConnectionId src_cid;
  PacketNumber number;
  uint32_t version = 0;
  bool operator==(const LongHeader&) const = default;
};

struct RetryHeader {
  ConnectionId dst_cid;
  ConnectionId src_cid;
  uint32_t version = 0;
  bool operator==(const RetryHeader&) const = default;
};

struct ShortHeader {
  bool spin = false;
  bool key_phase = false;
  ConnectionId dst_cid;
  PacketNumber number;
  bool operator==(const ShortHeader&) const = default;
};

struct VersionNegotiateHeader {
  uint8_t random = 0;  // the 7 low bits of the first byte
  ConnectionId src_cid;
  ConnectionId dst_cid;
  bool operator==(const VersionNegotiateHeader&) const = default;
};

// Where `Header::encode` put things.
struct PartialEncode {
  std::size_t start = 0;       // offset of the header's first byte in the buffer
  std::size_t header_len = 0;  // from `start`, packet number included
  // Forms with a packet number: its length, and whether a 2-byte Length field precedes it.
  struct Pn {
    std::size_t len;
    bool has_length;
    bool operator==(const Pn&) const = default;
  };
  std::optional<Pn> pn;

  std::size_t pn_offset() const { return start + header_len - (pn ? pn->len : 0); }
  // Fills the Length placeholder with `len` (packet number, payload and tag) in its 2-byte form.
  // Only for long headers with a packet number; a length of 2^14 or more is a broken invariant.
  void set_length(std::span<uint8_t> buf, std::size_t len) const;
};

// Appends a short header (the Length-free form of every 1-RTT packet) without going through
// `Header`: the sender's path for nearly every packet.
PartialEncode encode_short_header(const ShortHeader& h, std::vector<uint8_t>& out);

struct Header {
  std::variant<InitialHeader, LongHeader, RetryHeader, ShortHeader, VersionNegotiateHeader> value;

  Header(InitialHeader h) : value(std::move(h)) {}
  Header(LongHeader h) : value(std::move(h)) {}
  Header(RetryHeader h) : value(std::move(h)) {}
  Header(ShortHeader h) : value(std::move(h)) {}
  Header(VersionNegotiateHeader h) : value(std::move(h)) {}

  // Appends the header; the Length placeholder is zero until `PartialEncode::set_length`.
  PartialEncode encode(std::vector<uint8_t>& out) const;
  PartialEncode encode(common::BytesMut& out) const;

  const ConnectionId& dst_cid() const;
  std::optional<PacketNumber> number() const;
  bool is_short() const { return std::holds_alternative<ShortHeader>(value); }
  bool is_initial() const { return std::holds_alternative<InitialHeader>(value); }
  bool is_retry() const { return std::holds_alternative<RetryHeader>(value); }
  bool is_version_negotiate() const { return std::holds_alternative<VersionNegotiateHeader>(value); }
  bool is_0rtt() const {
    const auto* l = std::get_if<LongHeader>(&value);
    return l && l->ty == LongType::ZeroRtt;
  }
  bool is_handshake() const {
    const auto* l = std::get_if<LongHeader>(&value);
    return l && l->ty == LongType::Handshake;
  }
  bool key_phase() const {
    const auto* s = std::get_if<ShortHeader>(&value);
    return s && s->key_phase;
  }
  std::optional<uint32_t> version() const;

  bool operator==(const Header&) const = default;
};

// The header as read before header protection is removed.
struct ProtectedInitialHeader {
  ConnectionId dst_cid;
  ConnectionId src_cid;
  std::size_t token_pos = 0;  // the token's place in the packet bytes
  std::size_t token_len = 0;
  uint64_t len = 0;           // the Length field
  uint32_t version = 0;
};
struct ProtectedLongHeader {
  LongType ty = LongType::Handshake;
  ConnectionId dst_cid;
  ConnectionId src_cid;
  uint64_t len = 0;
  uint32_t version = 0;
};
struct ProtectedShortHeader {
  bool spin = false;
  ConnectionId dst_cid;
};
using ProtectedHeader =
    std::variant<ProtectedInitialHeader, ProtectedLongHeader, RetryHeader, ProtectedShortHeader, VersionNegotiateHeader>;

struct PacketDecodeError {
  enum class Kind : uint8_t { InvalidHeader, UnsupportedVersion };
  Kind kind = Kind::InvalidHeader;
  std::string_view reason;  // InvalidHeader
  // UnsupportedVersion
  ConnectionId src_cid;
  ConnectionId dst_cid;
  uint32_t version = 0;

  static PacketDecodeError invalid_header(std::string_view r) { return PacketDecodeError{Kind::InvalidHeader, r, {}, {}, 0}; }
  static PacketDecodeError unsupported_version(ConnectionId src, ConnectionId dst, uint32_t v) {
    return PacketDecodeError{Kind::UnsupportedVersion, {}, src, dst, v};
  }
  bool is_invalid_header() const { return kind == Kind::InvalidHeader; }
  bool is_unsupported_version() const { return kind == Kind::UnsupportedVersion; }

  // "invalid header: <reason>" / "unsupported version <n>"
  std::string display() const;
  bool operator==(const PacketDecodeError&) const = default;
};

// A packet with header protection removed.
struct Packet {
  Header header;
  common::Bytes header_data;  // up to and including the packet number
  common::BytesMut payload;   // encrypted frames and tag; Retry: token and tag; VN: version list

  // Reserved bits of the unmasked first byte must be zero (long: 0x0c, short: 0x18).
  bool reserved_bits_valid() const;
};

class PartialDecode;

struct PartialDecodeResult;

class PartialDecode {
 public:
  // Reads the unprotected part of the first packet in `datagram`; a further coalesced packet is
  // returned as the rest, sharing the datagram's storage.
  static std::expected<PartialDecodeResult, PacketDecodeError> decode(common::BytesMut datagram, std::size_t local_cid_len,
                                                                      std::span<const uint32_t> supported_versions,
                                                                      bool grease_quic_bit);
  // The same reading, in place in borrowed bytes (a receive buffer), which must outlive the
  // result until `attach`: a datagram that is dropped or answered at once is never copied.
  static std::expected<PartialDecode, PacketDecodeError> scan(std::span<const uint8_t> datagram, std::size_t local_cid_len,
                                                              std::span<const uint32_t> supported_versions,
                                                              bool grease_quic_bit);
  // Moves a scanned packet into `datagram`, an owned copy of the bytes it was scanned from; a
  // further coalesced packet is returned as the rest, sharing that storage.
  PartialDecodeResult attach(common::BytesMut datagram) &&;
  // The same in place: the packet stays where it is and only the rest is returned.
  std::optional<common::BytesMut> adopt(common::BytesMut datagram);

  // Removes header protection. Initial, 0-RTT, Handshake and short packets need their space's
  // header key (its absence is a broken invariant); Retry and version negotiation need none.
  std::expected<Packet, PacketDecodeError> finish(const crypto::HeaderKey* header_key) &&;
  // The same, with the packet built in the caller's `out` (none on error): a received packet is
  // not moved from result to result.
  std::optional<PacketDecodeError> finish_into(const crypto::HeaderKey* header_key, std::optional<Packet>& out) &&;

  const ProtectedHeader& header() const { return header_; }
  uint8_t first_byte() const { return view_[0]; }
  const ConnectionId& dst_cid() const;
  // The version of a long header; none for short headers.
  std::optional<uint32_t> version() const;
  bool is_initial() const { return std::holds_alternative<ProtectedInitialHeader>(header_); }
  bool is_0rtt() const {
    const auto* l = std::get_if<ProtectedLongHeader>(&header_);
    return l && l->ty == LongType::ZeroRtt;
  }
  bool is_handshake() const {
    const auto* l = std::get_if<ProtectedLongHeader>(&header_);
    return l && l->ty == LongType::Handshake;
  }
  bool is_retry() const { return std::holds_alternative<RetryHeader>(header_); }
  bool is_version_negotiate() const { return std::holds_alternative<VersionNegotiateHeader>(header_); }
  bool is_short() const { return std::holds_alternative<ProtectedShortHeader>(header_); }
  bool has_long_header() const { return !is_short(); }
  // The token of an Initial; empty otherwise.
  std::span<const uint8_t> token() const;
  // This packet's bytes (still protected).
  std::span<const uint8_t> data() const { return view_; }
  std::size_t len() const { return view_.size(); }
  std::size_t pn_offset() const { return pn_offset_; }

 private:
  PartialDecode(ProtectedHeader h, std::span<const uint8_t> view, std::size_t pn_offset)
      : header_(std::move(h)), view_(view), pn_offset_(pn_offset) {}
  ProtectedHeader header_;
  common::BytesMut buf_;            // empty until attached
  std::span<const uint8_t> view_;  // the first packet: borrowed, or in `buf_` once attached
  std::size_t pn_offset_;
  bool attached_ = false;
};

struct PartialDecodeResult {
  PartialDecode packet;
  std::optional<common::BytesMut> rest;
};

}  // namespace velk_proto

template <>
struct fmt::formatter<velk_proto::PacketDecodeError> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const velk_proto::PacketDecodeError& e, Ctx& ctx) const {
    auto s = e.display();
    return fmt::formatter<std::string_view>::format(std::string_view(s), ctx);
  }
};
