#include "common/async/poll_timer.hpp"

namespace common::async {

PollTimer::PollTimer(boost::asio::any_io_executor executor)
    : timer_(std::move(executor)), shared_(std::make_shared<Shared>()) {}

PollTimer::~PollTimer() { timer_.cancel(); }

bool PollTimer::poll(Instant deadline, const Waker& waker) {
  if (Instant::now() >= deadline) return true;
  {
    std::lock_guard lock(shared_->mu);
    shared_->waker = waker;
  }
  if (armed_ != deadline) {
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
  }
  return false;
}

}  // namespace common::async
