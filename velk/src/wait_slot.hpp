#pragma once
#include "common/async/lazy_notify.hpp"
#include "common/async/notify.hpp"
#include "common/async/waker.hpp"
#include "velk/wait.hpp"

namespace velk {

using common::async::Waker;

// Parks the caller on `notify`: with the record's lock held (notifications are sent under the
// same lock), a registration that was notified since it was made is replaced by a fresh one,
// and the waker is stored in it.
inline void park(const common::async::Notify& notify, WaitSlot& slot, const Waker& waker) {
  for (int i = 0; i < 2; ++i) {
    if (!slot) slot.emplace(notify.waiter());
    if (!slot->poll(waker)) return;
    slot.reset();
  }
}

using common::async::LazyNotify;

inline void park(LazyNotify& notify, WaitSlot& slot, const Waker& waker) { park(notify.get(), slot, waker); }

// The same on notification `i` of a group.
template <std::size_t N>
inline void park(common::async::LazyNotifyGroup<N>& group, std::size_t i, WaitSlot& slot, const Waker& waker) {
  for (int n = 0; n < 2; ++n) {
    if (!slot) slot.emplace(group.waiter(i));
    if (!slot->poll(waker)) return;
    slot.reset();
  }
}

}  // namespace velk
