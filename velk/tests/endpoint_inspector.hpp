#pragma once
// Tests look into an endpoint's shared record (its connections, its receive pool).
#include <memory>

#include "velk/endpoint.hpp"

namespace velk {
struct EndpointInspector {
  static std::shared_ptr<EndpointInner> inner(QuicEndpoint& e) { return e.inner_; }
};
}  // namespace velk
