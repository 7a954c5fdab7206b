#pragma once
// Awaiting poll-style operations from coroutines. `poll_future(f)` calls f(waker) until it
// gives a value, suspending in between until the waker fires. The wait honours Asio
// cancellation (so it can lose a race in `||`) and then throws operation_aborted; f keeps its
// state, so a cancelled wait never loses an item that f had not returned yet.
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/channel.hpp"
#include "common/async/notify.hpp"
#include "common/async/oneshot.hpp"
#include "common/async/waker.hpp"
#include "common/async/watch.hpp"

namespace common::async {

namespace detail {
// The wake target of one suspended coroutine.
class CoroWakeCell : public Wakeable, public std::enable_shared_from_this<CoroWakeCell> {
 public:
  struct HandlerBase {
    virtual ~HandlerBase() = default;
    virtual void invoke(boost::system::error_code ec) = 0;
  };
  template <typename H>
  struct HandlerImpl final : HandlerBase {
    explicit HandlerImpl(H h) : handler(std::move(h)) {}
    void invoke(boost::system::error_code ec) override { std::move(handler)(ec); }
    H handler;
  };
  using Handler = std::unique_ptr<HandlerBase>;
  // Completions are queued on the waiting coroutine's executor, never run inline.
  explicit CoroWakeCell(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  void reset() {
    std::lock_guard lock(mu_);
    woken_ = false;
  }
  void wake() override {
    Handler h;
    {
      std::lock_guard lock(mu_);
      if (!handler_) {
        woken_ = true;
        return;
      }
      h = std::move(handler_);
    }
    complete(std::move(h), {});
  }

  template <typename Token>
  auto async_wait(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [self = shared_from_this()](auto handler) {
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          std::unique_lock lock(self->mu_);
          if (self->woken_) {
            self->woken_ = false;
            lock.unlock();
            self->complete(std::make_unique<HandlerImpl<decltype(handler)>>(std::move(handler)), {});
            return;
          }
          if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<CoroWakeCell>(self)](boost::asio::cancellation_type) {
              if (auto cell = weak.lock()) cell->cancel();
            });
          }
          self->handler_ = std::make_unique<HandlerImpl<decltype(handler)>>(std::move(handler));
        },
        token);
  }

 private:
  void cancel() {
    Handler h;
    {
      std::lock_guard lock(mu_);
      if (!handler_) return;
      h = std::move(handler_);
    }
    complete(std::move(h), boost::asio::error::operation_aborted);
  }
  // The cancellation slot is left as it is: clearing it here could destroy the very handler
  // that is running cancel(), and a late cancellation finds no handler and does nothing.
  void complete(Handler h, boost::system::error_code ec) {
    // Runs on the coroutine's own executor, so resuming it from the queued function is right.
    // Deferred, as a task's pass: a wake from a handler of the same runtime resumes the
    // coroutine on that thread after the handler, without waking another worker.
    boost::asio::defer(executor_, [h = std::move(h), ec]() mutable { h->invoke(ec); });
  }

  boost::asio::any_io_executor executor_;
  std::mutex mu_;
  bool woken_ = false;
  Handler handler_;
};
}  // namespace detail

// F: std::optional<T>(const Waker&)
template <typename T, typename F>
boost::asio::awaitable<T> poll_future(F f) {
  auto cell = std::make_shared<detail::CoroWakeCell>(co_await boost::asio::this_coro::executor);
  Waker waker(cell);
  for (;;) {
    cell->reset();
    if (std::optional<T> r = f(waker)) co_return std::move(*r);
    co_await cell->async_wait(boost::asio::use_awaitable);
  }
}

// Completes once the waiter was notified.
inline boost::asio::awaitable<void> notified(Notify::Waiter& waiter) {
  co_await poll_future<bool>([&](const Waker& w) -> std::optional<bool> {
    if (waiter.poll(w)) return true;
    return std::nullopt;
  });
}
inline boost::asio::awaitable<void> notified(const Notify& notify) {
  auto waiter = notify.waiter();
  co_await notified(waiter);
}

// The next item, or nullopt once every sender is gone and the queue is empty.
template <typename T>
boost::asio::awaitable<std::optional<T>> recv(Receiver<T>& rx) {
  co_return co_await poll_future<std::optional<T>>([&](const Waker& w) { return rx.poll_recv(w); });
}

template <typename T>
boost::asio::awaitable<std::optional<T>> recv(OneshotReceiver<T>& rx) {
  co_return co_await poll_future<std::optional<T>>([&](const Waker& w) { return rx.poll_recv(w); });
}

// True on a change not seen before; false once the sender is gone.
template <typename T>
boost::asio::awaitable<bool> changed(WatchReceiver<T>& rx) {
  co_return co_await poll_future<bool>([&](const Waker& w) { return rx.poll_changed(w); });
}

}  // namespace common::async
