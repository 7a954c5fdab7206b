#pragma once
// An accepted TCP connection waiting for its TLS and HTTP/2 set-up.
#include <boost/asio/ip/tcp.hpp>

#include "common/handshake_places.hpp"
#include "common/socket_addr.hpp"
#include "common/time.hpp"
#include "orvanta-p2p/tls/server_config.hpp"

namespace orvanta_p2p::server::endpoint {

struct PendingH2Connection {
  boost::asio::ip::tcp::socket stream;
  common::SocketAddr remote_address;
  common::Instant accepted_at;  // its TLS deadline counts from here
  // The configuration installed when the connection was accepted; a later reload does not
  // change it.
  tls::SharedTlsServerConfig tls_config;
  // Its place among the TLS handshakes in progress, stamped with every read of the handshake and
  // given back once it has ended.
  common::HandshakePlace handshake;
};

}  // namespace orvanta_p2p::server::endpoint
