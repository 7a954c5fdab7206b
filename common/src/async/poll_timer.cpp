#include "common/async/poll_timer.hpp"

#include <mutex>
#include <optional>

#include <boost/asio/steady_timer.hpp>

namespace common::async {

// Shared with the pending wait's handler, which may run on another thread than the owner's polls;
// the mutex orders every use of the timer object between the two.
struct PollTimer::Shared : std::enable_shared_from_this<Shared> {
  explicit Shared(boost::asio::any_io_executor executor) : timer(std::move(executor)) {}

  // Under `mu`. Arming cancels a pending wait, whose handler then does nothing.
  void arm(Instant at) {
    armed = at;
    ++generation;
    timer.expires_at(at.tp);
    timer.async_wait([self = shared_from_this(), gen = generation](const boost::system::error_code& ec) {
      if (ec) return;  // cancelled: re-armed or the owner is gone
      self->fired(gen);
    });
  }

  void fired(uint64_t gen) {
    Waker w;
    {
      std::lock_guard lock(mu);
      // A wait that completed just before a re-arm could cancel it: the newer wait stands.
      if (gone || gen != generation) return;
      armed.reset();
      // The owner moved its deadline later meanwhile: wait for the rest without waking it.
      if (Instant::now() < wanted) {
        arm(wanted);
        return;
      }
      w = waker;
    }
    w.wake_from_handler();
  }

  std::mutex mu;
  boost::asio::steady_timer timer;
  Waker waker;
  std::optional<Instant> armed;  // where the pending wait ends
  Instant wanted{};              // the owner's latest deadline
  uint64_t generation = 0;       // of the pending wait
  bool gone = false;             // the owner dropped the timer
};

PollTimer::PollTimer(boost::asio::any_io_executor executor) : shared_(std::make_shared<Shared>(std::move(executor))) {}

PollTimer::~PollTimer() {
  std::lock_guard lock(shared_->mu);
  shared_->gone = true;
  shared_->waker = Waker{};
  shared_->timer.cancel();
}

bool PollTimer::poll(Instant deadline, const Waker& waker) {
  if (Instant::now() >= deadline) return true;
  std::lock_guard lock(shared_->mu);
  shared_->waker = waker;
  shared_->wanted = deadline;
  // A wait that ends no later than the deadline (even one that ended and whose handler has yet
  // to run) carries on to it by itself.
  if (shared_->armed && *shared_->armed <= deadline) return false;
  shared_->arm(deadline);
  return false;
}

}  // namespace common::async
