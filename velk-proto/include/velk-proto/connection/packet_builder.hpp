#pragma once
// One outgoing QUIC packet while it is written into the transmit buffer: the header with its
// packet number, the frames (each counted, logged and recorded for acknowledgement and loss), then
// padding, the Length field, payload and header protection.
//
// `start` and the key-taking `finish` work on explicit inputs; `create`, `finish(conn)` and
// `pad_and_finish` add what the connection decides (keys and their limits, packet numbers,
// greasing, the sent-packet record and its timers).
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/fatal.hpp"
#include "common/time.hpp"
#include "velk-proto/connection/sent_frames.hpp"
#include "velk-proto/connection/space_id.hpp"
#include "velk-proto/connection/transmit_buf.hpp"
#include "velk-proto/connection/transmit_types.hpp"
#include "velk-proto/connection_id.hpp"
#include "velk-proto/crypto/keys.hpp"
#include "velk-proto/encodable_frame.hpp"
#include "velk-proto/packet.hpp"
#include "velk-proto/path_id.hpp"
#include "common/slim_optional.hpp"

namespace velk_proto::connection {

class Connection;
struct FrameStats;

inline constexpr std::string_view kPacketBuilderTarget = "velk_proto::connection::packet_builder";

// Bytes of packet number for `pn` when the peer has acknowledged up to `largest_acked`: enough
// for twice the distance. The peer decodes a number against the largest it has received, so on a
// path seen to deliver packets up to `reorder` places late the window also spans four times that:
// a packet overtaken by more than half the window would decode to another number, fail to decrypt
// and be lost for good, and the places a delay costs grow with the sending rate (twice the
// distance seen last leaves room for the rate to double). Beyond 4 bytes is a broken invariant.
// Inline: asked for every packet.
// Takes the number space's own slim field, read without a conversion.
inline std::size_t packet_number_len(uint64_t pn, common::SlimOptional<uint64_t> largest_acked, uint64_t reorder = 0) {
  const uint64_t base = largest_acked.value_or(0);
  const uint64_t dist = std::max(pn > base ? pn - base : 0, reorder ? 2 * reorder + 1 : 0);
  if (dist > (uint64_t(1) << 62)) common::fatal("packet number too large to encode");
  const uint64_t d = 2 * dist;
  if (d <= 0xff) return 1;
  if (d <= 0xffff) return 2;
  if (d <= 0xffffff) return 3;
  if (d <= 0xffffffff) return 4;
  common::fatal("packet number too large to encode");
}

struct FinishedPacket {
  std::size_t size = 0;  // from the packet's first byte to the end of the tag
  bool padded = false;
  SentFrames frames;
};

class PacketBuilder {
 public:
  // Writes the header (with `pn` truncated as the header says) at the end of the buffer.
  // `grease` flips the QUIC bit of the first byte.
  static PacketBuilder start(TransmitBuf& buf, const Header& header, SpaceId space, PathId path_id, uint64_t pn,
                             std::size_t tag_len, std::size_t sample_size, crypto::EncryptionLevel level, bool grease,
                             FrameStats* stats);
  // Checks the keys and their limits, takes the packet number and writes the header. None when
  // the confidentiality limit of the space's keys ended the connection.
  static std::optional<PacketBuilder> create(Instant now, SpaceId space, PathId path_id, const ConnectionId& dst_cid,
                                             TransmitBuf& buf, Connection& conn);

  PacketBuilder(PacketBuilder&&) = default;
  PacketBuilder& operator=(PacketBuilder&&) = delete;

  // Room left for frames in the packet: the datagram's room less the tag.
  // Asked before every frame: inline.
  std::size_t frame_space() const {
    const std::size_t used = buf_->len() + tag_len_;
    return buf_->buf_capacity() > used ? buf_->buf_capacity() - used : 0;
  }
  // Encodes the frame (a frame that does not fit is a broken invariant), keeps the ack-eliciting
  // flag, counts the frame, logs it and records it for acknowledgement and loss.
  void write_frame(EncodableFrame frame, std::optional<std::string_view> msg = std::nullopt);
  // The header of a STREAM frame, written and recorded as write_frame would, without going
  // through the general frame type: one of these heads nearly every packet of a transfer.
  void write_stream_frame(const StreamMeta& meta, bool write_len);
  // Appends bytes after the last frame (its data), without zero-filling the room first.
  void append_bytes(std::span<const uint8_t> bytes);
  // Raises the minimum size (never lowers it) so the datagram reaches `datagram_len` bytes once
  // the tag is added.
  void pad_datagram_to(std::size_t datagram_len);

  // Pads, fills the Length field, seals and protects the header with explicit keys.
  FinishedPacket finish(const crypto::PacketKey& packet_key, const crypto::HeaderKey& header_key) &&;
  // The same with the connection's keys of the packet's level; counts the packet against them.
  FinishedPacket finish(Connection& conn) &&;
  // Pads to what the datagram owes, finishes, and records the packet as sent on the path.
  void pad_and_finish(Instant now, Connection& conn, PathId path_id, PadRequirement req, uint16_t pad_size) &&;

  uint64_t pn() const { return pn_; }
  SpaceId space() const { return space_; }
  PathId path_id() const { return path_id_; }
  std::size_t tag_len() const { return tag_len_; }
  std::size_t min_size() const { return min_size_; }
  std::size_t packet_start() const { return partial_.start; }
  bool ack_eliciting() const { return ack_eliciting_; }
  bool is_long_header() const { return long_header_; }
  crypto::EncryptionLevel level() const { return level_; }
  const SentFrames& frames() const { return frames_; }
  SentFrames& frames_mut() { return frames_; }
  TransmitBuf& buf() { return *buf_; }
  const TransmitBuf& buf() const { return *buf_; }

 private:
  // Lets `create` build the builder inside the optional it returns (the passkey is private).
  struct Key {
    explicit Key() = default;
  };

 public:
  PacketBuilder(Key, TransmitBuf& buf) : buf_(&buf) {}

 private:
  PacketBuilder(TransmitBuf& buf) : buf_(&buf) {}
  // Size and padding of the packet sealed (padded, encrypted, protected); the frames stay here.
  struct Sealed {
    std::size_t size = 0;
    bool padded = false;
  };
  Sealed seal(const crypto::PacketKey& packet_key, const crypto::HeaderKey& header_key);
  // The same with the connection's keys for the packet's level, counted against their limit.
  Sealed seal(Connection& conn);
  // What `start` does, on a builder already in place.
  void begin(const Header& header, SpaceId space, PathId path_id, uint64_t pn, std::size_t tag_len,
             std::size_t sample_size, crypto::EncryptionLevel level, bool grease, FrameStats* stats);
  // The rest of `begin` once the header is in the buffer (`partial_` says where).
  void set_up(std::size_t dcid_len, bool long_header, SpaceId space, PathId path_id, uint64_t pn, std::size_t tag_len,
              std::size_t sample_size, crypto::EncryptionLevel level, bool grease, FrameStats* stats);

  TransmitBuf* buf_;
  PartialEncode partial_;
  SentFrames frames_;
  FrameStats* stats_ = nullptr;
  Connection* conn_ = nullptr;  // set by `create`: frames are then counted on the path
  uint64_t pn_ = 0;
  std::size_t min_size_ = 0;
  std::size_t tag_len_ = 0;
  PathId path_id_;
  SpaceId space_ = SpaceId::Initial;
  crypto::EncryptionLevel level_ = crypto::EncryptionLevel::Initial;
  bool ack_eliciting_ = false;
  bool long_header_ = false;
};

}  // namespace velk_proto::connection
