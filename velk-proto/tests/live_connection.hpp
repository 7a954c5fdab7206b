#pragma once
// A server connection after the in-memory TLS handshake with the test client, driven as the
// connection driver drives it: the client's 1-RTT packets on any PathId and from any address,
// due timers fired on a virtual clock, the CIDs the connection asks for issued as the endpoint
// issues them, and every transmit taken. No test framework in here: the connection fuzz target
// runs on it too.
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "handshake_server.hpp"
#include "packet_forge.hpp"
#include "quic_tls_client.hpp"
#include "velk-proto/testing/connection_internals.hpp"

namespace live_connection {

using namespace conn_test;

struct LiveConnection {
  handshake_server::Server& server;
  std::unique_ptr<Connection> conn;
  Keys one_rtt;  // the client's 1-RTT keys: local seals its packets, remote opens the server's
  Instant now = t0;
  std::vector<uint8_t> buf;               // the last transmit
  std::map<common::SocketAddr, uint64_t> received;  // bytes the server got from each address
  std::map<PathId, uint64_t> next_pn;
  std::map<PathId, uint64_t> next_cid_seq;
  uint64_t cid_fill = 0;

  explicit LiveConnection(handshake_server::Server& s) : server(s) {}

  // The handshake on the server's own path with the client's transport parameters; false when
  // the server refuses the client. The caller checks that it is established.
  bool handshake(const TransportParameters& client_params) {
    static quic_tls_client::ClientKey key;
    const ConnectionId init = cid_of(0xa1);
    const ConnectionId& scid = *client_params.initial_src_cid;
    quic_tls_client::QuicClient client(key.cred, handshake_server::encode(client_params));
    client.step();
    auto first = seal(initial_header(init, scid, 0), 0, crypto_frame(0, client.take(0)), client_initial_keys(init), 1200);
    received[server.np.remote] += first.size();
    auto opened = try_open_initial(first, init);
    if (!opened) std::abort();  // the forge's own Initial always opens
    conn = server.accept(init, scid);
    if (!conn->on_first_packet(now, server.np, std::nullopt, opened->number, std::move(opened->packet),
                               std::move(opened->rest)))
      return false;
    client.feed(0, drain_crypto(*conn, SpaceId::Initial).value_or(std::vector<uint8_t>{}));
    client.feed(1, drain_crypto(*conn, SpaceId::Handshake).value_or(std::vector<uint8_t>{}));
    if (client.last_rc != 0) return false;
    auto finished = seal(handshake_header(server.loc, scid, 0), 0, crypto_frame(0, client.take(1)), client.keys(1));
    received[server.np.remote] += finished.size();
    conn->on_endpoint_event(*routed_datagram(now, server.np, std::move(finished)));
    one_rtt = client.keys(2);
    return true;
  }

  // The server's own CIDs, as the endpoint issues them (at most 8 per request).
  void answer_endpoint_events() {
    while (auto e = conn->poll_endpoint_events()) {
      const auto* need = std::get_if<EndpointEvent::NeedIdentifiers>(&e->value);
      if (!need) continue;
      std::vector<IssuedCid> ids;
      uint64_t& seq = next_cid_seq.try_emplace(need->path_id, need->path_id == PathId::ZERO ? 1 : 0).first->second;
      for (uint64_t i = 0; i < std::min<uint64_t>(need->count, 8); ++i) {
        ResetToken token;
        token.bytes.fill(uint8_t(++cid_fill));
        ids.push_back(IssuedCid{need->path_id, seq++, cid_of(uint8_t(cid_fill)), token});
      }
      conn->on_endpoint_event(ConnectionEvent(ConnectionEvent::NewIdentifiers{std::move(ids), now, 8, std::nullopt}));
    }
  }

  // Every timer due by now, at most `limit` of them.
  void fire_due_timers(int limit = 32) {
    for (int i = 0; i < limit; ++i) {
      auto deadline = ConnectionInternals::timers(*conn).next_deadline();
      if (!deadline || *deadline > now) break;
      conn->on_timeout(now);
    }
  }

  // One 1-RTT packet of the client on `path` from `from` with these frames, padded to `pad`
  // bytes; `repeat` sends it under the path's last packet number again. As at the endpoint, which
  // routes by CID, a packet reaches the connection only on a PathId the server issued CIDs for.
  void receive(PathId path, const NetworkPath& from, std::span<const uint8_t> frames, std::size_t pad = 0,
               bool repeat = false) {
    if (path != PathId::ZERO && !next_cid_seq.contains(path)) return;
    uint64_t& next = next_pn[path];
    const uint64_t pn = repeat && next > 0 ? next - 1 : next++;
    auto bytes = seal(short_header(server.loc, pn), pn, std::vector<uint8_t>(frames.begin(), frames.end()), one_rtt,
                      pad, 0, path);
    received[from.remote] += bytes.size();
    if (auto ev = routed_datagram(now, from, std::move(bytes), path)) conn->on_endpoint_event(std::move(*ev));
  }

  // Every transmit until the server has none left or `limit` were taken; `on_transmit` sees each
  // one with its bytes in `buf`.
  template <typename F>
  void transmit(F&& on_transmit, int limit = 32) {
    for (int i = 0; i < limit; ++i) {
      auto t = conn->next_transmit(now, 10, buf);
      if (!t) return;
      on_transmit(*t);
    }
  }

  // The frames of the 1-RTT packet the server sent on `path` at the start of the last transmit,
  // addressed to a client CID of `cid_len` bytes; none when it does not open with the client's keys.
  std::optional<std::vector<Frame>> open_sent(PathId path = PathId::ZERO, std::size_t cid_len = 8) const {
    const uint32_t versions[] = {1};
    auto d = PartialDecode::decode(common::BytesMut::copy_from(buf), cid_len, versions, false);
    if (!d) return std::nullopt;
    auto p = std::move(d->packet).finish(one_rtt.header.remote.get());
    if (!p) return std::nullopt;
    const uint64_t n = *p->header.number()->expand(0);
    if (!one_rtt.packet.remote->decrypt(path, n, p->header_data.span(), p->payload)) return std::nullopt;
    std::vector<Frame> out;
    FrameIter it(common::Bytes::copy_from(p->payload.span()));
    while (auto f = it.next()) {
      if (!*f) return std::nullopt;
      if (!(*f)->is<frame::Padding>()) out.push_back(std::move(**f));
    }
    return out;
  }
};

}  // namespace live_connection
