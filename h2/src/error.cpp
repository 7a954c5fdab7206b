/*
 * Builds an error's debug text, with the message rendered by debug_str.
 */
#include "h2/error.hpp"

#include "common/debug_fmt.hpp"

namespace h2 {

std::string H2Error::debug() const { return "Error { msg: " + common::debug_str(message) + " }"; }

}  // namespace h2
