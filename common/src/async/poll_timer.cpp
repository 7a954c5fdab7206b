#include "common/async/poll_timer.hpp"

namespace common::async {

PollTimer::PollTimer(boost::asio::any_io_executor executor)
    : timer_(std::move(executor)), shared_(std::make_shared<Shared>()) {}

PollTimer::~PollTimer() { timer_.cancel(); }

bool PollTimer::poll(Instant deadline, const Waker& waker) {
  const Instant now = Instant::now();
  if (now >= deadline) return true;
  {
    std::lock_guard lock(shared_->mu);
    shared_->waker = waker;
  }
  // A deadline that only moved later keeps the wait already armed: it ends early, the owner polls
  // again and the timer is armed for the later deadline then. Re-arming at once would cancel the
  // wait, and the cancelled handler costs a round of the runtime, for owners whose deadline moves
  // with every packet (a connection's loss, idle and acknowledgement timers).
  if (armed_ && *armed_ <= deadline && *armed_ > now) return false;
  armed_ = deadline;
  timer_.expires_at(deadline.tp);
  timer_.async_wait([shared = shared_](const boost::system::error_code& ec) {
    if (ec) return;  // re-armed or destroyed
    Waker w;
    {
      std::lock_guard lock(shared->mu);
      w = shared->waker;
    }
    w.wake_from_handler();
  });
  return false;
}

}  // namespace common::async
