/*
 * Decides from a client's description, such as "orvanta-x/1.0.0-rc.2", whether it counts as
 * legacy: no description, major version 0, or a 1.0.0 pre-release before rc.3. Text that does not
 * parse as such a version counts as not legacy.
 */
#include "orvanta-p2p/server/client_version.hpp"

#include <array>
#include <cstdint>

#include "common/text.hpp"

namespace orvanta_p2p::server {

namespace {

// Non-empty, ASCII digits only, fits 64 bits.
std::optional<uint64_t> parse_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, uint64_t(c - '0'), &v)) return std::nullopt;
  }
  return v;
}

}  // namespace

bool is_legacy_client(std::optional<std::string_view> client_description) {
  if (!client_description) return true;
  std::string_view text = common::trim_unicode(*client_description);
  if (text.empty()) return true;

  auto slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  if (!text.substr(0, slash).starts_with("orvanta-")) return false;

  std::string_view version = common::trim_unicode(text.substr(slash + 1));
  // Cut before the search for "-", since build metadata may itself contain one: "1.0.0+a-b" has no
  // pre-release.
  version = version.substr(0, version.find('+'));  // build metadata plays no part

  std::optional<std::string_view> pre;
  if (auto dash = version.find('-'); dash != std::string_view::npos) {
    pre = version.substr(dash + 1);
    version = version.substr(0, dash);
  }

  std::array<uint64_t, 3> parts{};
  for (std::size_t i = 0; i < 3; ++i) {
    auto dot = version.find('.');
    bool last = i == 2;
    if (last != (dot == std::string_view::npos)) return false;  // exactly three parts
    auto n = parse_u64(version.substr(0, dot));
    if (!n) return false;
    parts[i] = *n;
    if (!last) version = version.substr(dot + 1);
  }
  auto [major, minor, patch] = parts;

  std::string_view ident;
  std::optional<uint64_t> number;
  if (pre) {
    ident = *pre;
    if (auto dot = pre->find('.'); dot != std::string_view::npos) {
      ident = pre->substr(0, dot);
      number = parse_u64(pre->substr(dot + 1));
      if (!number) return false;
    }
  }

  // Tested only after the whole version has parsed, so "orvanta-x/0.9" is not legacy while
  // "orvanta-x/0.9.0" is.
  if (major == 0) return true;
  if (major >= 2) return false;
  if (minor != 0 || patch != 0) return false;
  if (!pre) return false;
  // Identifiers compare byte by byte: "beta" sorts before "rc" and is legacy whatever its number.
  int cmp = ident.compare("rc");
  if (cmp < 0) return true;
  if (cmp > 0) return false;
  // A bare "rc" and "rc.2" are legacy, "rc.3" is not.
  return !number || *number < 3;
}

}  // namespace orvanta_p2p::server
