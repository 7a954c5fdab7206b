#pragma once
// The caller-owned state of a wait on a connection or endpoint record: a registration on one of
// the record's notifiers that survives between polls, so that a notification sent between a
// check and the next poll is not lost. Keep one per pending operation and poll it again with
// the same slot; a fresh (empty) slot starts a new wait.
#include <optional>

#include "common/async/notify.hpp"

namespace velk {

using WaitSlot = std::optional<common::async::Notify::Waiter>;

}  // namespace velk
