#include "orvanta-p2p/server/connection/h3/masque.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "orvanta-p2p/server/connection/h2_peer_connection.hpp"
#include "orvanta-p2p/server/connection/h3/record.hpp"

namespace orvanta_p2p::server::connection::h3 {

using common::log::kv;
using h2::HttpStreamId;

void accept_masque_h3(H3PeerState& st, uint64_t stream_id, const http3::RequestHead&, http3::RequestStream stream) {
  // Tunnels over HTTP/3 are not served yet: the request is refused as not implemented.
  ORV_TRACE(kLogTarget, "MASQUE CONNECT-UDP refused", kv("stream_id", HttpStreamId{stream_id}), kv("status", 501));
  auto& p = st.pending_response;
  p.kind = ResponseKind::Plain;
  p.stream_id = stream_id;
  p.stream.emplace(std::move(stream));
  p.head.emplace(http3::ResponseHead{501, {}});
  p.deadline.reset();
  p.send.reset();
}

void mount_masque_tunnel_h3(H3PeerState& st, http3::RequestStream stream, ResponseKind kind, uint64_t stream_id, bool) {
  st.pending_response = PendingResponse{};
  if (kind == ResponseKind::Plain) return;  // the stream is let go
  if (stream_id == st.protocol.signal_stream_id && !std::holds_alternative<std::monostate>(st.signal_stream)) {
    // The /signal stream goes back into its slot whether its 200 went out or not.
    st.signal_stream.emplace<SignalPresent>(SignalPresent{std::move(stream), common::BytesMut{}, stream_id});
    return;
  }
  // No tunnel is ever accepted yet: any other kept stream is let go.
}

bool masque_datagrams(H3PeerState& st, const common::async::Waker& self) {
  if (!st.masque.datagram_reader) return false;
  for (std::size_t i = 0; i < kDatagramsPerPass; ++i) {
    auto r = st.masque.datagram_reader->poll_incoming(self);
    if (!r) return false;
    if (!*r) {
      if (!st.closed()) {
        ORV_TRACE(kLogTarget, "Failed to read an HTTP datagram", kv("error", r->error().display()));
        H3PeerConnection::record_failure(st, PeerConnectionError(PeerConnectionError::StreamError{box_error(std::move(r->error()))}));
      }
      // The reader has ended with the connection: nothing more comes from it.
      st.masque.datagram_reader.reset();
      return true;
    }
    auto& d = **r;
    if (auto* tunnel = st.masque.proxy.find(d.stream_id)) {
      tunnel->handle_datagram(std::move(d.payload));
    } else {
      ORV_TRACE(kLogTarget, "HTTP datagram for a stream without a tunnel", kv("stream_id", HttpStreamId{d.stream_id}));
    }
  }
  return true;
}

bool masque_tunnels(H3PeerState&, const common::async::Waker&, common::Instant) { return false; }

bool masque_local_deliveries(H3PeerState&, const common::async::Waker&) { return false; }

void masque_remove_ended(H3PeerState& st) {
  for (uint64_t id : st.masque.ended) st.masque.proxy.remove(id);
  st.masque.ended.clear();
}

void drop_tunnels(H3PeerState& st) {
  st.masque.proxy.tunnels.clear();
  st.masque.ended.clear();
}

}  // namespace orvanta_p2p::server::connection::h3
