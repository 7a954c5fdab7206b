#pragma once
// The poll form of a lifecycle task's wait for the /signal claim of a connection record, shared
// by both transports: the waiter is registered on the record's claim notification before the
// record is looked at, so a claim between the look and the wait is not lost.
#include <optional>

#include "common/async/lazy_notify.hpp"
#include "common/async/notify.hpp"
#include "common/async/waker.hpp"

namespace orvanta_p2p::server::connection {

// A record's claim notification is made when the first waiter registers and let go once the
// claim is announced: only the start of a peer's life waits for it.
using ClaimNotify = common::async::LazyNotify;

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
