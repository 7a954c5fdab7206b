/*
 * Checks the reading of .env files: how lines become entries, where parsing stops, when a value
 * counts as set, and which file a search up the directories finds. Only the search test touches
 * the disk, in a directory it removes at the end.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "common/dotenv.hpp"

namespace dotenv_test_file {

using common::dotenv::Entry;

TEST(Dotenv, ParsesLinesUntilTheFirstBadOne) {
  const char* text =
      "# comment\n"
      "\n"
      "A=plain value  \n"
      "export B = 'single # kept' \n"
      "C=\"line\\nnext \\\"q\\\" \\\\\" # comment\n"
      "D=x # trailing comment\n"
      "E=\r\n"
      "F.G_1=a#b\n"
      "this line is bad\n"
      "H=never\n";
  // A # starts a comment only after a space, so a#b stays whole. H is absent because nothing after
  // the bad line is read.
  std::vector<Entry> want = {{"A", "plain value"}, {"B", "single # kept"}, {"C", "line\nnext \"q\" \\"},
                             {"D", "x"},           {"E", ""},              {"F.G_1", "a#b"}};
  EXPECT_EQ(common::dotenv::parse(text), want);
  // Lines count from 1, with comments and blank ones included.
  EXPECT_EQ(common::dotenv::parse_lines(text).stopped_at_line, 9u);
  EXPECT_FALSE(common::dotenv::parse_lines("A=1\n\n# end\n").stopped_at_line.has_value());
}

TEST(Dotenv, StopsAtMalformedValues) {
  // Each text ends in a valid line, so an empty result shows that parsing stopped and did not skip
  // ahead.
  for (const char* bad : {"K='open\nL=1\n", "K=\"\\q\"\nL=1\n", "K=\"a\" b\nL=1\n", "1K=v\nL=1\n", "K v\nL=1\n", "=v\nL=1\n"})
  {
    EXPECT_TRUE(common::dotenv::parse(bad).empty()) << bad;
    EXPECT_EQ(common::dotenv::parse_lines(bad).stopped_at_line, 1u) << bad;
  }
}

// An empty value counts as unset, as every setting reads it, so that the file's value applies.
TEST(Dotenv, ABlankValueCountsAsUnset) {
  struct Case {
    const char* value;
    bool set;
  };
  // Unicode spaces are blank as well, but "0" and "false" are set: the check is for content, not
  // truth.
  const Case cases[] = {{nullptr, false}, {"", false},  {" \t\r\n", false}, {"\u00a0\u3000", false},
                        {"0", true},      {" x ", true}, {"false", true},      {"\xff", true}};
  for (const auto& c : cases) EXPECT_EQ(common::dotenv::is_set(c.value), c.set) << (c.value ? c.value : "(unset)");
}

TEST(Dotenv, FindsTheNearestFileUpwards) {
  // The process id keeps runs at the same time apart.
  auto root = std::filesystem::temp_directory_path() / ("dotenv-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "a" / "b");
  std::filesystem::create_directories(root / "a" / "b" / ".env");  // a directory named .env does not count
  std::ofstream(root / ".env") << "X=1\n";
  EXPECT_EQ(common::dotenv::find(root / "a" / "b"), root / ".env");
  std::ofstream(root / "a" / ".env") << "X=2\n";
  EXPECT_EQ(common::dotenv::find(root / "a" / "b"), root / "a" / ".env");
  std::filesystem::remove_all(root);
}

}  // namespace dotenv_test_file
