#pragma once
// A CONNECT-UDP bind client over either transport, for the tunnel tests that check one behaviour
// of the server over HTTP/2 and HTTP/3 alike: the HTTP/2 test peer with DATAGRAM capsules on the
// request stream, or the QUIC one with HTTP datagrams. Addresses travel as text ("a.b.c.d:p"),
// which both clients write alike.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "h2_server_fixture.hpp"
#include "h2_test_peer/masque_client.hpp"
#include "h3_peer_fixture.hpp"
#include "masque_client.hpp"
#include "transport_peer.hpp"

namespace transport_fixture {

struct TunnelDatagram {
  uint64_t context_id = 0;
  std::string addr;  // the target it came from, or the sending tunnel's proxy endpoint
  std::vector<uint8_t> payload;
};

// A connection with at most one bind tunnel open at a time.
class TunnelPeer : public TransportClient {
 public:
  static TunnelPeer connect(uint16_t port, Transport t, std::size_t which, Millis wait) {
    TunnelPeer p;
    p.TransportClient::connect(port, t, which, wait);
    return p;
  }
  // Connected, a tunnel admitted and its context 2 assigned (the answer taken into `ack`).
  static TunnelPeer open(uint16_t port, Transport t, std::size_t which, Millis wait) {
    auto p = connect(port, t, which, wait);
    if (!p) return p;
    EXPECT_EQ(p.bind({}, wait), 200);
    if (!p.bound()) return p;
    p.send_capsule(h2_test_peer::assign_capsule(2));
    p.ack = p.next_capsule(wait).value_or(Wire{});
    return p;
  }

  // Sends a bind request; its status (0: none in time). A 200 makes it this peer's tunnel.
  int bind(const h2_test_peer::BindOptions& o, Millis wait) {
    headers_.clear();
    if (h2_) {
      auto r = h2_test_peer::open_bind(*h2_, o, wait);
      if (r.status == 200) stream_ = r.stream;
      headers_ = std::move(r.headers);
      return r.status;
    }
    quic_test_peer::masque::BindOptions q;
    q.path = o.path;
    q.protocol = o.protocol;
    q.bind_header = o.bind_header;
    q.user_agent = o.user_agent;
    auto t = quic_test_peer::masque::Tunnel::open(*h3_, q, wait);
    for (const auto& f : t.headers()) headers_.emplace_back(f.name, f.value);
    const int status = t.status();
    if (status == 200) tunnel_.emplace(std::move(t));
    return status;
  }
  bool bound() const { return h2_ ? stream_ > 0 : tunnel_.has_value(); }
  // The values of a header of the last bind response.
  std::vector<std::string> header(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers_)
      if (n == name) out.push_back(v);
    return out;
  }
  // The tunnel's proxy endpoint, from the last bind response (unquoted).
  std::string public_address() const {
    auto v = header("proxy-public-address");
    if (v.empty()) return {};
    std::string text = v[0];
    if (text.size() > 2 && text.front() == '"') text = text.substr(1, text.size() - 2);
    return text;
  }

  // Capsule bytes on the tunnel's stream, in one DATA frame.
  bool send_capsule(std::span<const uint8_t> bytes) {
    if (h2_) return h2_->send(stream_, bytes);
    tunnel_->send_capsule(bytes);
    return true;
  }
  std::optional<Wire> next_capsule(Millis wait) {
    if (h2_) return h2_->next_capsule(stream_, wait);
    auto c = tunnel_->next_capsule(wait);
    if (!c) return std::nullopt;
    return std::move(c->wire);
  }
  // One payload for `target` on context 2, as the transport carries it: a DATAGRAM capsule on
  // the stream, or an HTTP datagram.
  void send_datagram(const std::string& target, std::span<const uint8_t> payload) {
    if (h2_) {
      h2_->send(stream_, h2_test_peer::datagram_capsule(2, *h2_test_peer::parse_udp_addr(target), payload));
    } else {
      tunnel_->send(2, *quic_test_peer::Address::parse(target), payload);
      tunnel_->flush();
    }
  }
  std::optional<TunnelDatagram> next_datagram(Millis wait) {
    if (h2_) {
      auto wire = h2_->next_capsule(stream_, wait);
      if (!wire) return std::nullopt;
      auto c = h2_test_peer::parse_capsule(*wire);
      if (!c || c->type != h2_test_peer::kDatagramCapsule) return std::nullopt;
      auto d = h2_test_peer::parse_bound(c->value);
      if (!d) return std::nullopt;
      return TunnelDatagram{d->context_id, d->addr.to_string(), std::move(d->payload)};
    }
    auto d = tunnel_->next_datagram(wait);
    if (!d) return std::nullopt;
    return TunnelDatagram{d->context_id, d->addr.to_string(), std::move(d->payload)};
  }

  // Ends our side of the tunnel's stream.
  bool end_stream() {
    if (h2_) return h2_->end_stream(stream_);
    tunnel_->finish();
    return true;
  }
  // Moves bytes for `d`; then whether the server ended the tunnel's stream.
  bool stream_ended(Millis d) {
    pump(d);
    if (h2_) {
      const auto* st = h2_->stream(stream_);
      return st->ended && st->closed;
    }
    return tunnel_->ended();
  }
  // Ends the connection right behind what was sent: close_notify and the TCP end, or a
  // CONNECTION_CLOSE with code 0. The client stays, so that what comes back cannot reset the
  // connection before what it sent has left.
  void leave() {
    if (h2_) {
      EXPECT_TRUE(h2_->end_writing(true));
      EXPECT_TRUE(h2_->end_writing(false));
    } else {
      h3_->quic().close(0, "");
    }
  }
  Wire ack;

 private:
  int32_t stream_ = -1;  // over HTTP/2, the tunnel's stream
  std::optional<quic_test_peer::masque::Tunnel> tunnel_;
  std::vector<std::pair<std::string, std::string>> headers_;
};

}  // namespace transport_fixture
