#pragma once
// Request and response heads as the HTTP/2 layer hands them over.
#include <cstdint>
#include <optional>
#include <string>

#include "common/header_map.hpp"

namespace h2 {

// The head of one request.
struct H2Request {
  uint64_t stream_id = 0;
  std::string method;
  std::string path;  // without the query; "/" when the request carried none
  std::optional<std::string> protocol;  // the extended-CONNECT protocol
  common::HeaderMap headers;  // regular fields, in received order
};

// A response head; DATA may follow on the stream.
struct ResponseHead {
  uint16_t status = 200;
  common::HeaderMap headers;
};

}  // namespace h2
