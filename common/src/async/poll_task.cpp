#include "common/async/poll_task.hpp"

#include <array>

#include <boost/asio/defer.hpp>
#include <boost/asio/io_context.hpp>

namespace common::async {

namespace {

// Tasks one handler may run after its own when passes woke them.
constexpr std::size_t kChainedRuns = 8;

// The tasks woken by passes on this thread, waiting for the current handler's passes to end.
// Fixed room: taking a task in costs no allocation.
struct Chain {
  const PollTaskBase* opener = nullptr;  // the handler's task: the chain runs on its executor
  std::array<std::shared_ptr<PollTaskBase>, kChainedRuns> ready;
  std::size_t head = 0, len = 0;
  std::size_t taken = 0;  // tasks that joined the chain in this handler
};

thread_local constinit Chain* t_chain = nullptr;

}  // namespace

std::shared_ptr<PollTask> PollTask::spawn(boost::asio::any_io_executor executor, Pass pass) {
  auto task = std::make_shared<PollTask>(std::move(executor), std::move(pass));
  task->wake();
  return task;
}

PollTaskBase::~PollTaskBase() {
  if (boxed_) delete &boxed_executor();
}

void PollTaskBase::bind(boost::asio::any_io_executor executor) {
  if (boxed_) delete &boxed_executor();
  if (auto* io = executor.target<boost::asio::io_context::executor_type>()) {
    executor_ = &io->context();
    boxed_ = false;
  } else {
    executor_ = new boost::asio::any_io_executor(std::move(executor));
    boxed_ = true;
  }
}

// Whether the two tasks' passes run on the same executor: the same io_context, or equal other
// executors (a strand is not its context: its handlers must not run in another's).
bool PollTaskBase::same_executor(const PollTaskBase& o) const {
  if (boxed_ != o.boxed_) return false;
  return boxed_ ? boxed_executor() == o.boxed_executor() : executor_ == o.executor_;
}

// A wake from a pass of another task of this executor joins that handler's chain while it has
// room. Otherwise deferred rather than posted: a wake from a handler of the same runtime (a
// socket completion, a pass beyond the chain's room) queues the pass behind the current handler
// on the same thread, instead of waking another worker for it. Any other thread posts as usual.
void PollTaskBase::schedule(bool chain) {
  Chain* c = t_chain;
  if (chain && c && c->taken < kChainedRuns && same_executor(*c->opener)) {
    c->ready[(c->head + c->len) % kChainedRuns] = shared_from_this();
    ++c->len;
    ++c->taken;
    return;
  }
  if (auto* io = bound_io()) boost::asio::defer(io->get_executor(), [self = shared_from_this()] { self->run(); });
  else boost::asio::defer(boxed_executor(), [self = shared_from_this()] { self->run(); });
}

void PollTaskBase::wake() {
  uint8_t s = state_.load(std::memory_order_acquire);
  for (;;) {
    uint8_t next;
    switch (s) {
      case kIdle: next = kScheduled; break;
      case kRunning: next = kNotified; break;
      default: return;  // already scheduled, already notified, or done
    }
    if (state_.compare_exchange_weak(s, next, std::memory_order_acq_rel, std::memory_order_acquire)) {
      if (next == kScheduled) schedule(true);
      return;
    }
  }
}

void PollTaskBase::wake_from_handler() {
  // Only the runtime's own threads may run a pass: a task's passes never overlap, and one that
  // ran on a foreign thread would hold it for the pass's duration. Inside a pass (a chain is
  // open) it is an ordinary wake, which joins that chain: a pass never runs nested in another.
  uint8_t idle = kIdle;
  auto* io = bound_io();
  if (!t_chain && io && io->get_executor().running_in_this_thread() &&
      state_.compare_exchange_strong(idle, kScheduled, std::memory_order_acq_rel, std::memory_order_acquire)) {
    // The chain run() opens points at this task's executor: the task must outlive it, whatever
    // its pass does with the waker the caller woke it through.
    const auto self = shared_from_this();
    run();
    return;
  }
  wake();
}

void PollTaskBase::abort() {
  if (state_.exchange(kDone, std::memory_order_acq_rel) == kDone) return;
  drop_pass();
}

void PollTaskBase::run() {
  if (t_chain) {  // a chained run: the handler holding the chain goes on after it
    run_passes();
    return;
  }
  Chain chain;
  chain.opener = this;
  // Whatever ends the handler, the tasks still in the chain are queued, not lost.
  struct Release {
    Chain& c;
    ~Release() {
      t_chain = nullptr;
      for (; c.len > 0; --c.len, c.head = (c.head + 1) % kChainedRuns) {
        std::shared_ptr<PollTaskBase> t = std::move(c.ready[c.head]);
        t->schedule(false);
      }
    }
  } release{chain};
  t_chain = &chain;
  run_passes();
  while (chain.len > 0) {
    std::shared_ptr<PollTaskBase> next = std::move(chain.ready[chain.head]);
    chain.head = (chain.head + 1) % kChainedRuns;
    --chain.len;
    next->run_passes();
  }
}

void PollTaskBase::run_passes() {
  uint8_t expected = kScheduled;
  if (!state_.compare_exchange_strong(expected, kRunning, std::memory_order_acq_rel)) return;
  Waker self(shared_from_this());
  // A pass that was woken while it ran (typically by itself, after doing work) runs once more
  // right here, a few times at most before it goes to the back of the queue: a queued re-run
  // would make the runtime wake another worker for it.
  for (int n = 0;; ++n) {
    if (pass(self)) {
      state_.store(kDone, std::memory_order_release);
      drop_pass();  // releases what the passes held
      on_done();  // `self` keeps the task alive through it
      return;
    }
    expected = kRunning;
    if (state_.compare_exchange_strong(expected, kIdle, std::memory_order_acq_rel)) return;
    // Woken during the pass: exactly one more pass.
    if (n + 1 < kPassesPerRun) {
      state_.store(kRunning, std::memory_order_release);
      continue;
    }
    state_.store(kScheduled, std::memory_order_release);
    schedule(false);
    return;
  }
}

}  // namespace common::async
