#pragma once
// An error with a chain of causes, each a message. Its debug form is the message, and when there
// are causes, an empty line, "Caused by:" and the causes: indented by four spaces when there is one,
// numbered from 0 (right-aligned in five columns, then ": ") when there are more.
#include <string>
#include <utility>
#include <vector>

namespace common {

struct ChainError {
  std::string message;
  std::vector<std::string> causes;  // outermost first

  ChainError() = default;
  explicit ChainError(std::string msg, std::vector<std::string> c = {}) : message(std::move(msg)), causes(std::move(c)) {}

  // Wraps this error in a new outer message: the current message becomes the first cause.
  ChainError context(std::string outer) && {
    causes.insert(causes.begin(), std::move(message));
    message = std::move(outer);
    return std::move(*this);
  }
  std::string debug() const;
};

}  // namespace common
