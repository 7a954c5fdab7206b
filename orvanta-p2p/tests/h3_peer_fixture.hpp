#pragma once
// QUIC test peers (HTTP/3, the peer's own client) connected to an in-process super peer on
// loopback, with the keys of the HTTP/2 fixture's test peers, and the signalling they send.
#include <chrono>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "h2_server_fixture.hpp"
#include "signal_client.hpp"

namespace h3_fixture {

// A QUIC peer with the key of test peer `which` (a, b, c), connected over HTTP/3 to the server on
// 127.0.0.1:`port`; null (and a failed expectation) when it could not.
inline std::unique_ptr<quic_test_peer::SignalClient> connect_h3(uint16_t port, std::size_t which,
                                                                std::function<void(quic_test_peer::ClientConfig&)> tweak = {},
                                                                std::chrono::milliseconds wait = std::chrono::seconds(5)) {
  quic_test_peer::ClientConfig cfg;
  cfg.server = *quic_test_peer::Address::parse("127.0.0.1:" + std::to_string(port));
  cfg.key = quic_test_peer::KeyChoice{quic_test_peer::KeyChoice::Kind::File, h2_fixture::keys().peers.at(which).key};
  if (tweak) tweak(cfg);
  auto c = quic_test_peer::SignalClient::connect(cfg, wait);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error());
  if (!c) return nullptr;
  return std::move(*c);
}

// An Offer (or, by `type`, another signalling capsule) from `src` to `dst` with one candidate.
inline quic_test_peer::h3::Buf offer_from(const quic_test_peer::PublicKey& src, const quic_test_peer::PublicKey& dst,
                                          uint64_t session, uint64_t type = quic_test_peer::capsule::OFFER) {
  quic_test_peer::capsule::Candidate c;
  c.address = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1};
  c.port = 4242;
  return quic_test_peer::capsule::encode_signaling(type, session, src, dst, {c});
}

}  // namespace h3_fixture
