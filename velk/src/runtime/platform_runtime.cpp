#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <mutex>
#include <vector>

#include "common/async/poll_task.hpp"
#include "common/async/poll_timer.hpp"
#include "velk-udp/asio_socket.hpp"
#include "velk/runtime.hpp"

namespace velk {

namespace asio = boost::asio;

namespace {

// The tasks spawned on one io_context that have not finished. When the io_context shuts down, every
// one of them is ended without another pass, which destroys its body and so runs its release
// steps; without this, a task that waits (its waker stored in a record it owns) would never be freed.
//
// A task is its own entry: it holds the registry's reference to itself and its place in the list
// while it runs, so that spawning costs the task alone, with no entry or wrapped body beside it.
class TaskRegistry final : public asio::execution_context::service {
 public:
  using key_type = TaskRegistry;
  static inline asio::execution_context::id id;

  explicit TaskRegistry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void spawn(asio::io_context& io, std::shared_ptr<RuntimeTask> task) {
    {
      std::lock_guard lock(mu_);
      if (shut_down_) return;  // the body is destroyed here: the task never runs
      task->bind(io.get_executor());
      task->listed_self = task;
      link(task.get());
    }
    task->wake();
  }

  // The body is gone (its release steps ran): the task leaves the registry.
  void forget(RuntimeTask* t) {
    std::shared_ptr<RuntimeTask> ref;
    std::lock_guard lock(mu_);
    if (!t->listed_self) return;  // taken by shutdown
    unlink(t);
    ref = std::move(t->listed_self);
  }

 private:
  // Under `mu_`.
  void link(RuntimeTask* t) {
    t->listed_next = head_;
    if (head_) head_->listed_prev = t;
    head_ = t;
  }
  void unlink(RuntimeTask* t) {
    if (t->listed_prev) t->listed_prev->listed_next = t->listed_next;
    else head_ = t->listed_next;
    if (t->listed_next) t->listed_next->listed_prev = t->listed_prev;
    t->listed_prev = t->listed_next = nullptr;
  }

  void shutdown() override {
    std::vector<std::shared_ptr<RuntimeTask>> tasks;
    {
      std::lock_guard lock(mu_);
      shut_down_ = true;
      for (RuntimeTask* t = head_; t; t = t->listed_next) tasks.push_back(std::move(t->listed_self));
      for (RuntimeTask* t = head_; t;) {
        RuntimeTask* next = t->listed_next;
        t->listed_prev = t->listed_next = nullptr;
        t = next;
      }
      head_ = nullptr;
    }
    for (auto& task : tasks) task->abort();
  }

  std::mutex mu_;
  bool shut_down_ = false;
  RuntimeTask* head_ = nullptr;  // newest first
};

class PlatformTimer final : public DriverTimer {
 public:
  PlatformTimer(asio::any_io_executor ex, Instant deadline) : timer_(std::move(ex)), deadline_(deadline) {}
  std::string debug() const override { return "Sleep"; }
  void reset(Instant deadline) override { deadline_ = deadline; }
  bool poll(const Waker& waker) override { return timer_.poll(deadline_, waker); }

 private:
  common::async::PollTimer timer_;
  Instant deadline_;
};

}  // namespace

PlatformRuntime::PlatformRuntime(asio::io_context& io) : io_(io) {
  // Registered before any socket or timer of the layer, so that it shuts down before their
  // services do and the bodies it destroys can still close their sockets.
  asio::use_service<TaskRegistry>(io_);
}

std::shared_ptr<RuntimeBinding> PlatformRuntime::current(asio::io_context& io) {
  if (!io.get_executor().running_in_this_thread()) return nullptr;
  return std::make_shared<PlatformRuntime>(io);
}

std::shared_ptr<RuntimeBinding> PlatformRuntime::create(asio::io_context& io) { return std::make_shared<PlatformRuntime>(io); }

std::unique_ptr<DriverTimer> PlatformRuntime::create_timer(Instant deadline) {
  return std::make_unique<PlatformTimer>(io_.get_executor(), deadline);
}

void PlatformRuntime::spawn_task(std::shared_ptr<RuntimeTask> task) {
  asio::use_service<TaskRegistry>(io_).spawn(io_, std::move(task));
}

// Only the platform runtime runs a task's own passes, so only its tasks are listed. The registry
// is the service of the task's io_context: found there rather than kept in every task.
void RuntimeTask::on_done() {
  if (auto* io = bound_io()) asio::use_service<TaskRegistry>(*io).forget(this);
}

// The endpoint's pass only routes what it receives: the connections handle it in passes of their
// own after it, so a receive right after a short batch would find the queue still empty, and
// waiting at once saves that system call on every wake-up of a lightly loaded server.
IoResult<std::unique_ptr<DatagramSocket>> PlatformRuntime::adopt_socket(int fd) {
  return velk_udp::adopt_socket(io_, fd, velk_udp::SysOps::libc(), velk_udp::AfterShortBatch::wait);
}

}  // namespace velk
