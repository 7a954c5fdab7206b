// The payload operations of a tunnel: routing what the client sends, and queueing what goes to it.
#include "common/bytes_pool.hpp"
#include "common/log.hpp"
#include "masque-proto/proxy/tunnel.hpp"
#include "wire/varint.hpp"

namespace masque_proto::proxy {

namespace {
constexpr std::string_view kPayload = "masque_proto::proxy::tunnel::payload";
constexpr std::string_view kPayloadTarget = "masque_proto::proxy::tunnel";
using common::log::kv;

// What a datagram relayed towards the client is written into: a block of the relaying thread's
// pool, which comes back to it when the datagram has gone out (on whatever thread sends it). A
// buffer of the heap for each would cost a malloc and a free per datagram, and since the blocks
// are larger than the allocator's per-thread caches hold, a burst freed at once gives its pages
// back to the kernel, for the next burst to fault them in again. One block holds a full-size UDP
// datagram with its context id, address and headroom; a larger one gets a buffer of its own.
constexpr std::size_t kClientBlockBytes = 1600;
// Idle blocks a thread keeps: more than the tunnels it relays for hold queued towards their
// clients at once (each at most its byte budget), so a steady load takes none from the heap.
constexpr std::size_t kClientIdleBlocks = 256;

common::BytesMut client_buffer(std::size_t capacity) {
  if (capacity > kClientBlockBytes) return common::BytesMut::with_capacity(capacity);
  thread_local common::BytesPool pool(kClientBlockBytes, kClientIdleBlocks);
  return pool.take();
}
}  // namespace

std::expected<PayloadRoute, BoundPayloadError> Tunnel::route_client_payload(common::Bytes p) {
  if (state != TunnelState::Active) {
    if (BoundPayload::peek_context_id(p.span()) == 0) {
      end_on_reserved_context();
    } else {
      ORV_TRACE(kPayload, "dropping UDP proxy payload: MASQUE tunnel not Active", kv("tunnel_state", tunnel_state_name(state)));
    }
    return PayloadRoute{PayloadRoute::Drop{}};
  }
  const std::size_t n = p.size();
  ORV_TRACE(kPayload, fmt::format("datagram received len={}", n));
  rx_datagrams += 1;
  rx_bytes += n;
  if (!context) {
    ORV_TRACE(kPayload, "dropping UDP proxy payload: no context registered for this MASQUE tunnel");
    return PayloadRoute{PayloadRoute::Drop{}};
  }
  auto d = BoundPayload::decode(std::move(p), *context);
  if (!d) {
    if (auto* u = std::get_if<BoundPayloadError::UnexpectedContextId>(&d.error().kind); u && u->found == 0) {
      end_on_reserved_context();
      return PayloadRoute{PayloadRoute::Drop{}};
    }
    return std::unexpected(d.error());
  }
  if (!permits_target(target_policy.get(), d->addr)) {
    ORV_DEBUG(kPayload, "dropping UDP proxy payload: the target is not one this proxy relays to", kv("target", d->addr));
    return PayloadRoute{PayloadRoute::Drop{}};
  }
  if (local_delivery && pool) {
    if (auto e = pool->local_endpoint(d->addr)) {
      if (!own_endpoint) {
        ORV_DEBUG(kPayload,
                  "relaying instead of delivering locally: this tunnel does not know its own endpoint, so there is no source to label "
                  "the datagram with",
                  kv("target", d->addr));
      } else {
        return PayloadRoute{PayloadRoute::Deliver{LocalDelivery{*e, common::SocketAddr(d->addr.ip, own_endpoint->port), std::move(d->payload)}}};
      }
    }
  }
  return PayloadRoute{PayloadRoute::Relay{d->addr, std::move(d->payload)}};
}

void Tunnel::apply_route(std::expected<PayloadRoute, BoundPayloadError> r, std::string_view malformed_message,
                         std::string_view malformed_target) {
  if (!r) {
    ORV_TRACE(malformed_target, malformed_message, kv("error", r.error().display()));
    return;
  }
  if (auto* relay = std::get_if<PayloadRoute::Relay>(&r->kind)) {
    queue_transmit(relay->target, std::move(relay->payload));
  } else if (auto* deliver = std::get_if<PayloadRoute::Deliver>(&r->kind)) {
    queue_local_delivery(std::move(deliver->delivery));
  }
}

void Tunnel::handle_datagram(common::Bytes p) {
  if (!is_running()) return;
  apply_route(route_client_payload(std::move(p)), "dropping a malformed MASQUE datagram", kPayloadTarget);
}

void Tunnel::queue_transmit(const common::SocketAddr& target, common::Bytes payload) {
  if (transmit_queue.size() >= queue_limit) {
    if (!transmit_queue.empty()) {
      transmit_queue.pop_front();
      rx_dropped += 1;
    }
    ORV_TRACE(kPayload, "the tunnel's transmit queue is full; dropping the oldest datagram");
  }
  transmit_queue.push_back(QueuedDatagram{target, std::move(payload)});
}

void Tunnel::queue_local_delivery(LocalDelivery d) {
  if (local_queue.size() >= queue_limit) {
    if (!local_queue.empty()) {
      local_queue.pop_front();
      rx_dropped += 1;
    }
    ORV_TRACE(kPayload, "the tunnel's local delivery queue is full; dropping the oldest datagram");
  }
  local_queue.push_back(std::move(d));
}

std::optional<LocalDelivery> Tunnel::pop_local_delivery() {
  if (local_queue.empty()) return std::nullopt;
  return local_queue.take_front();
}

std::optional<uint64_t> Tunnel::client_context_for(const common::SocketAddr& source) {
  if (state != TunnelState::Active) {
    ORV_TRACE(kPayload, "dropping local UDP datagram: MASQUE tunnel not Active", kv("tunnel_state", tunnel_state_name(state)));
    return std::nullopt;
  }
  if (!context) {
    ORV_TRACE(kPayload, "dropping local UDP datagram: no context registered for this MASQUE tunnel");
    return std::nullopt;
  }
  if (!permits_target(target_policy.get(), source)) {
    ORV_DEBUG(kPayload, "dropping local UDP datagram: the source is not one this proxy relays to", kv("source", source));
    return std::nullopt;
  }
  if (*context > wire::VarInt::MAX_VALUE) {
    ORV_TRACE(kPayload, fmt::format("MASQUE HTTP Datagram payload encode error: {}", CapsuleEncodeError{}.display()));
    return std::nullopt;
  }
  return *context;
}

std::optional<common::Bytes> Tunnel::encode_for_client(const common::SocketAddr& source, std::span<const uint8_t> payload) {
  auto ctx = client_context_for(source);
  if (!ctx) return std::nullopt;
  auto e = BoundPayload::encode(*ctx, source, payload);
  if (!e) return std::nullopt;  // ruled out above
  tx_datagrams += 1;
  tx_bytes += e->size();
  return std::move(*e);
}

void Tunnel::relay_to_client(const common::SocketAddr& source, std::span<const uint8_t> payload) {
  if (!is_running()) return;
  auto ctx = client_context_for(source);
  if (!ctx) return;
  // Every limit is decided on the encoded length before anything is written, and the payload is
  // written once, straight into the buffer that goes to the client (over HTTP/2 with its capsule
  // header in front).
  const std::size_t n = BoundPayload::encoded_len(*ctx, source, payload.size());
  tx_datagrams += 1;
  tx_bytes += n;
  const bool h2 = transport_kind == TunnelTransport::Http2;
  if (h2 && n > MAX_CAPSULE_VALUE_LEN) {
    ORV_DEBUG(kPayload, "a relayed datagram is longer than a capsule may declare; shedding it", kv("value", n),
              kv("max", MAX_CAPSULE_VALUE_LEN));
    tx_dropped += 1;
    return;
  }
  const uint64_t w = h2 ? 1 + wire::VarInt::size_of(n) + n : n;
  if (w > max_client_write) {
    ORV_DEBUG(kPayload, "a relayed datagram is larger than the client's transport can ever write; shedding it", kv("write", w),
              kv("max", max_client_write));
    tx_dropped += 1;
    return;
  }
  if (client_queued_bytes + n > client_byte_budget) {
    ORV_TRACE(kPayload, "no room towards the client; shedding a datagram");
    tx_dropped += 1;
    return;
  }
  const std::size_t headroom = h2 ? 0 : kClientHeadroom;
  auto buf = client_buffer(headroom + w);
  if (h2) {
    write_varint(DATAGRAM_CAPSULE_TYPE, buf);
    write_varint(n, buf);
  } else {
    buf.resize(headroom);
    buf.advance(headroom);
  }
  BoundPayload::append_to(buf, *ctx, source, payload);
  client_queue.push_back(ClientPayload{std::move(buf).freeze(), n});
  client_queued_bytes += n;
}

}  // namespace masque_proto::proxy
