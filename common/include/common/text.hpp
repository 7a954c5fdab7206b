#pragma once
// Text helpers over UTF-8: validity and trimming of Unicode white space.
#include <string>
#include <string_view>

namespace common {

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// `s` without the Unicode White_Space characters at both ends (U+0009-000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000-200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trim_unicode(std::string_view s);

// `s` with every ill-formed sequence replaced by U+FFFD, for showing text that is not UTF-8.
std::string utf8_lossy(std::string_view s);

// Appends `s` as one line of plain text that no terminal acts on and no viewer reorders: control
// characters (C0, DEL, the C1 range U+0080-U+009F and the bidirectional controls U+061C, U+200E,
// U+200F, U+202A-U+202E and U+2066-U+2069) and the bytes of ill-formed UTF-8 as \xNN, a backslash
// as \\, every other character as it is. Text without any of these is appended unchanged.
void append_escaped(std::string& out, std::string_view s);

// The longest prefix of `s` of at most `max` bytes that does not end inside a well-formed
// UTF-8 character.
std::string_view utf8_prefix(std::string_view s, std::size_t max);

}  // namespace common
