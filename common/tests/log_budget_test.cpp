#include <gtest/gtest.h>

#include "common/log_budget.hpp"
#include "common/testing/log_capture.hpp"

namespace log_budget_test_file {

namespace {

using common::log::Level;
using common::log::LogBudget;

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
  // The next second: logged again, after the count of what was held back.
  EXPECT_TRUE(budget.admit(Level::Warn, "t", "forged", t0 + std::chrono::seconds(1)));
  EXPECT_EQ(logs.count("WARN t: log lines suppressed: too many like the next one message=forged suppressed=996"), 1u);
  EXPECT_EQ(budget.suppressed(), 0u);
}

}  // namespace

}  // namespace log_budget_test_file
