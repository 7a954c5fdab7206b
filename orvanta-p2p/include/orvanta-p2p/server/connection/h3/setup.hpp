#pragma once
// From an accepted QUIC connection attempt to a registered HTTP/3 peer connection: the QUIC
// handshake, the peer's key, the HTTP/3 server connection (our SETTINGS), the registration with
// the server endpoint. The caller starts the connection's driver task with the peer's service
// (`spawn_h3_peer_driver`) at once.
#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "orvanta-p2p/server/connection/error.hpp"
#include "orvanta-p2p/server/connection/peer_handle.hpp"
#include "orvanta-p2p/server/endpoint.hpp"
#include "velk/connection.hpp"
#include "velk/runtime.hpp"

namespace orvanta_p2p::server::connection::h3 {

// The application close a connection without a usable key gets.
inline constexpr uint64_t kNoIdentityCode = 1;
inline constexpr std::string_view kNoIdentityReason = "peer did not provide an identity";

// The peer's key: only an Ed25519 raw public key (its 44-byte SubjectPublicKeyInfo) gives one.
// Any other presented key could end in another peer's 32 bytes.
std::optional<orvanta_p2p_proto::PubKey> peer_identity_key(const velk::QuicConnection& quic);

// A registered connection whose driver is still to start: its first counted handle and the
// runtime its driver runs on.
struct EstablishedH3 {
  PeerHandle handle;
  std::shared_ptr<velk::RuntimeBinding> runtime;
};

// The registered connection, or why the set-up ended. The endpoint handle is held for the whole
// set-up and released at its end. `source`: the address the attempt was admitted from (its remote
// address when its place among the connections was taken), the connection's source for its life.
boost::asio::awaitable<std::expected<EstablishedH3, PeerConnectionError>> establish_h3_connection(
    velk::AcceptOutcome outcome, endpoint::ServerEndpoint endpoint, common::IpAddr source);

}  // namespace orvanta_p2p::server::connection::h3
