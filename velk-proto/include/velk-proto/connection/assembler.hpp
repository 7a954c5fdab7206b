#pragma once
// Reassembly of stream (and crypto) data that arrives out of order, duplicated or overlapping.
//
// Received bytes that can be read at once stay in the packet buffers they arrived in (shared
// `Bytes` slices), except for pieces much smaller than their packet. Those, and every piece of an
// ordered stream that arrives behind a gap (which may wait for its missing bytes as long as the
// peer likes), are copied out at once at their own size, so that data nobody can read yet never
// keeps whole packets alive; a copy of bytes held in one chunk of a sorted array is dropped at
// once. Chunks live in a min-heap by offset, so each frame costs
// O(log n), and chunks that arrive in order cost O(1). What the buffer costs is the memory its chunks pin plus a fixed bookkeeping cost per
// chunk; when that exceeds the bytes held by more than a threshold, and by more than twice what
// the last compaction could not reclaim, the held data is compacted: duplicates dropped and
// sparsely filled packet buffers replaced by buffers sized to the data. The doubling keeps the
// compactions of a growing buffer amortised to O(log n) per frame.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "common/boxed_optional.hpp"
#include "common/bytes.hpp"
#include "common/slim_vec.hpp"

namespace velk_proto::connection {

// A run of a stream's bytes handed to the application.
struct Chunk {
  uint64_t offset = 0;
  common::Bytes bytes;
};

// Received byte ranges of an unordered reader: disjoint, non-touching [start, end) kept in a tree,
// so that inserting among many ranges stays logarithmic.
class ReceivedRanges {
 public:
  // Calls f(start, end) for each part of [start, end) not yet in the set, in ascending order, then
  // adds the whole range.
  template <typename F>
  void insert_new_parts(uint64_t start, uint64_t end, F&& f);
  void insert(uint64_t start, uint64_t end) {
    insert_new_parts(start, end, [](uint64_t, uint64_t) {});
  }
  bool contains(uint64_t x) const;
  std::size_t len() const { return ranges_.size(); }
  void clear() { ranges_.clear(); }

 private:
  std::map<uint64_t, uint64_t> ranges_;  // start -> end
};

class ReassemblyBuffer {
 public:
  ReassemblyBuffer() = default;

  // Adds [offset, offset + bytes.size()). `allocation` is the size of the packet payload the bytes
  // are a slice of: the memory they keep alive.
  void insert(uint64_t offset, const common::Bytes& bytes, std::size_t allocation);

  // Ordered: the data at `bytes_read`, at most max_len bytes; none when there is a gap. Unordered:
  // the lowest-offset chunk held. The mode must have been set with ensure_ordering.
  std::optional<Chunk> read(std::size_t max_len, bool ordered);

  // Prepares a read in the given mode: switching to unordered builds the received set; an ordered
  // read after an unordered one is refused (false) and changes nothing.
  bool ensure_ordering(bool ordered);

  // Bytes up to `data_end` arrived but are not kept (a stopped stream's): only `end` counts them.
  void raise_end(uint64_t data_end) { end_ = std::max(end_, data_end); }

  // Drops every chunk; `bytes_read` and `end` stay.
  void clear();

  // Compacts now (adjacent copied pieces become one chunk); the chunks left.
  std::size_t merge();
  // The chunks left by the last merge (0 after a clear).
  std::size_t chunks_after_merge() const { return rare_ ? rare_->merged_chunks : 0; }

  // Forgets everything, back to a new buffer (ordered, empty).
  void reinit();
  // For a stream that has been quiet for a while: with nothing held, the chunk array goes.
  void release_idle();

  bool is_ordered() const { return !unordered_; }
  // Whether the chunks are held as an array sorted by offset, the cheap path of data that arrives
  // in order, rather than as a heap.
  bool in_offset_order() const { return sorted_; }
  uint64_t bytes_read() const { return bytes_read_; }
  uint64_t end() const { return end_; }
  std::size_t buffered() const { return buffered_; }
  std::size_t allocated() const { return allocated_; }
  std::size_t chunk_count() const { return chunks_.size() - head_; }
  // The compaction limit on allocated - held for the bytes held now.
  std::size_t threshold() const {
    const std::size_t h = held();
    return 3 * h > 65537 ? 3 * h / 2 : 32768;
  }
  std::size_t held() const {
    const uint64_t pending = end_ - bytes_read_;
    return pending < buffered_ ? std::size_t(pending) : buffered_;
  }
  // Bookkeeping memory of one chunk beyond the bytes it pins: its entry in the chunk array (48
  // bytes, with the array's room to grow half as much again), and the header and allocator
  // overhead of a buffer of its own (about 40 bytes).
  static constexpr std::size_t kChunkCost = 112;
  // What the buffer costs: the memory its chunks pin and their bookkeeping.
  std::size_t cost() const { return allocated_ + kChunkCost * chunk_count(); }
  // Chunks handled by all compactions so far: the work they did.
  uint64_t compaction_work() const { return rare_ ? rare_->compaction_work : 0; }
  // Whether the box of what unordered reading, compaction and merging keep is held (for tests).
  bool rare_held() const { return rare_.has_value(); }

 private:
  struct Buffered {
    uint64_t offset = 0;
    common::Bytes bytes;
    std::size_t allocation = 0;
    bool compacted = false;
    uint64_t end() const { return offset + bytes.size(); }
  };
  // Min-heap by offset: std::*_heap with "greater" ordering.
  struct Later {
    bool operator()(const Buffered& a, const Buffered& b) const { return a.offset > b.offset; }
  };

  void push(Buffered&& b);
  // Drops the consumed front of a sorted array.
  void normalize();
  // Whether data at `offset` (past what was read) would wait behind missing bytes: ordered mode
  // only, where the reader takes nothing past a gap.
  bool behind_gap(uint64_t offset) const {
    if (unordered_) return false;
    if (!sorted_) return offset > bytes_read_;
    return gapped_ || offset > (chunk_count() == 0 ? bytes_read_ : chunks_.back().end());
  }
  // Whether a sorted array holds all of [start, end) in one chunk: found in O(log n), so that a
  // copy of what an ordered stream holds (a retransmission, after a merge sorted its pieces) is
  // dropped rather than kept until the next merge. A heap answers no.
  bool holds(uint64_t start, uint64_t end) const;
  // Adds bytes[skip..] at `offset` as a new chunk, copied out of its packet buffer when much
  // smaller than that buffer or behind a gap.
  void add(uint64_t offset, const common::Bytes& bytes, std::size_t skip, std::size_t allocation);
  Buffered pop();
  // Steps past the front of a sorted array, whose record has been taken.
  void advance_sorted();
  // Takes n bytes (fewer than it holds) off the front of the lowest chunk. Its offset grows: a
  // sorted array stays one while that offset stays at or below the next chunk's.
  common::Bytes take_front(std::size_t n);
  // Checked after every insert: inline, the compaction itself is not.
  void maybe_compact() {
    const std::size_t h = held();
    const std::size_t c = cost();
    if (c > h && c - h > std::max(threshold(), 2 * (rare_ ? rare_->settled_waste : 0))) compact();
  }
  void compact();
  static bool to_be_copied(const Buffered& b);

  // Chunks by offset: while they arrive in order they stay a sorted array read from `head_` on,
  // which costs nothing per chunk; the first one out of order turns the array (a sorted array is
  // a valid heap) into the min-heap, until it is empty again.
  common::SlimVec<Buffered> chunks_;  // a word: the buffers of drained streams hold no chunk
  // What only unordered reading, compaction and merging touch, which few streams ever need: boxed
  // and made by the first of them (and kept), so that every other receive record fits a smaller
  // block. Absent, each reads as empty or zero.
  struct Rare {
    std::optional<ReceivedRanges> received;  // unordered mode only
    // cost() - held() right after the last compaction: what compacting could not reclaim then.
    std::size_t settled_waste = 0;
    std::size_t merged_chunks = 0;
    uint64_t compaction_work = 0;
  };
  Rare& rare_mut() {
    if (!rare_) rare_.emplace();
    return *rare_;
  }
  common::BoxedOptional<Rare> rare_;
  std::size_t buffered_ = 0;
  std::size_t allocated_ = 0;
  uint64_t bytes_read_ = 0;
  uint64_t end_ = 0;
  // Sorted: the first chunk not read yet; heap: 0. An array of 2^32 chunks would be far beyond
  // any receive window.
  uint32_t head_ = 0;
  bool sorted_ = true;
  bool unordered_ = false;
  // Sorted array only: some chunk of it lies past a gap (after what was read, or after the chunk
  // before it).
  bool gapped_ = false;
};

template <typename F>
void ReceivedRanges::insert_new_parts(uint64_t start, uint64_t end, F&& f) {
  if (start >= end) return;
  // First range that could touch [start, end): the last one starting at or before start.
  auto it = ranges_.upper_bound(start);
  if (it != ranges_.begin()) {
    auto prev = std::prev(it);
    if (prev->second >= start) it = prev;
  }
  uint64_t new_start = start, new_end = end;
  uint64_t cursor = start;
  while (it != ranges_.end() && it->first <= end) {
    if (it->first > cursor) f(cursor, it->first);
    if (it->second > cursor) cursor = it->second;
    new_start = std::min(new_start, it->first);
    new_end = std::max(new_end, it->second);
    it = ranges_.erase(it);
  }
  if (cursor < end) f(cursor, end);
  ranges_.emplace_hint(it, new_start, new_end);
}

}  // namespace velk_proto::connection
