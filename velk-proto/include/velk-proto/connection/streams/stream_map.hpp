#pragma once
// The open streams of one direction of a connection, by ID, each with its record slot. A
// connection nearly always has a handful of streams (an idle HTTP/3 peer: three unidirectional
// ones and its request stream), so up to kInline entries live in place and are found by a scan;
// beyond that they move to a vector with a hash index, and come back in place once few enough
// are left. The records themselves are owned through the slots and never move, so a pointer to
// one stays valid until its entry is erased.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "common/fatal.hpp"
#include "common/hash.hpp"
#include "velk-proto/stream_id.hpp"

namespace velk_proto::connection::streams {

// Stream IDs are named by the peer, but only within the stream limits this side grants, so a
// map holds at most a few hundred of them: a per-process seed and the map's own mixing are enough
// (a keyed SipHash per lookup cost a tenth of the work of a stream frame).
struct StreamIdHash {
  std::size_t operator()(StreamId id) const noexcept {
    static const uint64_t seed = common::process_sip_key().k0 | 1;
    return std::size_t((id.value ^ seed) * 0x9e3779b97f4a7c15ull);
  }
};

template <typename Slot>
class StreamMap {
 public:
  struct Entry {
    StreamId first;
    Slot second;
  };
  using iterator = Entry*;
  using const_iterator = const Entry*;
  static constexpr std::size_t kInline = 4;

  StreamMap() = default;
  StreamMap(StreamMap&& o) noexcept { take(o); }
  StreamMap& operator=(StreamMap&& o) noexcept {
    if (this != &o) {
      for (auto& e : inline_) e.second = Slot();
      take(o);
    }
    return *this;
  }

  iterator begin() { return data(); }
  iterator end() { return data() + size_; }
  const_iterator begin() const { return data(); }
  const_iterator end() const { return data() + size_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Whether the entries live in place (no allocation held).
  bool is_inline() const { return !spill_; }

  iterator find(StreamId id) {
    if (!spill_) {
      for (std::size_t i = 0; i < size_; ++i)
        if (inline_[i].first == id) return &inline_[i];
      return end();
    }
    auto it = spill_->index.find(id);
    return it == spill_->index.end() ? end() : &spill_->entries[it->second];
  }
  const_iterator find(StreamId id) const { return const_cast<StreamMap*>(this)->find(id); }
  bool contains(StreamId id) const { return find(id) != end(); }
  Slot& at(StreamId id) {
    auto it = find(id);
    if (it == end()) common::fatal("no such stream in the map");
    return it->second;
  }
  const Slot& at(StreamId id) const { return const_cast<StreamMap*>(this)->at(id); }

  // Adds the entry unless the ID is present; the entry and whether it was added.
  std::pair<iterator, bool> emplace(StreamId id, Slot slot) {
    if (auto it = find(id); it != end()) return {it, false};
    if (!spill_ && size_ < kInline) {
      inline_[size_] = Entry{id, std::move(slot)};
      return {&inline_[size_++], true};
    }
    if (!spill_) spill();
    spill_->index.emplace(id, uint32_t(size_));
    spill_->entries.push_back(Entry{id, std::move(slot)});
    ++size_;
    return {&spill_->entries.back(), true};
  }
  void insert_or_assign(StreamId id, Slot slot) {
    auto [it, added] = emplace(id, Slot());
    it->second = std::move(slot);
  }
  // Erases the entry of `id` if there is one; the last entry takes its place.
  std::size_t erase(StreamId id) {
    auto it = find(id);
    if (it == end()) return 0;
    Entry* last = end() - 1;
    if (it != last) {
      *it = std::move(*last);
      if (spill_) spill_->index[it->first] = uint32_t(it - begin());
    }
    if (spill_) {
      spill_->index.erase(id);
      spill_->entries.pop_back();
    } else {
      last->second = Slot();
    }
    --size_;
    // Back in place once well below the inline room, so that a count wavering around it does not
    // move the entries to and fro.
    if (spill_ && size_ <= kInline / 2) unspill();
    return 1;
  }
  // For a connection that has been quiet for a while: entries that fit in place go back there.
  void release_idle() {
    if (spill_ && size_ <= kInline) unspill();
  }

 private:
  struct Spill {
    std::vector<Entry> entries;
    boost::unordered_flat_map<StreamId, uint32_t, StreamIdHash> index;
  };
  Entry* data() { return spill_ ? spill_->entries.data() : inline_.data(); }
  const Entry* data() const { return spill_ ? spill_->entries.data() : inline_.data(); }
  void spill() {
    auto s = std::make_unique<Spill>();
    s->entries.reserve(2 * kInline);
    for (std::size_t i = 0; i < size_; ++i) {
      s->index.emplace(inline_[i].first, uint32_t(i));
      s->entries.push_back(std::move(inline_[i]));
      inline_[i].second = Slot();
    }
    spill_ = std::move(s);
  }
  void take(StreamMap& o) {
    inline_ = std::move(o.inline_);
    size_ = std::exchange(o.size_, 0);
    spill_ = std::move(o.spill_);
  }
  void unspill() {
    for (std::size_t i = 0; i < size_; ++i) inline_[i] = std::move(spill_->entries[i]);
    spill_.reset();
  }

  std::array<Entry, kInline> inline_{};
  uint32_t size_ = 0;
  std::unique_ptr<Spill> spill_;
};

}  // namespace velk_proto::connection::streams
