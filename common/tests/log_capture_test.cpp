// The shared test log capture: per-start filters, clearing, lines from other threads, and its end
// with the test that started it.
#include "common/testing/log_capture.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "common/log.hpp"

namespace log_capture_test_file {

namespace {

using common::testing::LogCapture;

TEST(LogCapture, KeepsWhatTheFilterOfThisStartEnables) {
  auto& logs = LogCapture::start("debug");
  ORV_TRACE("a::b", "too verbose");
  ORV_DEBUG("a::b", "kept debug", common::log::kv("n", 1));
  ORV_WARN("a::b", "kept warn");
  EXPECT_EQ(logs.lines().size(), 2u);
  EXPECT_EQ(logs.count("kept"), 2u);
  EXPECT_FALSE(logs.contains("too verbose"));
  EXPECT_EQ(logs.events(), (std::vector<std::string>{"DEBUG a::b: kept debug n=1", "WARN a::b: kept warn"}));
  ASSERT_EQ(logs.matching("n=1").size(), 1u);
  EXPECT_NE(logs.matching("n=1")[0].find("DEBUG a::b: kept debug"), std::string::npos);

  // A later start clears and applies its own filter to the same writer.
  auto& again = LogCapture::start("warn,a::b=trace");
  EXPECT_EQ(&again, &logs);
  EXPECT_TRUE(again.lines().empty());
  ORV_TRACE("a::b::c", "below a::b");
  ORV_INFO("a::bc", "not below a::b");
  ORV_ERROR("x", "error elsewhere");
  EXPECT_EQ(again.count("below a::b"), 1u);  // a::bc is not below a::b: only warn and up
  EXPECT_EQ(again.lines().size(), 2u);
  EXPECT_TRUE(again.contains("error elsewhere"));
  EXPECT_FALSE(again.contains("not below"));

  again.clear();
  EXPECT_TRUE(again.lines().empty());
}

TEST(LogCapture, TakesLinesFromOtherThreads) {
  auto& logs = LogCapture::start();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 50; ++i) ORV_TRACE("threads", "from a thread");
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(logs.count("from a thread"), 200u);
}

// Two tests in this order, run in one process: the capture of the first must not reach the second.
TEST(LogCaptureEnd, AStartsACapture) {
  auto& logs = LogCapture::start("trace");
  ORV_TRACE("a::b", "kept while the test runs");
  EXPECT_EQ(logs.count("kept while"), 1u);
}

TEST(LogCaptureEnd, BRunsWithLoggingOffAndNoLinesLeft) {
  EXPECT_FALSE(common::log::enabled(common::log::Level::Error, "a::b"));
  // A new start puts the writer back.
  auto& logs = LogCapture::start("trace");
  ORV_TRACE("a::b", "a line of this test");
  EXPECT_EQ(logs.lines().size(), 1u);
}

}  // namespace

}  // namespace log_capture_test_file
