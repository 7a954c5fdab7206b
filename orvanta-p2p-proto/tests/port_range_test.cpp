/*
 * Checks parse_port_ranges against two tables: accepted texts with their ranges and the normalized
 * text to_string gives back, and refused texts with the exact error message.
 */
#include <gtest/gtest.h>

#include "orvanta-p2p-proto/port_range.hpp"

namespace port_range_test_file {

using orvanta_p2p_proto::parse_port_ranges;
using orvanta_p2p_proto::PortRange;

TEST(PortRange, ParsesListsOfPortsAndRanges) {
  struct Case {
    const char* in;
    std::vector<PortRange> ranges;
    const char* text;
  };
  // Covers empty pieces, a leading plus, and Unicode spaces (U+00A0, U+3000) around pieces and
  // numbers. A range of equal ends such as "5-5" prints as a single port.
  const Case cases[] = {
      {"49152-65535", {{49152, 65535}}, "49152-65535"},
      {"50000-50010,50020", {{50000, 50010}, {50020, 50020}}, "50000-50010,50020"},
      {"80,,90,", {{80, 80}, {90, 90}}, "80,90"},
      {"+80", {{80, 80}}, "80"},
      {" 7 - 9 ,\u00a07\u3000", {{7, 9}, {7, 7}}, "7-9,7"},
      {"0", {{0, 0}}, "0"},
      {"5-5", {{5, 5}}, "5"},
      {"9,1-3", {{9, 9}, {1, 3}}, "9,1-3"},  // kept in configuration order
  };
  for (const auto& c : cases) {
    auto r = parse_port_ranges(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error();
    EXPECT_EQ(r->ranges, c.ranges) << c.in;
    EXPECT_EQ(r->to_string(), c.text);
  }
}

// The last row holds two bad pieces: 80 parses, 70000 exceeds 65535, and "x" is never reached. The
// message quotes the piece trimmed at its ends but with its inner spaces kept. A dash selects the
// "port or range" wording, so "-5" fails as a range with an empty low end.
TEST(PortRange, ReportsTheFirstBadPiece) {
  struct Case {
    const char* in;
    const char* error;
  };
  const Case cases[] = {
      {"", "PROXY_PORTS must not be empty"},
      {" \t ", "PROXY_PORTS must not be empty"},
      {",,,", "PROXY_PORTS: no valid port ranges parsed"},
      {"60000-50000", "invalid range in PROXY_PORTS: low > high in 60000-50000"},
      {"5x", "invalid port in PROXY_PORTS: expected number or range, got 5x"},
      {"65536", "invalid port in PROXY_PORTS: expected number or range, got 65536"},
      {"+", "invalid port in PROXY_PORTS: expected number or range, got +"},
      {"-5", "invalid port or range in PROXY_PORTS: expected number or range, got -5"},
      {"5-", "invalid port or range in PROXY_PORTS: expected number or range, got 5-"},
      {"1-2-3", "invalid port or range in PROXY_PORTS: expected number or range, got 1-2-3"},
      {"80, 1 - 70000 ,x", "invalid port or range in PROXY_PORTS: expected number or range, got 1 - 70000"},
  };
  for (const auto& c : cases) {
    auto r = parse_port_ranges(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error(), c.error) << c.in;
  }
}

}  // namespace port_range_test_file
