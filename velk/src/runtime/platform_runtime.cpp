#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <mutex>
#include <unordered_map>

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
class TaskRegistry final : public asio::execution_context::service {
 public:
  using key_type = TaskRegistry;
  static inline asio::execution_context::id id;

  explicit TaskRegistry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void spawn(asio::any_io_executor ex, TaskBody body) {
    uint64_t key;
    std::shared_ptr<common::async::PollTask> task;
    {
      std::lock_guard lock(mu_);
      if (shut_down_) return;  // the body is destroyed here: the task never runs
      key = next_key_++;
      task = std::make_shared<common::async::PollTask>(
          std::move(ex), [this, key, body = std::move(body)](const Waker& self) mutable {
            if (!body(self)) return false;
            TaskBody done = std::move(body);
            body = nullptr;
            done = nullptr;  // release steps run before the task leaves the registry
            forget(key);
            return true;
          });
      tasks_.emplace(key, task);
    }
    task->wake();
  }

 private:
  void forget(uint64_t key) {
    std::shared_ptr<common::async::PollTask> task;
    std::lock_guard lock(mu_);
    auto it = tasks_.find(key);
    if (it == tasks_.end()) return;
    task = std::move(it->second);
    tasks_.erase(it);
  }

  void shutdown() override {
    std::unordered_map<uint64_t, std::shared_ptr<common::async::PollTask>> tasks;
    {
      std::lock_guard lock(mu_);
      shut_down_ = true;
      tasks.swap(tasks_);
    }
    for (auto& [key, task] : tasks) task->abort();
  }

  std::mutex mu_;
  bool shut_down_ = false;
  uint64_t next_key_ = 0;
  std::unordered_map<uint64_t, std::shared_ptr<common::async::PollTask>> tasks_;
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

void PlatformRuntime::spawn(TaskBody body) { asio::use_service<TaskRegistry>(io_).spawn(io_.get_executor(), std::move(body)); }

// The endpoint's pass only routes what it receives: the connections handle it in passes of their
// own after it, so a receive right after a short batch would find the queue still empty, and
// waiting at once saves that system call on every wake-up of a lightly loaded server.
IoResult<std::unique_ptr<DatagramSocket>> PlatformRuntime::adopt_socket(int fd) {
  return velk_udp::adopt_socket(io_, fd, velk_udp::SysOps::libc(), velk_udp::AfterShortBatch::wait);
}

}  // namespace velk
