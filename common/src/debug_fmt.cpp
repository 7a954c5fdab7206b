/*
 * Renders text and raw bytes as quoted, printable literals for diagnostics, escaping quotes,
 * backslashes and control characters in one pass over the input.
 */
#include "common/debug_fmt.hpp"

namespace common {

std::string debug_str(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
        else out += char(c);
    }
  }
  out += '"';
  return out;
}

std::string debug_byte_str(std::span<const uint8_t> b) {
  std::string out = "b\"";
  out.reserve(b.size() + 3);
  for (uint8_t c : b) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += char(c);
    } else {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
    }
  }
  out += '"';
  return out;
}

}  // namespace common
