#pragma once
// The bytes of one sending stream from the first unacknowledged offset on, with the ranges that
// were acknowledged out of order and the ranges that must be sent again.
//
// Small writes are coalesced into segments of 1452 bytes, staged in a block that starts small and
// doubles up to a segment: a stream that says a few bytes and then stays quiet for long, as most
// of an idle connection's streams do, holds a block of about their size until they are
// acknowledged, not a whole segment (freed among long-lived records, that one would leave a
// resident hole); a larger write becomes one segment of
// exactly its size (shared, not copied, when it was handed over as shared bytes). Segments remember their stream offset, so finding a range is logarithmic in
// the number of segments held.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <memory>
#include <span>

#include "common/fatal.hpp"

#include "common/bytes.hpp"
#include "common/ring_queue.hpp"
#include "velk-proto/range_set.hpp"

namespace velk_proto::connection {

struct SendRange {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t len() const { return end - start; }
  bool operator==(const SendRange&) const = default;
};

struct PollResult {
  SendRange range;
  bool write_len = false;  // the STREAM frame carries a length field
  bool operator==(const PollResult&) const = default;
};

class SendBuffer {
 public:
  static constexpr std::size_t SEGMENT_SIZE = 1452;
  // The first staging block of a stream that has none.
  static constexpr std::size_t FIRST_STAGING = 64;

  SendBuffer() = default;

  // Copies the bytes to the end of the written data.
  void write(std::span<const uint8_t> data);
  // Appends shared bytes without copying them; small ones are copied as by `write`, so that a
  // few bytes never keep a large buffer alive.
  void write_bytes(common::Bytes data);
  // The next range to send for a frame with max_len payload bytes available (offset and length
  // fields included): the lowest lost range first, else new data.
  PollResult poll_transmit(std::size_t max_len);
  // Copies [range) into dst (dst.size() == range.len()). The range must lie in the held data.
  void get(SendRange range, std::span<uint8_t> dst) const;
  // Calls f with the held bytes of [range), piece by piece in order. The range must lie in the
  // held data.
  template <typename F>
  void visit(SendRange range, F&& f) const;
  // For a connection that has been quiet for a while: a fully acknowledged buffer gives its
  // blocks back.
  void release_idle();
  // Records an acknowledgement; releases the contiguous acknowledged prefix.
  void ack(SendRange range);
  // Queues a lost range to be sent again; the part below `offset` is already acknowledged.
  void requeue_lost(SendRange range);

  uint64_t offset() const { return offset_; }
  uint64_t len() const { return len_; }
  uint64_t unsent() const { return unsent_; }
  // End of the written data.
  uint64_t end() const { return offset_ + len_; }
  bool has_unsent_data() const { return unsent_ != end() || any_lost(); }
  // Bytes written and not acknowledged.
  uint64_t unacked() const;
  const ArrayRangeSet& acked() const { return ranges_ ? ranges_->acked : no_ranges(); }
  const ArrayRangeSet& lost() const { return ranges_ ? ranges_->lost : no_ranges(); }
  std::size_t segment_count() const { return segments_.size(); }
  std::size_t staged() const { return staging_.size(); }
  // Room in the staging block; 0 when none is held.
  std::size_t staging_capacity() const { return staging_.capacity(); }
  bool is_fully_acked() const { return len_ == 0; }
  // Whether the box of out-of-order acknowledged and lost ranges is held.
  bool holds_ranges() const { return ranges_ != nullptr; }

 private:
  struct Segment {
    uint64_t offset = 0;  // stream offset of bytes[0]
    common::Bytes bytes;
    uint64_t end() const { return offset + bytes.size(); }
  };
  void push_staging();
  // Makes room for `need` staged bytes (at most a segment), doubling the block from what it holds.
  void grow_staging(std::size_t need);
  void drop_front(uint64_t n);
  // The index of the last segment starting at or before pos (0 when none does): sends mostly go
  // on where the previous one stopped, so the segment after the last one visited is tried first.
  std::size_t segment_at(uint64_t pos) const;

  // Ranges acknowledged out of order and ranges to send again: boxed, made on the first such
  // acknowledgement or loss and given back when idle, since most streams never have any.
  struct Ranges {
    ArrayRangeSet acked;
    ArrayRangeSet lost;
  };
  static const ArrayRangeSet& no_ranges();
  bool any_acked() const { return ranges_ && !ranges_->acked.empty(); }
  bool any_lost() const { return ranges_ && !ranges_->lost.empty(); }
  Ranges& ranges() {
    if (!ranges_) ranges_ = std::make_unique<Ranges>();
    return *ranges_;
  }

  std::unique_ptr<Ranges> ranges_;
  common::RingQueue<Segment> segments_;
  // The segment the last visit ended in; the queue counts its segments in 32 bits too.
  mutable uint32_t cursor_ = 0;
  common::BytesMut staging_;
  uint64_t offset_ = 0;
  uint64_t len_ = 0;
  uint64_t unsent_ = 0;
};

template <typename F>
void SendBuffer::visit(SendRange range, F&& f) const {
  if (range.start < offset_ || range.end > end() || range.start > range.end)
    common::fatal("Requested range is outside of buffered data");
  uint64_t pos = range.start;
  std::size_t i = segment_at(pos);
  for (; i < segments_.size() && pos < range.end; ++i) {
    const Segment& seg = segments_[i];
    if (seg.end() <= pos) continue;
    const std::size_t from = std::size_t(pos - seg.offset);
    const std::size_t n = std::size_t(std::min<uint64_t>(seg.end(), range.end) - pos);
    f(std::span<const uint8_t>(seg.bytes.data() + from, n));
    pos += n;
    cursor_ = static_cast<uint32_t>(i);
  }
  if (pos < range.end) {
    const uint64_t staging_start = end() - staging_.size();
    f(std::span<const uint8_t>(staging_.data() + std::size_t(pos - staging_start), std::size_t(range.end - pos)));
  }
}

}  // namespace velk_proto::connection
