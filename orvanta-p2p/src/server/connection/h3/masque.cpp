#include "orvanta-p2p/server/connection/h3/masque.hpp"

#include <fmt/format.h>

#include "common/async/poll_timer.hpp"
#include "common/log.hpp"
#include "masque-proto/proxy/request.hpp"
#include "masque/proxy/tunnel/admission.hpp"
#include "orvanta-p2p/server/client_version.hpp"
#include "orvanta-p2p/server/connection/h3/record.hpp"

namespace orvanta_p2p::server::connection::h3 {

using common::log::kv;
namespace th3 = masque::proxy::tunnel::h3;

namespace {

// A mark past the HTTP datagrams the QUIC connection holds unread now, in the count of those the
// reader took (`H3Tunnels::datagrams_read`): none when it holds none, or when the reader has ended
// (it reads no more).
std::optional<uint64_t> unread_datagrams_mark(const H3PeerState& st, const H3Tunnels& ts) {
  if (st.masque_state.datagrams_ended) return std::nullopt;
  const std::size_t held = st.quic.datagrams_to_read();
  if (held == 0) return std::nullopt;
  return ts.datagrams_read + held;
}

// Whether every datagram the connection held at `mark` is gone from it: the reader took as many
// since (it takes the oldest first, and the connection drops the oldest for room), or the
// connection holds none now, or the reader has ended.
bool read_to_mark(const H3PeerState& st, const H3Tunnels& ts, uint64_t mark) {
  return st.masque_state.datagrams_ended || ts.datagrams_read >= mark || st.quic.datagrams_to_read() == 0;
}

// The tunnel's request stream for one poll. HTTP/3 errors become I/O errors carrying their text.
class StreamView final : public th3::RequestStream {
 public:
  StreamView(http3::RequestStream& s, const H3PeerState& st, const H3Tunnels& ts) : s_(s), st_(st), ts_(ts) {}
  std::optional<th3::ReadEvent> poll_data(const common::async::Waker& w) override {
    auto r = s_.poll_data(w);
    if (!r) return std::nullopt;
    if (!*r) return th3::ReadEvent{common::IoError::other(r->error().display())};
    if (!**r) return th3::ReadEvent{th3::StreamEnd{}};
    return th3::ReadEvent{std::move(***r)};
  }
  std::optional<std::expected<void, common::IoError>> poll_send(const common::Bytes& chunk,
                                                               const common::async::Waker& w) override {
    auto r = s_.poll_send_data(chunk, w);
    if (!r) return std::nullopt;
    if (!*r) return std::expected<void, common::IoError>(std::unexpect, common::IoError::other(r->error().display()));
    return std::expected<void, common::IoError>{};
  }
  std::optional<uint64_t> unread_datagrams() const override { return unread_datagrams_mark(st_, ts_); }
  bool datagrams_read_to(uint64_t mark) const override { return read_to_mark(st_, ts_, mark); }

 private:
  http3::RequestStream& s_;
  const H3PeerState& st_;
  const H3Tunnels& ts_;
};

// The HTTP datagrams of one request stream. Too large: that datagram is shed; anything else
// (datagrams not enabled by the peer, the connection gone) ends the tunnel.
class SinkView final : public th3::DatagramSink {
 public:
  SinkView(http3::DatagramSender* s, uint64_t stream_id) : s_(s), id_(stream_id) {}
  std::expected<void, th3::DatagramSendError> send_datagram(common::Bytes payload) override {
    if (!s_) return std::unexpected(th3::DatagramSendError{common::IoError::other("the connection has no datagram sender")});
    auto r = s_->send(id_, std::move(payload));
    if (r) return {};
    if (std::holds_alternative<http3::DatagramSendError::TooLarge>(r.error().kind))
      return std::unexpected(th3::DatagramSendError{th3::DatagramTooLarge{}});
    return std::unexpected(th3::DatagramSendError{common::IoError::other(r.error().display())});
  }

 private:
  http3::DatagramSender* s_;
  uint64_t id_;
};

// This driver writes stream ids in their typed form.
constexpr masque::proxy::tunnel::DriverLog kDriverLog{kLogTarget, [](uint64_t id) { return fmt::format("{}", HttpStreamId{id}); }};

}  // namespace

void accept_masque_h3(H3PeerState& st, uint64_t stream_id, const http3::RequestHead& head, http3::RequestStream stream) {
  auto& m = st.masque_state;
  const HttpStreamId sid{stream_id};
  const auto now = common::Instant::now();
  const bool structured = masque_proto::proxy::structured_address_form(
      st.protocol.settings->proxy_public_address_format,
      is_legacy_client(st.protocol.client_description));
  std::optional<std::string_view> protocol;
  if (head.protocol) protocol = *head.protocol;

  H3Tunnels& t = m.made_tunnels(*st.protocol.settings);
  namespace tunnel = masque::proxy::tunnel;
  auto admitted = tunnel::admit_tunnel(
      t.proxy, tunnel::TunnelSources{st.masque->pool, st.masque->adopt},
      tunnel::TunnelRequest{st.protocol.pk.bytes, stream_id,
                            masque_proto::proxy::BindRequestHead{head.method, head.path, head.headers}, protocol, structured},
      masque_proto::proxy::TunnelTransport::Http3, now, kDriverLog);
  if (!admitted) {
    st.pending_response.queue_plain(std::move(stream), admitted.error(), response_deadline(st));
    return;
  }
  const common::SocketAddr listen = admitted->bound.endpoint.bind_addr;
  std::optional<common::Instant> deadline;
  if (masque_proto::proxy::Tunnel* tunnel = t.proxy.find(stream_id)) deadline = tunnel->next_deadline();
  t.hold(stream_id, std::move(admitted->bound), *st.masque->pool);
  ORV_DEBUG(kLogTarget, "MASQUE tunnel accepted", kv("stream_id", sid), kv("listen_addr", listen));
  st.pending_response.queue(ResponseKind::Kept, std::move(stream),
                            http3::ResponseHead{admitted->response.status, std::move(admitted->response.headers)},
                            deadline.value_or(response_deadline(st)));
}

void mount_masque_tunnel_h3(H3PeerState& st, http3::RequestStream stream, ResponseKind kind, uint64_t stream_id,
                            bool sent) {
  st.pending_response = PendingResponse{};
  if (kind == ResponseKind::Plain) return;  // the stream is let go
  if (stream_id == st.protocol.signal_stream_id && !std::holds_alternative<std::monostate>(st.signal_stream)) {
    // The /signal stream goes back into its slot whether its 200 went out or not.
    st.signal_stream.emplace<SignalPresent>(SignalPresent{std::move(stream), masque_proto::BegunCapsule{}});
    return;
  }
  auto& m = st.masque_state;
  if (!m.tunnels) return;  // the stream is let go
  H3Tunnels& ts = *m.tunnels;
  std::optional<masque::proxy::BoundProxySocket> held = ts.take_held(stream_id);
  if (!held) return;  // the stream is let go
  masque::proxy::BoundProxySocket bound = std::move(*held);
  masque_proto::proxy::Tunnel* t = ts.proxy.find(stream_id);
  if (!sent || !t) {
    // The 200 never reached the client, or the tunnel is gone: the socket closes, its port goes back.
    ts.abandon(*st.masque->pool, stream_id, std::move(bound));
    return;
  }
  const auto now = common::Instant::now();
  std::unique_ptr<common::async::PollTimer> timer;
  if (st.masque->executor) timer = std::make_unique<common::async::PollTimer>(*st.masque->executor);
  if (!ts.datagram_sender) ts.datagram_sender.emplace(st.h3_conn.datagram_sender());
  const common::SocketAddr own = bound.endpoint.bind_addr;
  th3::H3Tunnel io = th3::mount(*t, std::move(bound), std::move(timer), now);
  ts.mounted.add(stream_id, MountedTunnel{std::move(io), std::move(stream)}, st.masque->delivery.get());
  ORV_DEBUG(kLogTarget, "MASQUE tunnel mounted", kv("stream_id", HttpStreamId{stream_id}), kv("listen_addr", own));
}

bool masque_datagrams(H3PeerState& st, const common::async::Waker& self) {
  // A tunnel whose stream ended (or the connection with it) holds the end back until this reader
  // has taken the datagrams the connection held at that moment (`unread_datagrams_mark`), read at
  // the same pace, pass after pass; those that come later hold nothing up. The connection's
  // receive buffer bounds what one end waits for (1,250,000 bytes, each datagram counting 64 beyond
  // its payload: at most 19,531 datagrams, 611 passes), and with at most 32 coming in per pass and
  // every tunnel sending 32 or more a pass while its socket takes them, none overflows its
  // transmit queue on the way.
  if (st.masque_state.datagrams_ended) return false;
  for (std::size_t i = 0; i < kDatagramsPerPass; ++i) {
    auto r = st.h3_conn.poll_datagram(self);
    if (!r) return i > 0;
    if (!*r) {
      if (masque_holds_peer_input(st)) {
        // The tunnels first take what the peer sent (the end is found again by the request step).
      } else if (!st.closed() && r->error().is_peer_orderly_close()) {
        // The peer's orderly close ends the connection the same way whichever reader sees it first.
        H3PeerConnection::record_close(st, PeerConnectionError(PeerConnectionError::ConnectionClosed{}));
      } else if (!st.closed()) {
        ORV_TRACE(kLogTarget, "Failed to read an HTTP datagram", kv("error", r->error().display()));
        H3PeerConnection::record_failure(st, PeerConnectionError(PeerConnectionError::StreamError{box_error(std::move(r->error()))}));
      }
      // The reader has ended with the connection: nothing more comes from it.
      st.masque_state.datagrams_ended = true;
      return true;
    }
    auto& d = **r;
    H3Tunnels* tunnels = st.masque_state.tunnels.get();
    if (tunnels) ++tunnels->datagrams_read;
    if (auto* tunnel = tunnels ? tunnels->proxy.find(d.stream_id) : nullptr) {
      tunnel->handle_datagram(std::move(d.payload));
    } else {
      ORV_TRACE(kLogTarget, "HTTP datagram for a stream without a tunnel", kv("stream_id", HttpStreamId{d.stream_id}));
    }
  }
  // The budget of this pass is used up: the next pass goes on at once.
  return true;
}

bool masque_tunnels(H3PeerState& st, const common::async::Waker& self, common::Instant now) {
  if (!st.masque_state.tunnels) return false;
  H3Tunnels& m = *st.masque_state.tunnels;
  http3::DatagramSender* sender = m.datagram_sender ? &*m.datagram_sender : nullptr;
  return m.mounted.poll_all(m.proxy, kDriverLog, [&](uint64_t id, MountedTunnel& mounted, masque_proto::proxy::Tunnel& t) {
    StreamView stream(mounted.stream, st, m);
    SinkView sink(sender, id);
    return th3::poll(mounted, t, stream, sink,
                     masque::proxy::tunnel::PollRound{.waker = self,
                                                      .batch = masque::proxy::thread_recv_batch(),
                                                      .now = now,
                                                      .capsule_budget = *st.masque->budgets.capsules,
                                                      .source = st.source,
                                                      .input_ended = m.input_ended});
  });
}

bool masque_local_deliveries(H3PeerState& st, const common::async::Waker& self) {
  auto& m = st.masque_state;
  if (!m.tunnels) return false;
  return m.tunnels->mounted.exchange_local(m.tunnels->proxy, st.masque->delivery.get(), kInboxDeliveriesPerPass, self);
}

void masque_remove_ended(H3PeerState& st) {
  auto& m = st.masque_state;
  if (!m.tunnels) return;
  // A record goes with its request stream.
  m.tunnels->mounted.remove_ended(m.tunnels->proxy, st.masque->delivery.get(), st.masque->pool.get());
}

bool masque_holds_peer_input(const H3PeerState& st) {
  // Only once the QUIC connection has ended: the tunnels' streams have then ended too, and so do
  // the tunnels, soon. A connection that lives on is closed at once, as ever.
  return st.masque_state.tunnels && st.masque_state.tunnels->running() && st.quic.close_reason().has_value();
}

void drop_tunnels(H3PeerState& st) {
  auto& m = st.masque_state;
  if (!m.tunnels) return;
  m.tunnels->drop_all(st.masque->delivery.get(), st.masque->pool.get());
}

}  // namespace orvanta_p2p::server::connection::h3
