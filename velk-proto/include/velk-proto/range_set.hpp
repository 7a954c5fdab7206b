#pragma once
// Ordered sets of numbers kept as sorted, disjoint, non-touching half-open ranges [start, end).
//
// `ArrayRangeSet` (64-bit numbers) holds two ranges inline, which covers most received-packet and
// acknowledgement sets; it moves to the heap for good once a third range is needed. `PathIdSet`
// holds 32-bit path IDs, sixteen ranges inline.
#include <memory>
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include "velk-proto/path_id.hpp"

namespace velk_proto {

template <typename T>
struct NumRange {
  T start = 0;
  T end = 0;
  constexpr bool empty() const { return start >= end; }
  constexpr bool contains(T x) const { return start <= x && x < end; }
  constexpr T len() const { return end - start; }
  constexpr bool operator==(const NumRange&) const = default;
};

class ArrayRangeSet {
 public:
  using Range = NumRange<uint64_t>;
  static constexpr std::size_t INLINE_RANGES = 2;
  using Storage = boost::container::small_vector<Range, INLINE_RANGES>;

  ArrayRangeSet() = default;

  // Adds [start, end); true when at least one number was new.
  bool insert(uint64_t start, uint64_t end);
  bool insert_one(uint64_t x) { return x == UINT64_MAX ? false : insert(x, x + 1); }
  // Removes every number of [start, end); true when anything was removed.
  bool remove(uint64_t start, uint64_t end);
  bool remove_one(uint64_t x) { return x == UINT64_MAX ? false : remove(x, x + 1); }
  bool contains(uint64_t x) const;

  bool empty() const { return ranges_.empty(); }
  // Number of ranges.
  std::size_t len() const { return ranges_.size(); }
  std::size_t size() const { return ranges_.size(); }
  void clear() { ranges_.clear(); }

  // Ascending walk; reverse iterators walk from the highest range down.
  auto begin() const { return ranges_.begin(); }
  auto end() const { return ranges_.end(); }
  auto rbegin() const { return ranges_.rbegin(); }
  auto rend() const { return ranges_.rend(); }
  const Range& operator[](std::size_t i) const { return ranges_[i]; }

  std::optional<uint64_t> min() const { return empty() ? std::nullopt : std::optional(ranges_.front().start); }
  // The largest number in the set.
  std::optional<uint64_t> max() const { return empty() ? std::nullopt : std::optional(ranges_.back().end - 1); }
  std::optional<Range> first_range() const { return empty() ? std::nullopt : std::optional(ranges_.front()); }
  std::optional<Range> last_range() const { return empty() ? std::nullopt : std::optional(ranges_.back()); }
  // Removes and returns the lowest range.
  std::optional<Range> pop_min();

  // True once the ranges live on the heap.
  bool spilled() const { return ranges_.capacity() > INLINE_RANGES; }

  // Bulk build in the order ACK frames list ranges: strictly descending and never touching.
  // Append each range with push_descending, then call finish_descending once: linear in all.
  // The caller guarantees the order; the set is not usable in between.
  void push_descending(uint64_t start, uint64_t end) { ranges_.push_back(Range{start, end}); }
  void finish_descending();

  // "[0..5,7..10]"
  std::string to_string() const;

  bool operator==(const ArrayRangeSet& o) const {
    return ranges_.size() == o.ranges_.size() && std::equal(ranges_.begin(), ranges_.end(), o.ranges_.begin());
  }

 private:
  Storage ranges_;
};

class PathIdSet {
 public:
  using Range = NumRange<uint32_t>;
  static constexpr std::size_t INLINE_RANGES = 16;

  // Adds one path ID; true when it was new. PathId 2^32 - 1 cannot be held (its range end does not
  // fit): inserting it changes nothing and returns false.
  bool insert(PathId id);
  // Asked for every packet about the abandoned paths, which are nearly always none.
  bool contains(PathId id) const { return !ranges_.empty() && contains_in_ranges(id); }

  bool empty() const { return ranges_.empty(); }
  std::size_t len() const { return ranges_.size(); }
  auto begin() const { return ranges_.begin(); }
  auto end() const { return ranges_.end(); }
  bool spilled() const { return ranges_.capacity() > INLINE_RANGES; }
  std::string to_string() const;

 private:
  bool contains_in_ranges(PathId id) const;
  boost::container::small_vector<Range, INLINE_RANGES> ranges_;
};

}  // namespace velk_proto

template <>
struct fmt::formatter<velk_proto::ArrayRangeSet> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const velk_proto::ArrayRangeSet& s, Ctx& ctx) const {
    auto out = ctx.out();
    *out++ = '[';
    bool first = true;
    for (const auto& r : s) {
      if (!first) *out++ = ',';
      first = false;
      out = fmt::format_to(out, "{}..{}", r.start, r.end);
    }
    *out++ = ']';
    return out;
  }
};
