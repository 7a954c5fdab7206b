#pragma once
#include <string_view>

namespace common {

// A broken invariant: writes the text to standard error and aborts. Never reached by peer input.
[[noreturn]] void fatal(std::string_view message);

}  // namespace common
