/*
 * Shortens text over kPeerTextMax bytes, appending an ellipsis and the original byte count so the
 * cut shows.
 */
#include "common/peer_text.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace common::log {

std::string peer_text(std::string_view text) {
  std::string_view kept = utf8_prefix(text, kPeerTextMax);
  if (kept.size() == text.size()) return std::string(text);
  return fmt::format("{}\u2026 ({} bytes)", kept, text.size());
}

}  // namespace common::log
