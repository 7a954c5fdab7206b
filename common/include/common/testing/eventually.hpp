#pragma once
// Polls a condition that other threads bring about, with a bound so that a test fails instead of
// hanging when it never holds.
#include <chrono>
#include <thread>

namespace common::testing {

template <typename F>
bool eventually(F cond, std::chrono::milliseconds bound = std::chrono::milliseconds(10000)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

}  // namespace common::testing
