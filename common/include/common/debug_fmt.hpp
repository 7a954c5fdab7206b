#pragma once
// Debug forms that operators and tests match on: quoted strings with escapes (`"a\"b"`),
// `Some(..)`/`None`, and lists as `[a, b]`.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace common {

// `"text"` with \" \\ \n \r \t \0 escaped and other control characters as \u{1b}.
std::string debug_str(std::string_view s);

// `b"bytes"`: printable ASCII as is with \" and \\ escaped, every other byte as \xNN.
std::string debug_byte_str(std::span<const uint8_t> b);

template <typename T>
std::string debug_option(const std::optional<T>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

template <typename Range>
std::string debug_list(const Range& r) {
  std::string out = "[";
  bool first = true;
  for (const auto& x : r) {
    if (!first) out += ", ";
    first = false;
    fmt::format_to(std::back_inserter(out), "{}", x);
  }
  out += ']';
  return out;
}

}  // namespace common
