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

// The same for a condition that much work must be done for first, which a loaded (or sanitized)
// machine may take any time over: fails only once `progress()`, a measure of that work, has
// stood still for `bound`.
template <typename F, typename P>
bool eventually_progressing(F cond, P progress, std::chrono::milliseconds bound) {
  auto last = progress();
  auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (auto now = progress(); now != last) {
      last = now;
      end = std::chrono::steady_clock::now() + bound;
    }
  }
  return cond();
}

}  // namespace common::testing
