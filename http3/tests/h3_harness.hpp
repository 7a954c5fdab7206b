#pragma once
// A server connection over the in-memory transport, with the peer's side at hand.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "http3/server.hpp"
#include "http3/testing/client_wire.hpp"
#include "http3/testing/fake_transport.hpp"

namespace h3test {

using namespace http3;
using namespace http3::testing;

inline constexpr uint64_t kGreaseSeed = 0x5eed;

struct Harness {
  std::shared_ptr<FakeConnState> net = std::make_shared<FakeConnState>();
  std::shared_ptr<CountingWake> wake = std::make_shared<CountingWake>();
  Waker waker{wake};
  std::optional<ServerConnection> conn;

  Harness() {
    ServerConfig config;
    config.grease_seed = kGreaseSeed;
    ServerBuild build(std::make_unique<FakeConnection>(net), config);
    auto r = build.poll(waker);
    EXPECT_TRUE(r && *r);
    if (r && *r) conn.emplace(std::move(**r));
  }

  // The peer's control stream with its SETTINGS (and whatever follows).
  std::shared_ptr<FakeRecvState> peer_control(const Buf& after_type = client_settings()) {
    auto s = net->add_uni(2);
    s->push(cat({varint(0x0), after_type}));
    return s;
  }
  // Polls again while the poll itself asked to be woken (a used-up budget), as a task would.
  template <typename F>
  auto drive(F&& f) {
    for (int i = 0;; ++i) {
      int before = wake->count;
      auto r = f();
      if (r || wake->count == before || i == 100000) return r;
    }
  }
  Poll<AcceptOutcome> accept() {
    return drive([&] { return conn->poll_accept_request(waker); });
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
  std::optional<std::pair<uint64_t, std::string>> last_close() const {
    if (net->closes.empty()) return std::nullopt;
    return net->closes.back();
  }
};

}  // namespace h3test
