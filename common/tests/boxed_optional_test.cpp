#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "common/boxed_optional.hpp"
#include "common/kept_box.hpp"

using common::BoxedOptional;

// A field updated again and again (a peer's repeated status frames) allocates its box once.
TEST(BoxedOptional, AssigningAValueReusesTheBox) {
  BoxedOptional<std::pair<int, int>> b;
  EXPECT_FALSE(b);
  b = std::pair{1, 2};
  ASSERT_TRUE(b);
  const auto* box = &*b;
  b = std::pair{3, 4};
  EXPECT_EQ(&*b, box);
  EXPECT_EQ(b, (std::pair{3, 4}));
  b.reset();
  EXPECT_EQ(b, std::nullopt);
}

TEST(BoxedOptional, EqualityComparesContents) {
  BoxedOptional<int> a, b;
  EXPECT_TRUE(a == b);
  a = 5;
  EXPECT_FALSE(a == b);
  b = 5;
  EXPECT_TRUE(a == b);
  BoxedOptional<int> copy = a;
  EXPECT_NE(&*copy, &*a);
  EXPECT_TRUE(copy == a);
  b = 6;
  EXPECT_FALSE(a == b);
}

// A value that comes and goes while its owner is busy allocates its box once; the idle release
// gives back an empty box only, and the next value makes one again.
TEST(KeptBox, ReusedWhileBusyReleasedWhenIdleAndMadeAgain) {
  common::KeptBox<std::pair<int, std::string>> k;
  EXPECT_FALSE(k);
  EXPECT_FALSE(k.boxed());
  k.emplace(1, "one");
  ASSERT_TRUE(k);
  const auto* box = &*k;
  k.reset();
  EXPECT_FALSE(k);
  EXPECT_TRUE(k.boxed());
  k.emplace(2, "two");
  EXPECT_EQ(&*k, box);
  // A value in the box keeps it through the idle release.
  k.release_idle();
  ASSERT_TRUE(k);
  EXPECT_EQ(k->second, "two");
  k.reset();
  k.release_idle();
  EXPECT_FALSE(k.boxed());
  EXPECT_FALSE(k);
  k.release_idle();  // nothing to give back
  k.emplace(3, "three");
  ASSERT_TRUE(k);
  EXPECT_EQ(*k, (std::pair<int, std::string>{3, "three"}));
}
