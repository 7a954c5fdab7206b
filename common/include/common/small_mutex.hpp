#pragma once
// A mutex in one 32-bit word, for the records every connection keeps several of (its state, its
// channels, its notifications, its timer): std::mutex takes 40 bytes, and an idle server holds
// thousands of each. Uncontended, locking is one compare-exchange and unlocking one exchange; a
// thread that finds it held spins briefly and then sleeps in the kernel (std::atomic::wait), as
// std::mutex does. Not recursive, no fairness; meets Lockable, so lock_guard and unique_lock
// take it.
#include <atomic>
#include <cstdint>

namespace common {

class SmallMutex {
 public:
  SmallMutex() = default;
  SmallMutex(const SmallMutex&) = delete;
  SmallMutex& operator=(const SmallMutex&) = delete;

  void lock() noexcept {
    uint32_t seen = kFree;
    if (state_.compare_exchange_strong(seen, kLocked, std::memory_order_acquire, std::memory_order_relaxed)) return;
    lock_contended(seen);
  }
  bool try_lock() noexcept {
    uint32_t seen = kFree;
    return state_.compare_exchange_strong(seen, kLocked, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void unlock() noexcept {
    if (state_.exchange(kFree, std::memory_order_release) == kSleepers) state_.notify_one();
  }

 private:
  // Free, held, held with threads that may sleep on it (the unlock then wakes one).
  static constexpr uint32_t kFree = 0, kLocked = 1, kSleepers = 2;
  static constexpr int kSpins = 64;

  void lock_contended(uint32_t seen) noexcept {
    // Critical sections are short: the holder is usually about to let go.
    for (int i = 0; i < kSpins && seen == kLocked; ++i) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      seen = state_.load(std::memory_order_relaxed);
      if (seen == kFree &&
          state_.compare_exchange_strong(seen, kLocked, std::memory_order_acquire, std::memory_order_relaxed))
        return;
    }
    // From here on the word says that somebody may sleep, so every unlock wakes one; whoever
    // takes the lock this way keeps saying so (it cannot know whether others still sleep).
    while (state_.exchange(kSleepers, std::memory_order_acquire) != kFree) state_.wait(kSleepers, std::memory_order_relaxed);
  }

  std::atomic<uint32_t> state_{kFree};
};

}  // namespace common
