#include <gtest/gtest.h>

#include "common/text.hpp"

namespace text_test_file {

using namespace common;

TEST(Text, TrimsUnicodeWhiteSpace) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"  a b \t\r\n", "a b"},
      {"\u00a0x\u3000", "x"},
      {"\u2000\u200a\u2028\u2029\u202f\u205f\u1680\u0085\u000b\u000cx", "x"},
      {"x\u200b", "x\u200b"},  // zero width space is not white space
      {"\u00e9", "\u00e9"},
      {" \u00a0 ", ""},
      {"", ""},
      {"\xff ", "\xff"},  // ill-formed bytes are kept, not trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.in), c.out);
}

TEST(Text, ChecksUtf8) {
  for (std::string_view ok : {"", "abc", "\u00e9\u3000\U0001F600", "\xf4\x8f\xbf\xbf"}) EXPECT_TRUE(is_valid_utf8(ok)) << ok;
  for (std::string_view bad : {"\xff", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "a\x80"})
    EXPECT_FALSE(is_valid_utf8(bad));
  EXPECT_EQ(utf8_lossy("a\xffz"), "a\ufffdz");
  EXPECT_EQ(utf8_lossy("ok\u00e9"), "ok\u00e9");
}

TEST(Text, EscapesWhatWouldBreakALineOrReachTheTerminal) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"plain text, 100% ok", "plain text, 100% ok"},
      {std::string_view("a\nb\r\tc\0", 7), "a\\x0ab\\x0d\\x09c\\x00"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {"back\\slash \\x0a", "back\\\\slash \\\\x0a"},  // a literal \x0a cannot pass for an escape
      {"\u00e9\u3000\U0001F600\u00a0", "\u00e9\u3000\U0001F600\u00a0"},
      {"\u009b\u0085", "\\xc2\\x9b\\xc2\\x85"},  // C1 controls
      // Bidirectional controls, which would reorder the line in a viewer; their neighbours stay.
      {"a\u202eb\u2066c\u2069", "a\\xe2\\x80\\xaeb\\xe2\\x81\\xa6c\\xe2\\x81\\xa9"},
      {"\u202a\u202d\u2067\u2068\u200e\u200f\u061c",
       "\\xe2\\x80\\xaa\\xe2\\x80\\xad\\xe2\\x81\\xa7\\xe2\\x81\\xa8\\xe2\\x80\\x8e\\xe2\\x80\\x8f\\xd8\\x9c"},
      {"\u2029\u2065\u206a\u202f", "\u2029\u2065\u206a\u202f"},
      {"a\xffz\xe2\x82", "a\\xffz\\xe2\\x82"},
      {"\xc0\xaf", "\\xc0\\xaf"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string out = "prefix:";
    append_escaped(out, c.in);
    EXPECT_EQ(out, "prefix:" + std::string(c.out)) << c.in;
  }
}

TEST(Text, CutsUtf8AtACharacterBoundary) {
  EXPECT_EQ(utf8_prefix("abcdef", 3), "abc");
  EXPECT_EQ(utf8_prefix("ab", 3), "ab");
  EXPECT_EQ(utf8_prefix("a\u00e9b", 2), "a");            // not inside the two bytes of \u00e9
  EXPECT_EQ(utf8_prefix("a\U0001F600b", 4), "a");        // nor inside four
  EXPECT_EQ(utf8_prefix("a\U0001F600b", 5), "a\U0001F600");
  EXPECT_EQ(utf8_prefix("\x80\x80\x80\x80\x80", 2), "\x80\x80");  // broken text is cut where asked
}

}  // namespace text_test_file
