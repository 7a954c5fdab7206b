/*
 * Finds the nearest .env file at or above the working directory, parses it line by line and puts
 * its entries into the process environment, where a variable that already has a non-blank value
 * wins. Parsing stops at the first malformed line; the entries before it still apply, and load()
 * returns the path and that line's number. Since setenv may race with getenv in other threads,
 * load() belongs before they start.
 */
#include "common/dotenv.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "common/text.hpp"

namespace common::dotenv {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (is_blank(s.front()) || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (is_blank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool key_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool key_char(char c) { return key_start(c) || (c >= '0' && c <= '9') || c == '.'; }

// What may follow a closing quote: blanks, then nothing or a comment.
bool only_comment_left(std::string_view rest) {
  rest = trim_blanks(rest);
  return rest.empty() || rest.front() == '#';
}

// Nullopt means malformed, while an empty value is valid and gives an empty string. The caller has
// already trimmed the blanks around v.
std::optional<std::string> parse_value(std::string_view v) {
  if (v.empty()) return std::string();
  if (v.front() == '\'') {
    auto close = v.find('\'', 1);
    if (close == std::string_view::npos || !only_comment_left(v.substr(close + 1))) return std::nullopt;
    // Single quotes take their content literally: a backslash followed by n stays two characters.
    return std::string(v.substr(1, close - 1));
  }
  if (v.front() == '"') {
    std::string out;
    for (std::size_t i = 1; i < v.size(); ++i) {
      char c = v[i];
      if (c == '"') {
        if (!only_comment_left(v.substr(i + 1))) return std::nullopt;
        return out;
      }
      if (c != '\\') {
        out += c;
        continue;
      }
      if (++i == v.size()) return std::nullopt;
      switch (v[i]) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '$': out += '$'; break;
        default: return std::nullopt;
      }
    }
    return std::nullopt;  // no closing quote on this line
  }
  // Unquoted: a comment starts at a `#` that follows a blank.
  for (std::size_t i = 1; i < v.size(); ++i)
    if (v[i] == '#' && is_blank(v[i - 1])) {
      // In `a#b #c` the cut falls at index 4 and leaves `a#b`, as the first # follows no blank.
      // The scan starts at 1, so a value that begins with # keeps it.
      v = v.substr(0, i);
      break;
    }
  return std::string(trim_blanks(v));
}

}  // namespace

bool is_set(const char* value) {
  // Blank counts as unset, as every setting reads it: the file's value applies then, instead of
  // leaving a setting that neither the environment nor the file gives its default.
  return value && !trim_unicode(value).empty();
}

Parsed parse_lines(std::string_view text) {
  Parsed out;
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    auto nl = text.find('\n');
    std::string_view line = trim_blanks(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    // The blank is required so that `export=1` still defines a key named export.
    if (line.starts_with("export") && line.size() > 6 && is_blank(line[6])) line = trim_blanks(line.substr(7));
    std::size_t k = 0;
    std::optional<std::string> value;
    if (!line.empty() && key_start(line[0])) {
      while (k < line.size() && key_char(line[k])) ++k;
      std::string_view rest = trim_blanks(line.substr(k));
      if (!rest.empty() && rest.front() == '=') value = parse_value(trim_blanks(rest.substr(1)));
    }
    if (!value) {
      out.stopped_at_line = number;
      break;
    }
    out.entries.emplace_back(std::string(line.substr(0, k)), std::move(*value));
  }
  return out;
}

std::vector<Entry> parse(std::string_view text) { return parse_lines(text).entries; }

std::optional<std::filesystem::path> find(const std::filesystem::path& dir) {
  std::error_code ec;
  for (std::filesystem::path d = dir;; d = d.parent_path()) {
    auto candidate = d / ".env";
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    // The parent of the root is the root itself, so without this test the loop would not end.
    if (!d.has_relative_path()) return std::nullopt;  // the root was searched
  }
}

std::optional<Stop> load() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  auto path = find(cwd);
  if (!path) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  auto parsed = parse_lines(text.str());
  // For duplicate keys the first non-blank value stays: after A=1, a later A=2 finds A already
  // set.
  for (auto& [key, value] : parsed.entries)
    if (!is_set(std::getenv(key.c_str()))) ::setenv(key.c_str(), value.c_str(), 1);
  if (!parsed.stopped_at_line) return std::nullopt;
  return Stop{*path, *parsed.stopped_at_line};
}

}  // namespace common::dotenv
