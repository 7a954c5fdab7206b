#include "relay_load/masque_flow.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "h2_test_peer/masque_client.hpp"
#include "h2_test_peer/test_peer.hpp"
#ifdef RELAY_LOAD_HTTP3
#include "masque_client.hpp"
#include "signal_client.hpp"
#endif

namespace relay_load {

namespace {

using h2_test_peer::Millis;
using h2_test_peer::TestPeer;

constexpr uint64_t kContext = 2;
// Our receive windows on the tunnel's connection and stream: the super peer's writes must not
// wait for window updates at the rates measured.
constexpr int32_t kReceiveWindow = 8 << 20;

h2_test_peer::UdpAddr udp_addr_of(const Endpoint& e) {
  h2_test_peer::UdpAddr a;
  a.port = e.port();
  if (e.family() == AF_INET6) {
    a.v6 = true;
    const auto& in6 = reinterpret_cast<const sockaddr_in6*>(&e.ss)->sin6_addr;
    a.ip.assign(in6.s6_addr, in6.s6_addr + 16);
  } else {
    const auto& in4 = reinterpret_cast<const sockaddr_in*>(&e.ss)->sin_addr;
    const auto* b = reinterpret_cast<const uint8_t*>(&in4.s_addr);
    a.ip.assign(b, b + 4);
  }
  return a;
}

class H2MasqueFlow final : public Flow {
 public:
  H2MasqueFlow(std::unique_ptr<TestPeer> peer, int32_t stream, h2_test_peer::UdpAddr target, std::size_t backlog)
      : peer_(std::move(peer)), stream_(stream), target_(std::move(target)), backlog_(backlog) {}

  bool send(std::span<const uint8_t> payload) override {
    if (pending_.size() + peer_->unsent(stream_) + payload.size() > backlog_) return false;
    // A DATAGRAM capsule whose bound payload names the echo: context id, IP version, address, port.
    const std::size_t value_len = 1 + 1 + target_.ip.size() + 2 + payload.size();
    h2_test_peer::put_varint(h2_test_peer::kDatagramCapsule, pending_);
    h2_test_peer::put_varint(value_len, pending_);
    h2_test_peer::put_varint(kContext, pending_);
    pending_.push_back(target_.v6 ? 6 : 4);
    pending_.insert(pending_.end(), target_.ip.begin(), target_.ip.end());
    pending_.push_back(static_cast<uint8_t>(target_.port >> 8));
    pending_.push_back(static_cast<uint8_t>(target_.port));
    pending_.insert(pending_.end(), payload.begin(), payload.end());
    return true;
  }

  void flush() override {
    if (pending_.empty()) return;
    peer_->send(stream_, pending_);
    pending_.clear();
  }

  bool receive(std::chrono::milliseconds timeout, const PayloadSink& sink) override {
    if (!peer_->pump(Millis(timeout.count()))) return false;
    peer_->take_data(stream_, in_);
    std::size_t pos = 0;
    const std::span<const uint8_t> all(in_);
    for (;;) {
      std::size_t p = pos;
      auto type = h2_test_peer::read_varint(all, p);
      auto len = type ? h2_test_peer::read_varint(all, p) : std::nullopt;
      if (!len || all.size() - p < *len) break;
      auto value = all.subspan(p, static_cast<std::size_t>(*len));
      pos = p + static_cast<std::size_t>(*len);
      if (*type != h2_test_peer::kDatagramCapsule) continue;
      std::size_t v = 0;
      if (!h2_test_peer::read_varint(value, v) || v >= value.size()) continue;
      const std::size_t ip_len = value[v] == 6 ? 16 : 4;
      v += 1 + ip_len + 2;
      if (v > value.size()) continue;
      sink(value.subspan(v));
    }
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(pos));
    return !peer_->closed();
  }

  void close() override {
    peer_->end_stream(stream_);
    peer_->pump(Millis(20));
  }

 private:
  std::unique_ptr<TestPeer> peer_;
  int32_t stream_;
  h2_test_peer::UdpAddr target_;
  std::size_t backlog_;
  std::vector<uint8_t> pending_;
  std::vector<uint8_t> in_;
};

std::expected<std::unique_ptr<Flow>, std::string> open_h2(const MasqueOptions& o, const Endpoint& echo) {
  h2_test_peer::PeerOptions po{o.key_file, o.pub_file};
  po.initial_window = kReceiveWindow;
  auto peer = TestPeer::connect(o.host, o.port, po, Millis(5000));
  if (!peer) return std::unexpected(peer.error());
  auto& p = **peer;
  if (!p.wait_settings(Millis(5000))) return std::unexpected("no SETTINGS from the server");
  // The connection's window grows too (the stream's comes with our SETTINGS).
  p.open_window(0, kReceiveWindow - 65535);
  // As a real peer does: the signalling channel keeps the connection (a connection without one
  // is closed after a while) and lists it, with its tunnel, in the server's status report.
  if (p.open_signal(Millis(5000)) < 0) return std::unexpected("/signal was not accepted");
  auto bind = h2_test_peer::open_bind(p, {}, Millis(5000));
  if (bind.status != 200) return std::unexpected("the tunnel was refused: status " + std::to_string(bind.status));
  p.send(bind.stream, h2_test_peer::assign_capsule(kContext));
  auto ack = p.next_capsule(bind.stream, Millis(5000));
  auto c = ack ? h2_test_peer::parse_capsule(*ack) : std::nullopt;
  if (!c || c->type != h2_test_peer::kCompressionAck) return std::unexpected("no acknowledgement of the context");
  return std::make_unique<H2MasqueFlow>(std::move(*peer), bind.stream, udp_addr_of(echo), o.backlog);
}

#ifdef RELAY_LOAD_HTTP3
// Over HTTP/3 the QUIC test peer's client carries the tunnel; its event loop runs while the flow
// waits for datagrams, and what arrives meanwhile waits here (never more than one wait brings).
class H3MasqueFlow final : public Flow {
 public:
  H3MasqueFlow(std::unique_ptr<quic_test_peer::SignalClient> client, quic_test_peer::masque::Tunnel tunnel,
               quic_test_peer::Address target, std::size_t backlog, std::size_t size_hint)
      : client_(std::move(client)), tunnel_(std::move(tunnel)), target_(target), backlog_datagrams_(backlog / size_hint) {
    const int64_t stream = tunnel_.stream();
    client_->quic().on_datagram = [this, stream](std::span<const uint8_t> d) {
      // Quarter stream id, then the bound payload: context id, IP version, address, port, payload.
      auto quarter = quic_test_peer::h3::take_varint(d);
      if (!quarter || int64_t(*quarter * 4) != stream) return;
      auto ctx = quic_test_peer::h3::take_varint(d);
      if (!ctx || d.empty()) return;
      const std::size_t skip = 1 + (d[0] == 6 ? 16 : 4) + 2;
      if (d.size() < skip) return;
      d = d.subspan(skip);
      inbox_.emplace_back(d.begin(), d.end());
    };
  }
  ~H3MasqueFlow() override { client_->quic().on_datagram = nullptr; }

  bool send(std::span<const uint8_t> payload) override {
    // Datagrams wait here while the QUIC congestion window is full: a relay that falls behind
    // acknowledges late and the window stays shut, so what is shed here is the relay's
    // backpressure (its socket drops nothing), not a client too slow to send.
    if (client_->quic().datagrams_queued() >= backlog_datagrams_) return false;
    tunnel_.send(kContext, target_, payload);
    return true;
  }

  void flush() override {
    client_->quic().run_until([&] { return client_->quic().datagrams_queued() == 0; }, Millis(0));
  }

  bool receive(std::chrono::milliseconds timeout, const PayloadSink& sink) override {
    auto& q = client_->quic();
    q.run_until([&] { return !inbox_.empty() || q.finished(); }, timeout);
    for (const auto& p : inbox_) sink(p);
    inbox_.clear();
    return !q.finished();
  }

  void close() override {
    tunnel_.finish();
    client_->quic().close(0x100, "");  // H3_NO_ERROR
  }

 private:
  std::unique_ptr<quic_test_peer::SignalClient> client_;
  quic_test_peer::masque::Tunnel tunnel_;
  quic_test_peer::Address target_;
  std::size_t backlog_datagrams_;
  std::vector<std::vector<uint8_t>> inbox_;
};

std::expected<std::unique_ptr<Flow>, std::string> open_h3(const MasqueOptions& o, const Endpoint& echo) {
  quic_test_peer::ClientConfig cfg;
  const std::string host = o.host.find(':') != std::string::npos ? "[" + o.host + "]" : o.host;
  auto server = quic_test_peer::Address::parse(host + ":" + std::to_string(o.port));
  if (!server) return std::unexpected("--connect wants a numeric HOST:PORT over HTTP/3");
  cfg.server = *server;
  cfg.key = quic_test_peer::KeyChoice{quic_test_peer::KeyChoice::Kind::File, o.key_file};
  auto made = quic_test_peer::SignalClient::connect(cfg, Millis(5000));
  if (!made) return std::unexpected(made.error());
  auto& c = **made;
  if (c.open_signal(Millis(5000)) != 200) return std::unexpected("/signal was not accepted");
  auto tunnel = quic_test_peer::masque::Tunnel::open(c, {}, Millis(5000));
  if (tunnel.status() != 200) return std::unexpected("the tunnel was refused: status " + std::to_string(tunnel.status()));
  tunnel.send_capsule(quic_test_peer::masque::assign_capsule(kContext));
  auto ack = tunnel.next_capsule(Millis(5000));
  if (!ack || ack->type != quic_test_peer::masque::COMPRESSION_ACK) return std::unexpected("no acknowledgement of the context");
  auto target = quic_test_peer::Address::from(reinterpret_cast<const sockaddr*>(&echo.ss), echo.len);
  return std::make_unique<H3MasqueFlow>(std::move(*made), std::move(tunnel), target, o.backlog, 1200);
}
#endif

}  // namespace

std::expected<std::unique_ptr<Flow>, std::string> open_masque_flow(const MasqueOptions& options, const Endpoint& echo) {
  switch (options.transport) {
    case MasqueTransport::Http2: return open_h2(options, echo);
    case MasqueTransport::Http3:
#ifdef RELAY_LOAD_HTTP3
      return open_h3(options, echo);
#else
      return std::unexpected("this relay-load was built without the QUIC test peer");
#endif
  }
  return std::unexpected("unknown transport");
}

}  // namespace relay_load
