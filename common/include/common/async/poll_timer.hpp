#pragma once
// A timer that poll-style code can wait on: poll(deadline, waker) is ready once the deadline
// has passed, and otherwise wakes the waker when it passes.
//
// Owners whose deadline moves later with nearly every event (a connection's loss, idle and
// acknowledgement timers) would cancel and re-arm the runtime's timer each time, and every
// cancelled wait costs a handler run in the runtime (often with a readiness poll that finds
// nothing). A deadline moved later therefore keeps the wait already armed; when that wait ends
// before the owner's latest deadline, it is armed again for that deadline, without waking the
// owner. Only a deadline moved earlier re-arms at once.
//
// The timers of one io_context share one deadline heap and one runtime wait, for its earliest
// entry: a server keeps a timer per connection, and a runtime timer object with its pending
// operation for each cost a few hundred bytes of every idle connection. A timer is its own entry
// (no record of its own beside it); it must go before its io_context does, as a runtime timer
// object must.
#include <atomic>
#include <cstdint>

#include <boost/asio/any_io_executor.hpp>

#include "common/async/waker.hpp"
#include "common/time.hpp"

namespace common::async {

class PollTimer {
 public:
  explicit PollTimer(boost::asio::any_io_executor executor);
  ~PollTimer();
  PollTimer(const PollTimer&) = delete;
  PollTimer& operator=(const PollTimer&) = delete;

  bool poll(Instant deadline, const Waker& waker);

  // The deadline heap shared with the runtime wait's handler (defined with the implementation).
  struct Heap;

 private:
  friend struct Heap;
  static constexpr uint32_t kNotArmed = UINT32_MAX;

  Heap* heap_;  // one reference held
  // Under the heap's lock, whose handler wakes it; written by the owner only.
  Waker waker_;
  // The owner's latest deadline, in clock ticks: the heap's handler reads it without the owner's
  // help to carry a wait on to a deadline moved later.
  std::atomic<Clock::rep> wanted_{0};
  // This timer's place in the heap, or kNotArmed; written under the heap's lock, read by the
  // owner without it (a wait armed no later than a deadline moved later needs no lock).
  std::atomic<uint32_t> slot_{kNotArmed};
};

}  // namespace common::async
