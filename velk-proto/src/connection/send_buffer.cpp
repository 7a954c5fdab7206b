#include "velk-proto/connection/send_buffer.hpp"

#include <algorithm>
#include <cstring>

#include "common/fatal.hpp"
#include "wire/codec.hpp"
#include "wire/varint.hpp"

namespace velk_proto::connection {

void SendBuffer::push_staging() {
  if (staging_.empty()) return;
  uint64_t start = end() - staging_.size();
  segments_.push_back(Segment{start, std::move(staging_).freeze()});
  staging_ = common::BytesMut();
}

void SendBuffer::write(std::span<const uint8_t> data) {
  const std::size_t n = data.size();
  if (n == 0) return;
  if (n <= SEGMENT_SIZE) {
    if (staging_.size() + n > SEGMENT_SIZE) {
      std::size_t fill = SEGMENT_SIZE - staging_.size();
      grow_staging(SEGMENT_SIZE);
      staging_.extend(data.first(fill));
      // `len_` is raised after the whole write; the staging segment ends `fill` past the old end.
      len_ += fill;
      push_staging();
      len_ -= fill;
      data = data.subspan(fill);
      // A stream that fills segments is busy: its next block is a whole one.
      staging_ = common::BytesMut::with_capacity(SEGMENT_SIZE);
    }
    if (staging_.size() + data.size() > staging_.capacity()) {
      // Acknowledged staged bytes shrink the block's room from the front. With half a segment or
      // more staged, the staged bytes go out as a segment of their own and a whole block starts,
      // rather than copying them into a block that a segment's bound leaves little room in.
      // (`len_` is not raised yet: the staged bytes end where the buffer ends.)
      if (staging_.size() >= SEGMENT_SIZE / 2) {
        push_staging();
        staging_ = common::BytesMut::with_capacity(SEGMENT_SIZE);
      } else {
        grow_staging(staging_.size() + data.size());
      }
    }
    staging_.extend(data);
    len_ += n;
    return;
  }
  push_staging();
  segments_.push_back(Segment{end(), common::Bytes::copy_from(data)});
  len_ += n;
}

void SendBuffer::grow_staging(std::size_t need) {
  if (need <= staging_.capacity()) return;
  std::size_t cap = std::max(staging_.capacity() * 2, FIRST_STAGING);
  while (cap < need) cap *= 2;
  common::BytesMut bigger = common::BytesMut::with_capacity(std::min(cap, SEGMENT_SIZE));
  bigger.extend(staging_.span());
  staging_ = std::move(bigger);
}

void SendBuffer::write_bytes(common::Bytes data) {
  const std::size_t n = data.size();
  if (n < SEGMENT_SIZE / 4) return write(data.span());
  push_staging();
  segments_.push_back(Segment{end(), std::move(data)});
  len_ += n;
}

PollResult SendBuffer::poll_transmit(std::size_t max_len) {
  uint64_t s, e;
  bool from_lost = false;
  // Lost data goes first; nearly always there is none, and the look costs no call then.
  std::optional<ArrayRangeSet::Range> r = !any_lost() ? std::nullopt : ranges_->lost.pop_min();
  if (r) {
    s = r->start;
    e = r->end;
    from_lost = true;
  } else {
    s = unsent_;
    e = end();
  }
  if (s != 0) {
    if (s > wire::VarInt::MAX_VALUE) common::fatal("impossibly large offset");
    std::size_t sz = wire::VarInt::size_of(s);
    max_len = max_len > sz ? max_len - sz : 0;
  }
  bool write_len = false;
  if (e - s < max_len) {
    write_len = true;
    max_len = max_len > 8 ? max_len - 8 : 0;
  }
  uint64_t limit = s + max_len < s ? UINT64_MAX : s + max_len;
  uint64_t new_end = std::min(e, limit);
  if (from_lost) {
    if (new_end < e) ranges_->lost.insert(new_end, e);
  } else {
    unsent_ = new_end;
  }
  return PollResult{SendRange{s, new_end}, write_len};
}

void SendBuffer::get(SendRange range, std::span<uint8_t> dst) const {
  if (dst.size() != range.len()) common::fatal("Requested range is outside of buffered data");
  std::size_t out = 0;
  visit(range, [&](std::span<const uint8_t> piece) {
    std::memcpy(dst.data() + out, piece.data(), piece.size());
    out += piece.size();
  });
}

std::size_t SendBuffer::segment_at(uint64_t pos) const {
  const std::size_t count = segments_.size();
  for (std::size_t i = cursor_; i < count && i <= cursor_ + 1; ++i)
    if (segments_[i].offset <= pos && pos < segments_[i].end()) return i;
  auto it = std::upper_bound(segments_.begin(), segments_.end(), pos,
                             [](uint64_t p, const Segment& seg) { return p < seg.offset; });
  return it == segments_.begin() ? 0 : std::size_t(it - segments_.begin()) - 1;
}

void SendBuffer::drop_front(uint64_t n) {
  while (n > 0 && !segments_.empty()) {
    Segment& seg = segments_.front();
    if (seg.bytes.size() <= n) {
      n -= seg.bytes.size();
      segments_.pop_front();
      if (cursor_ > 0) --cursor_;
    } else {
      seg.bytes.advance(std::size_t(n));
      seg.offset += n;
      n = 0;
    }
  }
  if (n > 0) staging_.advance(std::size_t(n));
}

void SendBuffer::release_idle() {
  // Everything written was acknowledged: an idle stream keeps no blocks (the next write takes
  // what it needs). Not on every full acknowledgement, which would allocate per round trip.
  if (staging_.empty() && segments_.empty()) {
    staging_ = common::BytesMut();
    segments_.clear();
  }
  if (ranges_ && ranges_->acked.empty() && ranges_->lost.empty()) ranges_.reset();
}

const ArrayRangeSet& SendBuffer::no_ranges() {
  static const ArrayRangeSet none;
  return none;
}

void SendBuffer::ack(SendRange range) {
  if (!any_acked() && range.start <= offset_ && range.end > offset_) {
    // The common case, acknowledgements in order: the front is released at once.
    const uint64_t k = std::min(range.end - offset_, len_);
    offset_ += k;
    len_ -= k;
    drop_front(k);
    if (any_lost()) ranges_->lost.remove(0, offset_);
    if (unsent_ < offset_) unsent_ = offset_;
    return;
  }
  uint64_t s = std::max(range.start, offset_), e = std::max(range.end, offset_);
  if (s < e) ranges().acked.insert(s, e);
  if (ranges_) {
    while (auto first = ranges_->acked.first_range()) {
      if (first->start != offset_) break;
      ranges_->acked.pop_min();
      uint64_t k = std::min(first->len(), len_);
      offset_ += k;
      len_ -= k;
      drop_front(k);
    }
    if (offset_ > 0) ranges_->lost.remove(0, offset_);
  }
  if (unsent_ < offset_) unsent_ = offset_;
}

void SendBuffer::requeue_lost(SendRange range) {
  uint64_t s = std::max(range.start, offset_);
  if (s < range.end) ranges().lost.insert(s, range.end);
}

uint64_t SendBuffer::unacked() const {
  uint64_t acked = 0;
  for (const auto& r : this->acked()) acked += r.len();
  return len_ > acked ? len_ - acked : 0;
}

}  // namespace velk_proto::connection
