// GCC 12 reports false maybe-uninitialized warnings on moved error variants.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "common/fatal.hpp"
#include "connection_state.hpp"
#include "velk-proto/connection/streams/handles.hpp"
#include "velk/streams.hpp"

namespace velk {

namespace streams = velk_proto::connection::streams;

namespace {
void check_recv_direction(const ConnectionState& s, StreamId id) {
  if (!(id.dir() == Dir::Bi || id.initiator() != s.conn->side()))
    common::fatal("reading from a unidirectional stream this side opened");
}
}  // namespace

std::optional<std::expected<ReadOutcome, StreamReadError>> QuicRecvStream::poll_read_chunk(std::size_t max_len, bool ordered,
                                                                                            const Waker& waker) {
  if (all_data_read_) return ReadOutcome(StreamEnd{});
  ConnectionState& s = conn_.state();
  StateLock lk(s);
  check_recv_direction(s, id_);
  // Still blocked from this task's last read: nothing arrived since (data, a reset and the
  // connection's end all take the waker out), so that read's answer stands. A task that polls
  // its streams on every pass (a relay's tunnels) skips the stream lookup and the read.
  if (s.blocked_readers.waits_with(id_, waker)) return std::nullopt;
  auto reader = s.conn->recv_stream(id_).read(ordered);
  if (!reader) {
    if (reader.error() == streams::ReadStartError::OrderedAfterUnordered)
      common::fatal("ordered read after unordered read");
    return std::unexpected(read_error(StreamReadError::Kind::ClosedStream));
  }
  auto next = reader->next(max_len);
  // Reading may have freed credit the peer must hear of.
  if (reader->finalize()) lk.set_wake(true);
  if (next) {
    if (*next) return ReadOutcome(Chunk{(*next)->offset, std::move((*next)->bytes)});
    all_data_read_ = true;
    return ReadOutcome(StreamEnd{});
  }
  if (next.error().kind == streams::ChunkReadError::Kind::Reset) {
    all_data_read_ = true;
    return std::unexpected(read_error(StreamReadError::Kind::Reset, next.error().error_code));
  }
  if (s.error) return std::unexpected(read_error(StreamReadError::Kind::ConnectionLost, wire::VarInt(), *s.error));
  s.blocked_readers.insert_or_assign(id_, waker);
  return std::nullopt;
}

std::expected<void, velk_proto::ClosedStream> QuicRecvStream::stop(wire::VarInt code) {
  ConnectionState& s = conn_.state();
  StateLock lk(s, true);
  check_recv_direction(s, id_);
  auto r = s.conn->recv_stream(id_).stop(code);
  if (!r) return std::unexpected(r.error());
  all_data_read_ = true;
  s.blocked_readers.erase(id_);
  return {};
}

void QuicRecvStream::release() {
  if (!conn_) return;
  if (!all_data_read_) {
    ConnectionState& s = conn_.state();
    StateLock lk(s, true);
    s.blocked_readers.erase(id_);
    if (s.error) {
      lk.set_wake(false);
    } else {
      check_recv_direction(s, id_);
      (void)s.conn->recv_stream(id_).stop(wire::VarInt());
    }
  }
  QuicConnection done = std::move(conn_);
}

}  // namespace velk
