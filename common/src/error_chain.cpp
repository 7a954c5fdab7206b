/*
 * Renders an error message followed by its causes: a single cause is indented on its own line,
 * several are numbered from 0.
 */
#include "common/error_chain.hpp"

#include <fmt/format.h>

namespace common {

std::string ChainError::debug() const {
  std::string out = message;
  if (causes.empty()) return out;
  out += "\n\nCaused by:";
  if (causes.size() == 1) {
    out += "\n    ";
    out += causes[0];
    return out;
  }
  for (std::size_t i = 0; i < causes.size(); ++i) fmt::format_to(std::back_inserter(out), "\n{:>5}: {}", i, causes[i]);
  return out;
}

}  // namespace common
