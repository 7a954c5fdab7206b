#pragma once
// Capsules of a CONNECT-UDP bind tunnel (RFC 9297 framing): DATAGRAM and the three compression
// capsules of the bind extension. Pure: no state, no I/O, no logging.
//
// Framing: Type (varint), Length (varint), Value. Both varints are accepted in any size; writers
// use the shortest. A Length above MAX_CAPSULE_VALUE_LEN is refused before waiting for the value,
// so a hostile length never makes a reader buffer more than one bounded capsule.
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
#include "common/socket_addr.hpp"

namespace masque_proto {

inline constexpr uint64_t DATAGRAM_CAPSULE_TYPE = 0x00;
inline constexpr uint64_t COMPRESSION_ASSIGN_CAPSULE_TYPE = 0x11;
inline constexpr uint64_t COMPRESSION_ACK_CAPSULE_TYPE = 0x12;
inline constexpr uint64_t COMPRESSION_CLOSE_CAPSULE_TYPE = 0x13;
inline constexpr uint64_t MAX_CAPSULE_VALUE_LEN = 65536;
// The largest capsule, header included: a value of MAX_CAPSULE_VALUE_LEN behind a type and a
// length of 8 bytes each (varints in any size are accepted), 65,552 bytes.
inline constexpr uint64_t MAX_CAPSULE_LEN = MAX_CAPSULE_VALUE_LEN + 2 * 8;

struct CapsuleEncodeError {
  enum class Kind : uint8_t { VarIntBoundsExceeded };
  Kind kind = Kind::VarIntBoundsExceeded;
  std::string_view display() const { return "value too large for varint encoding"; }
  std::string_view debug() const { return "VarIntBoundsExceeded"; }
  bool operator==(const CapsuleEncodeError&) const = default;
};

struct DatagramCapsule {
  common::Bytes payload;
  bool operator==(const DatagramCapsule&) const = default;
  std::string debug() const;
};

struct CompressionAssignCapsule {
  uint64_t context_id = 0;
  uint8_t ip_version = 0;                 // 0 (uncompressed), 4 or 6
  std::optional<common::SocketAddr> peer;  // none for version 0
  bool operator==(const CompressionAssignCapsule&) const = default;
  std::string debug() const;
};

struct CompressionAckCapsule {
  uint64_t context_id = 0;
  bool operator==(const CompressionAckCapsule&) const = default;
  std::string debug() const;
  // Appends the whole capsule; a context id of 2^62 or more appends nothing.
  std::expected<void, CapsuleEncodeError> encode(std::vector<uint8_t>& out) const;
};

struct CompressionCloseCapsule {
  uint64_t context_id = 0;
  bool operator==(const CompressionCloseCapsule&) const = default;
  std::string debug() const;
  std::expected<void, CapsuleEncodeError> encode(std::vector<uint8_t>& out) const;
};

using MasqueCapsule = std::variant<DatagramCapsule, CompressionAssignCapsule, CompressionAckCapsule, CompressionCloseCapsule>;

// `Datagram(DatagramCapsule { .. })` and so on.
std::string debug(const MasqueCapsule& c);

struct CapsuleDecodeError {
  struct UnexpectedEnd {
    bool operator==(const UnexpectedEnd&) const = default;
  };
  struct UnsupportedType {
    uint64_t capsule_type;
    bool operator==(const UnsupportedType&) const = default;
  };
  // Always one of the fixed texts of the decoder, never bytes of the input.
  struct Malformed {
    std::string_view text;
    bool operator==(const Malformed&) const = default;
  };
  struct ValueTooLong {
    uint64_t len;
    bool operator==(const ValueTooLong&) const = default;
  };
  using Kind = std::variant<UnexpectedEnd, UnsupportedType, Malformed, ValueTooLong>;
  Kind kind;

  static CapsuleDecodeError unexpected_end() { return {UnexpectedEnd{}}; }
  static CapsuleDecodeError unsupported_type(uint64_t t) { return {UnsupportedType{t}}; }
  static CapsuleDecodeError malformed(std::string_view text) { return {Malformed{text}}; }
  static CapsuleDecodeError value_too_long(uint64_t n) { return {ValueTooLong{n}}; }

  bool is_unexpected_end() const { return std::holds_alternative<UnexpectedEnd>(kind); }
  std::string display() const;
  std::string debug() const;
  bool operator==(const CapsuleDecodeError&) const = default;
};

template <typename T>
using CapsuleDecodeResult = std::expected<T, CapsuleDecodeError>;

// Decodes one capsule value. A DATAGRAM keeps `value` as its payload. Never yields UnexpectedEnd
// or ValueTooLong.
CapsuleDecodeResult<MasqueCapsule> decode_capsule(uint64_t capsule_type, common::Bytes value);
// The same over borrowed bytes; a DATAGRAM's payload is copied out of them once.
CapsuleDecodeResult<MasqueCapsule> decode_capsule(uint64_t capsule_type, std::span<const uint8_t> value);

// Takes the next supported capsule off the front of a tunnel's stream buffer, skipping capsules
// of unsupported types. On UnexpectedEnd only the skipped capsules are removed; on ValueTooLong
// the header is removed; on Malformed the whole capsule is removed.
CapsuleDecodeResult<MasqueCapsule> decode_next_capsule(common::BytesMut& buffer);

// Appends the shortest form of `v`, which the caller keeps below 2^62.
void write_varint(uint64_t v, std::vector<uint8_t>& out);
void write_varint(uint64_t v, common::BytesMut& out);

// Appends Type, Length and Value. The type and length must fit a varint (a caller's invariant);
// the 65536 limit is the callers' to keep.
void encode_capsule(std::vector<uint8_t>& out, uint64_t capsule_type, std::span<const uint8_t> value);
void encode_capsule(common::BytesMut& out, uint64_t capsule_type, std::span<const uint8_t> value);

// The header of the capsule at the front of `data`, for decoders that manage their own buffer.
struct CapsuleHeader {
  uint64_t capsule_type = 0;
  uint64_t length = 0;
  std::size_t header_len = 0;
};
// UnexpectedEnd when the header is incomplete; ValueTooLong when a Length written in 4 or 8
// bytes exceeds MAX_CAPSULE_VALUE_LEN (checked before the value is looked for).
CapsuleDecodeResult<CapsuleHeader> read_capsule_header(std::span<const uint8_t> data);
// The header of a capsule whose first bytes are `begun` (kept from an earlier chunk) and whose
// next ones are `next`; none while together they hold only part of it.
CapsuleDecodeResult<std::optional<CapsuleHeader>> read_capsule_header(std::span<const uint8_t> begun,
                                                                      std::span<const uint8_t> next);

}  // namespace masque_proto

template <>
struct fmt::formatter<masque_proto::CapsuleDecodeError> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const masque_proto::CapsuleDecodeError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
