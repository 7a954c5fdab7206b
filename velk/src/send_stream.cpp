// GCC 12 reports false maybe-uninitialized warnings on moved error variants.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "common/fatal.hpp"
#include "connection_state.hpp"
#include "velk-proto/connection/streams/handles.hpp"
#include "velk/streams.hpp"

namespace velk {

namespace streams = velk_proto::connection::streams;

namespace {
// A bidirectional stream passes whichever side opened it, a unidirectional one only if this side
// did; anything else is a caller's mistake and fatal.
void check_send_direction(const ConnectionState& s, StreamId id) {
  if (!(id.dir() == Dir::Bi || id.initiator() == s.conn->side()))
    common::fatal("writing to a unidirectional stream the peer opened");
}
}  // namespace

std::optional<std::expected<std::size_t, StreamWriteError>> QuicSendStream::poll_write(std::span<const uint8_t> data,
                                                                                        const Waker& waker) {
  ConnectionState& s = conn_.state();
  // The lock starts with its wake set, since a successful write leaves data to send; every return
  // without a write clears it first.
  StateLock lk(s, true);
  // Tested before the connection error, so a rejected 0-RTT stream reports the rejection even if
  // the connection has failed since.
  if (zero_rtt_rejected()) {
    lk.set_wake(false);
    return std::unexpected(write_error(StreamWriteError::Kind::ZeroRttRejected));
  }
  if (s.error) {
    lk.set_wake(false);
    return std::unexpected(write_error(StreamWriteError::Kind::ConnectionLost, wire::VarInt(), *s.error));
  }
  check_send_direction(s, id_);
  auto r = s.conn->send_stream(id_).write(data);
  if (r) return *r;
  lk.set_wake(false);
  switch (r.error().kind) {
    case streams::SendWriteError::Kind::Blocked:
      // One waker is kept per stream: a later blocked write replaces the waker of an earlier one.
      s.blocked_writers.insert_or_assign(id_, waker);
      return std::nullopt;
    case streams::SendWriteError::Kind::Stopped:
      return std::unexpected(write_error(StreamWriteError::Kind::Stopped, r.error().error_code));
    case streams::SendWriteError::Kind::ClosedStream:
      break;
  }
  return std::unexpected(write_error(StreamWriteError::Kind::ClosedStream));
}

std::expected<void, velk_proto::ClosedStream> QuicSendStream::finish() {
  ConnectionState& s = conn_.state();
  StateLock lk(s, true);
  check_send_direction(s, id_);
  auto r = s.conn->send_stream(id_).finish();
  if (r) return {};
  lk.set_wake(false);
  // A stream the peer stopped counts as success here; every other failure is reported as a closed
  // stream.
  if (r.error().kind == streams::SendFinishError::Kind::Stopped) return {};
  return std::unexpected(velk_proto::ClosedStream{});
}

std::expected<void, velk_proto::ClosedStream> QuicSendStream::reset(wire::VarInt code) {
  ConnectionState& s = conn_.state();
  StateLock lk(s, true);
  // With 0-RTT rejected, a reset succeeds without touching the stream or waking anything.
  if (zero_rtt_rejected()) {
    lk.set_wake(false);
    return {};
  }
  check_send_direction(s, id_);
  return s.conn->send_stream(id_).reset(code);
}

std::optional<wire::VarInt> QuicSendStream::stopped() const {
  ConnectionState& s = conn_.state();
  StateLock lk(s);
  check_send_direction(s, id_);
  return s.conn->stop_sending_code(id_);
}

// Letting go of the handle finishes the stream rather than resetting it; a reset is sent only if
// the peer had asked to stop.
void QuicSendStream::release() {
  if (!conn_) return;
  {
    ConnectionState& s = conn_.state();
    StateLock lk(s, true);
    // Removed whatever the outcome below, so that no waker for this stream outlives the handle.
    s.blocked_writers.erase(id_);
    // On a failed connection or after a 0-RTT rejection there is nothing to finish, so the stream
    // is left alone.
    if (s.error || zero_rtt_rejected()) {
      lk.set_wake(false);
    } else {
      check_send_direction(s, id_);
      streams::SendStream ss = s.conn->send_stream(id_);
      auto r = ss.finish();
      if (!r) {
        if (r.error().kind == streams::SendFinishError::Kind::Stopped) {
          // The peer stopped the stream: answer with RESET_STREAM carrying its code.
          if (!ss.reset(r.error().error_code)) lk.set_wake(false);
        } else {
          // Nothing was finished or reset, so there is nothing to wake for.
          lk.set_wake(false);
        }
      }
    }
  }
  // Outside the block above, so the lock is released before this reference to the connection goes.
  QuicConnection done = std::move(conn_);
}

}  // namespace velk
