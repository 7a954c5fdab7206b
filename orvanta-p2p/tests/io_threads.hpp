#pragma once
// An io_context run by two threads for the length of a test: the runtime the server endpoint
// needs for its QUIC side (a thread pool cannot adopt UDP sockets).
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace orv_test {

struct IoThreads {
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{io.get_executor()};
  std::vector<std::thread> threads;

  explicit IoThreads(int n = 2) {
    for (int i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
  }
  boost::asio::any_io_executor get_executor() { return io.get_executor(); }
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
