/*
 * Builds one QUIC packet at the end of a datagram buffer and protects it. The header goes in first
 * and fixes a minimum size; frames are then appended, padding may raise the minimum, and sealing
 * adds the padding and tag and encrypts. A builder from create works with the connection, which
 * supplies keys, packet number and counters, while one from start gets these from its caller.
 * Finishing consumes the builder, and pad_and_finish also enters the packet in the sent-packet
 * record and updates timers, congestion control and pacing.
 */
#include "velk-proto/connection/packet_builder.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "common/fatal.hpp"
#include "common/log.hpp"
#include "velk-proto/connection/connection.hpp"

namespace velk_proto::connection {

namespace {
// Frames are encoded here first when the packet's remaining room fits (every common MTU does).
constexpr std::size_t kFrameScratch = 1536;
}  // namespace

using common::log::kv;
using crypto::EncryptionLevel;

// Keeps the low bytes only: 0x12345 in two bytes is sent as 0x2345. The receiver restores the rest
// from the packets it has seen, so the length must come from packet_number_len.
static PacketNumber truncate_pn(uint64_t pn, std::size_t len) {
  switch (len) {
    case 1: return PacketNumber::u8(uint8_t(pn));
    case 2: return PacketNumber::u16(uint16_t(pn));
    case 3: return PacketNumber::u24(uint32_t(pn));
    default: return PacketNumber::u32(uint32_t(pn));
  }
}

// For use without a connection: frame counts go to the given stats, and the packet is sealed with
// the finish that takes keys.
PacketBuilder PacketBuilder::start(TransmitBuf& buf, const Header& header, SpaceId space, PathId path_id, uint64_t pn,
                                   std::size_t tag_len, std::size_t sample_size, EncryptionLevel level, bool grease,
                                   FrameStats* stats) {
  PacketBuilder b(buf);
  b.begin(header, space, path_id, pn, tag_len, sample_size, level, grease, stats);
  return b;
}

void PacketBuilder::begin(const Header& header, SpaceId space, PathId path_id, uint64_t pn, std::size_t tag_len,
                          std::size_t sample_size, EncryptionLevel level, bool grease, FrameStats* stats) {
  // Must precede set_up, which reads the encoded header's position and packet number length from
  // partial_.
  partial_ = header.encode(buf_->buf());
  set_up(header.dst_cid().size(), !header.is_short(), space, path_id, pn, tag_len, sample_size, level, grease, stats);
}

// Inlined into both callers: it runs for every packet, and the call cost half its own work.
[[gnu::always_inline]] inline void PacketBuilder::set_up(std::size_t dcid_len, bool long_header, SpaceId space,
                                                         PathId path_id, uint64_t pn, std::size_t tag_len,
                                                         std::size_t sample_size, EncryptionLevel level, bool grease,
                                                         FrameStats* stats) {
  TransmitBuf& buf = *buf_;
  // Flips the QUIC fixed bit. It has to happen before sealing, because the header is authenticated
  // along with the payload.
  if (grease) buf.buf()[partial_.start] ^= 0x40;
  stats_ = stats;
  pn_ = pn;
  tag_len_ = tag_len;
  path_id_ = path_id;
  space_ = space;
  level_ = level;
  long_header_ = long_header;
  const std::size_t pn_len = partial_.pn ? partial_.pn->len : 0;
  // The header protection sample starts 4 bytes after the packet number's first byte, so short
  // packets need filler. With a 16-byte sample, a 16-byte tag and a 2-byte number, 20 - 18 = 2
  // more bytes are needed; with a 4-byte number, none. The comparison keeps the unsigned
  // subtraction from wrapping.
  const std::size_t sample_room = sample_size + 4 > pn_len + tag_len ? sample_size + 4 - (pn_len + tag_len) : 0;
  // An offset in the whole buffer, not a packet length, and without the tag, which seal adds on
  // top.
  min_size_ = std::max(buf.len() + sample_room, partial_.start + dcid_len + 6);
}

// Encodes a frame into the room left, counts it and keeps it for the sent-packet record. Stream
// frames have their own method, write_stream_frame.
void PacketBuilder::write_frame(EncodableFrame frame, std::optional<std::string_view> msg) {
  std::vector<uint8_t>& out = buf_->buf();
  const std::size_t room = frame_space();
  const std::size_t at = out.size();
  if (room <= kFrameScratch) {
    // Encode on the stack and append only what was written: growing the vector by the whole
    // room would zero-fill bytes that are cut off again right after.
    std::array<uint8_t, kFrameScratch> scratch;
    wire::SliceWriter w(std::span<uint8_t>(scratch.data(), room));
    frame.encode(w);
    out.insert(out.end(), scratch.data(), scratch.data() + w.written());
  } else {
    // Grow by the room, write, then cut back: the capacity was reserved for the whole batch.
    out.resize(at + room);
    // The pointer is taken after the resize, which may have moved the storage.
    wire::SliceWriter w(std::span<uint8_t>(out.data() + at, room));
    frame.encode(w);
    out.resize(at + w.written());
  }

  // One ack-eliciting frame is enough to make the whole packet ack-eliciting.
  ack_eliciting_ |= frame.is_ack_eliciting();
  const FrameType ty = frame.frame_type();
  if (stats_) {
    stats_->record(ty);
  } else if (conn_) {
    conn_->path_stats_mut(path_id_).frame_tx.record(ty);
  }
  if (common::log::enabled(common::log::Level::Trace, kPacketBuilderTarget)) {
    if (msg)
      ORV_TRACE(kPacketBuilderTarget, "", kv("frame", frame.display()), kv("msg", *msg));
    else
      ORV_TRACE(kPacketBuilderTarget, "", kv("frame", frame.display()));
  }
  // Last, because the frame is moved away and the logging above still reads it.
  frames_.push(std::move(frame));
}

// Writes only the frame's head; the caller adds the meta.end - meta.start data bytes with
// append_bytes. Stream 4, range 100 to 150 with a length gives type 0x0e, ID 0x04, offset 0x40
// 0x64 and length 0x32.
void PacketBuilder::write_stream_frame(const StreamMeta& meta, bool write_len) {
  const uint8_t bits = uint8_t((meta.start != 0 ? FrameType::STREAM_OFF : 0) | (write_len ? FrameType::STREAM_LEN : 0) |
                               (meta.fin ? FrameType::STREAM_FIN : 0));
  // One type byte and up to three varints of at most 8 bytes each.
  uint8_t head[1 + 3 * 8];
  std::size_t n = 0;
  head[n++] = uint8_t(0x08 | bits);
  n += wire::encode_varint(meta.id.value, head + n);
  if (meta.start != 0) n += wire::encode_varint(meta.start, head + n);
  // Without a length the data runs to the end of the packet, so nothing may follow it, padding
  // included.
  if (write_len) n += wire::encode_varint(meta.end - meta.start, head + n);
  // Checked before the first byte is appended, so the buffer never holds part of a head.
  if (n > frame_space()) common::fatal("stream frame beyond the packet's frame space");
  std::vector<uint8_t>& out = buf_->buf();
  // Byte by byte: a range insert of these few bytes is a call that costs more than the bytes.
  for (std::size_t i = 0; i < n; ++i) out.push_back(head[i]);

  ack_eliciting_ = true;
  if (stats_) {
    stats_->record_stream();
  } else if (conn_) {
    conn_->path_stats_mut(path_id_).frame_tx.record_stream();
  }
  if (common::log::enabled(common::log::Level::Trace, kPacketBuilderTarget))
    ORV_TRACE(kPacketBuilderTarget, "", kv("frame", EncodableFrame(EncodableFrame::Stream{meta, write_len}).display()));
  // Only the range is kept, not the bytes.
  frames_.stream_ranges.push_back(meta);
}

// Counts and records nothing: the frame head written before has already done that.
void PacketBuilder::append_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() > frame_space()) common::fatal("stream bytes beyond the packet's frame space");
  std::vector<uint8_t>& out = buf_->buf();
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Only raises the minimum size; the zeros are added in seal. The length is measured from the start
// of the datagram, so packets already in it count. With the datagram at 1200, a length of 1200,
// enough capacity and a 16-byte tag, the minimum becomes 2400 - 16 = 2384.
void PacketBuilder::pad_datagram_to(std::size_t datagram_len) {
  // Never beyond the room the datagram was given (an unvalidated address may have been given less).
  const std::size_t target = std::min(buf_->datagram_start() + datagram_len, buf_->buf_capacity());
  if (target > tag_len_) min_size_ = std::max(min_size_, target - tag_len_);
}

// Hands the frames back to the caller and touches no connection counters.
FinishedPacket PacketBuilder::finish(const crypto::PacketKey& packet_key, const crypto::HeaderKey& header_key) && {
  const Sealed s = seal(packet_key, header_key);
  return FinishedPacket{s.size, s.padded, std::move(frames_)};
}

// Both seals are inlined into their callers: one of them runs for every packet, and each call
// level cost its own frame.
[[gnu::always_inline]] inline PacketBuilder::Sealed PacketBuilder::seal(const crypto::PacketKey& packet_key,
                                                                        const crypto::HeaderKey& header_key) {
  std::vector<uint8_t>& out = buf_->buf();
  // A PADDING frame is a single zero byte, so the zeros that the resize below fills in are valid
  // frames.
  const bool padded = out.size() < min_size_;
  if (padded) ORV_TRACE(kPacketBuilderTarget, fmt::format("PADDING * {}", min_size_ - out.size()));
  // Padding and the tag's room in one growth.
  out.resize(std::max(out.size(), min_size_) + packet_key.tag_len());
  if (partial_.pn) {
    const std::size_t start = partial_.start;
    if (partial_.pn->has_length) {
      // The length field covers the packet number, payload and tag, while header_len includes the
      // number, so its bytes are added back: 1200 bytes in all, a header of 50 and a 2-byte number
      // give 1152.
      const std::size_t len = (out.size() - start) - partial_.header_len + partial_.pn->len;
      // The length must fit a two-byte varint, which ends at 2^14 - 1.
      if (len >= (std::size_t(1) << 14)) common::fatal("packet length of 2^14 or more");
      partial_.set_length(out, len);
    }
    // Starts at this packet, so earlier packets in the same datagram are not encrypted again.
    std::span<uint8_t> packet(out.data() + start, out.size() - start);
    packet_key.encrypt(path_id_, pn_, packet, partial_.header_len);
    // Must follow the payload encryption, because its mask is derived from a sample of the
    // ciphertext.
    header_key.encrypt(partial_.pn_offset() - start, packet);
  }
  Sealed done;
  done.size = out.size() - partial_.start;
  done.padded = padded;
  ORV_TRACE(kPacketBuilderTarget, "wrote packet", kv("size", done.size), kv("space", debug_name(space_)),
            kv("pn", pn_), kv("path_id", path_id_.value));
  return done;
}

// ---- with the connection ----

std::optional<PacketBuilder> PacketBuilder::create(Instant now, SpaceId space, PathId path_id,
                                                   const ConnectionId& dst_cid, TransmitBuf& buf, Connection& conn) {
  const std::optional<crypto::Keys>& space_keys = conn.keys.of(space);
  if (!space_keys) common::fatal("tried to build packet without encryption keys");
  // Built where it is returned: every exit returns `out`. Made in place from the start: an
  // empty optional of this size would be zero-filled first.
  std::optional<PacketBuilder> out(std::in_place, Key{}, buf);

  // 1-RTT keys can be replaced, so reaching the limit starts a key update. This comes before the
  // header is built, since the key phase bit and the keys are read again further down.
  if (space == SpaceId::Data) {
    const uint64_t limit =
        std::min(space_keys->packet.local->confidentiality_limit(), conn.keys.key_phase_size);
    if (conn.keys.sent_with_keys >= limit) {
      ORV_DEBUG(kPacketBuilderTarget, "routine key update due to phase exhaustion");
      conn.initiate_key_update();
    }
  } else {
    // Initial and Handshake keys have no update, so their limit ends the connection. With one
    // packet left, the connection is closed while that packet can still be sent; with none left,
    // it drains and the result is empty.
    const uint64_t limit = space_keys->packet.local->confidentiality_limit();
    const uint64_t sent = connection::space(conn.spaces, space).long_header_packets_sent;
    const uint64_t left = limit > sent ? limit - sent : 0;
    if (left == 0) {
      conn.drop_all_path_state();
      conn.state.move_to_drained(
          ConnectionError(TransportError::aead_limit_reached("confidentiality limit reached")), conn.endpoint_events);
      out.reset();
      return out;
    }
    if (left == 1) conn.close(now, Close(TransportError::aead_limit_reached("confidentiality limit reached")));
  }

  const EncryptionLevel level = space == SpaceId::Initial     ? EncryptionLevel::Initial
                                : space == SpaceId::Handshake ? EncryptionLevel::Handshake
                                                              : EncryptionLevel::OneRtt;
  PacketNumberSpace* pns = conn.spaces[std::size_t(space)].find(path_id);
  if (!pns) common::fatal(fmt::format("PacketNumberSpace missing for {}", path_id.value));
  // Taken after the empty exit above, so a packet that is not built uses up no number.
  const uint64_t pn = pns->next_tx_number(conn.rng);
  const PathState* sending_path = conn.path_find(path_id);
  const uint64_t reorder = sending_path ? sending_path->data.reorder.packets : 0;
  const PacketNumber number = truncate_pn(pn, packet_number_len(pn, pns->largest_acked_packet, reorder));

  // Looked up again rather than taken from space_keys->packet above, so that a key update made in
  // this call is in effect.
  const crypto::Keys& keys = *conn.keys.of(space);
  if (space == SpaceId::Data) {
    // The short header is written straight from its parts: no general header is built for it.
    const bool spin = conn.spin_enabled ? conn.spin : conn.random_bit();
    // Greasing is done only if the peer announced support, and then at random for about half the
    // packets.
    const bool grease = conn.peer_params.grease_quic_bit && conn.random_bit();
    out->partial_ = encode_short_header(ShortHeader{spin, conn.keys.key_phase, dst_cid, number}, buf.buf());
    // The stats pointer is null, so frames are counted in the path's statistics through conn_.
    out->set_up(dst_cid.size(), false, space, path_id, pn, keys.packet.local->tag_len(),
                keys.header.local->sample_size(), level, grease, nullptr);
  } else {
    const Header header = space == SpaceId::Initial
                              ? Header(InitialHeader{dst_cid, conn.handshake_cid(), common::Bytes(), number, conn.version})
                              : Header(LongHeader{LongType::Handshake, dst_cid, conn.handshake_cid(), number, conn.version});
    const bool grease = conn.peer_params.grease_quic_bit && conn.random_bit();
    out->begin(header, space, path_id, pn, keys.packet.local->tag_len(), keys.header.local->sample_size(), level,
               grease, nullptr);
  }
  // The builder keeps this pointer, so the connection must outlive it and stay in place until the
  // packet is finished.
  out->conn_ = &conn;
  return out;
}

// Seals with the connection's keys and counts the packet against their limit, but leaves the
// frames to the caller: nothing enters the sent-packet record, unlike in pad_and_finish.
FinishedPacket PacketBuilder::finish(Connection& conn) && {
  const Sealed s = seal(conn);
  return FinishedPacket{s.size, s.padded, std::move(frames_)};
}

[[gnu::always_inline]] inline PacketBuilder::Sealed PacketBuilder::seal(Connection& conn) {
  const std::optional<crypto::Keys>* keys = nullptr;
  switch (level_) {
    case EncryptionLevel::Initial: keys = &conn.keys.of(SpaceId::Initial); break;
    case EncryptionLevel::Handshake: keys = &conn.keys.of(SpaceId::Handshake); break;
    case EncryptionLevel::OneRtt: keys = &conn.keys.of(SpaceId::Data); break;
    case EncryptionLevel::ZeroRtt: break;  // a server never sends 0-RTT
  }
  // Also reached for the 0-RTT level, which leaves keys null.
  if (!keys || !*keys) common::fatal("tried to send packet without keys");
  const crypto::PacketKey& pk = *(*keys)->packet.local;
  const crypto::HeaderKey& hk = *(*keys)->header.local;
  const EncryptionLevel level = level_;
  const Sealed done = seal(pk, hk);
  // These are the counters create compares with the limits, so each sealed packet must be added to
  // the one for its own keys.
  uint64_t& count =
      level == EncryptionLevel::OneRtt
          ? conn.keys.sent_with_keys
          : connection::space(conn.spaces, level == EncryptionLevel::Initial ? SpaceId::Initial : SpaceId::Handshake)
                .long_header_packets_sent;
  // Stops at the maximum: wrapping to 0 would make worn-out keys look fresh.
  if (count != UINT64_MAX) ++count;
  return done;
}

// Padding has to be set before sealing, and the packet must be recorded before the loss timer is
// set, so that the timer takes it into account. The path and its packet number space must exist.
void PacketBuilder::pad_and_finish(Instant now, Connection& conn, PathId path_id, PadRequirement req,
                                   uint16_t pad_size) && {
  switch (req) {
    case PadRequirement::None: break;
    case PadRequirement::ToSize: pad_datagram_to(pad_size); break;
    case PadRequirement::ToSegmentSize: pad_datagram_to(buf_->segment_size()); break;
    case PadRequirement::ToMinSize: pad_datagram_to(MIN_INITIAL_SIZE); break;
  }
  const SpaceId space = space_;
  const uint64_t pn = pn_;
  const bool ack_eliciting = ack_eliciting_;
  // Sealed, and its frames go straight into the sent-packet record.
  const Sealed done = seal(conn);
  // Bytes that count as in flight: a packet with only non-eliciting frames and no padding, such as
  // a bare ACK, counts 0. The clamp keeps the size within 16 bits.
  const uint16_t counted =
      (ack_eliciting || done.padded) ? uint16_t(std::min<std::size_t>(done.size, UINT16_MAX)) : uint16_t(0);

  PathState* path_ptr = conn.path_find(path_id);
  if (!path_ptr) common::fatal("known path");
  PathState& path = *path_ptr;
  PacketNumberSpace* pns = conn.spaces[std::size_t(space)].find(path_id);
  if (!pns) common::fatal(fmt::format("PacketNumberSpace missing for {}", path_id.value));
  // Ties the packet to the path data it was sent with; a migration installs new data under another
  // generation.
  const uint64_t generation = path.data.generation;
  pns->on_packet_sent_with(path, pn, counted, ack_eliciting, [&](SentPacketRecord& r) {
    std::move(frames_).into_record(r, now, counted, ack_eliciting, generation);
  });

  // Without keep-alives (the usual case) there is nothing to reset.
  if (conn.config->keep_alive_interval || path.data.keep_alive_interval) conn.reset_keep_alive_timers(path_id, now);
  // Such a packet is recorded, but it moves no loss timer and costs no congestion window or pacing
  // budget.
  if (counted == 0) return;
  if (ack_eliciting) {
    pns->time_of_last_ack_eliciting_packet = now;
    // Only the first ack-eliciting packet since the permission was granted restarts the idle
    // timer. Otherwise sending alone could keep a connection to a silent peer open.
    if (path.data.permit_idle_reset) conn.reset_idle_timers(now, space, path_id);
    path.data.permit_idle_reset = false;
    path.data.controller->on_packet_sent(now, counted, pn);
  }
  // The flag notes that a timer update is owed, so that whoever asked for the deferral can do it
  // once for several packets.
  if (conn.defer_loss_timer) conn.loss_timer_deferred = true;
  else conn.set_loss_detection_timer(now, path_id);
  // Padded packets that are not ack-eliciting are charged here too, although the controller above
  // is not told of them.
  path.data.pacer.on_transmit(counted);
}

}  // namespace velk_proto::connection
