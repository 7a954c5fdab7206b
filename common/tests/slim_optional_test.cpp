// SlimOptional against std::optional, and the check that no value stored in one is its sentinel.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "common/slim_optional.hpp"
#include "common/time.hpp"

using common::Instant;
using common::SlimOptional;
using namespace std::chrono_literals;

namespace {

using Received = std::pair<uint64_t, Instant>;
const Instant t0 = Instant::from_nanos(1'000'000'000'000);

static_assert(sizeof(SlimOptional<uint64_t>) == 8 && sizeof(SlimOptional<Instant>) == 8 &&
              sizeof(SlimOptional<common::Duration>) == 8);

// A slim optional reads, compares and converts as std::optional does; its empty state is the
// value its fields never take.
TEST(SlimOptional, ActsAsAnOptional) {
  SlimOptional<uint64_t> n;
  EXPECT_FALSE(n);
  EXPECT_EQ(n, std::nullopt);
  EXPECT_EQ(n.value_or(7), 7u);
  EXPECT_EQ(std::optional<uint64_t>(n), std::nullopt);
  for (uint64_t v : {uint64_t{0}, uint64_t{1}, (uint64_t{1} << 62) - 1, UINT64_MAX - 1}) {
    n = v;
    ASSERT_TRUE(n.has_value()) << v;
    EXPECT_EQ(*n, v);
    EXPECT_EQ(n, v);
    EXPECT_EQ(n, std::optional<uint64_t>(v));
    EXPECT_NE(n, std::nullopt);
    EXPECT_EQ(n.get(), std::optional<uint64_t>(v));
  }
  n.reset();
  EXPECT_FALSE(n.has_value());
  n = std::optional<uint64_t>(5);
  EXPECT_EQ(n, 5u);
  n = std::optional<uint64_t>();
  EXPECT_FALSE(n);

  SlimOptional<Instant> at;
  EXPECT_FALSE(at);
  at = t0;
  EXPECT_EQ(at, t0);
  EXPECT_EQ(*at + 1s, t0 + 1s);
  at = std::nullopt;
  EXPECT_FALSE(at);

  SlimOptional<common::Duration> d = std::optional<common::Duration>(std::chrono::seconds(3));
  EXPECT_EQ(d, std::chrono::seconds(3));  // against other units, as std::optional
  EXPECT_EQ(d, SlimOptional<common::Duration>(3s));
  d = 2s;  // assigned in other units, as std::optional
  EXPECT_EQ(d, 2000ms);
  d = common::Duration::zero();
  EXPECT_TRUE(d);
  EXPECT_NE(d, SlimOptional<common::Duration>());
}

// A record whose sentinel is marked by one field reads as present whatever its other fields hold.
TEST(SlimOptional, RecordMarkedByOneField) {
  SlimOptional<std::pair<uint64_t, Instant>> r;
  EXPECT_FALSE(r);
  r = std::pair{uint64_t{7}, Instant{common::Clock::time_point::min()}};
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, 7u);
  r.reset();
  EXPECT_EQ(r, std::nullopt);
}

// Storing the value that stands for none would read back as none, silently: every way in aborts.
TEST(SlimOptionalDeathTest, StoringTheSentinelAborts) {
  EXPECT_DEATH((void)SlimOptional<uint64_t>(UINT64_MAX), "sentinel");
  EXPECT_DEATH((void)SlimOptional<uint64_t>(std::optional<uint64_t>(UINT64_MAX)), "sentinel");
  EXPECT_DEATH(
      {
        SlimOptional<common::Duration> d;
        d = common::Duration(-1);
      },
      "sentinel");
  EXPECT_DEATH(
      {
        SlimOptional<Instant> at;
        at = std::optional<Instant>(Instant{common::Clock::time_point::min()});
      },
      "sentinel");
  EXPECT_DEATH(
      {
        SlimOptional<Received> r;
        r.emplace(Received(UINT64_MAX, t0));
      },
      "sentinel");
}

}  // namespace
