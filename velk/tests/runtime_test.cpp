// The platform binding on a real io_context: the current runtime, re-armed timers, detached tasks
// that end with the runtime, and wake-ups that are never lost under many threads.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "common/async/channel.hpp"
#include "velk/runtime.hpp"

namespace runtime_test_file {

namespace {

namespace asio = boost::asio;
using common::Instant;
using common::async::Waker;
using namespace std::chrono_literals;

struct Flag : common::async::Wakeable {
  std::atomic<int> wakes{0};
  void wake() override { ++wakes; }
};

TEST(PlatformRuntime, CurrentOnlyInsideARunningRuntime) {
  asio::io_context io;
  EXPECT_FALSE(velk::PlatformRuntime::current(io));
  std::shared_ptr<velk::RuntimeBinding> inside;
  asio::post(io, [&] { inside = velk::PlatformRuntime::current(io); });
  io.run();
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->debug(), "PlatformRuntime");
}

TEST(PlatformRuntime, TimerFollowsItsLatestDeadline) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread t([&] { io.run(); });
  auto rt = velk::PlatformRuntime::create(io);
  auto flag = std::make_shared<Flag>();
  Waker waker(flag);

  // Moved later: the old deadline passes without a wake.
  auto timer = rt->create_timer(rt->now() + 10ms);
  timer->reset(rt->now() + 1h);
  EXPECT_FALSE(timer->poll(waker));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(flag->wakes.load(), 0);

  // Moved earlier: it wakes once, and is ready from then on.
  const Instant soon = rt->now() + 20ms;
  timer->reset(soon);
  EXPECT_FALSE(timer->poll(waker));
  for (int i = 0; i < 500 && flag->wakes.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(flag->wakes.load(), 1);
  EXPECT_GE(rt->now(), soon);
  EXPECT_TRUE(timer->poll(waker));
  timer.reset();
  work.reset();
  t.join();
}

// A task body that records its end.
struct Body {
  std::shared_ptr<std::atomic<int>> ended;
  ~Body() {
    if (ended) ++*ended;
  }
};

TEST(PlatformRuntime, TasksLeftWhenTheRuntimeEndsAreDroppedWithTheirReleaseSteps) {
  auto ended = std::make_shared<std::atomic<int>>(0);
  {
    asio::io_context io;
    auto rt = velk::PlatformRuntime::create(io);
    // One waits for ever with its waker stored where only it can reach it, one was never run.
    auto waiting = std::make_shared<Body>();
    waiting->ended = ended;
    auto parked = std::make_shared<Waker>();
    rt->spawn([waiting, parked](const Waker& self) {
      *parked = self;  // a cycle: the body keeps its own waker
      return false;
    });
    io.run();
    auto never_run = std::make_shared<Body>();
    never_run->ended = ended;
    rt->spawn([b = std::move(never_run)](const Waker&) { return true; });
    waiting.reset();
    EXPECT_EQ(ended->load(), 0);
  }
  EXPECT_EQ(ended->load(), 2);
}

// Tasks that finish leave the runtime's list wherever they stand in it (first, last, between
// others), their bodies released at once; the ones still waiting end with the runtime.
TEST(PlatformRuntime, FinishedTasksAreReleasedAtOnceAndOnlyTheWaitingOnesEndWithTheRuntime) {
  auto ended = std::make_shared<std::atomic<int>>(0);
  {
    asio::io_context io;
    auto rt = velk::PlatformRuntime::create(io);
    auto parked = std::make_shared<std::vector<Waker>>();
    // Spawned in this order: finishes, waits, finishes, waits, finishes.
    for (int i = 0; i < 5; ++i) {
      auto b = std::make_shared<Body>();
      b->ended = ended;
      const bool finishes = i % 2 == 0;
      rt->spawn([b = std::move(b), parked, finishes](const Waker& self) {
        if (finishes) return true;
        parked->push_back(self);  // a cycle: the body's waker kept where only it can reach it
        return false;
      });
    }
    io.run();
    EXPECT_EQ(ended->load(), 3);
    io.restart();
    // A late task after the others finished still runs and is released.
    auto late = std::make_shared<Body>();
    late->ended = ended;
    rt->spawn([late = std::move(late)](const Waker&) { return true; });
    io.run();
    EXPECT_EQ(ended->load(), 4);
    parked.reset();
  }
  EXPECT_EQ(ended->load(), 6);
}

TEST(PlatformRuntime, LostWakeupStressEveryMessageIsSeen) {
  constexpr int kProducers = 4, kMessages = 5000;
  asio::io_context io;
  auto rt = velk::PlatformRuntime::create(io);
  auto [tx, rx] = common::async::unbounded_channel<int>();
  auto received = std::make_shared<std::atomic<int>>(0);
  auto done = std::make_shared<std::atomic<bool>>(false);
  rt->spawn([rx = std::make_shared<common::async::Receiver<int>>(std::move(rx)), received, done](const Waker& self) {
    for (;;) {
      auto r = rx->poll_recv(self);
      if (!r) return false;  // woken by the next send
      if (!*r) {
        done->store(true);
        return true;
      }
      ++*received;
    }
  });
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> pool;
  for (int i = 0; i < 4; ++i) pool.emplace_back([&] { io.run(); });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([tx = tx] () mutable {
      for (int i = 0; i < kMessages; ++i) tx.send(i);
    });
  for (auto& p : producers) p.join();
  tx.reset();
  for (int i = 0; i < 1000 && !done->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  work.reset();
  for (auto& t : pool) t.join();
  EXPECT_TRUE(done->load());
  EXPECT_EQ(received->load(), kProducers * kMessages);
}

}  // namespace

}  // namespace runtime_test_file
