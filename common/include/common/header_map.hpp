#pragma once
// The header fields of an HTTP request or response as the HTTP/2 and HTTP/3 layers hand them over:
// name/value pairs in received order. Values are bytes as received (not necessarily text); names
// compare case-insensitively. Lookups give the first value of a name, which is what the request
// rules read when a header is repeated.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common {

struct HeaderMap {
  std::vector<std::pair<std::string, std::string>> entries;

  HeaderMap() = default;
  HeaderMap(std::initializer_list<std::pair<std::string, std::string>> init) : entries(init) {}

  void append(std::string_view name, std::string_view value) { entries.emplace_back(std::string(name), std::string(value)); }
  // The first value of `name`, none when the header is absent.
  std::optional<std::string_view> first(std::string_view name) const {
    for (const auto& [n, v] : entries)
      if (name_eq(n, name)) return std::string_view(v);
    return std::nullopt;
  }
  bool contains(std::string_view name) const { return first(name).has_value(); }
  std::size_t size() const { return entries.size(); }
  bool empty() const { return entries.empty(); }
  auto begin() const { return entries.begin(); }
  auto end() const { return entries.end(); }
  bool operator==(const HeaderMap&) const = default;

  static bool name_eq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      char x = a[i], y = b[i];
      if (x >= 'A' && x <= 'Z') x = char(x | 0x20);
      if (y >= 'A' && y <= 'Z') y = char(y | 0x20);
      if (x != y) return false;
    }
    return true;
  }
};

}  // namespace common
