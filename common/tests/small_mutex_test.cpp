// SmallMutex: exclusion, try_lock, and the wake-up of threads that went to sleep on it.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "common/small_mutex.hpp"

namespace {

static_assert(sizeof(common::SmallMutex) == 4);

// try_lock takes a free lock and fails on a held one, from the same thread as from another.
TEST(SmallMutex, TryLockTakesOnlyAFreeLock) {
  common::SmallMutex mu;
  ASSERT_TRUE(mu.try_lock());
  EXPECT_FALSE(mu.try_lock());
  bool other = true;
  std::thread([&] { other = mu.try_lock(); }).join();
  EXPECT_FALSE(other);
  mu.unlock();
  std::thread([&] {
    other = mu.try_lock();
    if (other) mu.unlock();
  }).join();
  EXPECT_TRUE(other);
}

// Threads that contend long enough to sleep on the lock still take it one at a time, and a
// release wakes the sleepers (the run ends).
TEST(SmallMutex, ExcludesAndWakesContendingThreads) {
  common::SmallMutex mu;
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  long counter = 0;  // plain: only the lock orders the increments
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard lock(mu);
        const long seen = counter;
        // Held for a while now and then, so that the others give up spinning and sleep.
        if (i % 1000 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        counter = seen + 1;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter, long(kThreads) * kRounds);
  ASSERT_TRUE(mu.try_lock());
  EXPECT_FALSE(mu.try_lock());
  mu.unlock();
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
}

}  // namespace
