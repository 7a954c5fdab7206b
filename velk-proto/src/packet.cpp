/*
 * Writes QUIC packet headers and parses them back. Encoding appends to a buffer that may already
 * hold other packets and returns the positions needed to fill in the length later. Decoding takes
 * two stages, because the packet number and its length are hidden by header protection: a scan
 * reads the plain fields and finds where the packet ends, then finishing removes the protection
 * with a key and splits header from payload. Between the two, the scanned packet must be given the
 * storage it will own.
 */
#include "velk-proto/packet.hpp"

#include <algorithm>
#include <cstring>

#include "common/fatal.hpp"
#include "velk-proto/crypto/keys.hpp"

namespace velk_proto {

namespace {

constexpr uint8_t LONG_HEADER_FORM = 0x80;
constexpr uint8_t FIXED_BIT = 0x40;
constexpr uint8_t SPIN_BIT = 0x20;
// Covered by header protection, unlike the spin bit, so it is read in finish_into after decryption
// and not during the scan.
constexpr uint8_t KEY_PHASE_BIT = 0x04;

PacketDecodeError invalid(std::string_view reason) { return PacketDecodeError::invalid_header(reason); }

// Reads a long header's CID: a length byte (at most 20) and that many bytes.
std::optional<ConnectionId> read_long_cid(wire::Reader& r) {
  auto len = r.u8();
  if (!len || *len > MAX_CID_SIZE || r.remaining() < *len) return std::nullopt;
  return ConnectionId::from_buf(r, *len);
}

// Every data packet has a short header: it is laid out on the stack and appended in one go
// rather than byte by byte.
template <typename Buf>
PartialEncode::Pn append_short(const ShortHeader& v, Buf& out) {
  // Room for the first byte, the longest CID and a four-byte number, so the fixed-size copies
  // below fit whatever the real lengths are.
  uint8_t tmp[1 + MAX_CID_SIZE + 4];
  std::size_t n = 0;
  tmp[n++] = uint8_t(FIXED_BIT | (v.spin ? SPIN_BIT : 0) | (v.key_phase ? KEY_PHASE_BIT : 0) | v.number.tag());
  // The whole CID storage in one fixed-size copy; only its length counts.
  std::memcpy(tmp + n, v.dst_cid.data(), MAX_CID_SIZE);
  n += v.dst_cid.size();
  // The number's bytes big-endian as four (the room is there; the compiler makes it one store),
  // of which only its length counts.
  const uint32_t pn = v.number.value << (8 * (4 - v.number.size()));
  // A two-byte number 0x1234 was shifted to 0x12340000, so these bytes are 12 34 00 00 and `n`
  // advances by two. The surplus zeros stay behind in `tmp`.
  tmp[n] = uint8_t(pn >> 24);
  tmp[n + 1] = uint8_t(pn >> 16);
  tmp[n + 2] = uint8_t(pn >> 8);
  tmp[n + 3] = uint8_t(pn);
  n += v.number.size();
  // Into a vector through plain pointers: that insertion inlines, the one over spans does not.
  if constexpr (std::is_same_v<Buf, std::vector<uint8_t>>) out.insert(out.end(), tmp, tmp + n);
  else wire::BufWriter{out}.append({tmp, n});
  // A short header has no length field, and the false here makes set_length refuse it.
  return PartialEncode::Pn{v.number.size(), false};
}

// Every form; out of line, so that the short header's path below carries none of its frame.
template <typename Buf>
[[gnu::noinline]] PartialEncode encode_any(const Header& h, Buf& out) {
  PartialEncode pe;
  // The buffer may already hold earlier packets of the same datagram, so the positions are taken
  // from here.
  pe.start = out.size();
  wire::BufWriter w{out};
  // The part that all long headers share. The type-specific fields must follow the source CID
  // directly, since scan reads them in this order.
  auto long_prefix = [&](uint8_t first, uint32_t version, const ConnectionId& dst, const ConnectionId& src) {
    w.u8(first);
    w.u32(version);
    dst.encode_long(w);
    src.encode_long(w);
  };
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, InitialHeader>) {
          // 0xc0 is the long form bit and the fixed bit with type 0. The tag goes in the low two
          // bits, from which finish_into recovers the number's length.
          long_prefix(uint8_t(0xc0 | v.number.tag()), v.version, v.dst_cid, v.src_cid);
          w.var_u64(v.token.size());
          w.append(v.token.span());
          w.u16(0);  // Length, filled once the payload is known
          v.number.encode(w);
          pe.pn = PartialEncode::Pn{v.number.size(), true};
        } else if constexpr (std::is_same_v<T, LongHeader>) {
          // Types 1 and 2 in bits 4 and 5, the same values scan switches on.
          uint8_t ty = v.ty == LongType::ZeroRtt ? 0xd0 : 0xe0;
          long_prefix(uint8_t(ty | v.number.tag()), v.version, v.dst_cid, v.src_cid);
          // Two bytes are reserved whatever the final length, so filling it in does not move the
          // payload.
          w.u16(0);
          v.number.encode(w);
          pe.pn = PartialEncode::Pn{v.number.size(), true};
        } else if constexpr (std::is_same_v<T, RetryHeader>) {
          // Type 3. Retry has neither length nor packet number, so `pe.pn` stays empty and
          // set_length would abort.
          long_prefix(0xf0, v.version, v.dst_cid, v.src_cid);
        } else if constexpr (std::is_same_v<T, ShortHeader>) {
          pe.pn = append_short(v, out);
        } else {
          // Version 0 is what marks this form; the type bits carry no meaning here and may be
          // random.
          long_prefix(uint8_t(LONG_HEADER_FORM | (v.random & 0x7f)), 0, v.dst_cid, v.src_cid);
        }
      },
      h.value);
  pe.header_len = out.size() - pe.start;
  return pe;
}

template <typename Buf>
PartialEncode encode_header(const Header& h, Buf& out) {
  const auto* s = std::get_if<ShortHeader>(&h.value);
  if (!s) return encode_any(h, out);
  PartialEncode pe;
  pe.start = out.size();
  pe.pn = append_short(*s, out);
  pe.header_len = out.size() - pe.start;
  return pe;
}

}  // namespace

// Picks the fewest bytes from which the peer can still recover the full number. With 800
// acknowledged, packet 927 gives 254 and fits one byte, while 928 gives 256 and needs two. A
// number at or below `largest_acked` counts as distance 0. Just the low bytes are kept, and a
// distance of 2^31 or more aborts.
PacketNumber PacketNumber::make(uint64_t n, uint64_t largest_acked) {
  // Twice the distance, so that the peer's expansion window centres on it.
  uint64_t range = (n > largest_acked ? n - largest_acked : 0) * 2;
  if (range < (uint64_t{1} << 8)) return u8(uint8_t(n));
  if (range < (uint64_t{1} << 16)) return u16(uint16_t(n));
  if (range < (uint64_t{1} << 24)) return u24(uint32_t(n));
  if (range < (uint64_t{1} << 32)) return u32(uint32_t(n));
  common::fatal("packet number too large to encode");
}

// Yields the truncated number as sent: bytes 12 34 give 0x1234. The caller must expand it against
// the numbers already received.
wire::DecodeResult<PacketNumber> PacketNumber::decode(std::size_t len, wire::Reader& r) {
  if (len < 1 || len > 4 || r.remaining() < len) return std::unexpected(wire::UnexpectedEnd{});
  // Bounds checked once above: the bytes are read where they lie.
  const uint8_t* p = r.current();
  uint32_t v = 0;
  for (std::size_t i = 0; i < len; ++i) v = (v << 8) | p[i];
  r.skip(len);
  return PacketNumber{uint8_t(len), v};
}

// Called once the payload size is known. `len` counts from the packet number onwards, so it
// includes the number's own bytes, matching how scan finds the packet's end.
void PartialEncode::set_length(std::span<uint8_t> buf, std::size_t len) const {
  if (!pn || !pn->has_length) common::fatal("packet has no length field");
  // A two-byte variable-length integer has 14 bits of value; a larger length would spill into the
  // prefix.
  if (len >= (std::size_t{1} << 14)) common::fatal("packet length of 2^14 or more");
  // The field lies directly before the packet number, where encode_any reserved it.
  std::size_t at = pn_offset() - 2;
  if (at + 2 > buf.size()) common::fatal("length field outside the buffer");
  // The 0x40 prefix marks a two-byte integer. Length 1200 is 0x4b0 and is stored as 44 b0.
  buf[at] = uint8_t(0x40 | (len >> 8));
  buf[at + 1] = uint8_t(len);
}

// The same result as encoding a Header that holds this short header, without building the variant.
PartialEncode encode_short_header(const ShortHeader& h, std::vector<uint8_t>& out) {
  PartialEncode pe;
  pe.start = out.size();
  pe.pn = append_short(h, out);
  pe.header_len = out.size() - pe.start;
  return pe;
}

PartialEncode Header::encode(std::vector<uint8_t>& out) const { return encode_header(*this, out); }
PartialEncode Header::encode(common::BytesMut& out) const { return encode_header(*this, out); }

// Works without a type test because each alternative has a `dst_cid`; a new header form needs one
// too.
const ConnectionId& Header::dst_cid() const {
  return std::visit([](const auto& v) -> const ConnectionId& { return v.dst_cid; }, value);
}

// Retry and Version Negotiation carry no packet number and give nullopt.
std::optional<PacketNumber> Header::number() const {
  if (const auto* i = std::get_if<InitialHeader>(&value)) return i->number;
  if (const auto* l = std::get_if<LongHeader>(&value)) return l->number;
  if (const auto* s = std::get_if<ShortHeader>(&value)) return s->number;
  return std::nullopt;
}

std::optional<uint32_t> Header::version() const {
  if (const auto* i = std::get_if<InitialHeader>(&value)) return i->version;
  if (const auto* l = std::get_if<LongHeader>(&value)) return l->version;
  if (const auto* r = std::get_if<RetryHeader>(&value)) return r->version;
  // Zero is the version actually on the wire for this form, as distinct from nullopt for a short
  // header, which has no version field.
  if (is_version_negotiate()) return 0;
  return std::nullopt;
}

std::string PacketDecodeError::display() const {
  if (kind == Kind::InvalidHeader) return fmt::format("invalid header: {}", reason);
  return fmt::format("unsupported version {}", version);
}

// Relies on `header_data` having its protection removed, as finish_into leaves it. The reserved
// bits are 3 and 4 in a short header, 2 and 3 in a long one. Forms without these bits pass, and so
// does an empty header.
bool Packet::reserved_bits_valid() const {
  if (header.is_retry() || header.is_version_negotiate() || header_data.empty()) return true;
  uint8_t mask = header.is_short() ? 0x18 : 0x0c;
  return (header_data[0] & mask) == 0;
}

std::expected<PartialDecodeResult, PacketDecodeError> PartialDecode::decode(common::BytesMut datagram,
                                                                            std::size_t local_cid_len,
                                                                            std::span<const uint32_t> supported_versions,
                                                                            bool grease_quic_bit) {
  // The result views the datagram's memory until attach hands that storage over, so the datagram
  // has to outlive this step.
  auto pd = scan(datagram.span(), local_cid_len, supported_versions, grease_quic_bit);
  if (!pd) return std::unexpected(std::move(pd.error()));
  return std::move(*pd).attach(std::move(datagram));
}

PartialDecodeResult PartialDecode::attach(common::BytesMut datagram) && {
  // Adoption must come before the move below, which hands this object's buffer to the result.
  std::optional<common::BytesMut> rest = adopt(std::move(datagram));
  return PartialDecodeResult{std::move(*this), std::move(rest)};
}

// Takes over the datagram whose front bytes were scanned and returns what follows the packet,
// which is how coalesced packets are reached one after another. It can be done once per packet; a
// second attempt aborts, as does storage smaller than the scanned view.
std::optional<common::BytesMut> PartialDecode::adopt(common::BytesMut datagram) {
  if (attached_ || datagram.size() < view_.size()) common::fatal("attaching a packet to storage that does not hold it");
  std::optional<common::BytesMut> rest;
  if (view_.size() < datagram.size()) rest = datagram.split_off(view_.size());
  buf_ = std::move(datagram);
  // From here on the view refers to owned memory, so token() no longer depends on the buffer that
  // was scanned.
  view_ = buf_.span();
  attached_ = true;
  return rest;
}

// Parses what can be read without keys and changes nothing in the datagram. The positions it
// records count from the packet's start, so they stay valid after adoption. The caller supplies
// `local_cid_len` because a short header does not state the length of its CID.
std::expected<PartialDecode, PacketDecodeError> PartialDecode::scan(std::span<const uint8_t> datagram,
                                                                    std::size_t local_cid_len,
                                                                    std::span<const uint32_t> supported_versions,
                                                                    bool grease_quic_bit) {
  wire::Reader r(datagram);
  auto first = r.u8();
  if (!first) return std::unexpected(invalid("unexpected end of packet"));
  // This bit is set in ordinary QUIC packets; a clear one is accepted when the caller allows
  // greasing of it.
  if (!(*first & FIXED_BIT) && !grease_quic_bit) return std::unexpected(invalid("fixed bit unset"));

  if (!(*first & LONG_HEADER_FORM)) {
    if (r.remaining() < local_cid_len) return std::unexpected(invalid("packet too small"));
    ProtectedShortHeader h{bool(*first & SPIN_BIT), ConnectionId::from_buf(r, local_cid_len)};
    std::size_t pn = r.position();
    // With no length field, a short-header packet extends to the end of the datagram and has to be
    // the last one in it.
    return PartialDecode(std::move(h), datagram, pn);
  }

  auto version = r.u32();
  if (!version) return std::unexpected(invalid("unexpected end of packet"));
  auto dst = read_long_cid(r);
  if (!dst) return std::unexpected(invalid("malformed cid"));
  auto src = read_long_cid(r);
  if (!src) return std::unexpected(invalid("malformed cid"));

  // Must precede the supported-version test, which would otherwise have to list 0. The recorded
  // position is where the version list starts.
  if (*version == 0) {
    VersionNegotiateHeader h{uint8_t(*first & 0x7f), *src, *dst};
    std::size_t pn = r.position();
    return PartialDecode(std::move(h), datagram, pn);
  }
  if (std::find(supported_versions.begin(), supported_versions.end(), *version) == supported_versions.end())
    return std::unexpected(PacketDecodeError::unsupported_version(*src, *dst, *version));

  ProtectedHeader header;
  uint64_t length = 0;
  switch ((*first >> 4) & 3) {
    case 0: {
      auto token_len = r.var_u64();
      if (!token_len) return std::unexpected(invalid("unexpected end of packet"));
      // Compared at 64 bits before the cast to size_t, so an oversized length cannot be truncated
      // into a plausible one.
      if (*token_len > r.remaining()) return std::unexpected(invalid("token out of bounds"));
      // The token is kept as position and length; token() and finish_into cut it out when it is
      // wanted.
      std::size_t token_pos = r.position();
      r.skip(std::size_t(*token_len));
      auto len = r.var_u64();
      if (!len) return std::unexpected(invalid("unexpected end of packet"));
      length = *len;
      header = ProtectedInitialHeader{*dst, *src, token_pos, std::size_t(*token_len), length, *version};
      break;
    }
    case 1:
    case 2: {
      auto len = r.var_u64();
      if (!len) return std::unexpected(invalid("unexpected end of packet"));
      length = *len;
      LongType ty = ((*first >> 4) & 3) == 1 ? LongType::ZeroRtt : LongType::Handshake;
      header = ProtectedLongHeader{ty, *dst, *src, length, *version};
      break;
    }
    default: {
      std::size_t pn = r.position();
      // Retry has no length field either, so everything after the source CID becomes the payload.
      return PartialDecode(RetryHeader{*dst, *src, *version}, datagram, pn);
    }
  }

  std::size_t pn = r.position();
  // Checking before the addition keeps `end` inside the datagram. With the number at 30 and a
  // length of 1170 the packet ends at 1200, and later bytes belong to the next packet.
  if (length > r.remaining()) return std::unexpected(invalid("packet too short to contain payload length"));
  const std::size_t end = pn + std::size_t(length);
  return PartialDecode(std::move(header), datagram.first(end), pn);
}

std::expected<Packet, PacketDecodeError> PartialDecode::finish(const crypto::HeaderKey* header_key) && {
  std::optional<Packet> out;
  if (auto e = std::move(*this).finish_into(header_key, out)) return std::unexpected(std::move(*e));
  return std::move(*out);
}

// Returns the error, or nullopt on success with the packet placed in `out`. Its buffer is split
// and moved away, so the object cannot be finished twice. A null key is accepted for Retry and
// Version Negotiation, which have no header protection.
std::optional<PacketDecodeError> PartialDecode::finish_into(const crypto::HeaderKey* header_key,
                                                            std::optional<Packet>& out) && {
  if (!attached_) common::fatal("a scanned packet is finished only in storage of its own");
  if (const auto* retry = std::get_if<RetryHeader>(&header_)) {
    Header h(*retry);
    common::Bytes header_data = buf_.split_to(pn_offset_).freeze();
    out.emplace(std::move(h), std::move(header_data), std::move(buf_));
    return std::nullopt;
  }
  if (const auto* vn = std::get_if<VersionNegotiateHeader>(&header_)) {
    Header h(*vn);
    common::Bytes header_data = buf_.split_to(pn_offset_).freeze();
    out.emplace(std::move(h), std::move(header_data), std::move(buf_));
    return std::nullopt;
  }
  if (!header_key) common::fatal("header key required to finish a protected packet");

  // The sample starts 4 bytes after the packet-number offset, whatever the number's length.
  if (buf_.size() < pn_offset_ + 4 + header_key->sample_size())
    return invalid("packet too short to extract header protection sample");
  // Decrypts in place, changing the first byte and the number's bytes. Everything read from the
  // buffer below depends on this having run.
  header_key->decrypt(pn_offset_, buf_.span());

  uint8_t first = buf_[0];
  // The low two bits hold the length minus one, so 0 to 3 mean 1 to 4 bytes.
  std::size_t pn_len = std::size_t(first & 3) + 1;
  wire::Reader r(buf_.span());
  r.skip(pn_offset_);
  auto number = PacketNumber::decode(pn_len, r);
  if (!number) return invalid("unexpected end of packet");
  std::size_t header_len = pn_offset_ + pn_len;

  // Leaves the payload in `buf_`. The header keeps its exact unprotected bytes, since QUIC
  // authenticates them as associated data when the payload is decrypted.
  common::Bytes header_data = buf_.split_to(header_len).freeze();
  // Every data packet: its header built where the packet holds it.
  if (const auto* v = std::get_if<ProtectedShortHeader>(&header_)) {
    out.emplace(Header(ShortHeader{v->spin, bool(first & KEY_PHASE_BIT), v->dst_cid, *number}), std::move(header_data),
                std::move(buf_));
    return std::nullopt;
  }
  std::optional<Header> h;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ProtectedInitialHeader>) {
          // The token's position still applies because `header_data` begins at the packet's first
          // byte.
          h.emplace(InitialHeader{v.dst_cid, v.src_cid, header_data.slice(v.token_pos, v.token_pos + v.token_len),
                                  *number, v.version});
        } else if constexpr (std::is_same_v<T, ProtectedLongHeader>) {
          h.emplace(LongHeader{v.ty, v.dst_cid, v.src_cid, *number, v.version});
        }  // short headers are taken above; Retry and Version Negotiation before
      },
      header_);
  out.emplace(std::move(*h), std::move(header_data), std::move(buf_));
  return std::nullopt;
}

const ConnectionId& PartialDecode::dst_cid() const {
  return std::visit([](const auto& v) -> const ConnectionId& { return v.dst_cid; }, header_);
}

std::optional<uint32_t> PartialDecode::version() const {
  return std::visit(
      [](const auto& v) -> std::optional<uint32_t> {
        using T = std::decay_t<decltype(v)>;
        // A short header carries no version, so the caller has to know it from the connection.
        if constexpr (std::is_same_v<T, ProtectedShortHeader>) return std::nullopt;
        else if constexpr (std::is_same_v<T, VersionNegotiateHeader>) return 0;
        else return v.version;
      },
      header_);
}

// Empty for anything but an Initial packet. The span borrows from the scanned or adopted storage
// and is valid as long as that is.
std::span<const uint8_t> PartialDecode::token() const {
  if (const auto* i = std::get_if<ProtectedInitialHeader>(&header_)) return view_.subspan(i->token_pos, i->token_len);
  return {};
}

}  // namespace velk_proto
