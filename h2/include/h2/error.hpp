#pragma once
// The error of the HTTP/2 layer: what nghttp2 or the transport reported, as text.
#include <string>

namespace h2 {

struct H2Error {
  std::string message;
  std::string display() const { return message; }
  std::string debug() const;
};

}  // namespace h2
