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
#include <cstdint>
#include <memory>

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

  // The record shared with a pending wait's handler (defined with the implementation).
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace common::async
