#pragma once
// A waker target that counts its wakes, which may come from any thread.
#include <atomic>

#include "common/async/waker.hpp"

namespace common::testing {

struct CountingWaker : async::Wakeable {
  std::atomic<int> count{0};
  void wake() override { count.fetch_add(1, std::memory_order_relaxed); }
};

}  // namespace common::testing
