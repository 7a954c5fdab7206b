#pragma once
// A server connection over the in-memory transport, with the peer's side at hand.
#include <gtest/gtest.h>

#include <optional>

#include "http3/server.hpp"
#include "http3/testing/client_wire.hpp"
#include "http3/testing/fake_server.hpp"

namespace h3test {

using namespace http3;
using namespace http3::testing;

inline constexpr uint64_t kGreaseSeed = 0x5eed;

inline ServerConfig test_config() {
  ServerConfig c;
  c.grease_seed = kGreaseSeed;
  return c;
}

struct Harness : FakeServer {
  Harness() : FakeServer(test_config()) {}

  // The peer's control stream with its SETTINGS (and whatever follows).
  std::shared_ptr<FakeRecvState> peer_control(const Buf& after_type = client_settings()) {
    auto s = net->add_uni(2);
    s->push(cat({varint(0x0), after_type}));
    return s;
  }

  // Accepts the request now waiting; fails the test when there is none.
  std::optional<Request> accept_request() {
    auto r = accept();
    if (!r || !std::holds_alternative<Request>(*r)) {
      ADD_FAILURE() << "no request: " << (r && std::holds_alternative<Error>(*r) ? std::get<Error>(*r).display() : "pending");
      return std::nullopt;
    }
    return std::move(std::get<Request>(*r));
  }

  // A control stream, then a request stream carrying `bytes`, accepted.
  struct Opened {
    FakeConnState::Bidi bidi;
    std::optional<Request> req;
  };
  Opened request(const Buf& bytes, uint64_t id = 0) {
    peer_control();
    auto bidi = net->add_bidi(id);
    bidi.recv->push(bytes);
    return Opened{bidi, accept_request()};
  }
  std::optional<std::pair<uint64_t, std::string>> last_close() const {
    if (net->closes.empty()) return std::nullopt;
    return net->closes.back();
  }
};

}  // namespace h3test
