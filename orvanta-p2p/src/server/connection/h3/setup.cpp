// GCC 12 takes the inlined frames of Asio awaitables for mismatched new/delete (the frame's own
// operator new and delete are a pair), and reports false maybe-uninitialized warnings on moved
// error variants.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "orvanta-p2p/server/connection/h3/setup.hpp"

#include "common/async/poll_future.hpp"
#include "common/hash.hpp"
#include "common/log.hpp"
#include "h3-velk/binding.hpp"
#include "http3/server.hpp"
#include "orvanta-p2p/server/connection/h3/driver.hpp"
#include "orvanta-p2p/server/connection/h3/record.hpp"
#include "orvanta-p2p/tls/server_config.hpp"

namespace orvanta_p2p::server::connection::h3 {

using common::async::Waker;
using common::log::kv;
using Result = std::expected<EstablishedH3, PeerConnectionError>;

namespace {

// Our SETTINGS: extended CONNECT and HTTP datagrams on, WebTransport off, no field-section
// limit, and one grease setting first.
http3::ServerConfig h3_settings() {
  // Whatever is not set here keeps the default of ServerConfig. The seed is drawn afresh on each
  // call, so connections do not share one grease setting.
  http3::ServerConfig c;
  common::os_random({reinterpret_cast<uint8_t*>(&c.grease_seed), sizeof c.grease_seed});
  return c;
}

}  // namespace

// Looks at the first certificate, which in TLS is the peer's own. No identity, an empty chain or a
// key that is not Ed25519 all give no key. The empty check must come before front().
std::optional<orvanta_p2p_proto::PubKey> peer_identity_key(const velk::QuicConnection& quic) {
  auto identity = quic.peer_identity();
  if (!identity || identity->empty() || !tls::is_ed25519_spki(identity->front())) return std::nullopt;
  return tls::peer_key_from_certificates(*identity);
}

// Takes an accepted connection through the QUIC handshake, the identity check and the HTTP/3
// setup, and registers the peer last. A failure at an earlier step therefore leaves nothing in the
// endpoint to undo. The parameters are taken by value because the coroutine uses them after it has
// been suspended.
boost::asio::awaitable<Result> establish_h3_connection(velk::AcceptOutcome outcome, endpoint::ServerEndpoint endpoint,
                                                       common::IpAddr source) {
  auto connected = co_await common::async::poll_future<std::expected<velk::QuicConnection, velk::ConnectionError>>(
      [&](const Waker& w) { return outcome.poll(w); });
  if (!connected) co_return Result(std::unexpect, PeerConnectionError(PeerConnectionError::Quic{std::move(connected.error())}));
  velk::QuicConnection quic = std::move(*connected);

  // The key is read once the handshake is done, as the peer's certificate is known only then. A
  // peer without a usable key is told so in the close and never gets as far as HTTP/3.
  auto pk = peer_identity_key(quic);
  if (!pk) {
    quic.close(wire::VarInt::from_u64_unchecked(kNoIdentityCode),
               std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kNoIdentityReason.data()), kNoIdentityReason.size()));
    co_return Result(std::unexpect, PeerConnectionError(PeerConnectionError::PeerIdentityMissing{}));
  }
  // The level is asked first so that the path lookup is skipped when the line would not be logged.
  // Path 0 is the one a new connection starts on.
  if (common::log::enabled(common::log::Level::Debug, kLogTarget)) {
    std::optional<common::SocketAddr> remote;
    if (auto at = path_address(quic, 0)) remote = at->remote;
    ORV_DEBUG(kLogTarget, "QUIC handshake completed", kv("pk", *pk), kv("remote_addr", remote));
  }

  // The binding holds its own handle of the connection; the record keeps this one.
  http3::ServerBuild build(std::make_unique<h3_velk::H3QuicConnection>(quic), h3_settings());
  // The build is polled in place and stays in the coroutine frame until it yields a connection or
  // an error.
  auto built = co_await common::async::poll_future<std::expected<http3::ServerConnection, http3::Error>>(
      [&](const Waker& w) { return build.poll(w); });
  if (!built) {
    co_return Result(std::unexpect,
                     PeerConnectionError(std::in_place_type<PeerConnectionError::H3Build>, box_error(std::move(built.error()))));
  }
  ORV_DEBUG(kLogTarget, "H3 handshake completed", kv("pk", *pk));
  ORV_DEBUG(kLogTarget, "Connection created and registered", kv("pk", *pk));

  // Both are declared outside the block so that they outlive the endpoint's lock, which is
  // released before the handle is made.
  std::shared_ptr<H3PeerConnection> record;
  std::shared_ptr<velk::RuntimeBinding> runtime;
  {
    auto locked = endpoint.lock();
    // Registration and the making of the record happen under one lock, so no other holder of that
    // lock runs between the two. The registration's peer part is moved into the record, while the
    // runtime goes back to the caller.
    auto reg = endpoint::ServerEndpoint::register_h3(locked, *pk, source);
    runtime = reg.runtime;
    record = H3PeerConnection::create(*pk, std::move(quic), std::move(*built), std::move(reg.peer));
  }
  // This is the first handle of the record. Dropping the result without cloning it ends the
  // connection.
  co_return EstablishedH3{PeerHandle::adopt(std::move(record)), std::move(runtime)};
}

}  // namespace orvanta_p2p::server::connection::h3
