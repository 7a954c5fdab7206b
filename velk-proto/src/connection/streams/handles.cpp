/*
 * Lets the application read, stop, write, finish and reset single streams through handles over the
 * shared StreamsState. A read takes the stream's receive record out of the map into a ReadChunks,
 * whose next() drains it and whose finalize(), run by the destructor if need be, puts it back and
 * returns the credit. Writes are cut to what the connection and stream limits allow, and a stream
 * enters the send queue when it first has something pending. Control frames are only noted in
 * pending_; the bool results tell the caller whether something is worth sending now.
 */
#include "velk-proto/connection/streams/handles.hpp"

#include "common/fatal.hpp"
#include "common/log.hpp"

namespace velk_proto::connection::streams {

namespace {
constexpr const char* kHandlesTarget = "velk_proto::connection::streams";
}  // namespace

std::string_view display(ReadStartError e) {
  return e == ReadStartError::ClosedStream ? "closed stream" : "ordered read after unordered read";
}

// --- ReadChunks --------------------------------------------------------------------------------

ReadChunks::ReadChunks(ReadChunks&& o) noexcept
    : state_(o.state_),
      pending_(o.pending_),
      id_(o.id_),
      ordered_(o.ordered_),
      read_(o.read_),
      phase_(o.phase_),
      reset_code_(o.reset_code_),
      record_(std::move(o.record_)) {
  // The moved-from handle must count as finalized, or its destructor would add the same read
  // credit a second time.
  o.phase_ = Phase::Finalized;
}

ReadChunks::~ReadChunks() {
  if (phase_ != Phase::Finalized) finalize();
}

// Reset and Finished are sticky: once reached, further calls repeat the same answer without
// touching the record, which has gone back to the pool by then.
std::expected<std::optional<Chunk>, ChunkReadError> ReadChunks::next(std::size_t max_len) {
  switch (phase_) {
    case Phase::Finalized: common::fatal("must not call next() after finalize()");
    case Phase::Reset: return std::unexpected(ChunkReadError::reset(reset_code_));
    case Phase::Finished: return std::optional<Chunk>();
    case Phase::Readable: break;
  }
  RecvStreamState& rs = *record_;
  const std::size_t pieces = rs.buffer.chunk_count();
  if (auto chunk = rs.buffer.read(max_len, ordered_)) {
    state_->note_pieces(pieces, rs.buffer.chunk_count());
    read_ += chunk->bytes.size();
    return chunk;
  }
  state_->note_pieces(pieces, rs.buffer.chunk_count());
  if (rs.is_reset()) {
    phase_ = Phase::Reset;
    reset_code_ = rs.reset_code();
    state_->free_recv_record(id_, std::move(record_));
    return std::unexpected(ChunkReadError::reset(reset_code_));
  }
  // The end is reached only when the final size is known, data up to it has arrived and all of it
  // was read. With a final size of 100 and 60 bytes read, the answer is blocked, not finished.
  if (rs.final_size && *rs.final_size == rs.high_water() && rs.high_water() == rs.buffer.bytes_read()) {
    phase_ = Phase::Finished;
    state_->free_recv_record(id_, std::move(record_));
    return std::optional<Chunk>();
  }
  return std::unexpected(ChunkReadError::blocked());
}

// Bytes read become connection credit here in one sum, not per chunk: three reads of 1000 bytes
// add 3000 once. The result tells whether a frame is worth sending at once.
bool ReadChunks::finalize() {
  if (phase_ == Phase::Finalized) return false;
  Phase was = phase_;
  phase_ = Phase::Finalized;
  bool queued = state_->queue_max_stream_id(*pending_);
  // Only an unfinished stream still owns its record; after a reset or the end, next() has already
  // freed it and erased the map entry.
  if (was == Phase::Readable && record_) {
    if (record_->max_stream_data(state_->stream_receive_window)) {
      pending_->max_stream_data.insert(id_);
      queued |= record_->credit_running_short(state_->stream_receive_window);
    }
    state_->recv.insert_or_assign(id_, std::move(record_));
  }
  if (state_->add_read_credits(read_)) {
    pending_->max_data = true;
    queued |= state_->credit_running_short();
  }
  return queued;
}

// --- RecvStream --------------------------------------------------------------------------------

std::expected<ReadChunks, ReadStartError> RecvStream::read(bool ordered) {
  auto it = state_.recv.find(id_);
  if (it == state_.recv.end()) return std::unexpected(ReadStartError::ClosedStream);
  if (!it->second) it->second = state_.new_recv_record();
  RecvStreamState& rs = *it->second;
  if (rs.stopped) return std::unexpected(ReadStartError::ClosedStream);
  // A refused ordered read leaves the stream as it was: its data and its place in the stream
  // count stay until it is read unordered, stopped or reset.
  const std::size_t pieces = rs.buffer.chunk_count();
  const bool switched = rs.buffer.ensure_ordering(ordered);
  state_.note_pieces(pieces, rs.buffer.chunk_count());
  if (!switched) return std::unexpected(ReadStartError::OrderedAfterUnordered);
  // The map entry stays, with an empty slot, while the ReadChunks holds the record; finalize()
  // fills it again unless the stream ended.
  return ReadChunks(state_, pending_, id_, ordered, std::move(it->second));
}

std::expected<bool, ClosedStream> RecvStream::stop(wire::VarInt error_code) {
  auto it = state_.recv.find(id_);
  if (it == state_.recv.end()) return std::unexpected(ClosedStream{});
  if (!it->second) it->second = state_.new_recv_record();
  RecvStreamState& rs = *it->second;
  if (rs.stopped) return std::unexpected(ClosedStream{});
  rs.stopped = true;
  state_.note_pieces(rs.buffer.chunk_count(), 0);
  rs.buffer.clear();
  // A reset stream's credit up to its final size was returned when the reset arrived.
  uint64_t credits = rs.is_reset() ? 0 : rs.high_water() - rs.buffer.bytes_read();
  bool queued = false;
  if (!rs.is_reset()) {
    pending_.stop_sending.push_back(StreamCode{id_, error_code});
    queued = true;
  }
  // With the final size known no further bytes are left to count, so the record goes now;
  // otherwise it stays to count late frames. The credit was computed above because freeing
  // reinitializes the record: with 5000 bytes received and 2000 read, it is 3000.
  if (rs.final_size) state_.free_recv_slot(id_);
  if (state_.add_read_credits(credits)) {
    pending_.max_data = true;
    queued |= state_.credit_running_short();
  }
  return queued;
}

// --- SendStream --------------------------------------------------------------------------------

std::expected<std::size_t, SendWriteError> SendStream::write(std::span<const uint8_t> data) {
  return write_with(data.size(), [&](SendBuffer& b, std::size_t n) { b.write(data.first(n)); });
}

std::expected<std::size_t, SendWriteError> SendStream::write_bytes(const common::Bytes& data) {
  return write_with(data.size(), [&](SendBuffer& b, std::size_t n) { b.write_bytes(data.slice(0, n)); });
}

// Both limits cut the write: with 1000 bytes offered, 600 left on the stream and 400 on the
// connection, 400 are appended and returned. The callback is told how many bytes to take, so one
// path serves spans and Bytes.
template <typename Append>
std::expected<std::size_t, SendWriteError> SendStream::write_with(std::size_t len, Append&& append) {
  if (!conn_open_) {
    ORV_TRACE(kHandlesTarget, "write blocked; connection draining", common::log::kv("self.id", id_));
    return std::unexpected(SendWriteError::blocked());
  }
  uint64_t limit = state_.write_limit();
  auto it = state_.send.find(id_);
  if (it == state_.send.end()) return std::unexpected(SendWriteError::closed_stream());
  SendStreamState& ss = state_.get_or_create_send(id_, it->second);
  if (limit == 0) {
    ORV_TRACE(kHandlesTarget, "write blocked by connection-level flow control or send window",
              common::log::kv("stream", id_), common::log::kv("max_data", state_.max_data),
              common::log::kv("data_sent", state_.data_sent));
    // Parked so that poll_event() reports the stream writable once the connection limit allows it;
    // the flag keeps it from being listed twice.
    if (!ss.connection_blocked) {
      ss.connection_blocked = true;
      state_.connection_blocked.push_back(id_);
    }
    return std::unexpected(SendWriteError::blocked());
  }
  bool was_pending = ss.is_pending();
  if (ss.phase != SendStreamState::Phase::Ready) return std::unexpected(SendWriteError::closed_stream());
  if (ss.stop_reason) return std::unexpected(SendWriteError::stopped(*ss.stop_reason));
  uint64_t budget = ss.max_data > ss.buffer.end() ? ss.max_data - ss.buffer.end() : 0;
  // Not parked here: on_max_stream_data() wakes a stream stuck at its own limit.
  if (budget == 0) return std::unexpected(SendWriteError::blocked());
  std::size_t n = std::size_t(std::min<uint64_t>({uint64_t(len), budget, limit}));
  append(ss.buffer, n);
  state_.data_sent += n;
  state_.unacked_data += n;
  ORV_TRACE(kHandlesTarget, fmt::format("wrote {} bytes", n), common::log::kv("stream", id_));
  // Queued only on the change from idle to pending, so that the stream is not queued again by each
  // write.
  if (!was_pending && ss.is_pending()) state_.push_pending(id_, ss.priority);
  return n;
}

std::expected<void, SendFinishError> SendStream::finish() {
  auto it = state_.send.find(id_);
  if (it == state_.send.end()) return std::unexpected(SendFinishError::closed_stream());
  SendStreamState& ss = state_.get_or_create_send(id_, it->second);
  bool was_pending = ss.is_pending();
  // A stopped stream reports the stop even if it was already finished; write_with() checks the
  // phase first and would say closed.
  if (ss.stop_reason) return std::unexpected(SendFinishError::stopped(*ss.stop_reason));
  if (ss.phase != SendStreamState::Phase::Ready) return std::unexpected(SendFinishError::closed_stream());
  ss.phase = SendStreamState::Phase::DataSent;
  ss.fin_acked = false;
  ss.fin_pending = true;
  if (!was_pending) state_.push_pending(id_, ss.priority);
  return {};
}

std::expected<void, ClosedStream> SendStream::reset(wire::VarInt error_code) {
  auto it = state_.send.find(id_);
  if (it == state_.send.end()) return std::unexpected(ClosedStream{});
  SendStreamState& ss = state_.get_or_create_send(id_, it->second);
  if (ss.is_reset()) return std::unexpected(ClosedStream{});
  uint64_t unacked = ss.buffer.unacked();
  // A reset gives up the unacknowledged bytes and frees their send window at once;
  // on_stream_frame_acked() skips reset streams, so late acknowledgements do not subtract them
  // again.
  state_.unacked_data = state_.unacked_data > unacked ? state_.unacked_data - unacked : 0;
  ss.phase = SendStreamState::Phase::ResetSent;
  pending_.reset_stream.push_back(StreamCode{id_, error_code});
  return {};
}

std::expected<void, ClosedStream> SendStream::set_priority(int32_t priority) {
  auto it = state_.send.find(id_);
  if (it == state_.send.end()) return std::unexpected(ClosedStream{});
  state_.get_or_create_send(id_, it->second).priority = priority;
  return {};
}

}  // namespace velk_proto::connection::streams
