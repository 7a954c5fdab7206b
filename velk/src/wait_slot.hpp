#pragma once
#include "common/async/lazy_notify.hpp"
#include "common/async/notify.hpp"
#include "common/async/waker.hpp"
#include "velk/wait.hpp"

namespace velk {

using common::async::Waker;

// Parks the caller on a notification: with the record's lock held (notifications are sent under
// the same lock), a registration that was notified since it was made is replaced by a fresh one
// (`make_waiter()`), and the waker is stored in it.
template <typename MakeWaiter>
inline void park_with(MakeWaiter&& make_waiter, WaitSlot& slot, const Waker& waker) {
  for (int i = 0; i < 2; ++i) {
    if (!slot) slot.emplace(make_waiter());
    if (!slot->poll(waker)) return;
    slot.reset();
  }
}

inline void park(const common::async::Notify& notify, WaitSlot& slot, const Waker& waker) {
  park_with([&] { return notify.waiter(); }, slot, waker);
}

using common::async::LazyNotify;

inline void park(LazyNotify& notify, WaitSlot& slot, const Waker& waker) { park(notify.get(), slot, waker); }

// The same on notification `i` of a group.
template <std::size_t N>
inline void park(common::async::LazyNotifyGroup<N>& group, std::size_t i, WaitSlot& slot, const Waker& waker) {
  park_with([&] { return group.waiter(i); }, slot, waker);
}

}  // namespace velk
