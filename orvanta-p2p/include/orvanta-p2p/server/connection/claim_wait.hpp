#pragma once
// The poll form of a lifecycle task's wait for the /signal claim of a connection record, shared
// by both transports: the waiter is registered on the record's claim notification before the
// record is looked at, so a claim between the look and the wait is not lost.
#include <optional>

#include "common/async/notify.hpp"
#include "common/async/waker.hpp"

namespace orvanta_p2p::server::connection {

// A record's claim notification, made when the first waiter registers and let go once the claim
// is announced: only the start of a peer's life waits for it, and every later look finds the
// claim. Used with the record's lock held.
class ClaimNotify {
 public:
  const common::async::Notify& get() {
    if (!notify_) notify_.emplace();
    return *notify_;
  }
  // Wakes the registered waiters (they hold the notification's state) and lets it go.
  void notify_waiters() {
    if (!notify_) return;
    notify_->notify_waiters();
    notify_.reset();
  }

 private:
  std::optional<common::async::Notify> notify_;
};

// `notifier()` gives the record's claim notification, `claimed()` looks at the record; each
// takes the record's lock for itself.
template <typename Notifier, typename Claimed>
bool poll_claim(const Notifier& notifier, const Claimed& claimed, std::optional<common::async::Notify::Waiter>& waiter,
                const common::async::Waker& waker) {
  for (;;) {
    if (!waiter) waiter.emplace(notifier().waiter());
    if (claimed()) return true;
    if (!waiter->poll(waker)) return false;
    waiter.reset();  // notified: register again and look again
  }
}

}  // namespace orvanta_p2p::server::connection
