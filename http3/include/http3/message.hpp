#pragma once
// Request and response heads as the HTTP/3 layer hands them over.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/header_map.hpp"

namespace http3 {

struct RequestHead {
  std::string method;
  std::string scheme;     // empty when absent (plain CONNECT)
  std::string authority;  // empty when absent
  std::string path;       // the request target as sent, with its query; empty when absent
  std::optional<std::string> protocol;  // extended CONNECT
  common::HeaderMap headers;            // the regular fields in received order

  // The path without its query: what requests are routed by.
  std::string_view path_without_query() const {
    std::string_view p = path;
    return p.substr(0, p.find('?'));
  }
};

// A response head; the body, if any, follows as DATA.
struct ResponseHead {
  uint16_t status = 200;
  common::HeaderMap headers;
};

}  // namespace http3
