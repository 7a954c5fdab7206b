#pragma once
// The coarse life of a connection (handshake, established, closed, draining, drained), why it
// ends, and the queue through which it tells its endpoint.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "common/boxed_optional.hpp"
#include "common/bytes.hpp"
#include "common/handshake_places.hpp"
#include "common/time.hpp"
#include "velk-proto/endpoint_event.hpp"
#include "velk-proto/error.hpp"
#include "common/ring_queue.hpp"

namespace velk_proto::connection {

// Why a connection closes: an error found locally, or the close frame (ours or the peer's).
struct CloseReason {
  using Value = std::variant<TransportError, ConnectionClose, ApplicationClose>;
  Value value;

  CloseReason(TransportError e) : value(std::move(e)) {}
  CloseReason(ConnectionClose c) : value(std::move(c)) {}
  CloseReason(ApplicationClose c) : value(std::move(c)) {}
  static CloseReason from_close(Close c);

  // The error the application sees; byte buffers are shared.
  ConnectionError to_connection_error() const;
  // "TransportError(..)", "Connection(..)", "Application(..)"
  std::string debug() const;
  bool operator==(const CloseReason&) const = default;
};

// FIFO of what the connection reports to its endpoint; the driver drains it after each poll.
class EndpointEventQueue {
 public:
  void push(EndpointEvent e) { events_.push_back(std::move(e)); }
  std::optional<EndpointEvent> pop() {
    if (events_.empty()) return std::nullopt;
    EndpointEvent e = std::move(events_.front());
    events_.pop_front();
    return e;
  }
  bool empty() const { return events_.empty(); }
  std::size_t size() const { return events_.size(); }
  const common::RingQueue<EndpointEvent>& events() const { return events_; }
  // An idle connection's empty queue gives its memory back.
  void release_idle() { events_.release_idle(); }

 private:
  common::RingQueue<EndpointEvent> events_;
};

// What the engine keeps while the handshake runs.
struct HandshakeRecord {
  std::optional<common::Bytes> client_hello;  // the ClientHello bytes, while kept
  common::Bytes expected_token;
  bool rem_cid_set = false;  // the peer's connection ID is settled
  bool allow_server_migration = false;  // client side only; false on a server
  // A server drops the connection at this instant if its handshake is not complete (the idle
  // timer runs to it at the latest), as at an idle timeout.
  std::optional<common::Instant> deadline;
  // A server's place among its handshakes in progress: every datagram routed to the connection
  // stamps it; it goes back with this record, or to a newcomer (`Connection::poll_place_lost`).
  common::HandshakePlace place;
};

class LifecycleState {
 public:
  enum class Tag : uint8_t { Handshake = 0, Established = 1, Closed = 2, Draining = 3, Drained = 4 };

  struct Handshake {
    HandshakeRecord record;
  };
  struct Established {};
  struct Closed {
    bool is_local = false;
    bool reason_reported = false;
    CloseReason remote_reason;
  };
  struct Draining {
    bool is_local = false;
    std::optional<ConnectionError> error;
  };
  struct Drained {
    bool is_local = false;
    std::optional<ConnectionError> error;
  };
  using Value = std::variant<Handshake, Established, Closed, Draining, Drained>;

  explicit LifecycleState(HandshakeRecord record) { set(Handshake{std::move(record)}); }

  // Inline: asked for every packet.
  Tag tag() const { return tag_; }
  bool is_handshake() const { return tag() == Tag::Handshake; }
  bool is_established() const { return tag() == Tag::Established; }
  bool is_closed() const { return tag() == Tag::Closed; }
  bool is_draining() const { return tag() == Tag::Draining; }
  bool is_drained() const { return tag() == Tag::Drained; }
  HandshakeRecord* handshake() {
    auto* h = get<Handshake>();
    return h ? &h->record : nullptr;
  }
  const Closed* closed() const { return get<Closed>(); }
  const Draining* draining() const { return get<Draining>(); }
  const Drained* drained() const { return get<Drained>(); }

  void move_to_handshake(HandshakeRecord record);
  void move_to_established();
  // A close caused by the peer or by an error in its packets. Fatal from Draining or Drained.
  void move_to_closed(CloseReason reason);
  // A close decided by this side. Fatal from Draining or Drained.
  void move_to_closed_local(Close close);
  // The peer's close was seen; queues Draining. Fatal from Draining or Drained.
  void move_to_draining(std::optional<ConnectionError> error, EndpointEventQueue& queue);
  // The connection ends now; queues Draining (unless already draining) and then Drained. Once
  // Drained, further calls change nothing and queue nothing, so that the endpoint hears of each
  // connection's end exactly once.
  void move_to_drained(std::optional<ConnectionError> error, EndpointEventQueue& queue);
  // The reason the application is to be told, at most once.
  std::optional<ConnectionError> take_close_reason();

  // "Handshake", "Established", "Closed", "Draining", "Drained"
  std::string_view display() const;

 private:
  template <typename T>
  T* get() {
    return value_ ? std::get_if<T>(&*value_) : nullptr;
  }
  template <typename T>
  const T* get() const {
    return value_ ? std::get_if<T>(&*value_) : nullptr;
  }
  void set(Value v) {
    tag_ = Tag(v.index());
    value_ = std::move(v);
  }

  Tag tag_ = Tag::Handshake;
  // The state's record, boxed: none while established, where a connection spends nearly all its
  // life, and the other states' records (a close reason above all) are large.
  common::BoxedOptional<Value> value_;
};

}  // namespace velk_proto::connection

template <>
struct fmt::formatter<velk_proto::connection::LifecycleState> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const velk_proto::connection::LifecycleState& s, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(s.display(), ctx);
  }
};
