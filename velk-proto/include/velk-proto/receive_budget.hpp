#pragma once
// Connection receive credit shared by the connections of a process. Each connection may always
// hold `guaranteed_window` bytes of stream data unread (its initial MAX_DATA window, which no
// budget can take back); a connection whose peer keeps using up its window while its data is read
// may grow it towards the configured receive window, but only with credit taken from here. It
// gives the credit back once it has gone quiet (what it never announced at once, the rest as its
// peer's data is read, since an announced limit cannot be taken back) and when it ends. So what
// all connections together can make the process hold is at most `capacity` plus
// `guaranteed_window` for each, and a new connection always has its guaranteed window, however
// much others took. Shared read-only through the transport configuration; the count it keeps is
// one atomic, touched only when a connection's window grows or shrinks, or it ends.
#include <atomic>
#include <cstdint>

namespace velk_proto {

class ReceiveBudget {
 public:
  ReceiveBudget(uint64_t capacity, uint64_t guaranteed_window)
      : capacity_(capacity), guaranteed_window_(guaranteed_window) {}
  ReceiveBudget(const ReceiveBudget&) = delete;
  ReceiveBudget& operator=(const ReceiveBudget&) = delete;

  uint64_t capacity() const { return capacity_; }
  uint64_t guaranteed_window() const { return guaranteed_window_; }
  // Credit held by connections now.
  uint64_t held() const { return held_.load(std::memory_order_relaxed); }

  // Takes at most n of what is left; returns what it took.
  uint64_t take_up_to(uint64_t n) {
    uint64_t cur = held_.load(std::memory_order_relaxed);
    for (;;) {
      const uint64_t left = cur < capacity_ ? capacity_ - cur : 0;
      const uint64_t take = n < left ? n : left;
      if (take == 0) return 0;
      if (held_.compare_exchange_weak(cur, cur + take, std::memory_order_relaxed)) return take;
    }
  }
  void give(uint64_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }

 private:
  const uint64_t capacity_;
  const uint64_t guaranteed_window_;
  std::atomic<uint64_t> held_{0};
};

}  // namespace velk_proto
