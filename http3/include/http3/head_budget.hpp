#pragma once
// The bytes that request heads being read hold in the whole process. Each connection bounds its
// own (limits::kHeadBytesPerConnection); this bounds their sum, so that many connections cannot
// together hold what one may not: once it is used up, a head that would hold more is refused with
// H3_EXCESSIVE_LOAD, on whatever connection it comes, unless its connection's heads stay within
// their guaranteed share (limits::kHeadBytesGuaranteed), so that a spent budget refuses no
// ordinary request.
#include <atomic>
#include <cstddef>

#include "http3/codes.hpp"

namespace http3 {

class HeadBudget {
 public:
  // The one budget of the process.
  static HeadBudget& process();

  std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  std::size_t cap() const { return cap_.load(std::memory_order_relaxed); }
  bool over() const { return held() > cap(); }
  void take(std::size_t n) { held_.fetch_add(n, std::memory_order_relaxed); }
  void give(std::size_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }
  // Another cap, for tests that reach it without thousands of connections.
  void set_cap(std::size_t cap) { cap_.store(cap, std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> held_{0};
  std::atomic<std::size_t> cap_{limits::kHeadBytesPerProcess};
};

}  // namespace http3
