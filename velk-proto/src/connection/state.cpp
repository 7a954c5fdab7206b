/*
 * Moves a connection through handshake, established, closed, draining and drained, and keeps the
 * reason it ended until it is asked for. A tag names the state and an optional variant holds its
 * payload; a transition builds the new payload from the old one before replacing it. Moving to
 * draining or drained also queues events for the endpoint, and stepping back from them to closed
 * ends in common::fatal. The close reason travels along with the state, and take_close_reason()
 * hands a stored one out once.
 */
#include "velk-proto/connection/state.hpp"

#include <fmt/format.h>

#include "common/fatal.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace velk_proto::connection {

namespace {
constexpr std::string_view kStateTarget = "velk_proto::connection::state";
}

CloseReason CloseReason::from_close(Close c) {
  if (auto* cc = std::get_if<ConnectionClose>(&c.value)) return CloseReason(std::move(*cc));
  return CloseReason(std::get<ApplicationClose>(std::move(c.value)));
}

ConnectionError CloseReason::to_connection_error() const {
  return std::visit([](const auto& v) { return ConnectionError(v); }, value);
}

std::string CloseReason::debug() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, TransportError>) return fmt::format("TransportError({})", v.debug());
        else if constexpr (std::is_same_v<T, ConnectionClose>) return fmt::format("Connection({})", v.debug());
        else return fmt::format("Application({})", v.debug());
      },
      value);
}

std::string_view LifecycleState::display() const {
  switch (tag()) {
    case Tag::Handshake: return "Handshake";
    case Tag::Established: return "Established";
    case Tag::Closed: return "Closed";
    case Tag::Draining: return "Draining";
    case Tag::Drained: return "Drained";
  }
  return "?";
}

void LifecycleState::move_to_handshake(HandshakeRecord record) {
  set(Handshake{std::move(record)});
  ORV_TRACE(kStateTarget, "connection state: handshake");
}

void LifecycleState::move_to_established() {
  // Established carries no payload, so the variant is emptied and the tag set by hand;
  // take_close_reason() reads an empty value_ as this state.
  tag_ = Tag::Established;
  value_.reset();
  ORV_TRACE(kStateTarget, "connection state: established");
}

// Closing an already closed connection is allowed: the later reason replaces the earlier one and
// counts as unreported again.
void LifecycleState::move_to_closed(CloseReason reason) {
  if (is_draining() || is_drained()) common::fatal(fmt::format("invalid state transition {} -> closed", display()));
  set(Closed{false, false, std::move(reason)});
  ORV_TRACE(kStateTarget, "connection state: closed", common::log::kv("remote_reason", closed()->remote_reason.debug()),
            common::log::kv("is_local", false));
}

void LifecycleState::move_to_closed_local(Close close) {
  if (is_draining() || is_drained())
    common::fatal(fmt::format("invalid state transition {} -> closed (local)", display()));
  set(Closed{true, false, CloseReason::from_close(std::move(close))});
  ORV_TRACE(kStateTarget, "connection state: closed", common::log::kv("remote_reason", closed()->remote_reason.debug()),
            common::log::kv("is_local", true));
}

void LifecycleState::move_to_draining(std::optional<ConnectionError> error, EndpointEventQueue& queue) {
  if (is_draining() || is_drained()) common::fatal(fmt::format("invalid state transition {} -> draining", display()));
  Draining next;
  // An error passed in wins over the stored reason. Without one, only a remote close that
  // take_close_reason() has not yet delivered is carried over, so the same reason is not reported
  // twice.
  if (const Closed* c = closed()) {
    next.is_local = c->is_local;
    if (error) next.error = std::move(error);
    else if (!c->is_local && !c->reason_reported) next.error = c->remote_reason.to_connection_error();
  } else {
    next.error = std::move(error);
  }
  set(std::move(next));
  queue.push(EndpointEvent::draining());
  ORV_TRACE(kStateTarget, "connection state: draining");
}

void LifecycleState::move_to_drained(std::optional<ConnectionError> error, EndpointEventQueue& queue) {
  // Once drained, the endpoint has already been told; a second Draining/Drained pair would make it
  // miscount live connections or drop the routes of a connection that reused the handle.
  if (is_drained()) return;
  // Read before set() replaces the state; it decides below whether the Draining event still has to
  // be sent.
  bool was_draining = is_draining();
  Drained next;
  if (error) {
    next.error = std::move(error);
  } else if (const Closed* c = closed()) {
    next.is_local = c->is_local;
    if (!c->reason_reported) {
      const auto* cc = std::get_if<ConnectionClose>(&c->remote_reason.value);
      // A protocol violation reported by the peer is rebuilt as a transport error. Its reason text
      // comes from the peer and may not be valid UTF-8, hence the lossy conversion.
      if (cc && cc->error_code == TransportErrorCode::PROTOCOL_VIOLATION) {
        next.error = ConnectionError(
            TransportError::protocol_violation(common::utf8_lossy(cc->reason.as_string_view())));
      } else {
        next.error = c->remote_reason.to_connection_error();
      }
    }
  } else if (auto* d = get<Draining>()) {
    next.is_local = d->is_local;
    // Moved out before set() destroys the Draining payload that d points into.
    next.error = std::move(d->error);
  }
  set(std::move(next));
  // The queue gets Draining before Drained whatever the starting state: from established both are
  // pushed here, from draining only the second.
  if (!was_draining) queue.push(EndpointEvent::draining());
  queue.push(EndpointEvent::drained());
  ORV_TRACE(kStateTarget, "connection state: drained");
}

std::optional<ConnectionError> LifecycleState::take_close_reason() {
  if (!value_) return std::nullopt;  // established
  return std::visit(
      [](auto& s) -> std::optional<ConnectionError> {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, Closed>) {
          if (s.reason_reported) return std::nullopt;
          // Set before the local check, so a local close also counts as reported and a later move
          // to drained stores no error for it.
          s.reason_reported = true;
          if (s.is_local) return std::nullopt;
          return s.remote_reason.to_connection_error();
        } else if constexpr (std::is_same_v<T, Draining> || std::is_same_v<T, Drained>) {
          if (s.is_local) return std::nullopt;
          return std::exchange(s.error, std::nullopt);
        } else {
          return std::nullopt;
        }
      },
      *value_);
}

}  // namespace velk_proto::connection
