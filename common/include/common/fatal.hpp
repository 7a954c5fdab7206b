#pragma once
#include <string_view>

namespace common {

// A broken invariant: writes the text to standard error and aborts. Never reached by peer input.
[[noreturn]] void fatal(std::string_view message);

// The text used when a value that must be present or valid was not (an internal contract).
inline constexpr std::string_view kUnwrapErr = "called `Result::unwrap()` on an `Err` value";
inline constexpr std::string_view kUnwrapNone = "called `Option::unwrap()` on a `None` value";

}  // namespace common
