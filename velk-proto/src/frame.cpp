/*
 * Turns the plaintext payload of a QUIC packet into frames and turns frames back into text.
 * FrameIter walks bytes_ with the cursor pos_: next() wraps read(), which skips PADDING runs,
 * tries a direct parse for STREAM and hands other frame types to decode() through a wire::Reader.
 * The field last_ remembers the type being parsed so that an InvalidFrame can name it. After an
 * error pos_ jumps to the end, so iteration stops once the error has been reported. Byte strings
 * inside frames are slices of bytes_, cut at absolute offsets. Frame::ty, display and debug each
 * visit the variant and pick their branch at compile time.
 */
#include "velk-proto/frame.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/debug_fmt.hpp"

namespace velk_proto {

namespace {

using K = FrameType::Kind;

// These texts become the reason in InvalidFrame. They must stay non-empty, because read_stream
// reports success by returning an empty view.
constexpr std::string_view UNEXPECTED_END = "unexpected end";
constexpr std::string_view MALFORMED = "malformed";
constexpr std::string_view INVALID_FRAME_ID = "invalid frame ID";

// Read one field or leave the decoder with "unexpected end".
#define TRY_READ(var, expr)                                       \
  auto var##_r = (expr);                                          \
  if (!var##_r) return std::unexpected(UNEXPECTED_END);           \
  auto var = *var##_r;

// The ranges of ACK and PATH_ACK after `largest` and `delay`. The wire lists them from the highest
// down, each strictly below the previous one, so they are appended and reversed once: linear in
// the frame's size whatever the values, and growth only as ranges are actually read.
std::expected<ArrayRangeSet, std::string_view> read_ack_ranges(wire::Reader& r, uint64_t largest) {
  // count is the number of ranges after the first one; the first is present even when count is 0.
  TRY_READ(count, r.var_u64());
  TRY_READ(first, r.var_u64());
  // Each subtraction below is preceded by a check like this one. The values are unsigned, so
  // without it a hostile or damaged length would wrap round to a huge packet number.
  if (first > largest) return std::unexpected(MALFORMED);
  ArrayRangeSet ranges;
  // Ranges are half-open, while the wire counts inclusively. With largest 10 and first 3 this
  // stores 7..11, which covers packets 7, 8, 9 and 10.
  ranges.push_descending(largest - first, largest + 1);
  uint64_t smallest = largest - first;
  // count comes straight from the peer and may be enormous, but a pass either reads two integers
  // or returns, so the bytes left in the reader bound the loop.
  for (uint64_t i = 0; i < count; ++i) {
    TRY_READ(gap, r.var_u64());
    // A variable-length integer holds at most 62 bits, so gap + 2 cannot overflow.
    if (smallest < gap + 2) return std::unexpected(MALFORMED);
    // The gap is stored as one less than the number of missing packets. Continuing the example,
    // smallest is 7 and a gap of 1 gives next_largest 4, so packets 5 and 6 are missing. This also
    // guarantees at least one missing packet between neighbouring ranges, so they never touch.
    uint64_t next_largest = smallest - gap - 2;
    TRY_READ(len, r.var_u64());
    if (len > next_largest) return std::unexpected(MALFORMED);
    // With next_largest 4 and len 2 this appends 2..5, covering packets 2, 3 and 4, and smallest
    // becomes 2 for the next pass.
    ranges.push_descending(next_largest - len, next_largest + 1);
    smallest = next_largest - len;
  }
  // The set is in descending order until this call, so it must run before the ranges are handed
  // out. The error returns above drop the half-built set instead.
  ranges.finish_descending();
  return ranges;
}

// Reads three counters in wire order and fills EcnCounts by position, so the order of its fields
// matters. A failure carries the reader's own error, which TRY_READ in decode replaces with
// UNEXPECTED_END.
wire::DecodeResult<EcnCounts> read_ecn(wire::Reader& r) {
  auto a = r.var_u64();
  if (!a) return std::unexpected(a.error());
  auto b = r.var_u64();
  if (!b) return std::unexpected(b.error());
  auto c = r.var_u64();
  if (!c) return std::unexpected(c.error());
  return EcnCounts{*a, *b, *c};
}

// The address has no length or family on the wire. The caller derives v6 from the frame type, and
// a wrong flag would consume 16 bytes instead of 4 and misread the port that follows.
wire::DecodeResult<common::IpAddr> read_ip(wire::Reader& r, bool v6) {
  if (v6) {
    auto a = r.array<16>();
    if (!a) return std::unexpected(a.error());
    return common::IpAddr::v6(*a);
  }
  auto a = r.array<4>();
  if (!a) return std::unexpected(a.error());
  return common::IpAddr::v4(*a);
}

// Doubled braces in the format string are fmt's escape for a single literal brace, here and in
// Frame::debug.
std::string debug_ecn(const std::optional<EcnCounts>& e) {
  if (!e) return "None";
  return fmt::format("Some(EcnCounts {{ ect0: {}, ect1: {}, ce: {} }})", e->ect0, e->ect1, e->ce);
}

std::string debug_path(const std::optional<PathId>& p) { return p ? "Some(" + p->debug() + ")" : "None"; }

// Gives an empty string when there is no path. The callers in Frame::display keep the separators
// on both sides, so the text then has two spaces in a row.
std::string path_part(const std::optional<PathId>& p) { return p ? fmt::format("path_id: {}", *p) : std::string(); }

// A variable-length integer read from [p, end); false when the bytes run out.
inline bool read_varint(const uint8_t*& p, const uint8_t* end, uint64_t& v) {
  // The first byte must exist before its length bits can be inspected. On both failure returns p
  // and v are left as they were.
  if (p == end) return false;
  const unsigned form = *p >> 6;
  // The top two bits of the first byte give the size as a power of two: forms 0, 1, 2 and 3 mean
  // 1, 2, 4 and 8 bytes in total, the first byte included.
  const std::size_t len = std::size_t{1} << form;
  // This check covers the whole integer, so the fixed-size memcpy calls below cannot run past end.
  if (std::size_t(end - p) < len) return false;
  // Whole big-endian words, not a loop over the bytes.
  auto big_endian = [](auto w) {
    // The wire is big-endian, so words loaded on a little-endian machine have to be swapped before
    // the length bits can be masked off.
    if constexpr (std::endian::native == std::endian::little) return std::byteswap(w);
    else return w;
  };
  switch (form) {
    // Form 0 means that the top two bits are already zero, so the byte is the value and needs no
    // mask.
    case 0: v = *p; break;
    case 1: {
      uint16_t w;
      std::memcpy(&w, p, 2);
      // The mask removes the two length bits. Bytes 0x41 0x02 load as 0x4102, and masking leaves
      // 0x0102, which is 258. memcpy is used because p may be unaligned.
      v = big_endian(w) & 0x3fffu;
      break;
    }
    case 2: {
      uint32_t w;
      std::memcpy(&w, p, 4);
      v = big_endian(w) & 0x3fffffffu;
      break;
    }
    // form has two bits, so only 3 arrives here. Writing it as the default means v is assigned on
    // every path through the switch.
    default: {
      uint64_t w;
      std::memcpy(&w, p, 8);
      v = big_endian(w) & 0x3fffffffffffffffull;
      break;
    }
  }
  p += len;
  return true;
}

}  // namespace

// Maps the three outcomes of read(): nullopt at the end of the payload, an InvalidFrame on bad
// input, otherwise the frame. The Padding value is just a placeholder for read() to overwrite.
std::optional<std::expected<Frame, InvalidFrame>> FrameIter::next() {
  Frame frame(frame::Padding{});
  auto more = read(frame);
  if (!more) return std::unexpected(more.error());
  if (!*more) return std::nullopt;
  return frame;
}

// Returns true with slot filled, false at the end of the payload, or an error. In the last two
// cases slot keeps its previous value, since it is written only after a frame has parsed
// completely. Passing the same slot repeatedly lets consecutive STREAM frames reuse the object
// already in it.
std::expected<bool, InvalidFrame> FrameIter::read(Frame& slot) {
  // This is also what ends iteration after an error, because the error paths below set pos_ to the
  // payload size.
  if (pos_ >= bytes_.size()) return false;
  const uint8_t* data = bytes_.data();
  if (data[pos_] == 0) {
    // A run of PADDING is one frame: a padded Initial holds a thousand of them, skipped a word
    // at a time.
    const uint8_t* p = data + pos_;
    const uint8_t* const end = data + bytes_.size();
    // The length test comes before the load, so the last 0 to 7 bytes are left to the byte loop.
    // That loop also finds the exact end inside a word that is not all zero. With 20 zero bytes
    // followed by one 0x01, two words are skipped, then four single bytes, and p stops at offset
    // 20.
    for (uint64_t w; end - p >= 8; p += 8) {
      std::memcpy(&w, p, 8);
      if (w != 0) break;
    }
    while (p != end && *p == 0) ++p;
    pos_ = std::size_t(p - data);
    // Padding clears last_, so if the next type code cannot be read the error does not name a
    // frame from before the padding.
    last_ = MaybeFrameType::none();
    slot.value.emplace<frame::Padding>();
    return true;
  }
  // STREAM (types 0x08..0x0f), nearly every frame of a busy connection, is read in place.
  if ((data[pos_] & 0xf8) == 0x08 && read_stream_in_place(slot)) return true;
  // Failure of the in-place attempt changes nothing, so parsing restarts here from the type code
  // and this slower path produces the error. The reader begins at pos_, so r.position() is
  // relative to the start of this frame and needs pos_ added to give an index into bytes_.
  wire::Reader r(bytes_.span().subspan(pos_));
  auto code = r.var_u64();
  if (!code) {
    // No type was read, so last_ still describes the frame before this one, and that is what the
    // error reports.
    pos_ = bytes_.size();
    return std::unexpected(InvalidFrame{last_, UNEXPECTED_END});
  }
  auto ty = FrameType::from_code(*code);
  if (!ty) {
    // Keeps the raw code, so the error can say which unknown type was met.
    last_ = MaybeFrameType::unknown(*code);
    pos_ = bytes_.size();
    return std::unexpected(InvalidFrame{last_, INVALID_FRAME_ID});
  }
  // Set before the body is parsed, so that a failure below names the current frame. PADDING can
  // get this far when its type is written in a longer form, such as 0x40 0x00, because the test
  // above looks for a zero first byte.
  last_ = ty->kind == K::Padding ? MaybeFrameType::none() : MaybeFrameType(*ty);
  // Handled apart from decode() so that the frame is written straight into slot rather than built
  // as a temporary and moved.
  if (ty->kind == K::Stream) {
    if (const std::string_view e = read_stream(*ty, r, slot); !e.empty()) {
      pos_ = bytes_.size();
      return std::unexpected(InvalidFrame{last_, e});
    }
    // Must come after read_stream, which uses the old pos_ to work out where the data lies.
    pos_ += r.position();
    return true;
  }
  auto frame = decode(*ty, r);
  if (!frame) {
    pos_ = bytes_.size();
    return std::unexpected(InvalidFrame{last_, frame.error()});
  }
  // decode() has advanced only the reader, so the cursor catches up here by the bytes consumed,
  // the type code included.
  pos_ += r.position();
  slot = std::move(*frame);
  return true;
}

// Parses a STREAM frame with raw pointers and requires the caller to have checked that the byte at
// pos_ is 0x08..0x0f. Returns false when the bytes run out, without touching slot, pos_ or last_,
// so that read() can start the frame again with a Reader.
bool FrameIter::read_stream_in_place(Frame& slot) {
  const uint8_t* const begin = bytes_.data();
  const uint8_t* const end = begin + bytes_.size();
  const uint8_t type = begin[pos_];
  const uint8_t* p = begin + pos_ + 1;
  uint64_t id = 0, offset = 0, n = 0;
  if (!read_varint(p, end, id)) return false;
  if ((type & FrameType::STREAM_OFF) && !read_varint(p, end, offset)) return false;
  // Without the length bit the data runs to the end of the payload, which makes this the last
  // frame in it.
  if (type & FrameType::STREAM_LEN) {
    // n is compared as a 64-bit value before it is narrowed to size_t below; narrowing first could
    // turn an oversized length into a small one.
    if (!read_varint(p, end, n) || n > uint64_t(end - p)) return false;
  } else {
    n = uint64_t(end - p);
  }
  // The index of the first data byte. For a payload 0x0a 0x04 0x03 plus three data bytes, the type
  // has the length bit, id is 4, n is 3 and at is 3, so the slice is 3..6 and pos_ becomes 6.
  const std::size_t at = std::size_t(p - begin);
  // Nothing can fail from here on, so slot may be changed. An existing Stream is reused, which is
  // why offset and fin are assigned even when the frame carries neither: values from the previous
  // frame would otherwise remain.
  auto* s = std::get_if<frame::Stream>(&slot.value);
  if (!s) s = &slot.value.emplace<frame::Stream>();
  s->id = StreamId(id);
  s->offset = offset;
  s->fin = (type & FrameType::STREAM_FIN) != 0;
  s->data = bytes_.slice(at, at + std::size_t(n));
  pos_ = at + std::size_t(n);
  last_ = MaybeFrameType(FrameType::stream(type));
  return true;
}

// The Reader version of the STREAM parse, reached when the in-place one gave up or when the type
// code was written in a longer form such as 0x40 0x08. Returns an empty view on success and a
// reason otherwise. It leaves pos_ and last_ to read().
std::string_view FrameIter::read_stream(FrameType ty, wire::Reader& r, Frame& slot) {
  const auto id = r.var_u64();
  if (!id) return UNEXPECTED_END;
  uint64_t offset = 0;
  if (ty.off()) {
    const auto o = r.var_u64();
    if (!o) return UNEXPECTED_END;
    offset = *o;
  }
  // Taken after id and offset have been read, so it is exactly the data that a frame without a
  // length carries. A length field, when present, replaces it.
  std::size_t n = r.remaining();
  if (ty.len()) {
    const auto len = r.var_u64();
    if (!len || *len > r.remaining()) return UNEXPECTED_END;
    n = std::size_t(*len);
  }
  // Has to be computed before the skip, while the reader still stands at the first data byte.
  const std::size_t at = pos_ + r.position();
  // The data is sliced from bytes_ and not through the reader, so the reader must be moved past it
  // for r.position() to cover the whole frame.
  r.skip(n);
  auto* s = std::get_if<frame::Stream>(&slot.value);
  if (!s) s = &slot.value.emplace<frame::Stream>();
  s->id = StreamId(*id);
  s->offset = offset;
  s->fin = ty.fin();
  s->data = bytes_.slice(at, at + n);
  return {};
}

// Parses the body that follows a type code. It consumes bytes through r and only reads pos_, as
// the base for slices, so the caller must advance the cursor afterwards. Failed reads become
// UNEXPECTED_END, while values that break a rule of the format give MALFORMED.
std::expected<Frame, std::string_view> FrameIter::decode(FrameType ty, wire::Reader& r) {
  // A byte string of `n` bytes as a slice of the payload.
  auto slice = [&](uint64_t n) -> std::optional<common::Bytes> {
    // n may be any length the peer wrote, so it is compared with what is left before being
    // narrowed or skipped.
    if (n > r.remaining()) return std::nullopt;
    std::size_t at = pos_ + r.position();
    r.skip(std::size_t(n));
    return bytes_.slice(at, at + std::size_t(n));
  };
  // A missing length and a length beyond the payload both give nullopt, which callers report as
  // UNEXPECTED_END. TRY_READ cannot be used in here, because it returns std::unexpected and this
  // lambda returns an optional.
  auto var_bytes = [&]() -> std::optional<common::Bytes> {
    auto n = r.var_u64();
    if (!n) return std::nullopt;
    return slice(*n);
  };

  switch (ty.kind) {
    // Consumes just the type code; zero bytes after it are collected by the next read().
    case K::Padding: return frame::Padding{};
    case K::Ping: return frame::Ping{};
    case K::Ack:
    case K::AckEcn: {
      TRY_READ(largest, r.var_u64());
      TRY_READ(delay, r.var_u64());
      // Checked by hand rather than with TRY_READ, which would turn a MALFORMED range list into
      // UNEXPECTED_END.
      auto ranges = read_ack_ranges(r, largest);
      if (!ranges) return std::unexpected(ranges.error());
      std::optional<EcnCounts> ecn;
      // The counters sit after the ranges on the wire, so they can be read only once the whole
      // range list has been consumed. Frame::ty later tells the two ACK types apart by whether ecn
      // is set.
      if (ty.kind == K::AckEcn) {
        TRY_READ(e, read_ecn(r));
        ecn = e;
      }
      return frame::Ack{largest, delay, std::move(*ranges), ecn};
    }
    case K::PathAck:
    case K::PathAckEcn: {
      // The path ID comes first; the rest of the body has the same layout as ACK.
      TRY_READ(path_id, PathId::decode(r));
      TRY_READ(largest, r.var_u64());
      TRY_READ(delay, r.var_u64());
      auto ranges = read_ack_ranges(r, largest);
      if (!ranges) return std::unexpected(ranges.error());
      std::optional<EcnCounts> ecn;
      if (ty.kind == K::PathAckEcn) {
        TRY_READ(e, read_ecn(r));
        ecn = e;
      }
      return frame::PathAck{path_id, largest, delay, std::move(*ranges), ecn};
    }
    case K::ResetStream: {
      TRY_READ(id, StreamId::decode(r));
      TRY_READ(code, r.var());
      TRY_READ(final_offset, r.var());
      return frame::ResetStream{id, code, final_offset};
    }
    case K::StopSending: {
      TRY_READ(id, StreamId::decode(r));
      TRY_READ(code, r.var());
      return frame::StopSending{id, code};
    }
    case K::Crypto: {
      TRY_READ(offset, r.var_u64());
      auto data = var_bytes();
      if (!data) return std::unexpected(UNEXPECTED_END);
      return frame::Crypto{offset, std::move(*data)};
    }
    case K::NewToken: {
      auto token = var_bytes();
      if (!token) return std::unexpected(UNEXPECTED_END);
      return frame::NewToken{std::move(*token)};
    }
    // read() deals with STREAM before it calls decode(), so this case serves a direct call and
    // keeps the switch complete. The result is built in a local frame.
    case K::Stream: {
      Frame f(frame::Padding{});
      if (const std::string_view e = read_stream(ty, r, f); !e.empty()) return std::unexpected(e);
      return f;
    }
    case K::MaxData: {
      TRY_READ(v, r.var());
      return frame::MaxData{v};
    }
    case K::MaxStreamData: {
      TRY_READ(id, StreamId::decode(r));
      TRY_READ(offset, r.var_u64());
      return frame::MaxStreamData{id, offset};
    }
    case K::MaxStreamsBidi:
    case K::MaxStreamsUni: {
      TRY_READ(count, r.var_u64());
      // The direction exists only in the type code, so it is stored in the frame here and
      // Frame::ty uses it to choose the type again. The STREAMS_BLOCKED pair works the same way.
      return frame::MaxStreams{ty.kind == K::MaxStreamsBidi ? Dir::Bi : Dir::Uni, count};
    }
    case K::DataBlocked: {
      TRY_READ(offset, r.var_u64());
      return frame::DataBlocked{offset};
    }
    case K::StreamDataBlocked: {
      TRY_READ(id, StreamId::decode(r));
      TRY_READ(offset, r.var_u64());
      return frame::StreamDataBlocked{id, offset};
    }
    case K::StreamsBlockedBidi:
    case K::StreamsBlockedUni: {
      TRY_READ(limit, r.var_u64());
      return frame::StreamsBlocked{ty.kind == K::StreamsBlockedBidi ? Dir::Bi : Dir::Uni, limit};
    }
    case K::NewConnectionId:
    case K::PathNewConnectionId: {
      // One struct serves both types. path_id stays empty for the plain type, and its presence is
      // what Frame::ty uses to tell them apart.
      std::optional<PathId> path_id;
      if (ty.kind == K::PathNewConnectionId) {
        TRY_READ(p, PathId::decode(r));
        path_id = p;
      }
      TRY_READ(sequence, r.var_u64());
      TRY_READ(retire_prior_to, r.var_u64());
      // A frame cannot ask for the retirement of the ID it delivers. With sequence 3, a
      // retire_prior_to of 3 is accepted, retiring 0 to 2, and 4 is rejected.
      if (retire_prior_to > sequence) return std::unexpected(MALFORMED);
      // The length is one plain byte here, not a variable-length integer.
      TRY_READ(len, r.u8());
      // The size limits are enforced before len is used to build the ID; an empty connection ID is
      // refused as well.
      if (len == 0 || len > MAX_CID_SIZE) return std::unexpected(MALFORMED);
      // from_buf returns the ID itself and not a result that could signal a shortage, so the bytes
      // have to be known to be there first.
      if (r.remaining() < len) return std::unexpected(UNEXPECTED_END);
      ConnectionId id = ConnectionId::from_buf(r, len);
      // The token has a fixed size and therefore no length field in front of it.
      TRY_READ(token, r.array<ResetToken::SIZE>());
      return frame::NewConnectionId{path_id, sequence, retire_prior_to, id, ResetToken(token)};
    }
    case K::RetireConnectionId:
    case K::PathRetireConnectionId: {
      // As with NEW_CONNECTION_ID, an empty path_id marks the type without a path.
      std::optional<PathId> path_id;
      if (ty.kind == K::PathRetireConnectionId) {
        TRY_READ(p, PathId::decode(r));
        path_id = p;
      }
      TRY_READ(sequence, r.var_u64());
      return frame::RetireConnectionId{path_id, sequence};
    }
    case K::PathChallenge: {
      // Eight fixed bytes, unlike most integers in these frames, so the whole 64-bit range can
      // occur.
      TRY_READ(token, r.u64());
      return frame::PathChallenge{token};
    }
    case K::PathResponse: {
      TRY_READ(token, r.u64());
      return frame::PathResponse{token};
    }
    case K::ConnectionClose: {
      TRY_READ(code, r.var_u64());
      // Names the frame type that provoked the close. The application variant below has no such
      // field, and reading one there would swallow the reason's length.
      TRY_READ(frame_type, r.var_u64());
      auto reason = var_bytes();
      if (!reason) return std::unexpected(UNEXPECTED_END);
      return Close(ConnectionClose{TransportErrorCode(code), MaybeFrameType::from_code(frame_type), std::move(*reason)});
    }
    case K::ApplicationClose: {
      TRY_READ(code, r.var());
      auto reason = var_bytes();
      if (!reason) return std::unexpected(UNEXPECTED_END);
      return Close(ApplicationClose{code, std::move(*reason)});
    }
    case K::HandshakeDone: return frame::HandshakeDone{};
    case K::AckFrequency: {
      TRY_READ(sequence, r.var());
      TRY_READ(threshold, r.var());
      TRY_READ(max_delay, r.var());
      TRY_READ(reordering, r.var());
      return frame::AckFrequency{sequence, threshold, max_delay, reordering};
    }
    case K::ImmediateAck: return frame::ImmediateAck{};
    case K::Datagram: {
      // Without a length field the datagram takes the rest of the payload. slice() cannot fail
      // then, since it is asked for exactly what remains.
      std::optional<common::Bytes> data = ty.datagram_len() ? var_bytes() : slice(r.remaining());
      if (!data) return std::unexpected(UNEXPECTED_END);
      return frame::Datagram{std::move(*data)};
    }
    case K::ObservedIpv4Addr:
    case K::ObservedIpv6Addr: {
      TRY_READ(seq, r.var());
      // The type code decides how many address bytes follow. The port comes after them as a fixed
      // two-byte integer.
      TRY_READ(ip, read_ip(r, ty.kind == K::ObservedIpv6Addr));
      TRY_READ(port, r.u16());
      return frame::ObservedAddr{seq, ip, port};
    }
    case K::PathAbandon: {
      TRY_READ(path_id, PathId::decode(r));
      TRY_READ(code, TransportErrorCode::decode(r));
      return frame::PathAbandon{path_id, code};
    }
    case K::PathStatusBackup: {
      TRY_READ(path_id, PathId::decode(r));
      TRY_READ(seq, r.var());
      return frame::PathStatusBackup{path_id, seq};
    }
    case K::PathStatusAvailable: {
      TRY_READ(path_id, PathId::decode(r));
      TRY_READ(seq, r.var());
      return frame::PathStatusAvailable{path_id, seq};
    }
    case K::MaxPathId: {
      TRY_READ(path_id, PathId::decode(r));
      return frame::MaxPathId{path_id};
    }
    case K::PathsBlocked: {
      TRY_READ(path_id, PathId::decode(r));
      return frame::PathsBlocked{path_id};
    }
    case K::PathCidsBlocked: {
      TRY_READ(path_id, PathId::decode(r));
      TRY_READ(next_seq, r.var());
      return frame::PathCidsBlocked{path_id, next_seq};
    }
    case K::AddIpv4Address:
    case K::AddIpv6Address: {
      TRY_READ(seq, r.var());
      // The same layout as OBSERVED_ADDR: a sequence number, an address sized by the type code,
      // then the port.
      TRY_READ(ip, read_ip(r, ty.kind == K::AddIpv6Address));
      TRY_READ(port, r.u16());
      return frame::AddAddress{seq, ip, port};
    }
    case K::ReachOutAtIpv4:
    case K::ReachOutAtIpv6: {
      // This frame leads with a round number where the other address frames have a sequence
      // number.
      TRY_READ(round, r.var());
      TRY_READ(ip, read_ip(r, ty.kind == K::ReachOutAtIpv6));
      TRY_READ(port, r.u16());
      return frame::ReachOut{round, ip, port};
    }
    case K::RemoveAddress: {
      TRY_READ(seq, r.var());
      return frame::RemoveAddress{seq};
    }
  }
  // Reached only if the kind matches no case. Leaving out a default label lets compilers warn when
  // a new Kind has no case here.
  return std::unexpected(INVALID_FRAME_ID);
}

// Derives the type from the frame's contents, not from the code that arrived, so the two can
// differ. A STREAM received as 0x0a with offset 0 and no FIN comes back without its length bit,
// datagrams are given as the form without a length, and both kinds of Close give CONNECTION_CLOSE.
FrameType Frame::ty() const {
  return std::visit(
      [](const auto& f) -> FrameType {
        using T = std::decay_t<decltype(f)>;
        using namespace frame;
        // Optional fields, directions and address families select between paired types. The final
        // else stands for RemoveAddress, but it would accept any alternative not listed, so a new
        // frame type needs its own branch above it or it will be reported as REMOVE_ADDRESS.
        if constexpr (std::is_same_v<T, Padding>) return FrameType::PADDING;
        else if constexpr (std::is_same_v<T, Ping>) return FrameType::PING;
        else if constexpr (std::is_same_v<T, Ack>) return f.ecn ? FrameType::ACK_ECN : FrameType::ACK;
        else if constexpr (std::is_same_v<T, PathAck>) return f.ecn ? FrameType::PATH_ACK_ECN : FrameType::PATH_ACK;
        else if constexpr (std::is_same_v<T, ResetStream>) return FrameType::RESET_STREAM;
        else if constexpr (std::is_same_v<T, StopSending>) return FrameType::STOP_SENDING;
        else if constexpr (std::is_same_v<T, Crypto>) return FrameType::CRYPTO;
        else if constexpr (std::is_same_v<T, NewToken>) return FrameType::NEW_TOKEN;
        else if constexpr (std::is_same_v<T, Stream>)
          return FrameType::stream(uint8_t((f.offset != 0 ? FrameType::STREAM_OFF : 0) | (f.fin ? FrameType::STREAM_FIN : 0)));
        else if constexpr (std::is_same_v<T, MaxData>) return FrameType::MAX_DATA;
        else if constexpr (std::is_same_v<T, MaxStreamData>) return FrameType::MAX_STREAM_DATA;
        else if constexpr (std::is_same_v<T, MaxStreams>)
          return f.dir == Dir::Bi ? FrameType::MAX_STREAMS_BIDI : FrameType::MAX_STREAMS_UNI;
        else if constexpr (std::is_same_v<T, DataBlocked>) return FrameType::DATA_BLOCKED;
        else if constexpr (std::is_same_v<T, StreamDataBlocked>) return FrameType::STREAM_DATA_BLOCKED;
        else if constexpr (std::is_same_v<T, StreamsBlocked>)
          return f.dir == Dir::Bi ? FrameType::STREAMS_BLOCKED_BIDI : FrameType::STREAMS_BLOCKED_UNI;
        else if constexpr (std::is_same_v<T, NewConnectionId>)
          return f.path_id ? FrameType::PATH_NEW_CONNECTION_ID : FrameType::NEW_CONNECTION_ID;
        else if constexpr (std::is_same_v<T, RetireConnectionId>)
          return f.path_id ? FrameType::PATH_RETIRE_CONNECTION_ID : FrameType::RETIRE_CONNECTION_ID;
        else if constexpr (std::is_same_v<T, PathChallenge>) return FrameType::PATH_CHALLENGE;
        else if constexpr (std::is_same_v<T, PathResponse>) return FrameType::PATH_RESPONSE;
        else if constexpr (std::is_same_v<T, Close>) return FrameType::CONNECTION_CLOSE;
        else if constexpr (std::is_same_v<T, Datagram>) return FrameType::datagram(false);
        else if constexpr (std::is_same_v<T, AckFrequency>) return FrameType::ACK_FREQUENCY;
        else if constexpr (std::is_same_v<T, ImmediateAck>) return FrameType::IMMEDIATE_ACK;
        else if constexpr (std::is_same_v<T, HandshakeDone>) return FrameType::HANDSHAKE_DONE;
        else if constexpr (std::is_same_v<T, ObservedAddr>)
          return f.ip.is_v4() ? FrameType::OBSERVED_IPV4_ADDR : FrameType::OBSERVED_IPV6_ADDR;
        else if constexpr (std::is_same_v<T, PathAbandon>) return FrameType::PATH_ABANDON;
        else if constexpr (std::is_same_v<T, PathStatusAvailable>) return FrameType::PATH_STATUS_AVAILABLE;
        else if constexpr (std::is_same_v<T, PathStatusBackup>) return FrameType::PATH_STATUS_BACKUP;
        else if constexpr (std::is_same_v<T, MaxPathId>) return FrameType::MAX_PATH_ID;
        else if constexpr (std::is_same_v<T, PathsBlocked>) return FrameType::PATHS_BLOCKED;
        else if constexpr (std::is_same_v<T, PathCidsBlocked>) return FrameType::PATH_CIDS_BLOCKED;
        else if constexpr (std::is_same_v<T, AddAddress>)
          return f.ip.is_v4() ? FrameType::ADD_IPV4_ADDRESS : FrameType::ADD_IPV6_ADDRESS;
        else if constexpr (std::is_same_v<T, ReachOut>)
          return f.ip.is_v4() ? FrameType::REACH_OUT_AT_IPV4 : FrameType::REACH_OUT_AT_IPV6;
        else return FrameType::REMOVE_ADDRESS;
      },
      value);
}

// A short form for logs: data is shown by its length and not its contents, and some fields are
// left out, such as the error codes of RESET_STREAM and STOP_SENDING. Use debug() for the full
// set.
std::string Frame::display() const {
  // Printed for structs that stand for several type codes, so that the text names the matching
  // one, such as the IPv4 or IPv6 form of an address frame.
  FrameType t = ty();
  return std::visit(
      [&](const auto& f) -> std::string {
        using T = std::decay_t<decltype(f)>;
        using namespace frame;
        // The final else again means RemoveAddress; as it reads seq_no, a new alternative without
        // that member fails to compile here. Path tokens are padded to at least eight hex digits,
        // so 0xab prints as 000000ab, and larger tokens print in full. Directions need the
        // qualified velk_proto::debug because the member function debug hides the free one.
        if constexpr (std::is_same_v<T, Padding>) return "PADDING";
        else if constexpr (std::is_same_v<T, Ping>) return "PING";
        else if constexpr (std::is_same_v<T, Ack>)
          return fmt::format("{} ranges: {} delay: {}µs largest: {}", t, f.ranges, f.delay, f.largest);
        else if constexpr (std::is_same_v<T, PathAck>)
          return fmt::format("{} path_id: {} ranges: {} delay: {}µs", t, f.path_id, f.ranges, f.delay);
        else if constexpr (std::is_same_v<T, ResetStream>) return fmt::format("RESET_STREAM id: {}", f.id);
        else if constexpr (std::is_same_v<T, StopSending>) return fmt::format("STOP_SENDING id: {}", f.id);
        else if constexpr (std::is_same_v<T, Crypto>) return fmt::format("CRYPTO off: {} len = {}", f.offset, f.data.size());
        else if constexpr (std::is_same_v<T, NewToken>) return "NEW_TOKEN";
        else if constexpr (std::is_same_v<T, Stream>)
          return fmt::format("STREAM id: {} off: {} len: {} fin: {}", f.id, f.offset, f.data.size(), f.fin);
        else if constexpr (std::is_same_v<T, MaxData>) return fmt::format("MAX_DATA({})", f.value);
        else if constexpr (std::is_same_v<T, MaxStreamData>) return fmt::format("MAX_STREAM_DATA id: {} max: {}", f.id, f.offset);
        else if constexpr (std::is_same_v<T, MaxStreams>) return fmt::format("{} count: {}", t, f.count);
        else if constexpr (std::is_same_v<T, DataBlocked>) return fmt::format("DATA_BLOCKED offset: {}", f.offset);
        else if constexpr (std::is_same_v<T, StreamDataBlocked>)
          return fmt::format("STREAM_DATA_BLOCKED id: {} offset: {}", f.id, f.offset);
        else if constexpr (std::is_same_v<T, StreamsBlocked>)
          return fmt::format("STREAMS_BLOCKED dir: {} limit: {}", velk_proto::debug(f.dir), f.limit);
        else if constexpr (std::is_same_v<T, NewConnectionId>)
          return fmt::format("{} {} seq: {} id: {}", t, path_part(f.path_id), f.sequence, f.id);
        else if constexpr (std::is_same_v<T, RetireConnectionId>)
          return fmt::format("{} {} seq: {}", t, path_part(f.path_id), f.sequence);
        else if constexpr (std::is_same_v<T, PathChallenge>) return fmt::format("PATH_CHALLENGE({:08x})", f.token);
        else if constexpr (std::is_same_v<T, PathResponse>) return fmt::format("PATH_RESPONSE({:08x})", f.token);
        else if constexpr (std::is_same_v<T, Close>) return f.summary();
        else if constexpr (std::is_same_v<T, Datagram>) return fmt::format("DATAGRAM len: {}", f.data.size());
        else if constexpr (std::is_same_v<T, AckFrequency>)
          return fmt::format("ACK_FREQUENCY max_ack_delay: {}µs", f.request_max_ack_delay);
        else if constexpr (std::is_same_v<T, ImmediateAck>) return "IMMEDIATE_ACK";
        else if constexpr (std::is_same_v<T, HandshakeDone>) return "HANDSHAKE_DONE";
        else if constexpr (std::is_same_v<T, ObservedAddr>)
          return fmt::format("{} seq_no: {} addr: {}", t, f.seq_no, f.socket_addr());
        else if constexpr (std::is_same_v<T, PathAbandon>)
          return fmt::format("PATH_ABANDON path_id: {}, error: {}", f.path_id, f.error_code);
        else if constexpr (std::is_same_v<T, PathStatusAvailable>)
          return fmt::format("PATH_STATUS_AVAILABLE path_id: {} seq_no: {}", f.path_id, f.status_seq_no);
        else if constexpr (std::is_same_v<T, PathStatusBackup>)
          return fmt::format("PATH_STATUS_BACKUP path_id: {} seq_no: {}", f.path_id, f.status_seq_no);
        else if constexpr (std::is_same_v<T, MaxPathId>) return fmt::format("MAX_PATH_ID path_id: {}", f.value);
        else if constexpr (std::is_same_v<T, PathsBlocked>) return fmt::format("PATHS_BLOCKED remote_max_path_id: {}", f.value);
        else if constexpr (std::is_same_v<T, PathCidsBlocked>)
          return fmt::format("PATH_CIDS_BLOCKED path_id: {} next_seq: {}", f.path_id, f.next_seq);
        else if constexpr (std::is_same_v<T, AddAddress>)
          return fmt::format("{} seq_no: {} addr: {}", t, f.seq_no, f.socket_addr());
        else if constexpr (std::is_same_v<T, ReachOut>)
          return fmt::format("REACH_OUT round: {} local_addr: {}", f.round, f.socket_addr());
        else return fmt::format("REMOVE_ADDRESS seq_no: {}", f.seq_no);
      },
      value);
}

// The full form, with payload bytes written out through debug_byte_str, so its size grows with the
// frame's data and it costs far more than display() on large frames.
std::string Frame::debug() const {
  return std::visit(
      [&](const auto& f) -> std::string {
        using T = std::decay_t<decltype(f)>;
        using namespace frame;
        // The outer name is the variant alternative and the inner one the struct, as in
        // MaxStreams(MaxStreams { ... }); frames with a single bare value print as MaxData(5).
        // Path tokens appear in decimal here but in hex in display(). For Close, connection() is
        // tested first and application() is dereferenced otherwise, which relies on a Close
        // holding one of the two.
        if constexpr (std::is_same_v<T, Padding>) return "Padding";
        else if constexpr (std::is_same_v<T, Ping>) return "Ping";
        else if constexpr (std::is_same_v<T, Ack>)
          return fmt::format("Ack(Ack {{ largest: {}, delay: {}, ranges: {}, ecn: {} }})", f.largest, f.delay, f.ranges,
                             debug_ecn(f.ecn));
        else if constexpr (std::is_same_v<T, PathAck>)
          return fmt::format("PathAck(PathAck {{ path_id: {}, largest: {}, delay: {}, ranges: {}, ecn: {} }})",
                             f.path_id.debug(), f.largest, f.delay, f.ranges, debug_ecn(f.ecn));
        else if constexpr (std::is_same_v<T, ResetStream>)
          return fmt::format("ResetStream(ResetStream {{ id: {}, error_code: {}, final_offset: {} }})", f.id.debug(),
                             f.error_code, f.final_offset);
        else if constexpr (std::is_same_v<T, StopSending>)
          return fmt::format("StopSending(StopSending {{ id: {}, error_code: {} }})", f.id.debug(), f.error_code);
        else if constexpr (std::is_same_v<T, Crypto>)
          return fmt::format("Crypto(Crypto {{ offset: {}, data: {} }})", f.offset, common::debug_byte_str(f.data));
        else if constexpr (std::is_same_v<T, NewToken>)
          return fmt::format("NewToken(NewToken {{ token: {} }})", common::debug_byte_str(f.token));
        else if constexpr (std::is_same_v<T, Stream>)
          return fmt::format("Stream(Stream {{ id: {}, offset: {}, fin: {}, data: {} }})", f.id.debug(), f.offset, f.fin,
                             common::debug_byte_str(f.data));
        else if constexpr (std::is_same_v<T, MaxData>) return fmt::format("MaxData({})", f.value);
        else if constexpr (std::is_same_v<T, MaxStreamData>)
          return fmt::format("MaxStreamData(MaxStreamData {{ id: {}, offset: {} }})", f.id.debug(), f.offset);
        else if constexpr (std::is_same_v<T, MaxStreams>)
          return fmt::format("MaxStreams(MaxStreams {{ dir: {}, count: {} }})", velk_proto::debug(f.dir), f.count);
        else if constexpr (std::is_same_v<T, DataBlocked>) return fmt::format("DataBlocked({})", f.offset);
        else if constexpr (std::is_same_v<T, StreamDataBlocked>)
          return fmt::format("StreamDataBlocked(StreamDataBlocked {{ id: {}, offset: {} }})", f.id.debug(), f.offset);
        else if constexpr (std::is_same_v<T, StreamsBlocked>)
          return fmt::format("StreamsBlocked(StreamsBlocked {{ dir: {}, limit: {} }})", velk_proto::debug(f.dir), f.limit);
        else if constexpr (std::is_same_v<T, NewConnectionId>)
          return fmt::format(
              "NewConnectionId(NewConnectionId {{ path_id: {}, sequence: {}, retire_prior_to: {}, id: {}, reset_token: {} }})",
              debug_path(f.path_id), f.sequence, f.retire_prior_to, f.id.debug(), f.reset_token.debug());
        else if constexpr (std::is_same_v<T, RetireConnectionId>)
          return fmt::format("RetireConnectionId(RetireConnectionId {{ path_id: {}, sequence: {} }})", debug_path(f.path_id),
                             f.sequence);
        else if constexpr (std::is_same_v<T, PathChallenge>) return fmt::format("PathChallenge({})", f.token);
        else if constexpr (std::is_same_v<T, PathResponse>) return fmt::format("PathResponse({})", f.token);
        else if constexpr (std::is_same_v<T, Close>)
          return f.connection() ? "Close(Connection(" + f.connection()->debug() + "))"
                                : "Close(Application(" + f.application()->debug() + "))";
        else if constexpr (std::is_same_v<T, Datagram>)
          return fmt::format("Datagram(Datagram {{ data: {} }})", common::debug_byte_str(f.data));
        else if constexpr (std::is_same_v<T, AckFrequency>)
          return fmt::format(
              "AckFrequency(AckFrequency {{ sequence: {}, ack_eliciting_threshold: {}, request_max_ack_delay: {}, "
              "reordering_threshold: {} }})",
              f.sequence, f.ack_eliciting_threshold, f.request_max_ack_delay, f.reordering_threshold);
        else if constexpr (std::is_same_v<T, ImmediateAck>) return "ImmediateAck";
        else if constexpr (std::is_same_v<T, HandshakeDone>) return "HandshakeDone";
        else if constexpr (std::is_same_v<T, ObservedAddr>)
          return fmt::format("ObservedAddr(ObservedAddr {{ seq_no: {}, ip: {}, port: {} }})", f.seq_no, f.ip, f.port);
        else if constexpr (std::is_same_v<T, PathAbandon>)
          return fmt::format("PathAbandon(PathAbandon {{ path_id: {}, error_code: {} }})", f.path_id.debug(),
                             f.error_code.debug());
        else if constexpr (std::is_same_v<T, PathStatusAvailable>)
          return fmt::format("PathStatusAvailable(PathStatusAvailable {{ path_id: {}, status_seq_no: {} }})",
                             f.path_id.debug(), f.status_seq_no);
        else if constexpr (std::is_same_v<T, PathStatusBackup>)
          return fmt::format("PathStatusBackup(PathStatusBackup {{ path_id: {}, status_seq_no: {} }})", f.path_id.debug(),
                             f.status_seq_no);
        else if constexpr (std::is_same_v<T, MaxPathId>) return fmt::format("MaxPathId({})", f.value.debug());
        else if constexpr (std::is_same_v<T, PathsBlocked>) return fmt::format("PathsBlocked({})", f.value.debug());
        else if constexpr (std::is_same_v<T, PathCidsBlocked>)
          return fmt::format("PathCidsBlocked(PathCidsBlocked {{ path_id: {}, next_seq: {} }})", f.path_id.debug(),
                             f.next_seq);
        else if constexpr (std::is_same_v<T, AddAddress>)
          return fmt::format("AddAddress(AddAddress {{ seq_no: {}, ip: {}, port: {} }})", f.seq_no, f.ip, f.port);
        else if constexpr (std::is_same_v<T, ReachOut>)
          return fmt::format("ReachOut(ReachOut {{ round: {}, ip: {}, port: {} }})", f.round, f.ip, f.port);
        else return fmt::format("RemoveAddress(RemoveAddress {{ seq_no: {} }})", f.seq_no);
      },
      value);
}

}  // namespace velk_proto
