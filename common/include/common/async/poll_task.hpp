#pragma once
// A driver task that runs in passes. wake() schedules at most one pass on the executor; a wake
// that arrives while a pass runs gives exactly one more pass after it. Passes never run inline
// in wake(), so wakers may be called under locks. A pass returns true when the task is done:
// the pass function is then destroyed (on the executor) and later wakes do nothing.
//
// A task woken by a pass of another task on the same executor runs on the same thread right after
// that pass ends, before the runtime polls its sockets again: a message handed from driver to
// driver (socket, connection, stream reader, target's writer, target's connection) then costs no
// runtime round (a readiness poll and a queue hand-off, often a wake-up of another thread) per
// hop. A few such runs per handler at most; later wakes are queued as usual.
//
// `PollTaskBase` is the machinery with the pass left to a derived record: a record that lives
// exactly as long as the task it drives can be that task, with no task record and no wrapped
// function beside it. `PollTask` is the same with the pass given as a function.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "common/async/waker.hpp"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace common::async {

class PollTaskBase : public Wakeable, public std::enable_shared_from_this<PollTaskBase> {
 public:
  PollTaskBase(const PollTaskBase&) = delete;
  PollTaskBase& operator=(const PollTaskBase&) = delete;

  void wake() override;
  // On a thread that runs the task's runtime, an idle task runs its pass right here; anywhere
  // else, or when the task is already scheduled or running, it is an ordinary wake.
  void wake_from_handler() override;
  // Ends the task without another pass: the pass's state is dropped at once and later wakes do
  // nothing. For a runtime that shuts down, when no pass can be running.
  void abort();
  Waker waker() { return Waker(shared_from_this()); }
  bool finished() const { return state_.load(std::memory_order_acquire) == kDone; }

 protected:
  // Bound to its executor later (`bind`), before anything can wake it.
  PollTaskBase() = default;
  explicit PollTaskBase(boost::asio::any_io_executor executor) { bind(std::move(executor)); }
  ~PollTaskBase() override;
  // Sets the executor the passes run on; once, before the first wake.
  void bind(boost::asio::any_io_executor executor);
  // The io_context the task is bound to; none for another executor or before `bind`.
  boost::asio::io_context* bound_io() const { return boxed_ ? nullptr : static_cast<boost::asio::io_context*>(executor_); }

  // One pass; true when the task is done.
  virtual bool pass(const Waker& self) = 0;
  // Drops what the passes held, once: after the pass that finished the task, or on abort().
  virtual void drop_pass() = 0;
  // Called once, right after the pass that finished the task, when its state is dropped; not
  // after abort(). For owners that keep track of their running tasks.
  virtual void on_done() {}

 private:
  enum : uint8_t { kIdle, kScheduled, kRunning, kNotified, kDone };
  // Passes one run of the task may make in a row when each was woken while it ran.
  static constexpr int kPassesPerRun = 4;
  // `chain`: a wake may join the current handler's chain; a task that used up its passes goes
  // to the back of the runtime's queue instead.
  void schedule(bool chain);
  void run();
  void run_passes();
  bool same_executor(const PollTaskBase& o) const;

  boost::asio::any_io_executor& boxed_executor() const { return *static_cast<boost::asio::any_io_executor*>(executor_); }

  // The executor: an io_context's (every runtime of the server) as the context alone, any other
  // boxed (`boxed_`). The type-erased executor is several words, which every task would carry.
  void* executor_ = nullptr;
  std::atomic<uint8_t> state_{kIdle};
  bool boxed_ = false;

 protected:
  // For a derived record that holds its pass's state in place: whether it is still there. Beside
  // the flags above, in room they leave.
  bool body_held_ = false;
};

class PollTask : public PollTaskBase {
 public:
  using Pass = std::function<bool(const Waker& self)>;

  // Creates the task and schedules its first pass.
  static std::shared_ptr<PollTask> spawn(boost::asio::any_io_executor executor, Pass pass);

  PollTask(boost::asio::any_io_executor executor, Pass pass) : PollTaskBase(std::move(executor)), pass_(std::move(pass)) {}

 protected:
  bool pass(const Waker& self) override { return pass_(self); }
  void drop_pass() override {
    Pass done = std::move(pass_);
    pass_ = nullptr;
  }

 private:
  Pass pass_;
};

}  // namespace common::async
