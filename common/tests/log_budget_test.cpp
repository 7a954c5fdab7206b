#include <gtest/gtest.h>

#include "common/log_budget.hpp"
#include "common/testing/log_capture.hpp"

namespace log_budget_test_file {

namespace {

using common::IpAddr;
using common::SocketAddr;
using common::log::Level;
using common::log::LogBudget;
using common::log::SourceLogBudget;

TEST(LogBudget, FirstFewPerSecondThenACountWithTheNextLine) {
  auto& logs = common::testing::LogCapture::start("warn");
  LogBudget budget;
  const common::Instant t0 = common::Instant::now();
  int admitted = 0;
  for (int i = 0; i < 1000; ++i) admitted += budget.admit(Level::Warn, "t", "forged", t0);
  EXPECT_EQ(admitted, 5);
  EXPECT_EQ(budget.suppressed(), 995u);
  EXPECT_EQ(logs.count("log lines suppressed"), 0u);
  // Still within the second: nothing more.
  EXPECT_FALSE(budget.admit(Level::Warn, "t", "forged", t0 + std::chrono::milliseconds(999)));
  // The next second: logged again, after the count of what was held back, which is one of that
  // second's few.
  const common::Instant t1 = t0 + std::chrono::seconds(1);
  EXPECT_TRUE(budget.admit(Level::Warn, "t", "forged", t1));
  EXPECT_EQ(logs.count("WARN t: log lines suppressed: too many like the next one message=forged suppressed=996"), 1u);
  EXPECT_EQ(budget.suppressed(), 0u);
  admitted = 1;
  for (int i = 0; i < 1000; ++i) admitted += budget.admit(Level::Warn, "t", "forged", t1);
  EXPECT_EQ(admitted + logs.count("log lines suppressed"), LogBudget::kPerSecond);
}

SocketAddr v4(uint32_t n, uint16_t port = 443) { return SocketAddr(IpAddr::v4_from_u32(0x0a000000u + n), port); }

// A flood from one address: a few lines a second whatever its ports, then the count.
TEST(SourceLogBudget, FirstFewPerSecondPerSource) {
  auto& logs = common::testing::LogCapture::start("info");
  SourceLogBudget budget;
  const common::Instant t0 = common::Instant::now();
  int admitted = 0;
  for (uint16_t i = 0; i < 1000; ++i) admitted += budget.admit(v4(1, uint16_t(1000 + i)), Level::Warn, "t", "failed", t0);
  EXPECT_EQ(admitted, int(SourceLogBudget::kPerSecond));
  EXPECT_EQ(budget.suppressed(), 1000u - SourceLogBudget::kPerSecond);
  // The same address mapped into IPv6 is the same source.
  const SocketAddr mapped(IpAddr::v4_from_u32(0x0a000001u).to_v6_mapped(), 9);
  EXPECT_FALSE(budget.admit(mapped, Level::Warn, "t", "failed", t0));
  // Another source still has its own few. Two sources share a window by a keyed hash one time in
  // kWindows: take the first that does not.
  uint64_t held_back = 996;
  uint32_t other = 2;
  while (!budget.admit(v4(other), Level::Warn, "t", "failed", t0)) {
    ++held_back;
    ASSERT_LT(++other, 10u);
  }
  // What was held back is counted once, with the first line of the next second.
  EXPECT_EQ(logs.count("log lines suppressed"), 0u);
  EXPECT_TRUE(budget.admit(v4(1), Level::Warn, "t", "failed", t0 + std::chrono::seconds(1)));
  EXPECT_EQ(logs.count("WARN t: log lines suppressed: too many like the next one message=failed suppressed=" +
                       std::to_string(held_back)),
            1u);
  EXPECT_EQ(budget.suppressed(), 0u);
  EXPECT_TRUE(budget.admit(v4(other), Level::Warn, "t", "failed", t0 + std::chrono::seconds(1)));
  EXPECT_EQ(logs.count("log lines suppressed"), 1u);
}

// A flood spread over many addresses (spoofed sources cost nothing) still writes a bounded
// number of lines, count lines included, and the table of sources does not grow.
TEST(SourceLogBudget, ManySourcesTogetherStayUnderTheTotal) {
  auto& logs = common::testing::LogCapture::start("info");
  SourceLogBudget budget;
  const common::Instant t0 = common::Instant::now();
  // Lines written in a second: those admitted, and the count lines the budget writes itself.
  const auto written = [&](std::size_t admitted) { return admitted + logs.count("log lines suppressed"); };
  for (int second = 0; second < 3; ++second) {
    logs.clear();
    std::size_t admitted = 0;
    for (uint32_t n = 0; n < 100000; ++n)
      admitted += budget.admit(v4(n), Level::Warn, "t", "failed", t0 + std::chrono::seconds(second));
    EXPECT_EQ(written(admitted), SourceLogBudget::kTotalPerSecond) << second;
    // After the first second, one of them counts the lines the second before held back.
    EXPECT_EQ(logs.count("log lines suppressed"), second == 0 ? 0u : 1u) << second;
  }
  // Sixteen sources, each as fast as it can, and a count held back in every second: still the total.
  SourceLogBudget sixteen;
  for (int second = 0; second < 3; ++second) {
    logs.clear();
    std::size_t admitted = 0;
    for (int round = 0; round < 100; ++round)
      for (uint32_t n = 0; n < 16; ++n)
        admitted += sixteen.admit(v4(n), Level::Warn, "t", "failed",
                                  t0 + std::chrono::seconds(second) + std::chrono::milliseconds(round));
    EXPECT_LE(written(admitted), SourceLogBudget::kTotalPerSecond) << second;
  }
  // IPv6 sources count by their /64: one host cannot pass for many.
  SourceLogBudget v6;
  int admitted = 0;
  for (uint16_t i = 0; i < 1000; ++i) {
    std::array<uint8_t, 16> b{0x20, 0x01, 0x0d, 0xb8};
    b[14] = uint8_t(i >> 8);
    b[15] = uint8_t(i);
    admitted += v6.admit(SocketAddr(IpAddr::v6(b), 443), Level::Warn, "t", "failed", t0);
  }
  EXPECT_EQ(admitted, int(SourceLogBudget::kPerSecond));
  static_assert(sizeof(SourceLogBudget) <= 8192, "a fixed table, whatever the number of sources");
}

// Lines the filter leaves out (here: no output wants any) cost nothing and are not counted.
TEST(SourceLogBudget, LinesTheFilterDropsAreNotCounted) {
  ASSERT_FALSE(common::log::enabled(Level::Error, "t"));
  SourceLogBudget budget;
  const common::Instant t0 = common::Instant::now();
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(budget.admit(v4(1), Level::Error, "t", "closed", t0));
  EXPECT_EQ(budget.suppressed(), 0u);
}

}  // namespace

}  // namespace log_budget_test_file
