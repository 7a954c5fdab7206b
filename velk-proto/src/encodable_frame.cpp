/*
 * Turns outgoing QUIC frames, held as a variant of plain records, into wire bytes, and also names
 * and prints them. encode() asks frame_type() for the type, writes it, then visits the variant and
 * writes the body fields in wire order. A close frame takes its own path, because it must be cut
 * to a byte limit and writes its own type. Optional parts such as ECN counts, a path id, the
 * address family or a stream offset are tested once when the type is picked and again when the
 * body is written; the two tests must agree, or the receiver parses the wrong fields.
 */
#include "velk-proto/encodable_frame.hpp"

#include <algorithm>

#include "common/fatal.hpp"

namespace velk_proto {

namespace {

template <typename W>
void write_type(W& w, FrameType t) {
  w.var_u64(t.code());
}

template <typename W>
void write_ack_body(W& w, const ArrayRangeSet* ranges, uint64_t delay, const std::optional<EcnCounts>& ecn) {
  // An empty set has no last range to start from, and len() - 1 would wrap to a huge count, so
  // this stops the program instead of sending a corrupt frame.
  if (!ranges || ranges->empty()) common::fatal("Caller has verified ranges is non empty");
  auto it = ranges->rbegin();
  w.var_u64(it->end - 1);
  w.var_u64(delay);
  w.var_u64(ranges->len() - 1);
  w.var_u64(it->end - it->start - 1);
  uint64_t prev_start = it->start;
  for (++it; it != ranges->rend(); ++it) {
    // The gap is sent minus one, so at least one unacknowledged number must lie between
    // neighbouring ranges. Two touching ranges, such as 1..4 and 4..6, would make this wrap, which
    // is why the set has to hold them merged.
    w.var_u64(prev_start - it->end - 1);
    w.var_u64(it->end - it->start - 1);
    prev_start = it->start;
  }
  // Written only when present, on the same test by which frame_type() picks the ECN variant of the
  // type; the receiver learns from the type alone whether three more counts follow.
  if (ecn) {
    w.var_u64(ecn->ect0);
    w.var_u64(ecn->ect1);
    w.var_u64(ecn->ce);
  }
}

// No length precedes the address: the receiver knows from the frame type, which frame_type() picks
// by the same is_v4() test, whether 4 or 16 bytes follow.
template <typename W>
void write_frame_ip(W& w, const common::IpAddr& ip) {
  w.append(std::span<const uint8_t>(ip.bytes.data(), ip.is_v4() ? 4 : 16));
}

// The close frame within `max_len` bytes. The reason is cut to what is left after the type, the
// error code (counted as at least 2 bytes), the frame type and the full reason length's `VarInt`;
// counting the error code's real size keeps codes of 4 and 8 bytes inside `max_len` too. When not
// even that fits, the reason is left out.
template <typename W>
void write_close(W& w, const Close& close, std::size_t max_len) {
  // The comparison before the subtraction keeps a small max_len from wrapping to a huge room. For
  // example, with max_len 100, fixed 4 and a reason of 200 bytes, whose length takes 2 bytes, the
  // overhead is 6 and 94 bytes of the reason are kept. Sizing the length field for the full reason
  // is enough, as a shorter one never needs more bytes.
  auto room_for = [&](std::size_t fixed, std::size_t reason_len) {
    std::size_t overhead = fixed + wire::VarInt::size_of(reason_len);
    return std::min(reason_len, max_len > overhead ? max_len - overhead : 0);
  };
  if (const auto* c = close.connection()) {
    std::size_t fixed = 1 + std::max<std::size_t>(2, wire::VarInt::size_of(c->error_code.value)) + c->frame_type.size();
    std::size_t n = room_for(fixed, c->reason.size());
    write_type(w, FrameType::CONNECTION_CLOSE);
    w.var_u64(c->error_code.value);
    w.var_u64(c->frame_type.code());
    // The cut length is written, not the reason's own size, so that it matches the bytes appended
    // next.
    w.var_u64(n);
    w.append(c->reason.span().first(n));
  } else {
    const auto* a = close.application();
    // An application close has no field for the offending frame type, so its fixed part is shorter
    // than that of a connection close.
    std::size_t fixed = 1 + std::max<std::size_t>(2, a->error_code.size());
    std::size_t n = room_for(fixed, a->reason.size());
    write_type(w, FrameType::APPLICATION_CLOSE);
    w.var(a->error_code);
    w.var_u64(n);
    w.append(a->reason.span().first(n));
  }
}

// The three flag bits tell the receiver which fields follow, so they must mirror the Stream branch
// of encode(). A stream piece starting at 0 with a length and the end mark gets LEN and FIN but
// not OFF, and encode() then leaves the offset out.
FrameType stream_type(const EncodableFrame::Stream& s) {
  return FrameType::stream(uint8_t((s.meta.start != 0 ? FrameType::STREAM_OFF : 0) | (s.write_len ? FrameType::STREAM_LEN : 0) |
                                   (s.meta.fin ? FrameType::STREAM_FIN : 0)));
}

}  // namespace

// A slice cannot grow, so the limit is also capped by the space left in it; the reason is then
// shortened rather than running past the end.
void Close::encode(wire::SliceWriter& w, std::size_t max_len) const { write_close(w, *this, std::min(max_len, w.remaining())); }

// The vector grows as needed, so max_len alone bounds the frame here.
void Close::encode(std::vector<uint8_t>& out, std::size_t max_len) const {
  wire::BufWriter w{out};
  write_close(w, *this, max_len);
}

// The type is worked out from the record's contents on each call rather than stored, so it follows
// later changes to the record. The last branch takes what is left over as a blocked-streams frame:
// a new alternative with a dir field but no branch of its own would compile and get that type.
FrameType EncodableFrame::frame_type() const {
  using E = EncodableFrame;
  return std::visit(
      [](const auto& f) -> FrameType {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, E::PathAck>) return f.ecn ? FrameType::PATH_ACK_ECN : FrameType::PATH_ACK;
        else if constexpr (std::is_same_v<T, E::Ack>) return f.ecn ? FrameType::ACK_ECN : FrameType::ACK;
        else if constexpr (std::is_same_v<T, E::Close>) return f.close.frame_type();
        else if constexpr (std::is_same_v<T, E::PathResponse>) return FrameType::PATH_RESPONSE;
        else if constexpr (std::is_same_v<T, E::HandshakeDone>) return FrameType::HANDSHAKE_DONE;
        else if constexpr (std::is_same_v<T, E::ReachOut>)
          return f.ip.is_v4() ? FrameType::REACH_OUT_AT_IPV4 : FrameType::REACH_OUT_AT_IPV6;
        else if constexpr (std::is_same_v<T, E::ObservedAddr>)
          return f.ip.is_v4() ? FrameType::OBSERVED_IPV4_ADDR : FrameType::OBSERVED_IPV6_ADDR;
        else if constexpr (std::is_same_v<T, E::Ping>) return FrameType::PING;
        else if constexpr (std::is_same_v<T, E::ImmediateAck>) return FrameType::IMMEDIATE_ACK;
        else if constexpr (std::is_same_v<T, E::AckFrequency>) return FrameType::ACK_FREQUENCY;
        else if constexpr (std::is_same_v<T, E::PathChallenge>) return FrameType::PATH_CHALLENGE;
        else if constexpr (std::is_same_v<T, E::Crypto>) return FrameType::CRYPTO;
        else if constexpr (std::is_same_v<T, E::PathAbandon>) return FrameType::PATH_ABANDON;
        else if constexpr (std::is_same_v<T, E::PathStatusAvailable>) return FrameType::PATH_STATUS_AVAILABLE;
        else if constexpr (std::is_same_v<T, E::PathStatusBackup>) return FrameType::PATH_STATUS_BACKUP;
        else if constexpr (std::is_same_v<T, E::MaxPathId>) return FrameType::MAX_PATH_ID;
        else if constexpr (std::is_same_v<T, E::PathsBlocked>) return FrameType::PATHS_BLOCKED;
        else if constexpr (std::is_same_v<T, E::PathCidsBlocked>) return FrameType::PATH_CIDS_BLOCKED;
        else if constexpr (std::is_same_v<T, E::ResetStream>) return FrameType::RESET_STREAM;
        else if constexpr (std::is_same_v<T, E::StopSending>) return FrameType::STOP_SENDING;
        else if constexpr (std::is_same_v<T, E::NewConnectionId>)
          return f.path_id ? FrameType::PATH_NEW_CONNECTION_ID : FrameType::NEW_CONNECTION_ID;
        else if constexpr (std::is_same_v<T, E::RetireConnectionId>)
          return f.path_id ? FrameType::PATH_RETIRE_CONNECTION_ID : FrameType::RETIRE_CONNECTION_ID;
        else if constexpr (std::is_same_v<T, E::Datagram>) return FrameType::datagram(true);
        else if constexpr (std::is_same_v<T, E::NewToken>) return FrameType::NEW_TOKEN;
        else if constexpr (std::is_same_v<T, E::AddAddress>)
          return f.ip.is_v4() ? FrameType::ADD_IPV4_ADDRESS : FrameType::ADD_IPV6_ADDRESS;
        else if constexpr (std::is_same_v<T, E::RemoveAddress>) return FrameType::REMOVE_ADDRESS;
        else if constexpr (std::is_same_v<T, E::Stream>) return stream_type(f);
        else if constexpr (std::is_same_v<T, E::MaxData>) return FrameType::MAX_DATA;
        else if constexpr (std::is_same_v<T, E::MaxStreamData>) return FrameType::MAX_STREAM_DATA;
        else if constexpr (std::is_same_v<T, E::MaxStreams>)
          return f.dir == Dir::Bi ? FrameType::MAX_STREAMS_BIDI : FrameType::MAX_STREAMS_UNI;
        else return f.dir == Dir::Bi ? FrameType::STREAMS_BLOCKED_BIDI : FrameType::STREAMS_BLOCKED_UNI;
      },
      value);
}

// Acknowledgements and closes do not ask for an acknowledgement themselves; if acknowledgements
// did, two peers would answer each other's forever. A newly added alternative counts as eliciting
// unless it is listed here.
bool EncodableFrame::is_ack_eliciting() const {
  return !std::holds_alternative<Ack>(value) && !std::holds_alternative<PathAck>(value) &&
         !std::holds_alternative<Close>(value);
}

void EncodableFrame::encode(wire::SliceWriter& w) const {
  using E = EncodableFrame;
  const FrameType ty = frame_type();
  std::visit(
      [&](const auto& f) {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, E::Close>) {
          // The close writer puts out the type itself, so this branch returns before write_type()
          // below; otherwise the type would appear twice.
          f.close.encode(w, f.max_len);
          return;
        } else {
          write_type(w, ty);
          if constexpr (std::is_same_v<T, E::PathAck>) {
            if (!f.ranges || f.ranges->empty()) common::fatal("Caller has verified ranges is non empty");
            f.path_id.encode(w);
            write_ack_body(w, f.ranges, f.delay, f.ecn);
          } else if constexpr (std::is_same_v<T, E::Ack>) {
            write_ack_body(w, f.ranges, f.delay, f.ecn);
          } else if constexpr (std::is_same_v<T, E::PathResponse> || std::is_same_v<T, E::PathChallenge>) {
            // The token is a fixed 8-byte value, not a variable-length integer, because a response
            // has to echo the challenge's bytes exactly.
            w.u64(f.token);
          } else if constexpr (std::is_same_v<T, E::ReachOut>) {
            w.var(f.round);
            write_frame_ip(w, f.ip);
            w.u16(f.port);
          } else if constexpr (std::is_same_v<T, E::ObservedAddr> || std::is_same_v<T, E::AddAddress>) {
            w.var(f.seq_no);
            write_frame_ip(w, f.ip);
            w.u16(f.port);
          } else if constexpr (std::is_same_v<T, E::AckFrequency>) {
            w.var(f.sequence);
            w.var(f.ack_eliciting_threshold);
            w.var(f.request_max_ack_delay);
            w.var(f.reordering_threshold);
          } else if constexpr (std::is_same_v<T, E::Crypto>) {
            w.var_u64(f.offset);
            w.var_u64(f.data.size());
            w.append(f.data.span());
          } else if constexpr (std::is_same_v<T, E::PathAbandon>) {
            f.path_id.encode(w);
            f.error_code.encode(w);
          } else if constexpr (std::is_same_v<T, E::PathStatusAvailable> || std::is_same_v<T, E::PathStatusBackup>) {
            f.path_id.encode(w);
            w.var(f.status_seq_no);
          } else if constexpr (std::is_same_v<T, E::MaxPathId> || std::is_same_v<T, E::PathsBlocked>) {
            f.value.encode(w);
          } else if constexpr (std::is_same_v<T, E::PathCidsBlocked>) {
            f.path_id.encode(w);
            w.var(f.next_seq);
          } else if constexpr (std::is_same_v<T, E::ResetStream>) {
            f.id.encode(w);
            w.var(f.error_code);
            w.var(f.final_offset);
          } else if constexpr (std::is_same_v<T, E::StopSending>) {
            f.id.encode(w);
            w.var(f.error_code);
          } else if constexpr (std::is_same_v<T, E::NewConnectionId>) {
            // The path id comes before the sequence number and only in the multipath form of the
            // frame, which frame_type() selects by the same test.
            if (f.path_id) f.path_id->encode(w);
            w.var_u64(f.sequence);
            w.var_u64(f.retire_prior_to);
            // The length takes a single byte, which is ample for a connection ID. The reset token
            // after the ID has a fixed size and so needs no length.
            w.u8(uint8_t(f.id.size()));
            w.append(f.id.span());
            w.append(f.reset_token.span());
          } else if constexpr (std::is_same_v<T, E::RetireConnectionId>) {
            if (f.path_id) f.path_id->encode(w);
            w.var_u64(f.sequence);
          } else if constexpr (std::is_same_v<T, E::Datagram>) {
            // The length is written unconditionally, which matches FrameType::datagram(true), and
            // lets other frames follow in the same packet.
            w.var_u64(f.data.size());
            w.append(f.data.span());
          } else if constexpr (std::is_same_v<T, E::NewToken>) {
            w.var_u64(f.token.size());
            w.append(f.token.span());
          } else if constexpr (std::is_same_v<T, E::RemoveAddress>) {
            w.var(f.seq_no);
          } else if constexpr (std::is_same_v<T, E::Stream>) {
            // Only the stream frame's header is written, none of its data. A piece from 1000 to
            // 1500 gives offset 1000 and length 500. Without a length the data runs to the end of
            // the packet, so such a frame has to be the last one in it.
            f.meta.id.encode(w);
            if (f.meta.start != 0) w.var_u64(f.meta.start);
            if (f.write_len) w.var_u64(f.meta.end - f.meta.start);
          } else if constexpr (std::is_same_v<T, E::MaxData>) {
            w.var(f.value);
          } else if constexpr (std::is_same_v<T, E::MaxStreamData>) {
            f.id.encode(w);
            w.var_u64(f.offset);
          } else if constexpr (std::is_same_v<T, E::MaxStreams>) {
            w.var_u64(f.count);
          } else if constexpr (std::is_same_v<T, E::StreamsBlocked>) {
            w.var_u64(f.limit);
          }
          // Ping, ImmediateAck, HandshakeDone: the type alone.
        }
      },
      value);
}

std::string EncodableFrame::display() const {
  using E = EncodableFrame;
  const FrameType ty = frame_type();
  return std::visit(
      [&](const auto& f) -> std::string {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, E::PathAck>) {
          // Missing ranges print as an empty list here, whereas encode() stops the program on
          // them, so a frame can be logged before its ranges are set.
          if (!f.ranges) return fmt::format("{} path_id: {} ranges: [] delay: {}µs", ty, f.path_id, f.delay);
          return fmt::format("{} path_id: {} ranges: {} delay: {}µs", ty, f.path_id, *f.ranges, f.delay);
        } else if constexpr (std::is_same_v<T, E::Ack>) {
          if (!f.ranges) return fmt::format("{} ranges: [] delay: {}µs", ty, f.delay);
          return fmt::format("{} ranges: {} delay: {}µs", ty, *f.ranges, f.delay);
        } else if constexpr (std::is_same_v<T, E::Close>) {
          return f.close.summary();
        } else if constexpr (std::is_same_v<T, E::Stream>) {
          return fmt::format("STREAM id: {} off: {} len: {} fin: {}", f.meta.id, f.meta.start, f.meta.end - f.meta.start,
                             f.meta.fin);
        } else {
          // The same records as received frames print the same way.
          return Frame(f).display();
        }
      },
      value);
}

}  // namespace velk_proto
