#include "velk-proto/connection/assembler.hpp"

#include <algorithm>

namespace velk_proto::connection {

namespace {
// A piece smaller than this fraction of the packet payload it arrived in is copied out of it.
constexpr std::size_t kCopyBelowFraction = 4;
// Compaction copies chunks smaller than this into its fresh buffer even when they pin nothing,
// so that small pieces which have come together become one chunk.
constexpr std::size_t kMergeBelow = 4 * ReassemblyBuffer::kChunkCost;
}  // namespace

bool ReceivedRanges::contains(uint64_t x) const {
  auto it = ranges_.upper_bound(x);
  if (it == ranges_.begin()) return false;
  --it;
  return x < it->second;
}

void ReassemblyBuffer::normalize() {
  if (head_ == 0) return;
  chunks_.erase(chunks_.begin(), chunks_.begin() + std::ptrdiff_t(head_));
  head_ = 0;
}

void ReassemblyBuffer::push(Buffered&& b) {
  if (sorted_) {
    if (head_ == chunks_.size()) {
      chunks_.clear();
      head_ = 0;
      gapped_ = false;
    }
    if (chunks_.empty() || b.offset >= chunks_.back().offset) {
      if (!unordered_ && b.offset > (chunks_.empty() ? bytes_read_ : chunks_.back().end())) gapped_ = true;
      chunks_.push_back(std::move(b));
      return;
    }
    // Out of order: without its consumed front the sorted array already is a min-heap.
    normalize();
    sorted_ = false;
  }
  chunks_.push_back(std::move(b));
  std::push_heap(chunks_.begin(), chunks_.end(), Later{});
}

void ReassemblyBuffer::advance_sorted() {
  if (++head_ == chunks_.size()) {
    chunks_.clear();
    head_ = 0;
    gapped_ = false;
  } else if (head_ >= 64 && 2 * head_ >= chunks_.size()) {
    normalize();
  }
}

ReassemblyBuffer::Buffered ReassemblyBuffer::pop() {
  Buffered b;
  if (sorted_) {
    b = std::move(chunks_[head_]);
    advance_sorted();
  } else {
    std::pop_heap(chunks_.begin(), chunks_.end(), Later{});
    b = std::move(chunks_.back());
    chunks_.pop_back();
    if (chunks_.empty()) {
      sorted_ = true;
      gapped_ = false;
    }
  }
  if (rare_) rare_->merged_chunks = std::min(rare_->merged_chunks, chunk_count());
  return b;
}

common::Bytes ReassemblyBuffer::take_front(std::size_t n) {
  Buffered& top = chunks_[head_];
  common::Bytes front = top.bytes.split_to(n);
  top.offset += n;
  // Overlapping data (a retransmission cut differently) may pass the next chunk's offset: then it
  // is sifted to its new place.
  const bool in_place = sorted_ ? head_ + 1 == chunks_.size() || chunks_[head_ + 1].offset >= top.offset
                                : chunks_.size() == 1;
  if (!in_place) push(pop());
  return front;
}

void ReassemblyBuffer::add(uint64_t offset, const common::Bytes& bytes, std::size_t skip, std::size_t allocation) {
  const std::size_t n = bytes.size() - skip;
  // A chunk always pins at least its own bytes.
  Buffered b{offset, {}, std::max(allocation, n), false};
  if (n * kCopyBelowFraction < b.allocation || behind_gap(offset)) {
    b.bytes = common::Bytes::copy_from(bytes.span().subspan(skip));
    b.allocation = n;
    b.compacted = true;
  } else {
    b.bytes = skip == 0 ? bytes : bytes.slice(skip, bytes.size());
  }
  buffered_ += n;
  allocated_ += b.allocation;
  push(std::move(b));
}

void ReassemblyBuffer::insert(uint64_t offset, const common::Bytes& bytes, std::size_t allocation) {
  const uint64_t data_end = offset + bytes.size();
  end_ = std::max(end_, data_end);
  if (!unordered_) {
    // Only the part past what was read is kept (none when the bytes are empty).
    if (data_end <= bytes_read_ || bytes.empty()) return;
    const std::size_t skip = offset < bytes_read_ ? std::size_t(bytes_read_ - offset) : 0;
    // A copy of bytes held already (a retransmission) adds nothing.
    if (holds(offset + skip, data_end)) return;
    add(offset + skip, bytes, skip, allocation);
  } else {
    rare_->received->insert_new_parts(offset, data_end, [&](uint64_t s, uint64_t e) {
      add(s, bytes.slice(std::size_t(s - offset), std::size_t(e - offset)), 0, allocation);
    });
  }
  maybe_compact();
}

bool ReassemblyBuffer::holds(uint64_t start, uint64_t end) const {
  if (!sorted_ || chunk_count() == 0) return false;
  const Buffered& last = chunks_.back();
  if (start >= last.offset) return end <= last.end();
  // The last chunk that starts at or before `start`; an earlier one that covers the range as well
  // (chunks may overlap) is not looked for.
  const auto first = chunks_.begin() + std::ptrdiff_t(head_);
  const auto after = std::upper_bound(first, chunks_.end(), start,
                                      [](uint64_t s, const Buffered& b) { return s < b.offset; });
  return after != first && end <= std::prev(after)->end();
}

bool ReassemblyBuffer::to_be_copied(const Buffered& b) {
  return b.bytes.size() < kMergeBelow || (!b.compacted && b.bytes.size() * 6 < b.allocation * 5);
}

void ReassemblyBuffer::compact() {
  // Sort by offset, drop what is duplicated or already read, and copy the chunks that pin much
  // more memory than they hold, and the small ones, into one fresh buffer; adjacent copied chunks
  // are merged.
  normalize();
  common::SlimVec<Buffered> old;
  old.swap(chunks_);
  Rare& rare = rare_mut();
  rare.compaction_work += old.size();
  std::sort(old.begin(), old.end(), [](const Buffered& a, const Buffered& b) { return a.offset < b.offset; });

  uint64_t cursor = unordered_ ? 0 : bytes_read_;
  std::size_t to_copy = 0;
  std::vector<Buffered> kept;
  kept.reserve(old.size());
  for (auto& b : old) {
    if (b.end() <= cursor) continue;
    if (b.offset < cursor) {
      b.bytes.advance(std::size_t(cursor - b.offset));
      b.offset = cursor;
    }
    cursor = b.end();
    if (to_be_copied(b)) to_copy += b.bytes.size();
    kept.push_back(std::move(b));
  }
  old.clear();

  common::BytesMut fresh = common::BytesMut::with_capacity(to_copy);
  std::vector<std::pair<uint64_t, std::size_t>> copied;  // (offset, length) within `fresh`, in order
  std::size_t buffered = 0;
  for (auto& b : kept) {
    buffered += b.bytes.size();
    if (to_be_copied(b)) {
      if (!copied.empty() && copied.back().first + copied.back().second == b.offset)
        copied.back().second += b.bytes.size();
      else
        copied.emplace_back(b.offset, b.bytes.size());
      fresh.extend(b.bytes.span());
    } else {
      b.allocation = b.bytes.size();
      b.compacted = true;
      chunks_.push_back(std::move(b));
    }
  }
  kept.clear();
  const std::size_t stayed = chunks_.size();
  common::Bytes frozen = std::move(fresh).freeze();
  std::size_t pos = 0;
  for (auto [off, len] : copied) {
    chunks_.push_back(Buffered{off, frozen.slice(pos, pos + len), len, true});
    pos += len;
  }
  // Both runs are in offset order: merged, the array is sorted again.
  std::inplace_merge(chunks_.begin(), chunks_.begin() + std::ptrdiff_t(stayed), chunks_.end(),
                     [](const Buffered& a, const Buffered& b) { return a.offset < b.offset; });
  sorted_ = true;
  gapped_ = false;
  if (!unordered_) {
    uint64_t next = bytes_read_;
    for (std::size_t i = 0; i < chunks_.size() && !gapped_; ++i) {
      gapped_ = chunks_[i].offset > next;
      next = chunks_[i].end();
    }
  }
  buffered_ = buffered;
  allocated_ = buffered;
  const std::size_t h = held();
  rare.settled_waste = cost() > h ? cost() - h : 0;
}

std::optional<Chunk> ReassemblyBuffer::read(std::size_t max_len, bool ordered) {
  while (chunk_count() > 0 && max_len > 0) {
    Buffered& top = chunks_[head_];
    if (ordered) {
      if (top.end() <= bytes_read_) {
        Buffered b = pop();
        buffered_ -= b.bytes.size();
        allocated_ -= b.allocation;
        continue;
      }
      if (top.offset > bytes_read_) return std::nullopt;
      if (top.offset < bytes_read_) {
        // Overlaps data already read: trimmed.
        const std::size_t skip = std::size_t(bytes_read_ - top.offset);
        buffered_ -= skip;
        take_front(skip);
        continue;
      }
    }
    if (top.bytes.size() <= max_len) {
      if (sorted_) {
        // Data in order, read whole (nearly every read): the bytes go straight from the array to
        // the reader, not through a popped record.
        buffered_ -= top.bytes.size();
        allocated_ -= top.allocation;
        bytes_read_ += top.bytes.size();
        Chunk out{top.offset, std::move(top.bytes)};
        advance_sorted();
        if (rare_) rare_->merged_chunks = std::min(rare_->merged_chunks, chunk_count());
        return out;
      }
      Buffered b = pop();
      buffered_ -= b.bytes.size();
      allocated_ -= b.allocation;
      bytes_read_ += b.bytes.size();
      return Chunk{b.offset, std::move(b.bytes)};
    }
    // Part of the lowest chunk.
    Chunk out{top.offset, take_front(max_len)};
    buffered_ -= max_len;
    bytes_read_ += max_len;
    return out;
  }
  return std::nullopt;
}

bool ReassemblyBuffer::ensure_ordering(bool ordered) {
  if (ordered) return !unordered_;
  if (unordered_) return true;
  if (chunk_count() > 0) compact();
  ReceivedRanges set;
  set.insert(0, bytes_read_);
  for (std::size_t i = head_; i < chunks_.size(); ++i) set.insert(chunks_[i].offset, chunks_[i].end());
  rare_mut().received = std::move(set);
  unordered_ = true;
  return true;
}

std::size_t ReassemblyBuffer::merge() {
  if (chunk_count() > 0) compact();
  // Without a box there was nothing to compact, and chunks_after_merge() reads 0 as it should.
  if (rare_) rare_->merged_chunks = chunk_count();
  return chunk_count();
}

void ReassemblyBuffer::clear() {
  chunks_.clear();
  head_ = 0;
  sorted_ = true;
  gapped_ = false;
  // A hostile stream may have left a long chunk array behind; recycled records must not keep it.
  if (chunks_.capacity() > 64) chunks_.shrink_to_fit();
  buffered_ = 0;
  allocated_ = 0;
  if (rare_) {
    rare_->settled_waste = 0;
    rare_->merged_chunks = 0;
  }
}

void ReassemblyBuffer::release_idle() {
  if (chunk_count() != 0) return;
  common::SlimVec<Buffered>().swap(chunks_);
  head_ = 0;
  sorted_ = true;
  gapped_ = false;
}

void ReassemblyBuffer::reinit() {
  clear();
  if (rare_) rare_->received.reset();
  unordered_ = false;
  bytes_read_ = 0;
  end_ = 0;
}

}  // namespace velk_proto::connection
