#pragma once
// The channel to each live connection's driver, by connection handle. Handles are slots the
// endpoint reuses, lowest free first, so a vector indexed by them holds as many entries as the
// most connections the endpoint had at once: no node and no hash bucket per connection, where
// an idle server keeps thousands.
#include <cstddef>
#include <utility>
#include <vector>

#include "common/async/channel.hpp"
#include "velk/connection.hpp"

namespace velk {

class ConnectionSenders {
 public:
  using Sender = common::async::Sender<ConnectionDriverEvent>;

  void insert_or_assign(std::size_t handle, Sender tx) {
    if (handle >= slots_.size()) slots_.resize(handle + 1);
    if (!slots_[handle]) ++count_;
    slots_[handle] = std::move(tx);
  }
  // Drops the connection's sender, which closes its channel.
  void erase(std::size_t handle) {
    if (handle >= slots_.size() || !slots_[handle]) return;
    slots_[handle] = Sender();
    if (--count_ == 0) slots_ = {};
  }
  // None when the handle has no channel.
  Sender* find(std::size_t handle) {
    if (handle >= slots_.size() || !slots_[handle]) return nullptr;
    return &slots_[handle];
  }
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  template <typename F>
  void for_each(F&& f) {
    for (auto& tx : slots_) {
      if (tx) f(tx);
    }
  }
  void swap(ConnectionSenders& o) noexcept {
    slots_.swap(o.slots_);
    std::swap(count_, o.count_);
  }

 private:
  std::vector<Sender> slots_;  // an empty sender: no connection in that slot
  std::size_t count_ = 0;
};

}  // namespace velk
