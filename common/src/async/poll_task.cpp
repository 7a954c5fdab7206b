#include "common/async/poll_task.hpp"

#include <boost/asio/defer.hpp>
#include <boost/asio/io_context.hpp>

namespace common::async {

std::shared_ptr<PollTask> PollTask::spawn(boost::asio::any_io_executor executor, Pass pass) {
  auto task = std::make_shared<PollTask>(std::move(executor), std::move(pass));
  task->wake();
  return task;
}

// Deferred rather than posted: a wake from a handler of the same runtime (a socket completion, a
// pass of another task) queues the pass behind the current handler on the same thread, instead
// of waking another worker for it. Any other thread posts as usual.
void PollTask::schedule() {
  boost::asio::defer(executor_, [self = shared_from_this()] { self->run(); });
}

void PollTask::wake() {
  uint8_t s = state_.load(std::memory_order_acquire);
  for (;;) {
    uint8_t next;
    switch (s) {
      case kIdle: next = kScheduled; break;
      case kRunning: next = kNotified; break;
      default: return;  // already scheduled, already notified, or done
    }
    if (state_.compare_exchange_weak(s, next, std::memory_order_acq_rel, std::memory_order_acquire)) {
      if (next == kScheduled) schedule();
      return;
    }
  }
}

void PollTask::wake_from_handler() {
  // Only the runtime's own threads may run a pass: a task's passes never overlap, and one that
  // ran on a foreign thread would hold it for the pass's duration.
  const auto* io = executor_.target<boost::asio::io_context::executor_type>();
  uint8_t idle = kIdle;
  if (io && io->running_in_this_thread() &&
      state_.compare_exchange_strong(idle, kScheduled, std::memory_order_acq_rel, std::memory_order_acquire)) {
    run();
    return;
  }
  wake();
}

void PollTask::abort() {
  if (state_.exchange(kDone, std::memory_order_acq_rel) == kDone) return;
  Pass done = std::move(pass_);
  pass_ = nullptr;
}

void PollTask::run() {
  uint8_t expected = kScheduled;
  if (!state_.compare_exchange_strong(expected, kRunning, std::memory_order_acq_rel)) return;
  Waker self(shared_from_this());
  // A pass that was woken while it ran (typically by itself, after doing work) runs once more
  // right here, a few times at most before it goes to the back of the queue: a queued re-run
  // would make the runtime wake another worker for it.
  for (int pass = 0;; ++pass) {
    if (pass_(self)) {
      state_.store(kDone, std::memory_order_release);
      Pass done = std::move(pass_);
      pass_ = nullptr;
      return;  // `done` is destroyed here, releasing what the pass held
    }
    expected = kRunning;
    if (state_.compare_exchange_strong(expected, kIdle, std::memory_order_acq_rel)) return;
    // Woken during the pass: exactly one more pass.
    if (pass + 1 < kPassesPerRun) {
      state_.store(kRunning, std::memory_order_release);
      continue;
    }
    state_.store(kScheduled, std::memory_order_release);
    schedule();
    return;
  }
}

}  // namespace common::async
