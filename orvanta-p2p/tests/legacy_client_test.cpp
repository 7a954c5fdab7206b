/*
 * Runs the client check over a table of description strings and compares each answer with the
 * expected flag; the rows share no state, so their order is free.
 */
#include <gtest/gtest.h>

#include "orvanta-p2p/server/client_version.hpp"

namespace legacy_client_test_file {

using orvanta_p2p::server::is_legacy_client;

TEST(LegacyClient, DecisionTable) {
  struct Case {
    // Empty optional means no description at all, a separate input from an empty string, though
    // both count as legacy.
    std::optional<std::string_view> description;
    bool legacy;
  };
  // The cutoff falls between 1.0.0-rc.2 (legacy) and 1.0.0-rc.3 (not); rc.10 is not legacy either,
  // so the number must be compared as a number, since as text "10" sorts before "2". A part of
  // 18446744073709551615 still fits 64 bits, while one more makes the version unreadable and the
  // answer false.
  const Case cases[] = {
      {std::nullopt, true},
      {"", true},
      {" \t ", true},
      {"\u3000", true},  // Unicode white space only
      {"Mozilla/5.0 (X11; Linux x86_64)", false},
      {"orvanta-app", false},
      {"orvanta-/0.1.0", true},
      {"  orvanta-app/0.9.1  ", true},
      {"orvanta-app/  0.9.1 ", true},
      {"orvanta-app/0.0.0", true},
      {"orvanta-app/1.0.0", false},
      {"orvanta-app/1.0.0-rc.2", true},
      {"orvanta-app/1.0.0-rc", true},
      {"orvanta-app/1.0.0-beta.7", true},
      {"orvanta-app/1.0.0-RC.1", true},
      {"orvanta-app/1.0.0-rc.3", false},
      {"orvanta-app/1.0.0-rc.10", false},
      {"orvanta-app/1.0.0-rc1", false},
      {"orvanta-app/1.0.0-rc1-x", false},
      {"orvanta-app/1.0.0-rc.2.1", false},
      {"orvanta-app/1.0.0-alpha.x", false},
      {"orvanta-app/1.0.0-rc.", false},
      {"orvanta-app/1.0.0-", true},
      {"orvanta-app/1.0.0-rc.2+build.7", true},
      {"orvanta-app/1.0.0+build", false},
      {"orvanta-app/1.1.0-alpha", false},
      {"orvanta-app/2.0.0-alpha", false},
      {"orvanta-app/0.9", false},
      {"orvanta-app/0.9.1.2", false},
      {"orvanta-app/v0.9.1", false},
      {"orvanta-app/0..1", false},
      {"orvanta-app/0.9.1 other/1.0", false},
      {"orvanta-app/18446744073709551616.0.0", false},
      {"orvanta-app/0.0.18446744073709551615", true},
      {"orvanta-app/1.0.0-rc.18446744073709551616", false},
      {"orvanta-app/+1.0.0", false},
      {"Orvanta-node/0.1.0", false},
      {"x/orvanta-app/0.1.0", false},
      {"orvanta-app/0.1.0/extra", false},
  };
  for (const auto& c : cases) {
    // The optional is tested before it is dereferenced for the message, as the first row holds
    // none.
    EXPECT_EQ(is_legacy_client(c.description), c.legacy) << (c.description ? *c.description : "<none>");
  }
}

}  // namespace legacy_client_test_file
