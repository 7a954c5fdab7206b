#pragma once
// A notification made when its first waiter registers: most records never wait on most of
// theirs, and each costs a shared record. Used only with the owner's lock held, which orders the
// making against the notifying; with none made yet nobody waits, so notifying is a no-op.
#include <optional>

#include "common/async/notify.hpp"

namespace common::async {

class LazyNotify {
 public:
  const Notify& get() {
    if (!notify_) notify_.emplace();
    return *notify_;
  }
  void notify_waiters() const {
    if (notify_) notify_->notify_waiters();
  }
  // Wakes the registered waiters (they hold the notification's state) and lets it go: for a
  // notification sent once, after which every look finds what it announced.
  void notify_waiters_and_release() {
    notify_waiters();
    notify_.reset();
  }

 private:
  std::optional<Notify> notify_;
};

}  // namespace common::async
