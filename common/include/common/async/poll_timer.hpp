#pragma once
// A timer that poll-style code can wait on: poll(deadline, waker) is ready once the deadline
// has passed, and otherwise wakes the waker when it passes, or earlier: a deadline moved later
// keeps the earlier wait, after which the owner polls again and waits for the rest.
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/async/waker.hpp"
#include "common/time.hpp"

namespace common::async {

class PollTimer {
 public:
  explicit PollTimer(boost::asio::any_io_executor executor);
  ~PollTimer();
  PollTimer(const PollTimer&) = delete;

  bool poll(Instant deadline, const Waker& waker);

 private:
  struct Shared {
    std::mutex mu;
    Waker waker;
  };
  boost::asio::steady_timer timer_;
  std::shared_ptr<Shared> shared_;
  std::optional<Instant> armed_;
};

}  // namespace common::async
