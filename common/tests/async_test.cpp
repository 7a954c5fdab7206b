#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "common/async/channel.hpp"
#include "common/async/notify.hpp"
#include "common/async/oneshot.hpp"
#include "common/async/poll_future.hpp"
#include "common/async/poll_task.hpp"
#include "common/async/poll_timer.hpp"
#include "common/async/strand.hpp"
#include "common/async/watch.hpp"
#include "common/testing/counting_waker.hpp"

namespace async_test_file {

namespace asio = boost::asio;
using namespace common::async;
using namespace asio::experimental::awaitable_operators;

namespace {

using common::testing::CountingWaker;

std::pair<std::shared_ptr<CountingWaker>, Waker> counting() {
  auto c = std::make_shared<CountingWaker>();
  return {c, Waker(c)};
}

// -1: nothing yet, -2: closed.
int item(const std::optional<std::optional<int>>& r) {
  if (!r) return -1;
  return r->value_or(-2);
}

TEST(Notify, NotifyOneStoresOnePermitForTheNextWaiter) {
  Notify n;
  n.notify_one();
  n.notify_one();  // still one permit
  auto [c, w] = counting();
  auto a = n.waiter();
  EXPECT_TRUE(a.poll(w));
  auto b = n.waiter();
  EXPECT_FALSE(b.poll(w));
}

TEST(Notify, NotifyWaitersWakesOnlyRegisteredWaiters) {
  Notify n;
  auto [c, w] = counting();
  auto before = n.waiter();
  EXPECT_FALSE(before.poll(w));
  n.notify_waiters();
  EXPECT_EQ(c->count, 1);
  EXPECT_TRUE(before.poll(w));
  auto after = n.waiter();  // nothing stored for later waiters
  EXPECT_FALSE(after.poll(w));
}

TEST(Notify, RegistrationBeforeTheCheckCatchesANotificationBeforeThePoll) {
  Notify n;
  auto waiter = n.waiter();  // register, then "check the condition" ...
  n.notify_waiters();        // ... the notification lands between check and wait
  auto [c, w] = counting();
  EXPECT_TRUE(waiter.poll(w));
}

TEST(Notify, AnUnobservedNotifyOneIsPassedOnWhenTheWaiterIsDropped) {
  Notify n;
  auto [c, w] = counting();
  auto second = n.waiter();
  EXPECT_FALSE(second.poll(w));
  {
    Notify::Waiter first = n.waiter();  // registered after `second`
    n.notify_one();                     // picks `second` (oldest)
  }
  EXPECT_TRUE(second.poll(w));
  {
    auto a = n.waiter();
    auto b = n.waiter();
    n.notify_one();  // picks a, which is dropped unobserved
  }
  auto c2 = n.waiter();  // a's notification went to b, then (b dropped) became the permit
  EXPECT_TRUE(c2.poll(w));
}

// Waiters leave the waiting order wherever they stand, and moving one keeps its place.
TEST(Notify, WaitersDroppedOrMovedKeepTheOrderOfTheOthers) {
  Notify n;
  auto [c, w] = counting();
  std::optional<Notify::Waiter> first(n.waiter());
  std::optional<Notify::Waiter> middle(n.waiter());
  Notify::Waiter last = n.waiter();
  for (auto* x : {&*first, &*middle, &last}) EXPECT_FALSE(x->poll(w));
  Notify::Waiter moved(std::move(*first));
  first.reset();
  middle.reset();  // leaves from between the two others
  n.notify_one();
  EXPECT_TRUE(moved.poll(w));
  EXPECT_FALSE(last.poll(w));
  n.notify_one();
  EXPECT_TRUE(last.poll(w));
  auto later = n.waiter();  // nobody was left to store a permit for
  EXPECT_FALSE(later.poll(w));
  n.notify_waiters();
  EXPECT_TRUE(later.poll(w));
}

// The notifications of a group share one record: each wakes only its own waiters, in any order
// of registration, and waiters that leave unlink from their own list only.
TEST(LazyNotifyGroup, EachNotificationWakesOnlyItsOwnWaiters) {
  LazyNotifyGroup<3> g;
  EXPECT_FALSE(g.made());
  g.notify_waiters(1);  // nothing made, nobody waits: nothing happens
  EXPECT_FALSE(g.made());
  auto [c, w] = counting();
  auto a0 = g.waiter(0);
  EXPECT_TRUE(g.made());
  auto b2 = g.waiter(2);
  std::optional<Notify::Waiter> gone(g.waiter(0));
  auto a1 = g.waiter(1);
  auto c0 = g.waiter(0);
  for (auto* x : {&a0, &b2, &*gone, &a1, &c0}) EXPECT_FALSE(x->poll(w));
  gone.reset();  // leaves list 0 from its middle
  g.notify_waiters(0);
  EXPECT_EQ(c->count, 2);
  EXPECT_TRUE(a0.poll(w));
  EXPECT_TRUE(c0.poll(w));
  EXPECT_FALSE(a1.poll(w));
  EXPECT_FALSE(b2.poll(w));
  g.notify_waiters(2);
  EXPECT_EQ(c->count, 3);
  EXPECT_TRUE(b2.poll(w));
  EXPECT_FALSE(a1.poll(w));
  auto later0 = g.waiter(0);  // nothing stored for later waiters
  EXPECT_FALSE(later0.poll(w));
  g.notify_waiters(1);
  EXPECT_TRUE(a1.poll(w));
  EXPECT_FALSE(later0.poll(w));
  EXPECT_EQ(c->count, 4);
}

TEST(Channel, ReceiverDrainsQueuedItemsAfterTheLastSenderIsGone) {
  auto [tx, rx] = unbounded_channel<int>();
  auto tx2 = tx;
  EXPECT_FALSE(tx.send(1));
  EXPECT_FALSE(tx2.send(2));
  tx.reset();
  auto [c, w] = counting();
  EXPECT_EQ(item(rx.poll_recv(w)), 1);
  tx2.reset();
  EXPECT_EQ(item(rx.poll_recv(w)), 2);
  auto end = rx.poll_recv(w);
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
}

TEST(Channel, LastSenderGoneWakesAWaitingReceiver) {
  auto [tx, rx] = unbounded_channel<int>();
  auto [c, w] = counting();
  EXPECT_FALSE(rx.poll_recv(w).has_value());
  tx.reset();
  EXPECT_EQ(c->count, 1);
}

TEST(Channel, BoundedTrySendRefusesWhenFullAndAfterTheReceiverIsGone) {
  auto [tx, rx] = bounded_channel<int>(2);
  EXPECT_FALSE(tx.try_send(1));
  EXPECT_FALSE(tx.try_send(2));
  auto full = tx.try_send(3);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->first, TrySendError::Full);
  EXPECT_EQ(full->second, 3);
  rx.try_recv();
  EXPECT_FALSE(tx.try_send(3));
  { auto dead = std::move(rx); }
  auto closed = tx.try_send(4);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->first, TrySendError::Closed);
  EXPECT_TRUE(tx.is_closed());
}

TEST(Watch, ReceiverSeesTheLatestChangeOnceAndTheSenderGoing) {
  auto [tx, rx] = watch_channel<int>(0);
  auto [c, w] = counting();
  EXPECT_FALSE(rx.poll_changed(w).has_value());
  tx.send(1);
  tx.send(2);
  EXPECT_EQ(c->count, 1);
  EXPECT_EQ(rx.poll_changed(w), std::optional<bool>(true));
  EXPECT_EQ(rx.borrow(), 2);
  EXPECT_FALSE(rx.poll_changed(w).has_value());
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.poll_changed(w), std::optional<bool>(false));
}

TEST(Oneshot, DeliversTheValueOrReportsTheDroppedSender) {
  auto [c, w] = counting();
  {
    auto [tx, rx] = oneshot<int>();
    EXPECT_FALSE(rx.poll_recv(w).has_value());
    EXPECT_FALSE(tx.send(7));
    EXPECT_EQ(item(rx.poll_recv(w)), 7);
  }
  {
    auto [tx, rx] = oneshot<int>();
    { auto gone = std::move(tx); }
    auto r = rx.poll_recv(w);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
  }
}

// Runs `io` until the waker was woken; false if it never was (every wait bounded).
bool run_until_woken(asio::io_context& io, const CountingWaker& c, int before) {
  for (int i = 0; i < 2000 && c.count.load() == before; ++i) {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(5));
  }
  return c.count.load() > before;
}

TEST(PollTimer, WakesOnlyOnceTheLatestDeadlineHasPassedWhicheverWayItMoved) {
  asio::io_context io;
  PollTimer timer(io.get_executor());
  auto [c, w] = counting();

  // Moved earlier than the armed wait: woken at the earlier deadline.
  EXPECT_FALSE(timer.poll(common::Instant::now() + std::chrono::hours(1), w));
  const auto soon = common::Instant::now() + std::chrono::milliseconds(2);
  EXPECT_FALSE(timer.poll(soon, w));
  ASSERT_TRUE(run_until_woken(io, *c, 0));
  EXPECT_GE(common::Instant::now(), soon);
  EXPECT_TRUE(timer.poll(soon, w));

  // Moved later than the armed wait: the wait ends at the earlier deadline and goes on to the
  // later one without waking the owner before it.
  const auto near = common::Instant::now() + std::chrono::milliseconds(2);
  const auto later = common::Instant::now() + std::chrono::milliseconds(200);
  EXPECT_FALSE(timer.poll(near, w));
  EXPECT_FALSE(timer.poll(later, w));
  ASSERT_TRUE(run_until_woken(io, *c, 1));
  EXPECT_GE(common::Instant::now(), later);
  EXPECT_TRUE(timer.poll(later, w));
  EXPECT_EQ(c->count.load(), 2);

  // A timer dropped with a wait pending wakes nobody.
  {
    PollTimer gone(io.get_executor());
    EXPECT_FALSE(gone.poll(common::Instant::now() + std::chrono::milliseconds(1), w));
  }
  io.restart();
  io.run();  // ends once the cancelled wait's handler ran
  EXPECT_EQ(c->count.load(), 2);
}

// Records when it was woken, and how often.
struct StampingWaker : Wakeable {
  std::atomic<int> count{0};
  std::atomic<common::Clock::rep> at{0};
  void wake() override {
    at.store(common::Instant::now().tp.time_since_epoch().count());
    ++count;
  }
};

TEST(PollTimer, TimersOfOneRuntimeEachWakeOnceAtTheirOwnDeadlineAndDroppedOnesNever) {
  // More timers due together than one run of the runtime's wait wakes, some moved later, some
  // earlier, some dropped while armed.
  asio::io_context io;
  constexpr int kTimers = 60;
  std::vector<std::unique_ptr<PollTimer>> timers;
  std::vector<std::shared_ptr<StampingWaker>> stamps;
  std::vector<common::Instant> deadlines;
  // Every timer is armed before its deadline (and before the earlier one some are moved from): a
  // setup that a loaded machine made take longer is begun again with more time ahead.
  bool armed_in_time = false;
  for (auto lead = std::chrono::milliseconds(50); !armed_in_time; lead *= 2) {
    ASSERT_LT(lead, std::chrono::seconds(30)) << "the timers could not be armed ahead of their deadlines";
    timers.clear();
    stamps.clear();
    deadlines.clear();
    io.restart();
    io.poll();  // what dropping the last attempt's armed timers left to run
    const auto start = common::Instant::now() + lead;
    std::vector<bool> ready;
    for (int i = 0; i < kTimers; ++i) {
      timers.push_back(std::make_unique<PollTimer>(io.get_executor()));
      stamps.push_back(std::make_shared<StampingWaker>());
      const Waker w(stamps.back());
      // Deadlines out of order, many shared.
      deadlines.push_back(start + std::chrono::milliseconds((i * 7) % 5));
      switch (i % 3) {
        case 0: ready.push_back(timers[i]->poll(deadlines[i] + std::chrono::hours(1), w)); break;
        case 1: ready.push_back(timers[i]->poll(start - std::chrono::milliseconds(10), w)); break;
        default: break;
      }
      ready.push_back(timers[i]->poll(deadlines[i], w));
    }
    armed_in_time = common::Instant::now() < start - std::chrono::milliseconds(10);
    if (armed_in_time) EXPECT_EQ(std::count(ready.begin(), ready.end(), true), 0) << "a timer was ready before its deadline";
  }
  for (int i = 0; i < kTimers; i += 4) timers[i].reset();
  auto all_woken = [&] {
    for (int i = 0; i < kTimers; ++i) {
      if (timers[i] && stamps[i]->count.load() == 0) return false;
    }
    return true;
  };
  for (int i = 0; i < 4000 && !all_woken(); ++i) {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(5));
  }
  for (int i = 0; i < kTimers; ++i) {
    SCOPED_TRACE(i);
    if (!timers[i]) {
      EXPECT_EQ(stamps[i]->count.load(), 0);
      continue;
    }
    EXPECT_EQ(stamps[i]->count.load(), 1);
    EXPECT_GE(stamps[i]->at.load(), deadlines[i].tp.time_since_epoch().count());
    EXPECT_TRUE(timers[i]->poll(deadlines[i], Waker(stamps[i])));
  }

  // A timer armed again after it fired waits again; dropping the last armed one leaves the
  // runtime nothing pending, however far its deadline.
  EXPECT_FALSE(timers[1]->poll(common::Instant::now() + std::chrono::hours(1), Waker(stamps[1])));
  timers.clear();
  io.restart();
  io.run();
  EXPECT_EQ(stamps[1]->count.load(), 1);
}

TEST(PollTimer, OwnersOnSeveralThreadsShareTheRuntimesHeap) {
  // Each owner thread re-arms its timers, earlier and later, while two threads run the waits'
  // handlers; every timer ends up woken for its last deadline.
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> runners;
  for (int i = 0; i < 2; ++i) runners.emplace_back([&] { io.run(); });
  constexpr int kOwners = 3, kPerOwner = 20, kRounds = 30;
  std::vector<std::thread> owners;
  std::atomic<int> woken_last{0};
  for (int o = 0; o < kOwners; ++o) {
    owners.emplace_back([&, o] {
      std::vector<std::unique_ptr<PollTimer>> timers;
      std::vector<std::shared_ptr<StampingWaker>> stamps;
      for (int i = 0; i < kPerOwner; ++i) {
        timers.push_back(std::make_unique<PollTimer>(io.get_executor()));
        stamps.push_back(std::make_shared<StampingWaker>());
      }
      common::Instant last{};
      for (int r = 0; r < kRounds; ++r) {
        last = common::Instant::now() + std::chrono::microseconds(100 * ((r * 13 + o) % 7 + 1));
        for (int i = 0; i < kPerOwner; ++i) (void)timers[i]->poll(last, Waker(stamps[i]));
        if (r % 5 == 4) timers[r % kPerOwner] = std::make_unique<PollTimer>(io.get_executor());
      }
      // Each timer polled with its last deadline until it passed: a wake from an earlier round
      // may come first, but the last deadline's never goes missing.
      for (int i = 0; i < kPerOwner; ++i) {
        for (int tries = 0; tries < 100; ++tries) {
          const int before = stamps[i]->count.load();
          if (timers[i]->poll(last, Waker(stamps[i]))) {
            woken_last.fetch_add(1);
            break;
          }
          for (int spin = 0; spin < 20000 && stamps[i]->count.load() == before; ++spin) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
          }
          if (stamps[i]->count.load() == before) break;  // never woken: the check below fails
        }
      }
    });
  }
  for (auto& t : owners) t.join();
  guard.reset();
  for (auto& t : runners) t.join();
  EXPECT_EQ(woken_last.load(), kOwners * kPerOwner);
}

TEST(PollTask, WakeDuringAPassGivesExactlyOneMorePass) {
  asio::io_context io;
  int passes = 0;
  std::shared_ptr<PollTask> task;
  task = PollTask::spawn(io.get_executor(), [&](const Waker& self) {
    ++passes;
    if (passes == 1) {
      self.wake();
      self.wake();
      task->wake();
    }
    return passes == 3;
  });
  task->wake();  // already scheduled: no extra pass
  io.run();
  EXPECT_EQ(passes, 2);
  task->wake();
  io.restart();
  io.run();
  EXPECT_EQ(passes, 3);
  EXPECT_TRUE(task->finished());
  task->wake();
  io.restart();
  io.run();
  EXPECT_EQ(passes, 3);
}

TEST(PollTask, WakeFromAHandlerRunsAnIdleTaskThereAndNowhereElse) {
  asio::io_context io;
  int passes = 0;
  int depth = 0;
  int deepest = 0;
  std::shared_ptr<PollTask> task;
  task = PollTask::spawn(io.get_executor(), [&](const Waker& self) {
    ++passes;
    deepest = std::max(deepest, ++depth);
    // Woken from a handler while it runs: one more pass after this one, never a nested one.
    if (passes == 3) self.wake_from_handler();
    --depth;
    return false;
  });
  io.run();
  ASSERT_EQ(passes, 1);

  // Outside the runtime's threads it only schedules.
  task->wake_from_handler();
  EXPECT_EQ(passes, 1);
  io.restart();
  io.run();
  EXPECT_EQ(passes, 2);

  // In a handler of the runtime the pass runs before the handler goes on.
  int seen_in_handler = -1;
  asio::post(io, [&] {
    task->wake_from_handler();
    seen_in_handler = passes;
  });
  io.restart();
  io.run();
  EXPECT_EQ(seen_in_handler, 4);  // the third pass woke itself: the fourth ran in the same run
  EXPECT_EQ(passes, 4);
  EXPECT_EQ(deepest, 1);

  // Already scheduled: the handler's wake adds nothing and runs nothing.
  asio::post(io, [&] {
    task->wake_from_handler();
    seen_in_handler = passes;
  });
  task->wake();
  io.restart();
  io.run();
  EXPECT_EQ(seen_in_handler, 4);
  EXPECT_EQ(passes, 5);

  // From inside another task's pass it is an ordinary wake: the task runs after that pass, not in it.
  int other_depth_seen = -1;
  auto other = PollTask::spawn(io.get_executor(), [&](const Waker&) {
    ++depth;
    task->wake_from_handler();
    other_depth_seen = deepest;
    --depth;
    return true;
  });
  io.restart();
  io.run();
  EXPECT_EQ(passes, 6);
  EXPECT_EQ(other_depth_seen, 1);  // the woken pass had not run inside this one
  EXPECT_EQ(deepest, 1);
}

TEST(PollTask, ConcurrentWakesNeverLoseTheLastOne) {
  asio::thread_pool pool(4);
  std::atomic<int> produced{0};
  std::atomic<int> consumed{0};
  constexpr int kItems = 20000;
  auto task = PollTask::spawn(pool.get_executor(), [&](const Waker&) {
    consumed.store(produced.load());
    return consumed.load() == kItems;
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kItems / 4; ++i) {
        ++produced;
        task->wake();
      }
    });
  }
  for (auto& th : threads) th.join();
  pool.join();
  EXPECT_TRUE(task->finished());
  EXPECT_EQ(consumed.load(), kItems);
}

TEST(PollTask, TasksWokenByAPassRunInTheSameHandlerAFewAtATime) {
  asio::io_context io;
  asio::io_context other;
  constexpr int kWoken = 20;
  std::array<int, kWoken> passes{};
  std::vector<std::shared_ptr<PollTask>> woken;
  for (int i = 0; i < kWoken; ++i) {
    woken.push_back(std::make_shared<PollTask>(io.get_executor(), [&passes, i](const Waker&) {
      ++passes[std::size_t(i)];
      return false;
    }));
  }
  int foreign_passes = 0;
  auto foreign = std::make_shared<PollTask>(other.get_executor(), [&](const Waker&) {
    ++foreign_passes;
    return false;
  });
  // A task on a strand of the same runtime runs in that strand, never in another handler.
  auto strand = asio::make_strand(io);
  int stranded_passes = 0;
  bool stranded_in_strand = false;
  auto stranded = std::make_shared<PollTask>(strand, [&](const Waker&) {
    ++stranded_passes;
    stranded_in_strand = strand.running_in_this_thread();
    return false;
  });
  auto waker = PollTask::spawn(io.get_executor(), [&](const Waker&) {
    stranded->wake();
    for (auto& t : woken) t->wake();
    foreign->wake();  // another runtime's task never runs on this one's thread
    return true;
  });
  // One handler: the waking pass, then the first woken tasks; the others wait their turn.
  ASSERT_EQ(io.run_one(), 1u);
  EXPECT_EQ(passes[0], 1);
  EXPECT_EQ(passes[1], 1);
  EXPECT_EQ(passes[std::size_t(kWoken - 1)], 0);
  EXPECT_EQ(foreign_passes, 0);
  EXPECT_EQ(stranded_passes, 0);
  io.run();
  for (int p : passes) EXPECT_EQ(p, 1);
  EXPECT_EQ(foreign_passes, 0);
  EXPECT_EQ(stranded_passes, 1);
  EXPECT_TRUE(stranded_in_strand);
  other.run();
  EXPECT_EQ(foreign_passes, 1);
  // A task woken again after its chained run gets exactly one more pass.
  woken[0]->wake();
  io.restart();
  io.run();
  EXPECT_EQ(passes[0], 2);
}

TEST(PollFuture, CoroutineReceivesItemsSentFromAnotherThread) {
  asio::io_context io;
  auto [tx, rx] = unbounded_channel<int>();
  int sum = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (auto v = co_await recv(rx)) sum += *v;
      },
      asio::detached);
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 1; i <= 1000; ++i) tx.send(i);
  });
  io.run();
  producer.join();
  EXPECT_EQ(sum, 500500);
}

TEST(PollFuture, LosingARaceLeavesTheItemQueued) {
  asio::io_context io;
  auto [tx, rx] = unbounded_channel<int>();
  Notify n;
  bool notify_won = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto r = co_await (recv(rx) || notified(n));
        notify_won = r.index() == 1;
      },
      asio::detached);
  io.poll();
  n.notify_one();
  io.run();
  EXPECT_TRUE(notify_won);
  tx.send(5);
  EXPECT_EQ(item(rx.try_recv()), 5);
}

TEST(PollFuture, NotifyWaitersUnderManyThreadsWakesEveryRegisteredWaiter) {
  // Each round: the waiter registers before reading the flag; the notifier sets the flag, then
  // notifies. No round may hang.
  asio::thread_pool pool(2);
  Notify n;
  std::atomic<int> flag{0};
  std::atomic<int> rounds{0};
  constexpr int kRounds = 2000;
  asio::co_spawn(
      pool,
      [&]() -> asio::awaitable<void> {
        for (int i = 1; i <= kRounds; ++i) {
          for (;;) {
            auto w = n.waiter();
            if (flag.load() >= i) break;
            co_await notified(w);
          }
          ++rounds;
        }
      },
      asio::detached);
  std::thread notifier([&] {
    for (int i = 1; i <= kRounds; ++i) {
      while (rounds.load() < i - 1) std::this_thread::yield();
      flag.store(i);
      n.notify_waiters();
    }
  });
  notifier.join();
  pool.join();
  EXPECT_EQ(rounds.load(), kRounds);
}

// Handlers of one new strand never run beside each other, on a runtime's threads or on another
// kind of executor's.
TEST(Strand, HandlersOfANewStrandNeverOverlap) {
  static constexpr int kThreads = 4, kHandlers = 2000;
  auto check = [](const asio::any_io_executor& strand, auto run) {
    std::atomic<bool> inside{false};
    std::atomic<int> overlaps{0}, ran{0};
    for (int i = 0; i < kHandlers; ++i) {
      asio::post(strand, [&] {
        if (inside.exchange(true)) ++overlaps;
        ++ran;
        inside = false;
      });
    }
    run();
    EXPECT_EQ(ran.load(), kHandlers);
    EXPECT_EQ(overlaps.load(), 0);
  };
  asio::io_context io;
  check(new_strand(io.get_executor()), [&] {
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back([&] { io.run(); });
    for (auto& t : threads) t.join();
  });
  asio::thread_pool pool(kThreads);
  check(new_strand(pool.get_executor()), [&] { pool.join(); });
}

// A runtime's strand is its own strand type, held inline: a copy may be the last one on any
// thread. Here the only order between the two threads is the strand's own count of owners; the
// deletion of a strand of the type-erased executor read as a race to ThreadSanitizer.
TEST(Strand, TheLastCopyOfARuntimesStrandMayGoOnAnyThread) {
  asio::io_context io;
  asio::any_io_executor strand = new_strand(io.get_executor());
  EXPECT_NE(strand.target<asio::strand<asio::io_context::executor_type>>(), nullptr);
  std::atomic<bool> dropped{false};
  std::thread other([copy = strand, &dropped]() mutable {
    while (!dropped.load(std::memory_order_relaxed)) std::this_thread::yield();
    copy = asio::any_io_executor();
  });
  strand = asio::any_io_executor();
  dropped.store(true, std::memory_order_relaxed);
  other.join();
}

}  // namespace

namespace {
// An item as large as a connection driver's event: its ring starts at one slot.
struct LargeItem {
  int value = 0;
  std::array<char, 252> pad{};
};

template <typename T, typename Make, typename Read>
void keeps_order_across_growth(Make make, Read read) {
  auto [tx, rx] = unbounded_channel<T>();
  int next_in = 0, next_out = 0;
  // Interleaved sends and receives wrap the ring; bursts grow it.
  for (int round = 0; round < 50; ++round) {
    for (int i = 0; i < round % 13 + 1; ++i) tx.send(make(next_in++));
    for (int i = 0; i < round % 7 + 1 && next_out < next_in; ++i) {
      auto r = rx.try_recv();
      ASSERT_TRUE(r && *r);
      EXPECT_EQ(read(**r), next_out++);
    }
  }
  while (next_out < next_in) {
    auto r = rx.try_recv();
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(read(**r), next_out++);
  }
  EXPECT_EQ(rx.len(), 0u);
}
}  // namespace

TEST(Channel, KeepsOrderAcrossGrowthAndWrapAround) {
  keeps_order_across_growth<std::string>([](int i) { return std::to_string(i); },
                                         [](const std::string& s) { return std::stoi(s); });
  keeps_order_across_growth<LargeItem>([](int i) { return LargeItem{i}; }, [](const LargeItem& l) { return l.value; });
}

// A ring a burst grew is given back by a receiver gone idle.
TEST(Channel, AGrownRingIsGivenBackByAnIdleReceiver) {
  auto [tx, rx] = unbounded_channel<std::string>();
  for (int i = 0; i < 40; ++i) tx.send(std::to_string(i));
  EXPECT_GE(rx.capacity(), 40u);
  for (int i = 0; i < 40; ++i) {
    auto r = rx.try_recv();
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, std::to_string(i));
  }
  rx.release_idle_memory();
  EXPECT_EQ(rx.capacity(), 0u);
}

}  // namespace async_test_file
