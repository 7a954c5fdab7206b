#pragma once
// `.env` files: KEY=VALUE lines that complete the process environment.
//
// Grammar: blank lines and lines starting with `#` are skipped; an optional `export ` prefix;
// KEY is [A-Za-z_][A-Za-z0-9_.]*, then `=`; the value is unquoted (trimmed; ` #` starts a comment),
// single-quoted (literal) or double-quoted (escapes \n \t \r \" \\ \$). Anything else ends the file.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common::dotenv {

using Entry = std::pair<std::string, std::string>;

struct Parsed {
  std::vector<Entry> entries;             // those before the first line that does not parse
  std::optional<std::size_t> stopped_at_line;  // that line's number, counted from 1
};
Parsed parse_lines(std::string_view text);
// The entries before the first line that does not parse.
std::vector<Entry> parse(std::string_view text);

// Where loading stopped: a line that does not parse, in the file that was found.
struct Stop {
  std::filesystem::path path;
  std::size_t line = 0;
};

// The first regular file named ".env" in `dir` or one of its parents.
std::optional<std::filesystem::path> find(const std::filesystem::path& dir);

// Whether an environment value counts as set: present and not blank (white space alone, trimmed
// as the settings are, is empty).
bool is_set(const char* value);

// Finds the file from the working directory and sets every entry that is not set yet (by
// `is_set`: an empty value gives way to the file's, a value that is set never does). A missing
// or unreadable file is no error; a line that does not parse ends the loading and is returned,
// for the caller to report. Not thread-safe: call before threads start.
std::optional<Stop> load();

}  // namespace common::dotenv
