#pragma once
// A server connection built over the in-memory transport, with the waker the test polls it with.
#include <memory>
#include <optional>

#include "common/fatal.hpp"
#include "http3/server.hpp"
#include "http3/testing/fake_transport.hpp"

namespace http3::testing {

struct FakeServer {
  std::shared_ptr<FakeConnState> net = std::make_shared<FakeConnState>();
  std::shared_ptr<CountingWake> wake = std::make_shared<CountingWake>();
  Waker waker{wake};
  std::optional<ServerConnection> conn;

  explicit FakeServer(ServerConfig config) {
    ServerBuild build(std::make_unique<FakeConnection>(net), config);
    auto r = build.poll(waker);
    if (!r || !*r) common::fatal("the server connection over the fake transport was not built at once");
    conn.emplace(std::move(**r));
  }

  // Polls again while the poll itself asked to be woken (a used-up budget), as a task would.
  template <typename F>
  auto drive(F&& f) {
    for (;;) {
      int before = wake->count;
      auto r = f();
      if (r || wake->count == before) return r;
    }
  }
  transport::Poll<AcceptOutcome> accept() {
    return drive([&] { return conn->poll_accept_request(waker); });
  }
};

}  // namespace http3::testing
