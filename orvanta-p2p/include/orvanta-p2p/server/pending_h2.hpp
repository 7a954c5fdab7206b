#pragma once
// An accepted TCP connection waiting for its TLS and HTTP/2 set-up.
#include <boost/asio/ip/tcp.hpp>

#include "common/connection_limit.hpp"
#include "common/socket_addr.hpp"
#include "orvanta-p2p/tls/server_config.hpp"

namespace orvanta_p2p::server::endpoint {

struct PendingH2Connection {
  boost::asio::ip::tcp::socket stream;
  common::SocketAddr remote_address;
  // The configuration installed when the connection was accepted; a later reload does not
  // change it.
  tls::SharedTlsServerConfig tls_config;
  // Its place among the server's connections, handed on to its record.
  common::ConnectionSlot slot;
};

}  // namespace orvanta_p2p::server::endpoint
