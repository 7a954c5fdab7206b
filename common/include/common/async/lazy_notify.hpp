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
    if (!notify_.inner_) notify_.inner_ = Notify::make_single();
    return notify_;
  }
  void notify_waiters() const {
    if (notify_.inner_) notify_.notify_waiters();
  }
  // Wakes the registered waiters (they hold the notification's state) and lets it go: for a
  // notification sent once, after which every look finds what it announced.
  void notify_waiters_and_release() {
    notify_waiters();
    notify_.inner_.reset();
  }

 private:
  // Without a record until the first get(): no flag beside it.
  Notify notify_{Notify::Unmade{}};
};

}  // namespace common::async
