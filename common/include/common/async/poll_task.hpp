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
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "common/async/waker.hpp"

namespace common::async {

class PollTask : public Wakeable, public std::enable_shared_from_this<PollTask> {
 public:
  using Pass = std::function<bool(const Waker& self)>;

  // Creates the task and schedules its first pass.
  static std::shared_ptr<PollTask> spawn(boost::asio::any_io_executor executor, Pass pass);

  void wake() override;
  // On a thread that runs the task's runtime, an idle task runs its pass right here; anywhere
  // else, or when the task is already scheduled or running, it is an ordinary wake.
  void wake_from_handler() override;
  // Ends the task without another pass: the pass function is destroyed at once and later wakes do
  // nothing. For a runtime that shuts down, when no pass can be running.
  void abort();
  Waker waker() { return Waker(shared_from_this()); }
  bool finished() const { return state_.load(std::memory_order_acquire) == kDone; }

  PollTask(boost::asio::any_io_executor executor, Pass pass) : executor_(std::move(executor)), pass_(std::move(pass)) {}

 protected:
  // Called once, right after the pass that finished the task, when the pass function (and what
  // it held) is gone; not after abort(). For owners that keep track of their running tasks.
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

  boost::asio::any_io_executor executor_;
  Pass pass_;
  std::atomic<uint8_t> state_{kIdle};
};

}  // namespace common::async
