#pragma once
// The TLS stream of an accepted HTTP/2 peer as the byte stream its server connection runs over.
#include <memory>

#include "h2/transport.hpp"
#include "orvanta-p2p/tls/tls_stream.hpp"

namespace orvanta_p2p::server::connection::h2 {

std::unique_ptr<::h2::H2Transport> tls_transport(tls::TlsStream stream);

}  // namespace orvanta_p2p::server::connection::h2
