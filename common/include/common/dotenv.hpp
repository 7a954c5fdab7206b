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

// The entries before the first line that does not parse.
std::vector<Entry> parse(std::string_view text);

// The first regular file named ".env" in `dir` or one of its parents.
std::optional<std::filesystem::path> find(const std::filesystem::path& dir);

// Finds the file from the working directory and sets every entry that is not set yet. Every
// failure (no file, unreadable file, bad line) is silent. Not thread-safe: call before threads start.
void load();

}  // namespace common::dotenv
