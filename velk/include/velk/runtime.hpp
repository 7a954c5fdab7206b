#pragma once
// How the async QUIC layer reaches the async runtime: a clock, detached tasks, re-armable timers
// and the adoption of UDP sockets. The layer never touches the runtime otherwise, so tests can
// drive it on a manual clock with tasks they poll themselves.
#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "common/async/poll_task.hpp"
#include "common/async/waker.hpp"
#include "common/time.hpp"
#include "velk-udp/datagram_socket.hpp"

namespace boost::asio {
class io_context;
}

namespace velk {

using common::Instant;
using common::async::Waker;
using velk_udp::DatagramSender;
using velk_udp::DatagramSocket;
using velk_udp::IoError;
template <typename T>
using IoResult = velk_udp::IoResult<T>;

// A one-shot timer a connection driver re-arms for its next deadline.
class DriverTimer {
 public:
  virtual ~DriverTimer() = default;
  virtual std::string debug() const = 0;
  virtual void reset(Instant deadline) = 0;
  // True once the deadline has passed; otherwise the waker is woken when it passes.
  virtual bool poll(const Waker& waker) = 0;
};

// The body of a detached task: polled with the task's own waker until it returns true. A body the
// runtime will never poll again (because it shuts down) is destroyed, so release steps belong in
// destructors.
using TaskBody = std::function<bool(const Waker& self)>;

// A detached task with its body in the same record: no wrapped function and no allocation of
// its own beside the task. The platform runtime runs it as it is; another runtime may run its
// passes itself (`run_pass`, then `drop_body` once, when it is done or dropped).
class RuntimeTask : public common::async::PollTaskBase {
 public:
  bool run_pass(const Waker& self) { return pass(self); }
  void drop_body() { drop_pass(); }
  using PollTaskBase::bind;

  // The platform runtime's hold on a task it runs, with its place in the runtime's list; under
  // the lock of that list.
  std::shared_ptr<RuntimeTask> listed_self;
  RuntimeTask* listed_prev = nullptr;
  RuntimeTask* listed_next = nullptr;

 protected:
  // The task leaves the platform runtime's list (defined with that runtime).
  void on_done() override;
};

template <typename F>
class BodyTask final : public RuntimeTask {
 public:
  explicit BodyTask(F body) {
    ::new (static_cast<void*>(storage_)) F(std::move(body));
    body_held_ = true;
  }
  ~BodyTask() override { drop_pass(); }

 protected:
  bool pass(const Waker& self) override { return body()(self); }
  void drop_pass() override {
    if (!body_held_) return;
    body_held_ = false;  // first: what the body's end sets off may look at the task
    body().~F();
  }

 private:
  F& body() { return *std::launder(reinterpret_cast<F*>(storage_)); }
  // In place, its presence kept in the task's flags rather than in an optional's own.
  alignas(F) std::byte storage_[sizeof(F)];
};

class RuntimeBinding {
 public:
  virtual ~RuntimeBinding() = default;
  virtual std::string debug() const = 0;
  virtual std::unique_ptr<DriverTimer> create_timer(Instant deadline) = 0;
  // Starts the task and detaches it; nobody joins it.
  virtual void spawn_task(std::shared_ptr<RuntimeTask> task) = 0;
  // The same with `body` held in the task's own record.
  template <typename F>
    requires std::is_invocable_r_v<bool, F&, const Waker&>
  void spawn(F body) {
    spawn_task(std::make_shared<BodyTask<F>>(std::move(body)));
  }
  // Takes ownership of the bound UDP socket `fd`; on failure it is closed and the error returned.
  virtual IoResult<std::unique_ptr<DatagramSocket>> adopt_socket(int fd) = 0;
  virtual Instant now() const = 0;
};

// The binding to one Asio io_context.
class PlatformRuntime final : public RuntimeBinding {
 public:
  // The binding of `io` when called on one of the threads running it; none otherwise.
  static std::shared_ptr<RuntimeBinding> current(boost::asio::io_context& io);
  // The binding of `io`, wherever it is called.
  static std::shared_ptr<RuntimeBinding> create(boost::asio::io_context& io);

  explicit PlatformRuntime(boost::asio::io_context& io);
  std::string debug() const override { return "PlatformRuntime"; }
  std::unique_ptr<DriverTimer> create_timer(Instant deadline) override;
  void spawn_task(std::shared_ptr<RuntimeTask> task) override;
  IoResult<std::unique_ptr<DatagramSocket>> adopt_socket(int fd) override;
  Instant now() const override { return Instant::now(); }

 private:
  boost::asio::io_context& io_;
};

}  // namespace velk
