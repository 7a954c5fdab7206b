/*
 * Reads and writes capsules, each a varint type, a varint Length and that many value bytes. On the
 * way in, read_capsule_header takes the two varints, decode_capsule turns a type and its value
 * into the matching variant member, and decode_next_capsule joins the two over a buffer it
 * consumes. On the way out, encode_capsule writes header and value, and the capsules that hold
 * just a Context ID build that value in a scratch array first. No state is kept between calls
 * except in the caller's buffer. An unexpected-end error means that more bytes may complete the
 * header or value; the other errors are final for that capsule.
 */
#include "masque-proto/capsule.hpp"

#include <algorithm>
#include <array>
#include <type_traits>

#include "common/debug_fmt.hpp"
#include "common/fatal.hpp"
#include "wire/codec.hpp"

namespace masque_proto {

namespace {

constexpr std::string_view kAssignEmpty = "COMPRESSION_ASSIGN value must contain Context ID (VarInt) and IP version";
constexpr std::string_view kAssignIdShort = "COMPRESSION_ASSIGN Context ID (VarInt) is cut short by the end of the value";
constexpr std::string_view kAssignNoVersion = "COMPRESSION_ASSIGN value must contain IP version byte after Context ID";
constexpr std::string_view kAssignBadVersion = "invalid COMPRESSION_ASSIGN IP version (allowed: 0, 4, 6)";
constexpr std::string_view kAssignNoAddress = "COMPRESSION_ASSIGN value must contain IP Address and UDP Port for a compressed context";
constexpr std::string_view kAssignTrailing = "COMPRESSION_ASSIGN value has unexpected trailing bytes";
constexpr std::string_view kAckNoId = "COMPRESSION_ACK value must contain Context ID (VarInt)";
constexpr std::string_view kAckTrailing = "COMPRESSION_ACK value has unexpected trailing bytes";
constexpr std::string_view kCloseNoId = "COMPRESSION_CLOSE value must contain Context ID (VarInt)";
constexpr std::string_view kCloseTrailing = "COMPRESSION_CLOSE value has unexpected trailing bytes";

// The value is a Context ID varint, a version byte and, for versions 4 and 6, an address and a
// port. The bytes 02 00 give context 2 without a peer; 02 04 followed by six bytes gives context 2
// with an IPv4 peer.
CapsuleDecodeResult<CompressionAssignCapsule> decode_assign(std::span<const uint8_t> value) {
  // The varint read below would fail on an empty value too; testing first gives that case its own
  // message.
  if (value.empty()) return std::unexpected(CapsuleDecodeError::malformed(kAssignEmpty));
  wire::Reader r(value);
  auto id = r.var_u64();
  if (!id) return std::unexpected(CapsuleDecodeError::malformed(kAssignIdShort));
  auto version = r.u8();
  if (!version) return std::unexpected(CapsuleDecodeError::malformed(kAssignNoVersion));
  CompressionAssignCapsule c{*id, *version, std::nullopt};
  switch (*version) {
    case 0:
      break;
    case 4: {
      // Four address bytes and two port bytes. Checking both at once is what allows the two reads
      // below to be dereferenced without a test of their own.
      if (r.remaining() < 6) return std::unexpected(CapsuleDecodeError::malformed(kAssignNoAddress));
      auto ip = *r.array<4>();
      c.peer = common::SocketAddr(common::IpAddr::v4(ip), *r.u16());
      break;
    }
    case 6: {
      // As for IPv4, with 16 address bytes and 2 port bytes.
      if (r.remaining() < 18) return std::unexpected(CapsuleDecodeError::malformed(kAssignNoAddress));
      auto ip = *r.array<16>();
      c.peer = common::SocketAddr(common::IpAddr::v6(ip), *r.u16());
      break;
    }
    default:
      return std::unexpected(CapsuleDecodeError::malformed(kAssignBadVersion));
  }
  // Applies to each accepted version, so version 0 followed by an address is malformed rather than
  // read as a context with a peer.
  if (r.has_remaining()) return std::unexpected(CapsuleDecodeError::malformed(kAssignTrailing));
  return c;
}

// A value that is one Context ID and nothing else.
CapsuleDecodeResult<uint64_t> decode_context_id(std::span<const uint8_t> value, std::string_view missing, std::string_view trailing) {
  wire::Reader r(value);
  auto id = r.var_u64();
  // An empty value and a varint cut off in the middle both end here and share one message.
  if (!id) return std::unexpected(CapsuleDecodeError::malformed(missing));
  if (r.has_remaining()) return std::unexpected(CapsuleDecodeError::malformed(trailing));
  return *id;
}

// Everything but DATAGRAM, which needs no decoding.
CapsuleDecodeResult<MasqueCapsule> decode_non_datagram(uint64_t capsule_type, std::span<const uint8_t> value) {
  switch (capsule_type) {
    case COMPRESSION_ASSIGN_CAPSULE_TYPE: {
      auto c = decode_assign(value);
      if (!c) return std::unexpected(c.error());
      return MasqueCapsule(std::move(*c));
    }
    case COMPRESSION_ACK_CAPSULE_TYPE: {
      auto id = decode_context_id(value, kAckNoId, kAckTrailing);
      if (!id) return std::unexpected(id.error());
      return MasqueCapsule(CompressionAckCapsule{*id});
    }
    case COMPRESSION_CLOSE_CAPSULE_TYPE: {
      auto id = decode_context_id(value, kCloseNoId, kCloseTrailing);
      if (!id) return std::unexpected(id.error());
      return MasqueCapsule(CompressionCloseCapsule{*id});
    }
    default:
      // The error carries its own kind, by which decode_next_capsule tells a type to skip from a
      // capsule that is broken.
      return std::unexpected(CapsuleDecodeError::unsupported_type(capsule_type));
  }
}

template <typename Buf>
void write_varint_to(uint64_t v, Buf& out) {
  // Eight bytes hold the longest varint form, which has 62 bits for the value.
  uint8_t tmp[8];
  std::size_t n = wire::encode_varint(v, tmp);
  wire::BufWriter<Buf>{out}.append({tmp, n});
}

template <typename Buf>
void encode_capsule_to(Buf& out, uint64_t capsule_type, std::span<const uint8_t> value) {
  // Either limit being exceeded is a mistake of the caller, not bad input, so it is fatal instead
  // of a returned error. Both checks come before the first write to the output.
  if (capsule_type > wire::VarInt::MAX_VALUE) common::fatal("capsule type ids fit in a varint");
  if (value.size() > wire::VarInt::MAX_VALUE) common::fatal("capsule values are bounded by MAX_CAPSULE_VALUE_LEN");
  // A one-byte type, a one-byte Length and a 3-byte value need 1 + 1 + 3 = 5 bytes.
  std::size_t need = wire::VarInt::size_of(capsule_type) + wire::VarInt::size_of(value.size()) + value.size();
  // BytesMut grows geometrically on reserve; a vector's exact reserve would not, so it grows by insert.
  if constexpr (std::is_same_v<Buf, common::BytesMut>) out.reserve(need);
  else (void)need;
  write_varint_to(capsule_type, out);
  write_varint_to(value.size(), out);
  wire::BufWriter<Buf>{out}.append(value);
}

std::expected<void, CapsuleEncodeError> encode_context_capsule(std::vector<uint8_t>& out, uint64_t capsule_type, uint64_t context_id) {
  // The range is checked before anything is written, so a failed encode leaves the output as it
  // was.
  if (context_id > wire::VarInt::MAX_VALUE) return std::unexpected(CapsuleEncodeError{});
  uint8_t scratch[8];
  std::size_t n = wire::encode_varint(context_id, scratch);
  // The ID has to be encoded before the capsule, because its encoded size is the Length that goes
  // ahead of it: ID 2 takes one byte, ID 100 takes two.
  encode_capsule_to(out, capsule_type, {scratch, n});
  return {};
}

}  // namespace

std::string DatagramCapsule::debug() const { return fmt::format("DatagramCapsule {{ payload: {} }}", common::debug_byte_str(payload.span())); }

std::string CompressionAssignCapsule::debug() const {
  return fmt::format("CompressionAssignCapsule {{ context_id: {}, ip_version: {}, peer: {} }}", context_id, ip_version,
                     common::debug_option(peer));
}

std::string CompressionAckCapsule::debug() const { return fmt::format("CompressionAckCapsule {{ context_id: {} }}", context_id); }
std::string CompressionCloseCapsule::debug() const { return fmt::format("CompressionCloseCapsule {{ context_id: {} }}", context_id); }

std::expected<void, CapsuleEncodeError> CompressionAckCapsule::encode(std::vector<uint8_t>& out) const {
  return encode_context_capsule(out, COMPRESSION_ACK_CAPSULE_TYPE, context_id);
}
std::expected<void, CapsuleEncodeError> CompressionCloseCapsule::encode(std::vector<uint8_t>& out) const {
  return encode_context_capsule(out, COMPRESSION_CLOSE_CAPSULE_TYPE, context_id);
}

std::string debug(const MasqueCapsule& c) {
  struct V {
    std::string operator()(const DatagramCapsule& d) const { return "Datagram(" + d.debug() + ")"; }
    std::string operator()(const CompressionAssignCapsule& d) const { return "CompressionAssign(" + d.debug() + ")"; }
    std::string operator()(const CompressionAckCapsule& d) const { return "CompressionAck(" + d.debug() + ")"; }
    std::string operator()(const CompressionCloseCapsule& d) const { return "CompressionClose(" + d.debug() + ")"; }
  };
  return std::visit(V{}, c);
}

std::string CapsuleDecodeError::display() const {
  struct V {
    std::string operator()(const UnexpectedEnd&) const { return "unexpected end of buffer"; }
    std::string operator()(const UnsupportedType& e) const { return fmt::format("unsupported capsule type: {}", e.capsule_type); }
    std::string operator()(const Malformed& e) const { return std::string(e.text); }
    std::string operator()(const ValueTooLong& e) const {
      return fmt::format("capsule value length {} exceeds maximum {}", e.len, MAX_CAPSULE_VALUE_LEN);
    }
  };
  return std::visit(V{}, kind);
}

std::string CapsuleDecodeError::debug() const {
  struct V {
    std::string operator()(const UnexpectedEnd&) const { return "UnexpectedEnd"; }
    std::string operator()(const UnsupportedType& e) const { return fmt::format("UnsupportedType({})", e.capsule_type); }
    std::string operator()(const Malformed& e) const { return "Malformed(" + common::debug_str(e.text) + ")"; }
    std::string operator()(const ValueTooLong& e) const { return fmt::format("ValueTooLong({})", e.len); }
  };
  return std::visit(V{}, kind);
}

// Takes over the value, so a DATAGRAM payload is moved into the result without a copy made here.
// The other types are parsed through a span, and their fields are copied out as plain values.
CapsuleDecodeResult<MasqueCapsule> decode_capsule(uint64_t capsule_type, common::Bytes value) {
  if (capsule_type == DATAGRAM_CAPSULE_TYPE) return MasqueCapsule(DatagramCapsule{std::move(value)});
  return decode_non_datagram(capsule_type, value.span());
}

// The span is only borrowed, so a DATAGRAM payload is copied. decode_next_capsule depends on that,
// since it advances its buffer as soon as this returns.
CapsuleDecodeResult<MasqueCapsule> decode_capsule(uint64_t capsule_type, std::span<const uint8_t> value) {
  if (capsule_type == DATAGRAM_CAPSULE_TYPE) return MasqueCapsule(DatagramCapsule{common::Bytes::copy_from(value)});
  return decode_non_datagram(capsule_type, value);
}

// Needs just the header in the data, not the value: 00 05 gives type 0, length 5 and a header_len
// of 2, even if none of the five bytes has arrived.
CapsuleDecodeResult<CapsuleHeader> read_capsule_header(std::span<const uint8_t> data) {
  wire::Reader r(data);
  auto type = r.var_u64();
  if (!type) return std::unexpected(CapsuleDecodeError::unexpected_end());
  // Position of the first Length byte. Its top two bits give the width of the varint: 0 to 3 stand
  // for 1, 2, 4 and 8 bytes.
  std::size_t length_at = r.position();
  auto len = r.var_u64();
  if (!len) return std::unexpected(CapsuleDecodeError::unexpected_end());
  // A Length in 1 or 2 bytes is at most 16383 and always passes.
  bool wide_length = (data[length_at] >> 6) >= 2;
  // This is reached only once both varints were read in full, so a too-long error implies a
  // complete header. Refusing the length here lets a caller stop before it gathers the value.
  if (wide_length && *len > MAX_CAPSULE_VALUE_LEN) return std::unexpected(CapsuleDecodeError::value_too_long(*len));
  return CapsuleHeader{*type, *len, r.position()};
}

// There are three outcomes: a header, nullopt when the two spans together still end inside one,
// and an error for a header that can be read but is refused. Neither span is consumed, and
// header_len counts from the start of the first one.
CapsuleDecodeResult<std::optional<CapsuleHeader>> read_capsule_header(std::span<const uint8_t> begun,
                                                                      std::span<const uint8_t> next) {
  // A header is at most two 8-byte varints: while `begun` holds less than that, it is read from
  // `begun` followed by the first bytes of `next`.
  std::array<uint8_t, 16> head{};
  std::span<const uint8_t> view = begun;
  // With 16 bytes or more in hand the header must lie wholly in the first span, and nothing is
  // copied.
  if (view.size() < head.size()) {
    const std::size_t held = view.size();
    // With 3 bytes held and 100 in the next span, 13 are taken to fill the array; with 3 held and
    // 4 next, all 4 are.
    const std::size_t more = std::min(head.size() - held, next.size());
    std::copy(view.begin(), view.end(), head.begin());
    std::copy_n(next.begin(), more, head.begin() + static_cast<std::ptrdiff_t>(held));
    // The view stops after the bytes really copied, so the zero filling of the array is never read
    // as part of a header.
    view = std::span<const uint8_t>(head.data(), held + more);
  }
  auto h = read_capsule_header(view);
  if (h) return *h;
  // A short header is the normal state while bytes are still arriving, so it becomes nullopt and
  // not an error.
  if (h.error().is_unexpected_end()) return std::nullopt;
  return std::unexpected(h.error());
}

// Returns the first capsule of a known type and drops those of unknown type before it. On an
// unexpected end the incomplete capsule stays in the buffer whole, so the caller can append bytes
// and call again. A malformed capsule is removed along with its error. After a too-long error the
// buffer starts at the refused value, not at a capsule boundary.
CapsuleDecodeResult<MasqueCapsule> decode_next_capsule(common::BytesMut& buffer) {
  for (;;) {
    auto header = read_capsule_header(buffer.span());
    if (!header) {
      if (std::holds_alternative<CapsuleDecodeError::ValueTooLong>(header.error().kind)) {
        // The header is known to be complete here; only it leaves the buffer.
        wire::Reader r(buffer.span());
        (void)r.var();
        (void)r.var();
        buffer.advance(r.position());
      }
      return std::unexpected(header.error());
    }
    // A 2-byte header with length 5 makes 7, so a buffer of 6 bytes has to wait for one more.
    std::size_t total = header->header_len + header->length;
    if (buffer.size() < total) return std::unexpected(CapsuleDecodeError::unexpected_end());
    auto result = decode_capsule(header->capsule_type, buffer.span().subspan(header->header_len, header->length));
    // Must follow the decoding, which reads a span into this buffer. It also runs when decoding
    // failed, so the next call starts at the next capsule.
    buffer.advance(total);
    // Unknown types are passed over whole, as their length is known even if their meaning is not.
    // Other errors go back to the caller.
    if (!result && std::holds_alternative<CapsuleDecodeError::UnsupportedType>(result.error().kind)) continue;
    return result;
  }
}

void write_varint(uint64_t v, std::vector<uint8_t>& out) { write_varint_to(v, out); }
void write_varint(uint64_t v, common::BytesMut& out) { write_varint_to(v, out); }

void encode_capsule(std::vector<uint8_t>& out, uint64_t capsule_type, std::span<const uint8_t> value) {
  encode_capsule_to(out, capsule_type, value);
}
void encode_capsule(common::BytesMut& out, uint64_t capsule_type, std::span<const uint8_t> value) {
  encode_capsule_to(out, capsule_type, value);
}

}  // namespace masque_proto
