#pragma once
// A test peer over either transport, for the tests that check one behaviour of the server over
// HTTP/2 and HTTP/3 alike: the HTTP/2 test peer (nghttp2) or the QUIC one, with the keys of the
// HTTP/2 fixture's test peers, behind the few operations those tests use. `TransportClient` is
// the connection, `SignalPeer` signals on it (`TunnelPeer`, in tunnel_peer.hpp, tunnels on it).
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "h2_server_fixture.hpp"
#include "h3_peer_fixture.hpp"
#include "signal_client.hpp"

namespace transport_fixture {

enum class Transport { Http2, Http3 };

inline const char* to_string(Transport t) { return t == Transport::Http2 ? "Http2" : "Http3"; }
inline void PrintTo(Transport t, std::ostream* os) { *os << to_string(t); }
inline std::string transport_name(const ::testing::TestParamInfo<Transport>& info) { return to_string(info.param); }

inline Transport other(Transport t) { return t == Transport::Http2 ? Transport::Http3 : Transport::Http2; }

// The server serving only `t`.
inline orvanta_p2p::server::TransportMode only(Transport t) {
  return t == Transport::Http2 ? orvanta_p2p::server::TransportMode::H2Only : orvanta_p2p::server::TransportMode::H3Only;
}

// The peer table's slot for connections over `t`.
inline std::size_t slot_of(Transport t) {
  return t == Transport::Http2 ? orvanta_p2p::server::kSlotH2 : orvanta_p2p::server::kSlotH3;
}

using Key = std::array<uint8_t, 32>;
using Wire = std::vector<uint8_t>;
using Millis = std::chrono::milliseconds;

// A connection of test peer `which` (a, b, c) over either transport, and what every peer does
// on it whatever it opens: a /signal channel, moving bytes, its end.
class TransportClient {
 public:
  explicit operator bool() const { return h2_ || h3_; }
  Key key() const { return h2_ ? h2_->key() : h3_->key().value_or(Key{}); }

  // CONNECT /signal; true on its 200, which makes it the channel this peer signals on.
  bool open_signal(Millis wait) {
    if (h2_) {
      signal_ = h2_->open_signal(wait);
      return signal_ > 0;
    }
    return h3_->open_signal(wait) == 200;
  }
  // Moves bytes both ways for `d`.
  void pump(Millis d) {
    if (h2_) {
      h2_->pump(d);
    } else {
      h3_->quic().run_for(d);
    }
  }
  // The server ended the connection.
  bool wait_closed(Millis wait) {
    if (h2_) return h2_->wait_closed(wait);
    return h3_->quic().run_until([&] { return h3_->quic().finished(); }, wait);
  }
  bool closed() const { return h2_ ? h2_->closed() : h3_->quic().finished(); }
  // Bytes on /signal without waiting for them to leave: flow control may hold them back (`pump`
  // moves them).
  void send_later(std::span<const uint8_t> bytes) {
    if (h2_) {
      h2_->send(signal_, bytes);
    } else {
      h3_->h3().send_data(h3_->signal_stream(), bytes, false);
    }
  }
  // The code the server reset the /signal stream with; none while it has not.
  std::optional<uint64_t> signal_reset_code() {
    if (h2_) {
      const auto* s = h2_->stream(signal_);
      if (!s || !s->closed) return std::nullopt;
      return s->reset_code;
    }
    return h3_->h3().response(h3_->signal_stream()).reset_code;
  }

  h2_test_peer::TestPeer& h2() { return *h2_; }
  quic_test_peer::SignalClient& h3() { return *h3_; }

 protected:
  // Connects to the server on 127.0.0.1:`port`; stays false (with a failed expectation) when it
  // could not.
  void connect(uint16_t port, Transport t, std::size_t which, Millis wait) {
    if (t == Transport::Http2) {
      const auto& k = h2_fixture::keys().peers.at(which);
      h2_ = h2_fixture::connect_peer(port, h2_test_peer::PeerOptions{k.key, k.pub});
    } else {
      h3_ = h3_fixture::connect_h3(port, which, {}, wait);
    }
  }

  // The same with a key of its own, made for it, from `local` (another loopback address). A
  // `stalled` one lets the server send it at most 16 KiB on the streams it opens until `grant`;
  // over QUIC with `idle_timeout` when given.
  void connect_from(uint16_t port, Transport t, const std::string& local, Millis wait, bool stalled = false,
                    std::optional<Millis> idle_timeout = std::nullopt) {
    if (t == Transport::Http2) {
      static int made = 0;
      auto k = h2_test_peer::make_ed25519_key(h2_fixture::key_dir().string(), "own" + std::to_string(made++));
      ASSERT_TRUE(k.has_value());
      h2_test_peer::PeerOptions o{k->key, k->pub};
      o.local_address = local;
      // Over HTTP/2 a peer that is not pumped reads nothing: its windows close behind what came.
      if (stalled) o.initial_window = 16384;
      h2_ = h2_fixture::connect_peer(port, o);
    } else {
      h3_ = h3_fixture::connect_h3(
          port, 0,
          [&](quic_test_peer::ClientConfig& c) {
            c.key = quic_test_peer::KeyChoice{};
            c.local = quic_test_peer::Address::parse(local + ":0");
            if (idle_timeout) c.idle_timeout_ms = uint64_t(idle_timeout->count());
            if (stalled) {
              c.max_stream_data_bidi_local = 16384;
              c.extend_stream_windows = false;
            }
          },
          wait);
    }
  }

  std::unique_ptr<h2_test_peer::TestPeer> h2_;
  int32_t signal_ = -1;  // over HTTP/2, the /signal stream
  std::unique_ptr<quic_test_peer::SignalClient> h3_;
};

// A peer that signals: once `open_signal` succeeded, its /signal channel is the one it sends on
// and reads from.
class SignalPeer : public TransportClient {
 public:
  static SignalPeer connect(h2_fixture::SignalServer& server, Transport t, std::size_t which, Millis wait) {
    SignalPeer p;
    p.TransportClient::connect(server.port(), t, which, wait);
    return p;
  }
  // Connected, /signal open and its first capsule (the ObservedAddress) taken into `observed`.
  static SignalPeer open(h2_fixture::SignalServer& server, Transport t, std::size_t which, Millis wait) {
    auto p = connect(server, t, which, wait);
    return opened(std::move(p), wait);
  }
  // The same for a peer with a key of its own from `local` (127.0.0.x); a `stalled` one reads its
  // /signal no further than `grant` lets it (HTTP/3), or than it is pumped (HTTP/2); over QUIC with
  // `idle_timeout` when given.
  static SignalPeer open_from(h2_fixture::SignalServer& server, Transport t, const std::string& local, Millis wait,
                              bool stalled = false, std::optional<Millis> idle_timeout = std::nullopt) {
    SignalPeer p;
    p.TransportClient::connect_from(server.port(), t, local, wait, stalled, idle_timeout);
    return opened(std::move(p), wait);
  }
  // Over HTTP/3, lets the server send `n` more bytes on /signal (over HTTP/2 reading does that).
  void grant(uint64_t n) {
    if (h3_) h3_->quic().extend_stream_window(h3_->signal_stream(), n);
  }

  // One request with the given head, its body ended at once unless it is a CONNECT; its response
  // status (none when none came in time).
  std::optional<int> request(const std::string& method, const std::string& path,
                             const std::optional<std::string>& protocol,
                             const std::vector<std::pair<std::string, std::string>>& headers, Millis wait) {
    if (h2_) {
      last_request_ = h2_->submit(method, path, protocol, headers, method != "CONNECT");
      if (last_request_ <= 0) return std::nullopt;
      return h2_->wait_response(last_request_, wait);
    }
    quic_test_peer::h3::RequestSpec spec;
    spec.method = method;
    spec.path = path;
    spec.protocol = protocol;
    for (const auto& [n, v] : headers) spec.headers.push_back({n, v});
    return h3_->request(spec, wait, method != "CONNECT");
  }
  // Over HTTP/2, the stream of the last `request`.
  int32_t last_request() const { return last_request_; }
  // The server ended or reset the /signal stream.
  bool signal_ended() {
    if (h2_) return h2_->stream(signal_)->ended;
    return h3_->signal_ended();
  }

  // Bytes on /signal, in one DATA frame.
  bool send(std::span<const uint8_t> bytes) {
    if (h2_) return h2_->send(signal_, bytes);
    h3_->send(bytes);
    return true;
  }
  // Over HTTP/2, bytes given to `send_later` that flow control still holds back.
  std::size_t unsent() const { return h2_ ? h2_->unsent(signal_) : 0; }
  std::optional<Wire> next_capsule(Millis wait) {
    if (h2_) return h2_->next_capsule(signal_, wait);
    auto c = h3_->next_capsule(wait);
    if (!c) return std::nullopt;
    return std::move(c->wire);
  }
  void end_signal() {
    if (h2_) {
      h2_->end_stream(signal_);
    } else {
      h3_->end_signal();
    }
  }
  // Ends the connection at once, right behind what was sent: close_notify and the TCP end, or a
  // CONNECTION_CLOSE with code 0.
  void close() {
    if (h3_) h3_->quic().close(0, "");
    h2_.reset();
    h3_.reset();
  }

  Wire observed;

 private:
  static SignalPeer opened(SignalPeer p, Millis wait) {
    if (!p) return p;
    EXPECT_TRUE(p.open_signal(wait));
    p.observed = p.next_capsule(wait).value_or(Wire{});
    return p;
  }

  int32_t last_request_ = -1;
};

// Whether the server holds a connection over `t` of the peer with `key` in its table.
inline bool in_table(h2_fixture::SignalServer& server, const Key& key, Transport t) {
  bool found = false;
  server.table().for_each([&](const orvanta_p2p_proto::PubKey& pk, const orvanta_p2p::server::PeerEntry& e) {
    found |= pk.bytes == key && e.slots[slot_of(t)];
  });
  return found;
}

// Whether capsules for `key` go to its connection over `t` (the one whose /signal opened last).
inline bool routed_over(h2_fixture::SignalServer& server, const Key& key, Transport t) {
  std::optional<uint64_t> id;
  server.table().for_each([&](const orvanta_p2p_proto::PubKey& pk, const orvanta_p2p::server::PeerEntry& e) {
    if (pk.bytes == key && e.slots[slot_of(t)]) id = (*e.slots[slot_of(t)])->stable_id();
  });
  orvanta_p2p_proto::PubKey pk;
  pk.bytes = key;
  const auto route = server.endpoint().lock()->registry.current_route(pk);
  return id && route && route->value == *id;
}

}  // namespace transport_fixture
