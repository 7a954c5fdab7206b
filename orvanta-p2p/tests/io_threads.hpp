#pragma once
// An io_context run by two threads for the length of a test: the runtime the server endpoint
// needs for its QUIC side (a thread pool cannot adopt UDP sockets).
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace orv_test {

struct IoThreads {
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{io.get_executor()};
  std::vector<std::thread> threads;

  explicit IoThreads(int n = 2) {
    for (int i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
  }
  boost::asio::any_io_executor get_executor() { return io.get_executor(); }

  // Every thread taken until the hold goes: meanwhile nothing runs on them, as on a machine that
  // gives the server no CPU, and what peers send waits in the kernel.
  class Hold {
   public:
    struct State {
      std::mutex mu;
      std::condition_variable cv;
      std::size_t held = 0;
      bool released = false;
    };
    explicit Hold(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Hold(Hold&&) = default;
    ~Hold() {
      if (!s_) return;
      {
        std::lock_guard l(s_->mu);
        s_->released = true;
      }
      s_->cv.notify_all();
    }

   private:
    std::shared_ptr<State> s_;
  };
  // Returns once every thread is held.
  Hold hold_all() {
    auto s = std::make_shared<Hold::State>();
    for (std::size_t i = 0; i < threads.size(); ++i)
      boost::asio::post(io, [s] {
        std::unique_lock l(s->mu);
        ++s->held;
        s->cv.notify_all();
        s->cv.wait(l, [&] { return s->released; });
      });
    std::unique_lock l(s->mu);
    s->cv.wait(l, [&] { return s->held == threads.size(); });
    return Hold(s);
  }
  // Lets the threads run out of work and joins them.
  void join() {
    work.reset();
    for (auto& t : threads) t.join();
    threads.clear();
  }
  void stop() {
    io.stop();
    join();
  }
  ~IoThreads() { stop(); }
};

}  // namespace orv_test
