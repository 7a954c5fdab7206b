/*
 * Stores sets of integers as sorted vectors of half-open ranges, one type for 64-bit values and
 * one for path ids. Ranges neither overlap nor touch: inserting joins neighbours, and removing
 * trims or splits. Binary search in the lookups and updates relies on this order, so code that
 * fills the vector in descending order must reverse it before using them.
 */
#include "velk-proto/range_set.hpp"

#include <algorithm>

namespace velk_proto {

// Returns whether the set grew. Inserting 3..5 into {1..3, 5..8} extends the first range to 5,
// finds that it touches the second, and leaves {1..8}.
bool ArrayRangeSet::insert(uint64_t start, uint64_t end) {
  if (start >= end) return false;
  // Packet numbers arrive mostly in order: they touch or follow the last range.
  if (!ranges_.empty()) {
    Range& last = ranges_.back();
    // Strictly greater, because a start equal to `last.end` touches and must extend the range
    // instead.
    if (start > last.end) {
      ranges_.push_back(Range{start, end});
      return true;
    }
    if (start >= last.start) {
      if (end <= last.end) return false;
      last.end = end;
      return true;
    }
  }
  // First range that ends at or after `start`: everything before lies wholly below.
  auto it = std::lower_bound(ranges_.begin(), ranges_.end(), start, [](const Range& r, uint64_t v) { return r.end < v; });
  if (it == ranges_.end()) {
    ranges_.push_back(Range{start, end});
    return true;
  }
  if (end < it->start) {
    ranges_.insert(it, Range{start, end});
    return true;
  }
  bool lowered = false;
  if (start < it->start) {
    it->start = start;
    lowered = true;
  }
  // No new value above the range, so the result depends on whether its start moved down. The
  // previous range ends below `start`, so it needs no joining.
  if (it->end >= end) return lowered;
  it->end = end;
  // Join the following ranges that the grown range now reaches.
  auto next = it + 1;
  auto last = next;
  while (last != ranges_.end() && it->end >= last->start) {
    it->end = std::max(it->end, last->end);
    ++last;
  }
  ranges_.erase(next, last);
  return true;
}

bool ArrayRangeSet::remove(uint64_t start, uint64_t end) {
  if (start >= end) return false;
  // First range ending after `start`; one that ends exactly there holds nothing to remove.
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), start, [](uint64_t v, const Range& r) { return v < r.end; });
  std::size_t i = std::size_t(it - ranges_.begin());
  bool changed = false;
  while (i < ranges_.size() && ranges_[i].start < end) {
    Range r = ranges_[i];
    changed = true;
    if (r.start < start && end < r.end) {
      // A hole in the middle leaves two pieces: removing 4..6 from 1..10 gives 1..4 and 6..10. The
      // upper piece reuses the slot and the lower one goes in before it, keeping the order.
      ranges_[i] = Range{end, r.end};
      ranges_.insert(ranges_.begin() + std::ptrdiff_t(i), Range{r.start, start});
      i += 2;
    } else if (r.start < start) {
      ranges_[i].end = start;
      ++i;
    } else if (end < r.end) {
      ranges_[i].start = end;
      ++i;
    } else {
      // Wholly covered: delete the run of covered ranges at once.
      std::size_t j = i + 1;
      while (j < ranges_.size() && ranges_[j].end <= end) ++j;
      ranges_.erase(ranges_.begin() + std::ptrdiff_t(i), ranges_.begin() + std::ptrdiff_t(j));
    }
  }
  return changed;
}

bool ArrayRangeSet::contains(uint64_t x) const {
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), x, [](uint64_t v, const Range& r) { return v < r.end; });
  return it != ranges_.end() && it->start <= x;
}

std::optional<ArrayRangeSet::Range> ArrayRangeSet::pop_min() {
  if (empty()) return std::nullopt;
  Range r = ranges_.front();
  ranges_.erase(ranges_.begin());
  return r;
}

void ArrayRangeSet::finish_descending() { std::reverse(ranges_.begin(), ranges_.end()); }

std::string ArrayRangeSet::to_string() const { return fmt::format("{}", *this); }

bool PathIdSet::insert(PathId id) {
  uint32_t x = id.value;
  // The exclusive end would wrap to 0, so the largest id cannot be stored and is refused like a
  // duplicate.
  if (x == UINT32_MAX) return false;
  auto it = std::lower_bound(ranges_.begin(), ranges_.end(), x, [](const Range& r, uint32_t v) { return r.end < v; });
  if (it == ranges_.end()) {
    ranges_.push_back(Range{x, x + 1});
    return true;
  }
  if (x + 1 < it->start) {
    ranges_.insert(it, Range{x, x + 1});
    return true;
  }
  if (x + 1 == it->start) {
    // The range before ends below `x`, or the search would have found it, so no join is needed on
    // that side.
    it->start = x;
    return true;
  }
  if (it->end > x) return false;  // covered
  // it->end == x: grow, then join the next range when it now touches.
  it->end = x + 1;
  auto next = it + 1;
  if (next != ranges_.end() && next->start == it->end) {
    it->end = next->end;
    ranges_.erase(next);
  }
  return true;
}

bool PathIdSet::contains_in_ranges(PathId id) const {
  uint32_t x = id.value;
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), x, [](uint32_t v, const Range& r) { return v < r.end; });
  return it != ranges_.end() && it->start <= x;
}

// Ends are exclusive: ids 1, 2 and 5 print as [1..3,5..6].
std::string PathIdSet::to_string() const {
  std::string out = "[";
  bool first = true;
  for (const auto& r : ranges_) {
    if (!first) out += ',';
    first = false;
    fmt::format_to(std::back_inserter(out), "{}..{}", r.start, r.end);
  }
  out += ']';
  return out;
}

}  // namespace velk_proto
