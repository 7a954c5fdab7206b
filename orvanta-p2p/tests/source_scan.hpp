#pragma once
// The program's sources as the tests that check its lists against them read them.
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace orv_test {

// One source file as the scan sees it: without comments and preprocessor lines, its string
// literals replaced by placeholders "@N" and kept aside.
struct Source {
  std::string code;
  std::vector<std::string> literals;
};

inline Source read_source(const std::filesystem::path& file) {
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Source s;
  bool line_start = true;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (line_start && c == '#') {  // a preprocessor line (macro definitions name parameters only)
      while (i < text.size() && text[i] != '\n') i += text[i] == '\\' ? 2 : 1;
      continue;
    }
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      while (i < text.size() && text[i] != '\n') ++i;
      continue;
    }
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      const std::size_t end = text.find("*/", i + 2);
      i = end == std::string::npos ? text.size() : end + 2;
      continue;
    }
    if (c == '\'' && i > 0 && std::isalnum(static_cast<unsigned char>(text[i - 1]))) {  // 1'000
      ++i;
      continue;
    }
    if (c == '\'' && i + 2 < text.size()) {  // a character literal, '"' included
      std::size_t end = text.find('\'', i + (text[i + 1] == '\\' ? 3 : 2));
      i = end == std::string::npos ? text.size() : end + 1;
      s.code += "' '";
      continue;
    }
    if (c == '"') {
      std::string lit;
      if (i > 0 && text[i - 1] == 'R') {  // R"delimiter( ... )delimiter"
        const std::size_t open = text.find('(', i);
        const std::string close = ")" + text.substr(i + 1, open - i - 1) + "\"";
        const std::size_t end = text.find(close, open);
        lit = text.substr(open + 1, end - open - 1);
        i = end == std::string::npos ? text.size() : end + close.size();
      } else {
        for (++i; i < text.size() && text[i] != '"'; ++i) {
          if (text[i] == '\\' && i + 1 < text.size()) lit += text[i++];
          lit += text[i];
        }
        ++i;
      }
      s.code += "@" + std::to_string(s.literals.size()) + " ";
      s.literals.push_back(lit);
      continue;
    }
    if (c != ' ' && c != '\t') line_start = c == '\n';
    s.code += c;
    ++i;
  }
  return s;
}

// The libraries linked into the program.
inline constexpr const char* kProgramLibraries[] = {"common", "velk-proto", "velk-udp",     "velk",   "http3",
                                                    "h2",     "h3-velk",    "masque-proto", "masque", "orvanta-p2p-proto",
                                                    "orvanta-p2p"};

// Every source and header of those libraries under `root`, the program's own files included.
inline std::vector<Source> program_sources(const std::filesystem::path& root) {
  std::vector<Source> sources;
  for (const char* lib : kProgramLibraries) {
    for (const char* part : {"src", "include"}) {
      const std::filesystem::path dir = root / lib / part;
      if (!std::filesystem::exists(dir)) continue;
      for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        const auto ext = e.path().extension();
        if (e.is_regular_file() && (ext == ".cpp" || ext == ".hpp")) sources.push_back(read_source(e.path()));
      }
    }
  }
  return sources;
}

}  // namespace orv_test
