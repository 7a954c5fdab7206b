#pragma once
// The value of a numeric command-line option of the load tools: a plain non-negative number,
// none for anything else.
#include <cstdlib>
#include <optional>
#include <string>

inline std::optional<double> number_option(const std::string& v) {
  char* end = nullptr;
  const double d = std::strtod(v.c_str(), &end);
  if (v.empty() || *end != '\0' || !(d >= 0)) return std::nullopt;
  return d;
}
