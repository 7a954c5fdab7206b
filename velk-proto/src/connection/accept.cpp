// Accepting a connection attempt: the endpoint's checks, the server's transport parameters and
// TLS session, the new connection with its routes, and the attempt's first packet and buffered
// datagrams handed to it.
#include <fmt/format.h>

#include "common/fatal.hpp"
#include "common/log.hpp"
#include "velk-proto/connection/connection.hpp"
#include "velk-proto/crypto/session.hpp"
#include "velk-proto/endpoint.hpp"

namespace velk_proto {

namespace {
using common::log::kv;
constexpr std::string_view kAcceptTarget = "velk_proto::endpoint";

// Out of line: GCC 12 otherwise reports moves of the error variant as reads of uninitialised memory.
[[gnu::noinline]] std::expected<Endpoint::Accepted, AcceptError> failed(const ConnectionError& cause,
                                                                      std::optional<Transmit> response) {
  return std::expected<Endpoint::Accepted, AcceptError>(std::unexpect, cause, response);
}
}  // namespace

std::expected<Endpoint::Accepted, AcceptError> Endpoint::accept(Incoming incoming, Instant now,
                                                                std::vector<uint8_t>& buf,
                                                                std::shared_ptr<const ServerConfig> server_config) {
  incoming.settle();
  auto buffered = incoming_.remove(incoming.incoming_idx);
  if (!buffered) common::fatal("invalid key");
  all_incoming_buffers_total_bytes_ -= buffered->bytes();
  // The attempt's handshake goes on in its connection, which counts it again from its insertion.
  uncount_handshake(incoming.network_path.remote.ip.source_network(), incoming.token.validated);

  const InitialHeader header = incoming.header();
  const uint64_t number = header.number.value;  // nothing was received before it
  auto forget_route = [&] {
    if (!header.dst_cid.empty()) initial_table_.erase(header.dst_cid);
  };
  std::shared_ptr<const ServerConfig> sc = server_config ? std::move(server_config) : server_config_;
  if (!sc || !sc->crypto) {
    // Attempts exist only while a server configuration is installed; refuse quietly otherwise.
    forget_route();
    return failed(TransportError::connection_refused(""), std::nullopt);
  }
  const TransportConfig& transport = *sc->transport;

  // An attempt waits for accept no longer than its handshake may take, nor than the idle timeout.
  std::optional<Instant> handshake_deadline;
  if (sc->handshake_timeout)
    handshake_deadline = common::saturating_deadline(incoming.received_at, *sc->handshake_timeout);
  std::optional<Instant> stale_at = handshake_deadline;
  if (transport.max_idle_timeout && transport.max_idle_timeout->into_inner() != 0) {
    const Instant idle_at =
        common::saturating_deadline(incoming.received_at, common::millis_saturating(transport.max_idle_timeout->into_inner()));
    stale_at = stale_at ? std::min(*stale_at, idle_at) : idle_at;
  }
  if (stale_at && now >= *stale_at) {
    ORV_DEBUG(kAcceptTarget, "abandoning accept of stale initial");
    forget_route();
    return failed(ConnectionError::timed_out(), std::nullopt);
  }
  if (auto why = buffered->place.evicted()) {
    // Its place went to a newcomer while it waited to be accepted (its peer the one to give way).
    ORV_DEBUG(kAcceptTarget, fmt::format("refusing connection: its handshake's place went to a newcomer ({})",
                                         common::eviction_text(*why)),
              kv("remote", incoming.network_path.remote));
    forget_route();
    Transmit t = initial_close(header.version, incoming.network_path, incoming.crypto, header.src_cid,
                               TransportError::connection_refused(""), buf);
    return failed(TransportError::connection_refused("its handshake's place went to a newcomer"), t);
  }
  if (cids_saturated()) {
    ORV_DEBUG(kAcceptTarget, "refusing connection");
    forget_route();
    Transmit t = initial_close(header.version, incoming.network_path, incoming.crypto, header.src_cid,
                               TransportError::connection_refused(""), buf);
    return failed(ConnectionError::cids_exhausted(), t);
  }
  const ConnectionHandle handle = next_handle();
  const ConnectionId loc_cid = new_cid(handle, PathId::ZERO);
  TransportParameters params =
      TransportParameters::create(transport, *config_, *cid_generator_, loc_cid, sc.get(), rng_);
  params.stateless_reset_token = ResetToken::create(*config_->reset_key, loc_cid);
  params.original_dst_cid = incoming.token.orig_dst_cid;
  params.initial_src_cid = loc_cid;
  params.retry_src_cid = incoming.token.retry_src_cid;
  std::optional<ConnectionId> pref_cid;
  if (sc->preferred_address_v4 || sc->preferred_address_v6) {
    pref_cid = new_cid(handle, PathId::ZERO);
    params.preferred_address = PreferredAddress{sc->preferred_address_v4, sc->preferred_address_v6, *pref_cid,
                                                ResetToken::create(*config_->reset_key, *pref_cid)};
  }
  auto session = sc->crypto->start_session(header.version, params);

  std::array<uint8_t, 32> seed;
  rng_.fill(seed);
  auto conn = std::make_unique<connection::Connection>(
      config_, sc->transport, header.dst_cid, loc_cid, header.src_cid, incoming.network_path, std::move(session),
      *cid_generator_, now, header.version, allow_mtud_, seed,
      connection::ServerArgs{sc, pref_cid.has_value(), incoming.token.validated, std::move(incoming.crypto),
                             handshake_deadline, std::move(buffered->place)});
  insert_connection(header.dst_cid, loc_cid, pref_cid, incoming.network_path, incoming.token.validated);

  auto first = conn->on_first_packet(now, incoming.network_path, incoming.ecn, number, std::move(incoming.packet),
                                     std::move(incoming.rest));
  if (!first) {
    ORV_DEBUG(kAcceptTarget, fmt::format("handshake failed: {}", first.error().display()));
    handle_event(handle, EndpointEvent::drained());
    std::optional<Transmit> response;
    if (const TransportError* te = first.error().transport_error()) {
      // The Initial keys moved into the connection; derive them again only if it dropped them.
      std::optional<crypto::Keys> fresh;
      const crypto::Keys* k = conn->initial_keys();
      if (!k) {
        fresh = sc->crypto->initial_keys(header.version, header.dst_cid);
        if (fresh) k = &*fresh;
      }
      if (k) response = initial_close(header.version, incoming.network_path, *k, header.src_cid, *te, buf);
    }
    return failed(first.error(), response);
  }
  ORV_TRACE(kAcceptTarget, "new connection", kv("id", handle), kv("icid", header.dst_cid),
            kv("network_path", incoming.network_path));
  for (DatagramConnectionEvent& d : buffered->datagrams) conn->on_endpoint_event(ConnectionEvent(std::move(d)));
  return Accepted{handle, std::move(conn)};
}

}  // namespace velk_proto
