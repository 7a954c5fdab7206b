#pragma once
// The endpoint driver: one task per server endpoint that, under the endpoint's mutex, accepts
// TCP connections into the pending queue (at most 64 waiting) and applies the events of all
// registered connections to the signalling routes (at most 160 per pass).
#include "common/async/waker.hpp"
#include "orvanta-p2p/server/endpoint.hpp"

namespace orvanta_p2p::server::endpoint {

class ServerEndpointDriver {
 public:
  explicit ServerEndpointDriver(ServerEndpoint counted) : endpoint_(std::move(counted)) {}
  // Ends every connection's inbox, then releases the driver's handle.
  ~ServerEndpointDriver();
  ServerEndpointDriver(const ServerEndpointDriver&) = delete;

  // One pass; true once the driver has finished (no other handle and no registration left).
  bool poll(const common::async::Waker& self);

 private:
  // Returns true when the task should run again at once.
  bool accept_step(ServerEndpointState& st, const common::async::Waker& self);

  ServerEndpoint endpoint_;
};

// Runs the driver as a task on the endpoint's executor.
void spawn_server_endpoint_driver(ServerEndpoint counted);

}  // namespace orvanta_p2p::server::endpoint
