#pragma once
// Captures log lines for the tests of one executable. The writer is installed once and never
// replaced, so the logger's output record stays reachable (replacing it retires the old one).
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.hpp"

struct CapturedLog {
  std::mutex mu;
  std::vector<std::string> lines;

  static CapturedLog& install() {
    static CapturedLog* log = [] {
      auto* l = new CapturedLog;
      common::log::set_test_writer(*common::log::Filter::parse("trace"), [l](std::string_view line) {
        std::lock_guard g(l->mu);
        l->lines.emplace_back(line);
      });
      return l;
    }();
    return *log;
  }
  void clear() {
    std::lock_guard g(mu);
    lines.clear();
  }
  std::vector<std::string> snapshot() {
    std::lock_guard g(mu);
    return lines;
  }
  std::size_t count(std::string_view text) {
    std::lock_guard g(mu);
    std::size_t n = 0;
    for (const auto& l : lines) n += l.find(text) != std::string::npos;
    return n;
  }
};
