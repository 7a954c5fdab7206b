#pragma once
// The QUIC side of the server endpoint: the UDP socket on the listen address (dual-stack for an
// IPv6 address, the configured receive buffer), the QUIC server configuration, and the QUIC
// endpoint whose driver runs on the server's io_context.
#include <expected>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "common/io_error.hpp"
#include "common/socket_addr.hpp"
#include "orvanta-p2p/server/budgets.hpp"
#include "orvanta-p2p/server/config.hpp"
#include "velk/endpoint.hpp"
#include "velk/runtime.hpp"

namespace orvanta_p2p::server::endpoint {

struct QuicListener {
  velk::QuicEndpoint endpoint;
  std::shared_ptr<velk::RuntimeBinding> runtime;
  common::SocketAddr local;  // the bound address (its port when the listen port was 0)
};

// The QUIC layer's binding of the runtime behind `executor`; none unless it is an io_context.
std::shared_ptr<velk::RuntimeBinding> quic_runtime(const boost::asio::any_io_executor& executor);

// Its connections count in the server's `budgets` (the receive budget and the connection limit).
std::expected<QuicListener, common::IoError> open_quic_listener(std::shared_ptr<velk::RuntimeBinding> runtime,
                                                                const ServerSettings& settings,
                                                                const common::SocketAddr& listen,
                                                                const ServerBudgets& budgets);

}  // namespace orvanta_p2p::server::endpoint
