#pragma once
// The wakers of the streams blocked on one side (reading or writing), by stream. A connection has
// few at a time (an idle HTTP/3 peer: its control and QPACK streams and /signal), so they sit in a
// vector searched in order: a few dozen bytes where a flat map's first group takes most of a
// kilobyte, and at most the connection's stream limit to look through. Its room stays while the
// connection is busy, so blocking and waking allocate nothing. A slim vector: every connection
// keeps two of these lists, each one word rather than three.
#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "common/async/waker.hpp"
#include "common/slim_vec.hpp"
#include "velk-proto/stream_id.hpp"

namespace velk {

class BlockedWakers {
 public:
  void insert_or_assign(velk_proto::StreamId id, const common::async::Waker& w) {
    if (auto it = find(id); it != entries_.end()) it->second = w;
    else entries_.emplace_back(id, w);
  }
  void erase(velk_proto::StreamId id) { (void)take(id); }
  // Whether the stream waits with a waker that wakes the same task as `w`.
  bool waits_with(velk_proto::StreamId id, const common::async::Waker& w) const {
    auto it = std::find_if(entries_.begin(), entries_.end(), [id](const auto& e) { return e.first == id; });
    return it != entries_.end() && it->second.will_wake(w);
  }
  // The stream's waker, removed; none when the stream is not blocked.
  std::optional<common::async::Waker> take(velk_proto::StreamId id) {
    auto it = find(id);
    if (it == entries_.end()) return std::nullopt;
    common::async::Waker w = std::move(it->second);
    // Order does not matter: the last entry fills the hole.
    if (it != entries_.end() - 1) *it = std::move(entries_.back());
    entries_.pop_back();
    return w;
  }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  // Every waker, removed.
  common::SlimVec<std::pair<velk_proto::StreamId, common::async::Waker>> take_all() { return std::exchange(entries_, {}); }
  // An idle connection gives back the room of an empty list.
  void release_if_empty() {
    if (entries_.empty()) entries_ = {};
  }

 private:
  using Entries = common::SlimVec<std::pair<velk_proto::StreamId, common::async::Waker>>;
  Entries::iterator find(velk_proto::StreamId id) {
    return std::find_if(entries_.begin(), entries_.end(), [id](const auto& e) { return e.first == id; });
  }
  Entries entries_;
};

}  // namespace velk
