/*
 * Turns an endpoint event into one line of text by visiting the variant in `value` and printing
 * the alternative's name, with its fields in parentheses where it carries data.
 */
#include "velk-proto/endpoint_event.hpp"

#include <fmt/format.h>

namespace velk_proto {

std::string EndpointEvent::debug() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        // The branches are tested at compile time for each alternative, and the last `else`
        // catches whatever type is not named above it. A new alternative therefore still compiles
        // but prints as "Established" until it gets its own branch.
        if constexpr (std::is_same_v<T, Draining>) return "Draining";
        else if constexpr (std::is_same_v<T, Drained>) return "Drained";
        else if constexpr (std::is_same_v<T, ResetToken>)
          return fmt::format("ResetToken({}, {}, {})", e.remote, e.path_id.debug(), e.token.debug());
        else if constexpr (std::is_same_v<T, RetireResetToken>) return fmt::format("RetireResetToken({})", e.path_id.debug());
        else if constexpr (std::is_same_v<T, NeedIdentifiers>)
          return fmt::format("NeedIdentifiers({}, {})", e.count, e.path_id.debug());
        else if constexpr (std::is_same_v<T, RetireConnectionId>)
          return fmt::format("RetireConnectionId({}, {}, {})", e.path_id.debug(), e.sequence, e.allow_more_cids);
        else
          return "Established";
      },
      value);
}

}  // namespace velk_proto
