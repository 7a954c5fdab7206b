#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "common/boxed_optional.hpp"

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
