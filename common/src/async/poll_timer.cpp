#include "common/async/poll_timer.hpp"

#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/small_mutex.hpp"

namespace common::async {

// Shared with the pending wait's handler, which may run on another thread than the owner's polls;
// the mutex orders every use of the timer object between the two. The timer object itself lives
// in the derived record, typed for the executor (see `make_shared_record`). Whoever arms a wait
// hands in the record's own reference (the owner's, or the ending wait's handler's) for the new
// handler to keep, so the record carries no weak reference to itself.
struct PollTimer::Shared {
  virtual ~Shared() = default;

  // Under `mu`: starts a wait that ends at `at` (cancelling a pending one, whose handler then does
  // nothing), its handler holding `self` (this record); or cancels the pending wait.
  virtual void start_wait(const std::shared_ptr<Shared>& self, Instant at) = 0;
  virtual void cancel() = 0;

  // Under `mu`; `self` is this record.
  void arm(const std::shared_ptr<Shared>& self, Instant at) {
    armed = at;
    is_armed = true;
    ++generation;
    start_wait(self, at);
  }

  // The handler of the wait of generation `gen`; `self` is this record.
  void completed(const std::shared_ptr<Shared>& self, const boost::system::error_code& ec, uint64_t gen) {
    if (ec) return;  // cancelled: re-armed or the owner is gone
    fired(self, gen);
  }

  void fired(const std::shared_ptr<Shared>& self, uint64_t gen) {
    Waker w;
    {
      std::lock_guard lock(mu);
      // A wait that completed just before a re-arm could cancel it: the newer wait stands.
      if (gone || gen != generation) return;
      is_armed = false;
      // The owner moved its deadline later meanwhile: wait for the rest without waking it.
      if (Instant::now() < wanted) {
        arm(self, wanted);
        return;
      }
      w = waker;
    }
    w.wake_from_handler();
  }

  common::SmallMutex mu;
  Waker waker;
  Instant armed{};           // where the pending wait ends, while `is_armed`
  Instant wanted{};          // the owner's latest deadline
  uint64_t generation = 0;   // of the pending wait
  bool is_armed = false;     // a wait is pending (or ended and its handler has yet to run)
  bool gone = false;         // the owner dropped the timer
};

namespace {

// The record with its timer object. On an io_context (every runtime of the server) the timer is
// typed for that executor, which makes both the record and each pending wait's operation smaller
// than with the type-erased executor: an idle connection keeps one of each for its whole life.
template <typename Timer>
struct TimerShared final : PollTimer::Shared {
  template <typename Executor>
  explicit TimerShared(Executor executor) : timer(std::move(executor)) {}

  void start_wait(const std::shared_ptr<Shared>& self, Instant at) override {
    timer.expires_at(at.tp);
    timer.async_wait([self, gen = generation](const boost::system::error_code& ec) { self->completed(self, ec, gen); });
  }
  void cancel() override { timer.cancel(); }

  Timer timer;
};

using IoTimer = boost::asio::basic_waitable_timer<std::chrono::steady_clock, boost::asio::wait_traits<std::chrono::steady_clock>,
                                                  boost::asio::io_context::executor_type>;

std::shared_ptr<PollTimer::Shared> make_shared_record(boost::asio::any_io_executor executor) {
  if (const auto* io = executor.target<boost::asio::io_context::executor_type>()) {
    return std::make_shared<TimerShared<IoTimer>>(*io);
  }
  return std::make_shared<TimerShared<boost::asio::steady_timer>>(std::move(executor));
}

}  // namespace

PollTimer::PollTimer(boost::asio::any_io_executor executor) : shared_(make_shared_record(std::move(executor))) {}

PollTimer::~PollTimer() {
  std::lock_guard lock(shared_->mu);
  shared_->gone = true;
  shared_->waker = Waker{};
  shared_->cancel();
}

bool PollTimer::poll(Instant deadline, const Waker& waker) {
  if (Instant::now() >= deadline) return true;
  std::lock_guard lock(shared_->mu);
  shared_->waker = waker;
  shared_->wanted = deadline;
  // A wait that ends no later than the deadline (even one that ended and whose handler has yet
  // to run) carries on to it by itself.
  if (shared_->is_armed && shared_->armed <= deadline) return false;
  shared_->arm(shared_, deadline);
  return false;
}

}  // namespace common::async
