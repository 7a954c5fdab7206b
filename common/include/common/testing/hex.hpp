#pragma once
// Hex text for test vectors: "0a1b 2c" to bytes (spaces are skipped) and bytes back to
// lower-case hex.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace common::testing {

inline std::vector<uint8_t> hex(std::string_view s) {
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::vector<uint8_t> out;
  out.reserve(s.size() / 2);
  for (std::size_t i = 0; i + 1 < s.size();) {
    if (s[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(uint8_t(nib(s[i]) << 4 | nib(s[i + 1])));
    i += 2;
  }
  return out;
}

inline std::string to_hex(std::span<const uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (uint8_t x : b) {
    s += kDigits[x >> 4];
    s += kDigits[x & 15];
  }
  return s;
}

}  // namespace common::testing
