/*
 * Keeps the stream table of one connection: which streams are open, how much each side may still
 * send, and which events wait for the application. Peer frames are checked, open peer streams on
 * demand, update the records and queue events for poll_event(). Receive credit collects in
 * local_max_data as bytes are read or given up, and callers are told true when the gain over
 * sent_max_data is worth announcing. Records are allocated on first use, so a null slot means an
 * open stream with no record in the map, while a missing entry means a half that is closed or was
 * never opened.
 */
#include "velk-proto/connection/streams/state.hpp"

#include "common/log.hpp"
#include "connection/saturating.hpp"

namespace velk_proto::connection::streams {

namespace {
constexpr const char* kStreamStateTarget = "velk_proto::connection::streams::state";
// Stream IDs are 62-bit values whose two low bits give initiator and direction, which leaves 2^60
// streams of each type.
constexpr uint64_t kMaxStreamCount = uint64_t{1} << 60;

}  // namespace

StreamsState::StreamsState(Side side, const TransportConfig& c)
    : StreamsState(side, c.max_concurrent_bidi_streams.into_inner(), c.max_concurrent_uni_streams.into_inner(),
                   c.send_window, c.initial_receive_window(), c.stream_receive_window.into_inner()) {
  // The ceiling is raised to the starting window if the configured value is lower.
  max_receive_window = std::max(receive_window, c.receive_window.into_inner());
  if (c.receive_budget) budget_credit.budget = c.receive_budget.get();
}

StreamsState::StreamsState(Side s, uint64_t max_remote_bi, uint64_t max_remote_uni, uint64_t send_win,
                           uint64_t receive_win, uint64_t stream_receive_win)
    : max_remote{max_remote_bi, max_remote_uni},
      sent_max_remote{max_remote_bi, max_remote_uni},
      allocated_remote_count{max_remote_bi, max_remote_uni},
      max_concurrent_remote_count{max_remote_bi, max_remote_uni},
      side(s),
      send_window(send_win),
      receive_window(receive_win),
      max_receive_window(receive_win),
      local_max_data(receive_win),
      sent_max_data(receive_win),
      stream_receive_window(stream_receive_win) {}

void StreamsState::set_params(const TransportParameters& p) {
  set_params(p.initial_max_streams_bidi.into_inner(), p.initial_max_streams_uni.into_inner(),
             p.initial_max_data.into_inner(), p.initial_max_stream_data_uni.into_inner(),
             p.initial_max_stream_data_bidi_local.into_inner(), p.initial_max_stream_data_bidi_remote.into_inner());
}

void StreamsState::set_params(uint64_t max_bi, uint64_t max_uni, uint64_t initial_max_data, uint64_t msd_uni,
                              uint64_t msd_bidi_local, uint64_t msd_bidi_remote) {
  max[0] = max_bi;
  max[1] = max_uni;
  // The connection limit is only raised, so a larger one already in force is kept; the other
  // values are replaced.
  max_data = std::max(max_data, initial_max_data);
  initial_max_stream_data_uni = msd_uni;
  initial_max_stream_data_bidi_local = msd_bidi_local;
  initial_max_stream_data_bidi_remote = msd_bidi_remote;
}

// --- application side ------------------------------------------------------------------------

std::optional<StreamId> StreamsState::open(Dir dir, bool conn_open) {
  if (!conn_open) return std::nullopt;
  std::size_t d = dir_index(dir);
  // A limit of 3 allows indexes 0, 1 and 2. The refusal is remembered in streams_blocked until
  // on_max_streams() raises the limit.
  if (next[d] >= max[d]) {
    streams_blocked[d] = true;
    return std::nullopt;
  }
  StreamId id = StreamId::make(side, dir, next[d]);
  next[d] += 1;
  insert_local(id);
  return id;
}

// Hands out one ID per call in index order. One Opened event may stand for several streams, so a
// caller has to repeat this until it returns nothing.
std::optional<StreamId> StreamsState::accept(Dir dir) {
  std::size_t d = dir_index(dir);
  if (next_reported_remote[d] == next_remote[d]) return std::nullopt;
  StreamId id = StreamId::make(opposite(side), dir, next_reported_remote[d]);
  next_reported_remote[d] += 1;
  return id;
}

std::optional<StreamEvent> StreamsState::poll_event() {
  if (opened[0]) {
    opened[0] = false;
    return event::Opened{Dir::Bi};
  }
  if (opened[1]) {
    opened[1] = false;
    return event::Opened{Dir::Uni};
  }
  // Parked streams are looked at only while the connection can take data. Entries may be out of
  // date, so streams closed or no longer writable since then are dropped without an event.
  if (write_limit() > 0) {
    while (!connection_blocked.empty()) {
      StreamId id = connection_blocked.back();
      connection_blocked.pop_back();
      auto it = send.find(id);
      if (it == send.end() || !it->second) continue;
      SendStreamState& ss = *it->second;
      ss.connection_blocked = false;
      if (ss.is_writable()) return event::Writable{id};
    }
  }
  if (events.empty()) return std::nullopt;
  StreamEvent e = events.front();
  events.pop_front();
  return e;
}

// --- frame intake --------------------------------------------------------------------------------

std::expected<void, TransportError> StreamsState::validate_incoming_id(StreamId id, const char* what) const {
  std::size_t d = dir_index(id.dir());
  if (is_local(id)) {
    if (id.dir() == Dir::Uni) {
      ORV_DEBUG(kStreamStateTarget, what);
      return std::unexpected(TransportError::stream_state_error("illegal operation on send-only stream"));
    }
    if (id.index() >= next[d]) {
      ORV_DEBUG(kStreamStateTarget, what);
      return std::unexpected(TransportError::stream_state_error("operation on unopened stream"));
    }
  } else if (id.index() >= max_remote[d]) {
    ORV_DEBUG(kStreamStateTarget, what);
    return std::unexpected(TransportError::stream_limit_error(""));
  }
  return {};
}

std::expected<bool, TransportError> StreamsState::on_stream_frame(const frame::Stream& frame,
                                                                  std::size_t payload_size) {
  StreamId id = frame.id;
  bool newly_opened = false;
  // A peer's stream opened before (below next_remote, itself within max_remote) needs neither
  // the check of its ID nor opening: the case of nearly every frame.
  if (is_local(id) || id.index() >= next_remote[dir_index(id.dir())]) {
    if (auto v = validate_incoming_id(id, "received illegal STREAM frame"); !v) return std::unexpected(v.error());
    newly_opened = open_remote_until(id);
  }
  auto it = recv.find(id);
  if (it == recv.end()) {
    ORV_TRACE(kStreamStateTarget, "dropping frame for closed stream", common::log::kv("id", id));
    return false;
  }
  if (!it->second) it->second = new_recv_record();
  RecvStreamState& rs = *it->second;
  if (rs.is_reset()) {
    ORV_TRACE(kStreamStateTarget, "dropping frame for finished stream", common::log::kv("id", id));
    return false;
  }
  const std::size_t pieces = rs.buffer.chunk_count();
  // Taken before ingest() sets the final size, so that a FIN which first reveals the end still
  // wakes the reader below.
  const bool had_final_size = bool(rs.final_size);
  auto ingested = rs.ingest(frame, payload_size, data_recvd, local_max_data);
  if (!ingested) return std::unexpected(std::move(ingested.error()));
  note_pieces(pieces, rs.buffer.chunk_count());
  data_recvd = sat_add(data_recvd, ingested->new_bytes);
  if (auto bounded = bound_pieces(rs); !bounded) return std::unexpected(std::move(bounded.error()));
  const bool restored = quiet_window != 0 && ingested->new_bytes != 0 && restore_quiet_window();
  if (!rs.stopped) {
    // A copy of bytes already read (sent again because our acknowledgement was lost) that brings
    // no end either gives the reader nothing: it is not woken for it.
    const bool stale = rs.buffer.is_ordered() && frame.offset + frame.data.size() <= rs.buffer.bytes_read() &&
                       (had_final_size || !frame.fin);
    // A newly opened stream gets no Readable event, since the opened flag already announces it.
    if (!newly_opened && !stale) push_readable(id);
    return restored;
  }
  // A stopped stream still counts its bytes against connection flow control, and hands their
  // credit back at once since nobody will read them.
  if (ingested->closed) free_recv_slot(id);
  // The credit call stands first because || would skip it when restored is true, and the bytes
  // would not be returned.
  return add_read_credits(ingested->new_bytes) || restored;
}

// Joins only with the last queued event: two in a row for one stream become one, but another event
// between them keeps both.
void StreamsState::push_readable(StreamId id) {
  if (!events.empty())
    if (const auto* last = std::get_if<event::Readable>(&events.back()); last && last->id == id) return;
  events.push_back(event::Readable{id});
}

std::expected<bool, TransportError> StreamsState::on_reset_stream(const frame::ResetStream& frame) {
  StreamId id = frame.id;
  if (auto v = validate_incoming_id(id, "received illegal RESET_STREAM frame"); !v) return std::unexpected(v.error());
  bool newly_opened = open_remote_until(id);
  auto it = recv.find(id);
  if (it == recv.end()) {
    ORV_TRACE(kStreamStateTarget, "received RESET_STREAM on closed stream", common::log::kv("id", id));
    return false;
  }
  if (!it->second) it->second = new_recv_record();
  RecvStreamState& rs = *it->second;
  const uint64_t final_size = frame.final_offset.into_inner();
  const std::size_t pieces = rs.buffer.chunk_count();
  auto changed = rs.reset(frame.error_code, final_size, data_recvd, local_max_data);
  if (!changed) return std::unexpected(std::move(changed.error()));
  note_pieces(pieces, rs.buffer.chunk_count());
  if (!*changed) return false;

  // Copied now because free_recv_slot() reinitializes the record.
  const uint64_t high_water = rs.high_water();
  const uint64_t bytes_read = rs.buffer.bytes_read();
  const bool stopped = rs.stopped;
  if (stopped)
    free_recv_slot(id);
  else if (!newly_opened)
    events.push_back(event::Readable{id});

  if (final_size == bytes_read) return false;
  // With 300 bytes read, 500 received and a final size of 800, data_recvd grows by 300; the credit
  // is 500, or 300 if the stream was stopped.
  data_recvd = sat_add(data_recvd, final_size - high_water);
  // A stopped stream already returned the credit of everything up to its high-water mark (at the
  // stop, and for each later frame); only the bytes the peer never sent are new credit.
  uint64_t credit = stopped ? final_size - high_water : final_size - bytes_read;
  return add_read_credits(credit);
}

void StreamsState::on_stop_sending(StreamId id, wire::VarInt error_code) {
  open_remote_until(id);
  auto it = send.find(id);
  if (it == send.end()) return;
  SendStreamState& ss = get_or_create_send(id, it->second);
  // The first reason is kept; a repeat queues no second event.
  if (ss.stop_reason) return;
  ss.stop_reason = error_code;
  stop_received = true;
  events.push_back(event::Stopped{id, error_code});
}

std::expected<void, TransportError> StreamsState::on_max_stream_data(StreamId id, uint64_t limit) {
  if (!is_local(id) && id.dir() == Dir::Uni) {
    ORV_DEBUG(kStreamStateTarget, fmt::format("got MAX_STREAM_DATA on recv-only {}", id));
    return std::unexpected(TransportError::stream_state_error("MAX_STREAM_DATA on recv-only stream"));
  }
  open_remote_until(id);
  auto it = send.find(id);
  if (it != send.end()) {
    SendStreamState& ss = get_or_create_send(id, it->second);
    if (limit > ss.max_data && ss.phase == SendStreamState::Phase::Ready) {
      uint64_t old = ss.max_data;
      ss.max_data = limit;
      // Only a writer stuck at the old limit needs waking: with 1000 written and an old limit of
      // 1000 it gets the event, with 700 written it still had room.
      if (ss.buffer.end() == old) {
        if (write_limit() > 0) {
          events.push_back(event::Writable{id});
        } else if (!ss.connection_blocked) {
          ss.connection_blocked = true;
          connection_blocked.push_back(id);
        }
      }
    }
    return {};
  }
  // Without an entry, a local stream was either never opened, which is an error, or its send half
  // is already finished, and the late frame is ignored.
  if (is_local(id) && id.index() >= next[dir_index(id.dir())]) {
    ORV_DEBUG(kStreamStateTarget, fmt::format("got MAX_STREAM_DATA on unopened {}", id));
    return std::unexpected(TransportError::stream_state_error("MAX_STREAM_DATA on unopened stream"));
  }
  return {};
}

std::expected<void, TransportError> StreamsState::on_max_streams(Dir dir, uint64_t count) {
  if (count > kMaxStreamCount)
    return std::unexpected(TransportError::frame_encoding_error("unrepresentable stream limit"));
  std::size_t d = dir_index(dir);
  // Frames can arrive out of order, so a lower or equal count is ignored.
  if (count > max[d]) {
    max[d] = count;
    streams_blocked[d] = false;
    events.push_back(event::Available{dir});
  }
  return {};
}

// --- transmit side -----------------------------------------------------------------------------

SendStreamState* StreamsState::find_send_record(StreamId id) const {
  auto it = send.find(id);
  if (it == send.end() || !it->second) return nullptr;
  // The memo is a raw pointer to the record the slot owns; free_send() clears it before the record
  // dies.
  live_memo_id = id;
  live_memo = it->second.get();
  return live_memo;
}

bool StreamsState::any_live_stream_frames() const {
  auto live = [&](const PendingStream& e) {
    const SendStreamState* record = send_record(e.id);
    return record && !record->is_reset();
  };
  if (next_slot && live(*next_slot)) return true;
  return std::any_of(pending_streams.begin(), pending_streams.end(), live);
}

void StreamsState::on_stream_frame_acked(const StreamMeta& meta) {
  auto it = send.find(meta.id);
  // A reset already took the unacknowledged bytes out of unacked_data, so counting this
  // acknowledgement would subtract them twice.
  if (it == send.end() || !it->second || it->second->is_reset()) return;
  SendStreamState& ss = *it->second;
  unacked_data = sat_sub(unacked_data, meta.end - meta.start);
  ss.buffer.ack(SendRange{meta.start, meta.end});
  if (ss.phase == SendStreamState::Phase::DataSent && meta.fin) ss.fin_acked = true;
  // The FIN may be acknowledged before earlier data; the stream is freed only when both are done,
  // and ss must not be used after that.
  if (ss.phase == SendStreamState::Phase::DataSent && ss.fin_acked && ss.buffer.is_fully_acked()) {
    free_send(meta.id);
    events.push_back(event::Finished{meta.id});
  }
}

void StreamsState::on_stream_frame_lost(const StreamMeta& meta) {
  auto it = send.find(meta.id);
  if (it == send.end() || !it->second) return;
  SendStreamState& ss = *it->second;
  bool was_pending = ss.is_pending();
  ss.fin_pending |= meta.fin;
  // Lost bytes stay in unacked_data, as they are still unacknowledged and go out again.
  ss.buffer.requeue_lost(SendRange{meta.start, meta.end});
  if (!was_pending && ss.is_pending()) push_pending(meta.id, ss.priority);
}

void StreamsState::on_reset_acked(StreamId id) {
  auto it = send.find(id);
  if (it == send.end() || !it->second || !it->second->is_reset()) return;
  free_send(id);
}

// --- credit ------------------------------------------------------------------------------------

uint64_t StreamsState::write_limit() const {
  return std::min(sat_sub(send_window, unacked_data), sat_sub(max_data, data_sent));
}

bool StreamsState::add_read_credits(uint64_t n) {
  if (budget_credit.budget) n = resize_receive_window(n);
  local_max_data = sat_add(local_max_data, n);
  // A limit of 2^62 or more does not fit a QUIC variable-length integer, so it is not announced.
  if (local_max_data >= (uint64_t{1} << 62)) return false;
  // With a window of 8000, an update is due once 1000 bytes of credit are unannounced; smaller
  // gains collect.
  return local_max_data >= sent_max_data && local_max_data - sent_max_data >= receive_window / 8;
}

// Runs before n is added to local_max_data and returns the part of n that should still move it. On
// each path local_max_data minus receive_window ends up larger by n, which unread_bytes() relies
// on.
uint64_t StreamsState::resize_receive_window(uint64_t n) {
  // What is held unread once these n bytes are read, and what the peer may still send before the
  // limit it was sent.
  const uint64_t unread = sat_sub(unread_bytes(), n);
  const uint64_t left = sat_sub(sent_max_data, data_recvd);
  // A peer within a quarter window of its limit while the reader keeps up is held back by its
  // window, and grows it with the budget's credit. One whose data waits unread (behind a gap that
  // may never fill, or for a slow reader) would only have the server hold more: its window stays.
  if (left < receive_window / 4 && unread < receive_window / 4) {
    returning_credit = false;
    // Growth at most doubles the window and stops at the ceiling: a window of 1000 with a ceiling
    // of 1500 asks for 500.
    if (receive_window < max_receive_window) {
      const uint64_t got =
          budget_credit.budget->take_up_to(std::min(receive_window, max_receive_window - receive_window));
      budget_credit.held += got;
      receive_window += got;
      local_max_data = sat_add(local_max_data, got);
    }
    return n;
  }
  if (!returning_credit) return n;
  // The window shrinks by what was read instead of moving on: the peer's limit stays where it was
  // sent until the window is back to the guaranteed one.
  const uint64_t back = std::min(n, budget_credit.held);
  // With 300 held and 500 read, 300 go back to the budget and the limit moves by only 200.
  give_credit(back);
  returning_credit = budget_credit.held > 0;
  return n - back;
}

// n must not exceed held, or the unsigned count would wrap; callers cap it.
void StreamsState::give_credit(uint64_t n) {
  budget_credit.held -= n;
  receive_window -= n;
  if (n) budget_credit.budget->give(n);
}

void StreamsState::return_idle_credit() {
  if (budget_credit.held == 0) return;
  quiet_window = std::max(quiet_window, receive_window);
  // Credit never announced is nobody's yet: it goes back at once.
  const uint64_t back = std::min(budget_credit.held, sat_sub(local_max_data, sent_max_data));
  // With 600 held, a limit of 5400 and 5000 announced, 400 go back now. The other 200 follow as
  // data is read, since an announced limit cannot be taken back.
  give_credit(back);
  local_max_data -= back;
  returning_credit = budget_credit.held > 0;
}

bool StreamsState::restore_quiet_window() {
  const uint64_t want = sat_sub(std::min(quiet_window, max_receive_window), receive_window);
  // Cleared whatever the outcome, so a short budget is not asked again for each frame.
  quiet_window = 0;
  const uint64_t got = want ? budget_credit.budget->take_up_to(want) : 0;
  if (got < want) {
    // The budget is short: the window stays as it is and keeps going back as data is read.
    budget_credit.budget->give(got);
    return false;
  }
  // The window has its former size again, so later reads no longer shrink it.
  returning_credit = false;
  budget_credit.held += got;
  receive_window += got;
  local_max_data = sat_add(local_max_data, got);
  return local_max_data >= sent_max_data && local_max_data - sent_max_data >= receive_window / 8;
}

// An announcement needs more than an eighth of the concurrency limit: at 100 the threshold is 12,
// so 13 new streams are needed, while below 8 a single one is enough. Only flags are set;
// sent_max_remote stays as it is, so the call can be repeated.
bool StreamsState::queue_max_stream_id(Retransmits& p) const {
  bool queued = false;
  if (max_remote[0] - sent_max_remote[0] > max_concurrent_remote_count[0] / 8) {
    p.max_bi_streams = true;
    queued = true;
  }
  if (max_remote[1] - sent_max_remote[1] > max_concurrent_remote_count[1] / 8) {
    p.max_uni_streams = true;
    queued = true;
  }
  return queued;
}

bool StreamsState::can_send_flow_control(StreamId id) const {
  auto it = recv.find(id);
  return it != recv.end() && it->second && it->second->can_send_flow_control();
}

bool StreamsState::stream_credit_running_short(StreamId id) const {
  auto it = recv.find(id);
  return it != recv.end() && it->second && it->second->can_send_flow_control() &&
         it->second->credit_running_short(stream_receive_window);
}

// --- internals ---------------------------------------------------------------------------------

StreamsState::RecvSlot StreamsState::new_recv_record() {
  if (!free_recv.empty()) {
    RecvSlot r = std::move(free_recv.back());
    free_recv.pop_back();
    return r;
  }
  return std::make_unique<RecvStreamState>(stream_receive_window);
}

void StreamsState::insert_local(StreamId id) {
  if (!send.emplace(id, nullptr).second) common::fatal("a send stream opened twice");
  send_streams += 1;
  if (id.dir() == Dir::Bi) {
    RecvSlot slot = free_recv.empty() ? nullptr : new_recv_record();
    if (!recv.emplace(id, std::move(slot)).second)
      common::fatal("a receive stream opened twice");
  }
}

// Opens every stream up to id, since in QUIC a stream opens all lower ones of its type. With
// next_remote at 2, index 5 opens 2, 3, 4 and 5 and leaves next_remote at 6. Local IDs, IDs opened
// before and those at or over the limit return false and change nothing.
bool StreamsState::open_remote_until(StreamId id) {
  if (is_local(id)) return false;
  std::size_t d = dir_index(id.dir());
  if (id.index() >= max_remote[d] || id.index() < next_remote[d]) return false;
  for (uint64_t i = next_remote[d]; i <= id.index(); ++i) {
    StreamId sid = StreamId::make(id.initiator(), id.dir(), i);
    RecvSlot slot = free_recv.empty() ? nullptr : new_recv_record();
    if (!recv.emplace(sid, std::move(slot)).second)
      common::fatal("a receive stream opened twice");
    if (id.dir() == Dir::Bi) {
      if (!send.emplace(sid, nullptr).second) common::fatal("a send stream opened twice");
      send_streams += 1;
    }
  }
  next_remote[d] = id.index() + 1;
  opened[d] = true;
  return true;
}

// The peer names its parameters from its own side: a stream we open is remote to it, so the remote
// value applies, and the local one applies to streams it opened.
uint64_t StreamsState::initial_send_max_data(StreamId id) const {
  if (id.dir() == Dir::Uni) return initial_max_stream_data_uni;
  return is_local(id) ? initial_max_stream_data_bidi_remote : initial_max_stream_data_bidi_local;
}

SendStreamState& StreamsState::get_or_create_send(StreamId id, SendSlot& slot) {
  if (!slot) slot = std::make_unique<SendStreamState>(initial_send_max_data(id));
  return *slot;
}

// The order matters: the pieces are counted off before reinit() empties the buffer, and the entry
// is erased before stream_half_freed() looks whether both halves are gone. record must not be
// null.
void StreamsState::free_recv_record(StreamId id, RecvSlot record) {
  recv.erase(id);
  note_pieces(record->buffer.chunk_count(), 0);
  record->reinit(stream_receive_window);
  free_recv.push_back(std::move(record));
  stream_half_freed(id);
}

uint64_t StreamsState::unread_bytes() const {
  // Everything read or given up was handed back as credit on top of the initial window.
  const uint64_t released = local_max_data > receive_window ? local_max_data - receive_window : 0;
  // With a window of 1000 and a limit of 5000, 4000 bytes were released; 4300 received leaves 300
  // unread.
  return data_recvd > released ? data_recvd - released : 0;
}

// Bounds how finely the peer can split its data: the allowance is a floor plus one piece per
// kMinPieceBytes of data held. If a limit is passed but merge_due() does not call for a merge yet,
// the frame is accepted.
std::expected<void, TransportError> StreamsState::bound_pieces_over_floor(RecvStreamState& rs) {
  auto stream_limit = [&] { return stream_piece_floor() + rs.buffer.held() / kMinPieceBytes; };
  auto connection_limit = [&] { return connection_piece_floor() + unread_bytes() / kMinPieceBytes; };
  // Over a limit the pieces are merged first, which drops copies of bytes already held and joins
  // adjacent pieces: only what a merge leaves can close the connection.
  bool over = false;
  const std::size_t count = rs.buffer.chunk_count();
  if (count > stream_limit() && merge_due(count, rs.buffer.chunks_after_merge())) {
    note_pieces(count, rs.buffer.merge());
    over = rs.buffer.chunk_count() > stream_limit();
  }
  // The connection total may come from many streams, so all are merged; pieces_after_merge keeps
  // the result for the next merge_due() check.
  if (!over && reassembly_pieces > connection_limit() && merge_due(reassembly_pieces, pieces_after_merge)) {
    for (auto& [id, slot] : recv) {
      // The slot is empty without a record or while a ReadChunks holds it.
      if (!slot || slot->buffer.chunk_count() == 0) continue;
      const std::size_t before = slot->buffer.chunk_count();
      note_pieces(before, slot->buffer.merge());
    }
    pieces_after_merge = reassembly_pieces;
    over = reassembly_pieces > connection_limit();
  }
  if (over) {
    ORV_DEBUG(kStreamStateTarget, "stream data too fragmented", common::log::kv("stream_pieces", rs.buffer.chunk_count()),
              common::log::kv("connection_pieces", reassembly_pieces));
    return std::unexpected(TransportError::protocol_violation("stream data too fragmented"));
  }
  return {};
}

void StreamsState::free_recv_slot(StreamId id) {
  auto it = recv.find(id);
  if (it == recv.end() || !it->second) common::fatal("reinit of a receive stream with no record");
  RecvSlot record = std::move(it->second);
  free_recv_record(id, std::move(record));
}

void StreamsState::free_send(StreamId id) {
  if (live_memo && live_memo_id == id) live_memo = nullptr;
  send.erase(id);
  send_streams = sat_sub(send_streams, 1);
  stream_half_freed(id);
}

void StreamsState::release_idle() {
  return_idle_credit();
  events.release_idle();
  // The pool holds only spare records, so it can go whole; the queues below are replaced only when
  // empty.
  free_recv = common::SlimVec<RecvSlot>();
  for (auto& [id, slot] : send)
    if (slot) slot->buffer.release_idle();
  for (auto& [id, slot] : recv)
    if (slot) slot->buffer.release_idle();
  if (pending_streams.empty()) pending_streams = common::SlimVec<PendingStream>();
  if (connection_blocked.empty()) connection_blocked = common::SlimVec<StreamId>();
  send.release_idle();
  recv.release_idle();
}

// A peer's bidirectional stream counts as closed once both halves are gone. Each closed stream
// then admits a new one: with 100 allowed, the count drops to 99, add is 1 and max_remote rises by
// 1. If the allowance is not above the count, add is 0 and the peer gets no new stream.
void StreamsState::stream_half_freed(StreamId id) {
  if (is_local(id)) return;
  bool fully_closed = id.dir() == Dir::Uni || (!send.contains(id) && !recv.contains(id));
  if (!fully_closed) return;
  std::size_t d = dir_index(id.dir());
  allocated_remote_count[d] -= 1;
  uint64_t add = sat_sub(max_concurrent_remote_count[d], allocated_remote_count[d]);
  allocated_remote_count[d] += add;
  max_remote[d] += add;
}

}  // namespace velk_proto::connection::streams
