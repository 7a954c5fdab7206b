#pragma once
// The shared test log capture under the names the older end-to-end tests use; new tests take
// common::testing::LogCapture directly.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/testing/log_capture.hpp"

struct CapturedLog {
  static CapturedLog& install() {
    static CapturedLog log{&common::testing::LogCapture::start()};
    return log;
  }
  void clear() { capture->clear(); }
  std::vector<std::string> snapshot() { return capture->lines(); }
  std::size_t count(std::string_view text) { return capture->count(text); }

  common::testing::LogCapture* capture;
};
