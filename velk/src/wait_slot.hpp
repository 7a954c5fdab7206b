#pragma once
#include <optional>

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

// A notification made when its first waiter parks: most connections never wait on most of
// theirs, and each costs a shared record. Used only with the owner's lock held, which orders the
// making against the notifying; with none made yet nobody waits, so notifying is a no-op.
class LazyNotify {
 public:
  void notify_waiters() const {
    if (notify_) notify_->notify_waiters();
  }
  const common::async::Notify& get() {
    if (!notify_) notify_.emplace();
    return *notify_;
  }

 private:
  std::optional<common::async::Notify> notify_;
};

inline void park(LazyNotify& notify, WaitSlot& slot, const Waker& waker) { park(notify.get(), slot, waker); }

}  // namespace velk
