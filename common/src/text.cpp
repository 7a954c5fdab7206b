#include "common/text.hpp"

#include <algorithm>
#include <cstdint>

namespace common {

namespace {

// Length of the well-formed sequence at the start of `s`, or 0 when it is ill-formed.
std::size_t utf8_seq_len(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t c = b(0);
  if (c < 0x80) return 1;
  std::size_t n;
  uint8_t lo = 0x80, hi = 0xbf;  // range of the second byte
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;  // no surrogates
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i)
    if ((b(i) & 0xc0) != 0x80) return 0;
  return n;
}

uint32_t decode(std::string_view s, std::size_t n) {
  auto b = [&](std::size_t i) { return uint32_t(static_cast<uint8_t>(s[i])); };
  switch (n) {
    case 1: return b(0);
    case 2: return (b(0) & 0x1f) << 6 | (b(1) & 0x3f);
    case 3: return (b(0) & 0x0f) << 12 | (b(1) & 0x3f) << 6 | (b(2) & 0x3f);
    default: return (b(0) & 0x07) << 18 | (b(1) & 0x3f) << 12 | (b(2) & 0x3f) << 6 | (b(3) & 0x3f);
  }
}

bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f ||
         cp == 0x3000;
}

// Length of the white-space character that ends `s`, or 0.
std::size_t trailing_space_len(std::string_view s) {
  // A character is at most four bytes: find where the last one starts.
  for (std::size_t n = 1; n <= 4 && n <= s.size(); ++n) {
    std::string_view tail = s.substr(s.size() - n);
    if ((static_cast<uint8_t>(tail[0]) & 0xc0) == 0x80) continue;  // continuation byte
    std::size_t len = utf8_seq_len(tail);
    if (len != n) return 0;
    return is_white_space(decode(tail, len)) ? n : 0;
  }
  return 0;
}

// The Unicode Bidi_Control characters: a viewer reorders the text around them, so a value could
// make a log line read differently from what it holds.
bool is_bidi_control(char32_t c) {
  return c == 0x061c || c == 0x200e || c == 0x200f || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  while (!s.empty()) {
    std::size_t n = utf8_seq_len(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

std::string_view trim_unicode(std::string_view s) {
  while (!s.empty()) {
    std::size_t n = utf8_seq_len(s);
    if (n == 0 || !is_white_space(decode(s, n))) break;
    s.remove_prefix(n);
  }
  while (std::size_t n = trailing_space_len(s)) s.remove_suffix(n);
  return s;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    std::size_t n = utf8_seq_len(s);
    if (n == 0) {
      out += "\xef\xbf\xbd";
      s.remove_prefix(1);
      // Skip the continuation bytes of the same broken sequence.
      while (!s.empty() && (static_cast<uint8_t>(s[0]) & 0xc0) == 0x80) s.remove_prefix(1);
      continue;
    }
    out.append(s.substr(0, n));
    s.remove_prefix(n);
  }
  return out;
}

void append_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto escape_byte = [&](uint8_t b) {
    const char e[4] = {'\\', 'x', kHex[b >> 4], kHex[b & 0xf]};
    out.append(e, 4);
  };
  while (!s.empty()) {
    // The run that needs nothing goes in one piece.
    std::size_t plain = 0;
    while (plain < s.size()) {
      auto b = static_cast<uint8_t>(s[plain]);
      if (b < 0x20 || b >= 0x7f || b == '\\') break;
      ++plain;
    }
    out.append(s.substr(0, plain));
    s.remove_prefix(plain);
    if (s.empty()) break;
    auto b = static_cast<uint8_t>(s[0]);
    if (b == '\\') {
      out += "\\\\";
      s.remove_prefix(1);
      continue;
    }
    // Below 0x80 only a control character is left; above, a character or a broken sequence.
    std::size_t n = b < 0x80 ? 1 : utf8_seq_len(s);
    if (n < 2 || decode(s, n) < 0xa0 || is_bidi_control(decode(s, n))) {
      // A control character, the bytes of a C1 or bidirectional control, or one byte of a broken
      // sequence.
      n = std::max<std::size_t>(n, 1);
      for (std::size_t i = 0; i < n; ++i) escape_byte(static_cast<uint8_t>(s[i]));
      s.remove_prefix(n);
      continue;
    }
    out.append(s.substr(0, n));
    s.remove_prefix(n);
  }
}

std::string_view utf8_prefix(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t cut = max;
  // Back over the continuation bytes of a character the cut would split.
  for (std::size_t back = 0; back < 3 && cut > 0 && (static_cast<uint8_t>(s[cut]) & 0xc0) == 0x80; ++back) --cut;
  if ((static_cast<uint8_t>(s[cut]) & 0xc0) == 0x80) cut = max;  // not well-formed there: cut anywhere
  return s.substr(0, cut);
}

}  // namespace common
