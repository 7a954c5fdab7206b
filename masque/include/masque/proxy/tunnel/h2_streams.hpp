#pragma once
// `ConnectionStreams` over an HTTP/2 server connection whose per-stream operations take the
// stream id: poll_data, release_capacity, grant_burst, reserve_capacity, capacity, poll_capacity,
// send_data (bytes as a span, or as `common::Bytes`) and drop_stream. Its results are variants or
// expecteds whose error type has `display()`; the other non-byte alternative of a read is the
// end of the stream, the other non-count alternative of a capacity poll means the stream no
// longer sends. Errors become I/O errors carrying their text.
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "masque/proxy/tunnel/h2_tunnels.hpp"

namespace masque::proxy::tunnel::h2 {

template <typename Conn>
class StreamsOf final : public ConnectionStreams {
 public:
  explicit StreamsOf(Conn& c) : c_(c) {}

  std::optional<ReadEvent> poll_data(uint64_t id, const common::async::Waker& w) override {
    auto ev = c_.poll_data(id, w);
    if (!ev) return std::nullopt;
    return std::visit(
        [](auto& x) -> ReadEvent {
          using X = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<X, common::Bytes>) {
            return std::move(x);
          } else if constexpr (requires { x.display(); }) {
            return io_error(x);
          } else {
            return StreamEnd{};
          }
        },
        *ev);
  }
  void release_capacity(uint64_t id, std::size_t n) override { c_.release_capacity(id, n); }
  void grant_burst(uint64_t id) override { c_.grant_burst(id); }
  void reserve_capacity(uint64_t id, std::size_t n) override { c_.reserve_capacity(id, n); }
  std::size_t capacity(uint64_t id) const override { return c_.capacity(id); }
  std::optional<CapacityEvent> poll_capacity(uint64_t id, const common::async::Waker& w) override {
    auto ev = c_.poll_capacity(id, w);
    if (!ev) return std::nullopt;
    return std::visit(
        [](auto& x) -> CapacityEvent {
          using X = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<X, std::size_t>) {
            return x;
          } else if constexpr (requires { x.display(); }) {
            return io_error(x);
          } else {
            return NotSending{};
          }
        },
        *ev);
  }
  std::expected<void, common::IoError> send_data(uint64_t id, const common::Bytes& chunk) override {
    // A send_data that takes the refcounted bytes is chosen over the span one when it exists.
    auto r = c_.send_data(id, chunk);
    if (!r) return std::unexpected(io_error(r.error()));
    return {};
  }
  void drop_stream(uint64_t id) override { c_.drop_stream(id); }

 private:
  template <typename E>
  static common::IoError io_error(const E& e) {
    return common::IoError::other(std::string(e.display()));
  }
  Conn& c_;
};

}  // namespace masque::proxy::tunnel::h2
