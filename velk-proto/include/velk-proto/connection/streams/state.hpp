#pragma once
// The stream table of one connection: both halves of every stream, stream-count limits in both
// directions, connection-level flow control, the queue of streams with data to send and the
// events the application receives about streams.
#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "common/fatal.hpp"
#include "velk-proto/config.hpp"
#include "velk-proto/connection/retransmits.hpp"
#include "velk-proto/connection/streams/recv.hpp"
#include "velk-proto/connection/streams/send.hpp"
#include "velk-proto/connection/streams/stream_map.hpp"
#include "velk-proto/encodable_frame.hpp"
#include "velk-proto/error.hpp"
#include "common/ring_queue.hpp"
#include "velk-proto/frame.hpp"
#include "velk-proto/receive_budget.hpp"
#include "common/slim_optional.hpp"
#include "common/slim_vec.hpp"
#include "velk-proto/stream_id.hpp"
#include "velk-proto/transport_parameters.hpp"

namespace velk_proto::connection::streams {

namespace event {
struct Opened {
  Dir dir = Dir::Bi;
  bool operator==(const Opened&) const = default;
};
struct Readable {
  StreamId id;
  bool operator==(const Readable&) const = default;
};
struct Writable {
  StreamId id;
  bool operator==(const Writable&) const = default;
};
struct Finished {
  StreamId id;
  bool operator==(const Finished&) const = default;
};
struct Stopped {
  StreamId id;
  wire::VarInt error_code;
  bool operator==(const Stopped&) const = default;
};
struct Available {
  Dir dir = Dir::Bi;
  bool operator==(const Available&) const = default;
};
}  // namespace event

using StreamEvent = std::variant<event::Opened, event::Readable, event::Writable, event::Finished, event::Stopped,
                                 event::Available>;

// What the stream writers need of the packet being built: the room left for frames, writing one
// frame (which also records it for acknowledgement and loss), writing a STREAM frame's header
// (recorded alike), and appending the stream bytes that follow it.
template <typename B>
concept FrameBuilder =
    requires(B& b, const B& cb, EncodableFrame f, const StreamMeta& meta, std::span<const uint8_t> bytes) {
      { cb.frame_space() } -> std::convertible_to<std::size_t>;
      b.write_frame(std::move(f));
      b.write_stream_frame(meta, true);
      b.append_bytes(bytes);
    };

struct PendingStream {
  uint64_t sequence = 0;
  StreamId id;
  int32_t priority = 0;
  // Greatest first by (priority, sequence).
  bool operator<(const PendingStream& o) const {
    return priority != o.priority ? priority < o.priority : sequence < o.sequence;
  }
  constexpr bool operator==(const PendingStream&) const = default;
};

}  // namespace velk_proto::connection::streams

// Sequence numbers count down from 2^64 - 2 (StreamsState::pending_sequence): no entry has 2^64 - 1.
template <>
struct common::SlimNone<velk_proto::connection::streams::PendingStream> {
  using Value = velk_proto::connection::streams::PendingStream;
  static constexpr Value value{UINT64_MAX, velk_proto::StreamId(), 0};
  static constexpr bool is_none(const Value& v) noexcept { return v.sequence == UINT64_MAX; }
};

namespace velk_proto::connection::streams {

// Credit a connection holds from its process's receive budget, given back as its window shrinks
// and when the connection's stream state goes.
struct BudgetCredit {
  ReceiveBudget* budget = nullptr;  // none: the window is fixed
  uint64_t held = 0;

  BudgetCredit() = default;
  BudgetCredit(BudgetCredit&& o) noexcept : budget(o.budget), held(std::exchange(o.held, 0)) {}
  BudgetCredit& operator=(BudgetCredit&&) = delete;
  ~BudgetCredit() {
    if (held) budget->give(held);
  }
};

struct StreamsState {
  using RecvSlot = std::unique_ptr<RecvStreamState>;  // null: opened, no record yet
  using SendSlot = std::unique_ptr<SendStreamState>;  // null: opened, nothing written yet

  StreamMap<SendSlot> send;
  StreamMap<RecvSlot> recv;
  common::SlimVec<RecvSlot> free_recv;

  std::array<uint64_t, 2> next{0, 0};
  std::array<uint64_t, 2> max{0, 0};
  std::array<uint64_t, 2> max_remote{0, 0};
  std::array<uint64_t, 2> sent_max_remote{0, 0};
  std::array<uint64_t, 2> allocated_remote_count{0, 0};
  std::array<uint64_t, 2> max_concurrent_remote_count{0, 0};
  std::array<uint64_t, 2> next_remote{0, 0};
  std::array<uint64_t, 2> next_reported_remote{0, 0};
  std::array<bool, 2> opened{false, false};
  std::array<bool, 2> streams_blocked{false, false};
  Side side = Side::Server;  // beside the flags, in the word they pad
  // The peer stopped one of our streams (STOP_SENDING) at least once: until then no stream needs
  // looking up to tell whether it was stopped.
  bool stop_received = false;
  uint64_t send_streams = 0;

  common::SlimVec<PendingStream> pending_streams;  // max-heap
  uint64_t pending_sequence = UINT64_MAX;
  common::SlimOptional<PendingStream> next_slot;
  // The stream send_record last found in `send`, with its record: a busy connection asks about
  // the same stream at the head of the queue before and in every packet. A record lives until
  // free_send erases it, which forgets it here too.
  mutable StreamId live_memo_id;
  mutable SendStreamState* live_memo = nullptr;
  common::RingQueue<StreamEvent> events;
  common::SlimVec<StreamId> connection_blocked;

  // Connection send counters.
  uint64_t max_data = 0;
  uint64_t data_sent = 0;
  uint64_t unacked_data = 0;
  uint64_t send_window = 0;
  // Connection receive counters. `receive_window` is the window in force: the configured one, or
  // with a receive budget the guaranteed one plus the budget's credit held, up to
  // `max_receive_window`; `local_max_data` is always what was read or given up plus it.
  uint64_t receive_window = 0;
  uint64_t max_receive_window = 0;
  BudgetCredit budget_credit;
  // Set when the connection went quiet holding credit: reads give the credit back (the window
  // shrinks towards the guaranteed one) instead of raising `local_max_data`, until none is held or
  // the peer needs its window again.
  bool returning_credit = false;
  // The window the connection had when it went quiet holding credit (0: it has not since). The
  // peer's next new data takes it back in one step while the budget has room, so that a peer
  // back after a pause finds the window it had; with the budget spent, the credit keeps going
  // back as the data is read.
  uint64_t quiet_window = 0;
  uint64_t local_max_data = 0;
  uint64_t sent_max_data = 0;
  uint64_t data_recvd = 0;
  uint64_t stream_receive_window = 0;
  // Pieces of stream data held for reassembly on all streams. Each costs bookkeeping whatever its
  // size, so a peer fragmenting its data on purpose (one byte at every other offset) could pin many
  // times the data it sends: beyond a floor, distinct pieces must average kMinPieceBytes, on each
  // stream and over the connection, or the connection is closed. Copies of bytes already held (a
  // retransmission) are not distinct: a merge drops them, and only what it leaves is held against
  // the limits.
  uint64_t reassembly_pieces = 0;
  uint64_t pieces_after_merge = 0;  // over all streams, after the last merge of them all
  // Whether pieces over a limit are merged now: once those that came since the last merge (all of
  // them copies, maybe) are a quarter of what it left. A merge costs what it handles, so merges
  // stay amortised over the pieces that came between them, while the pieces held stay within a
  // quarter over a limit until the merge says whether they are over it.
  static bool merge_due(uint64_t pieces, uint64_t after_merge) { return pieces > after_merge + after_merge / 4; }
  static constexpr uint64_t kStreamPieces = 1024;
  static constexpr uint64_t kConnectionPieces = 8192;
  static constexpr uint64_t kMinPieceBytes = 256;
  // The floors are one piece per KiB of window, between kMinPieceFloor and the constants above:
  // the pieces a small window allows cost about what its bytes do.
  static constexpr uint64_t kWindowPerFloorPiece = 1024;
  static constexpr uint64_t kMinPieceFloor = 64;
  uint64_t stream_piece_floor() const {
    return std::clamp(stream_receive_window / kWindowPerFloorPiece, kMinPieceFloor, kStreamPieces);
  }
  uint64_t connection_piece_floor() const {
    return std::clamp(max_receive_window / kWindowPerFloorPiece, kMinPieceFloor, kConnectionPieces);
  }
  // The peer's initial per-stream limits.
  uint64_t initial_max_stream_data_uni = 0;
  uint64_t initial_max_stream_data_bidi_local = 0;
  uint64_t initial_max_stream_data_bidi_remote = 0;

  StreamsState(Side side, const TransportConfig& config);
  // A fixed receive window.
  StreamsState(Side side, uint64_t max_remote_bi, uint64_t max_remote_uni, uint64_t send_window,
               uint64_t receive_window, uint64_t stream_receive_window);

  // The peer's transport parameters.
  void set_params(const TransportParameters& params);
  void set_params(uint64_t max_streams_bi, uint64_t max_streams_uni, uint64_t initial_max_data, uint64_t msd_uni,
                  uint64_t msd_bidi_local, uint64_t msd_bidi_remote);

  // --- application side ---
  // conn_open: the connection is in Handshake or Established.
  std::optional<StreamId> open(Dir dir, bool conn_open);
  std::optional<StreamId> accept(Dir dir);
  std::optional<StreamEvent> poll_event();

  // --- frame intake ---
  // Each returns whether MAX_DATA is worth sending (the caller sets the pending flag).
  std::expected<bool, TransportError> on_stream_frame(const frame::Stream& frame, std::size_t payload_size);
  std::expected<bool, TransportError> on_reset_stream(const frame::ResetStream& frame);
  void on_stop_sending(StreamId id, wire::VarInt error_code);
  std::expected<void, TransportError> on_max_stream_data(StreamId id, uint64_t limit);
  std::expected<void, TransportError> on_max_streams(Dir dir, uint64_t count);
  // MAX_DATA: the peer's connection limit only grows; blocked writers learn of it via poll_event.
  void on_max_data(uint64_t limit) { max_data = std::max(max_data, limit); }

  // --- transmit side ---
  template <FrameBuilder B>
  void write_control_frames(B& builder, Retransmits& pending_frames);
  // Whether `write_control_frames` has anything to write: nearly every packet finds nothing.
  bool has_control_frames(const Retransmits& p) const {
    return !p.reset_stream.empty() || !p.stop_sending.empty() || p.max_data || !p.max_stream_data.empty() ||
           p.max_bi_streams || p.max_uni_streams || streams_blocked[0] || p.bi_streams_blocked || streams_blocked[1] ||
           p.uni_streams_blocked;
  }
  template <FrameBuilder B>
  void write_stream_frames(B& builder, bool fair);
  // Inline for the usual answer: the stream at the head of the line is the one asked about last,
  // and still live.
  bool has_live_stream_frames() const {
    const PendingStream* head = next_slot ? &*next_slot : pending_streams.empty() ? nullptr : &pending_streams.front();
    if (head && live_memo && head->id == live_memo_id && !live_memo->is_reset()) return true;
    return any_live_stream_frames();
  }
  bool any_live_stream_frames() const;
  // The record of send stream `id`; null when it has none (yet) or is gone.
  SendStreamState* send_record(StreamId id) const {
    if (live_memo && id == live_memo_id) return live_memo;
    return find_send_record(id);
  }
  // The same through the map; remembers what it found.
  SendStreamState* find_send_record(StreamId id) const;
  void on_stream_frame_acked(const StreamMeta& meta);
  void on_stream_frame_lost(const StreamMeta& meta);
  void on_reset_acked(StreamId id);

  // --- credit ---
  // The connection's write limit: min(send_window - unacked_data, max_data - data_sent), floored at 0.
  uint64_t write_limit() const;
  // Raises local_max_data by n; true when MAX_DATA is worth sending (with the next packet sent;
  // one of its own only once credit_running_short()). With a receive budget, the
  // window first grows when the peer has nearly used the credit it was sent while the reader keeps
  // up, or shrinks by up to n while the connection gives its credit back.
  bool add_read_credits(uint64_t n);
  // With a receive budget, for a connection that has been quiet: the credit beyond the guaranteed
  // window that was not announced yet goes back to the budget now, the rest as the peer's data is
  // read (what a MAX_DATA announced stays the peer's to use) unless the peer comes back while the
  // budget has room (restore_quiet_window).
  void return_idle_credit();
  // Sets the MAX_STREAMS flags whose limit moved far enough; true when one was set.
  bool queue_max_stream_id(Retransmits& pending_frames) const;
  // Whether a MAX_STREAM_DATA entry of this stream would still carry credit.
  bool can_send_flow_control(StreamId id) const;
  // Credit worth announcing goes out with the next packet sent for any reason; it is worth a
  // packet of its own only once the peer has less than half its window left, so that a peer
  // sending small messages now and then (each read at once) costs no packet for its credit, and
  // one that sends fast still hears of more credit a good half window ahead.
  bool credit_running_short() const {
    // A peer may send up to `local_max_data` before it hears of it: past what it was sent, it is
    // short of credit.
    return data_recvd >= sent_max_data || sent_max_data - data_recvd < receive_window / 2;
  }
  // The same for a stream: true while MAX_STREAM_DATA for it carries credit and its peer has less
  // than half the stream window left.
  bool stream_credit_running_short(StreamId id) const;

  // --- internals shared with the stream handles ---
  static constexpr std::size_t dir_index(Dir d) { return std::size_t(d); }
  bool is_local(StreamId id) const { return id.initiator() == side; }
  void insert_local(StreamId id);
  bool open_remote_until(StreamId id);
  // Queues Readable for `id` unless the last queued event already says so: a reader reads all
  // there is when it comes, so a run of frames on one stream needs one event.
  void push_readable(StreamId id);
  RecvSlot new_recv_record();
  SendStreamState& get_or_create_send(StreamId id, SendSlot& slot);
  uint64_t initial_send_max_data(StreamId id) const;
  // Inline: a stream that keeps data goes back into the heap after every packet it fills.
  void push_pending(StreamId id, int32_t priority) {
    pending_sequence -= 1;
    pending_streams.push_back(PendingStream{pending_sequence, id, priority});
    if (pending_streams.size() > 1) std::push_heap(pending_streams.begin(), pending_streams.end());
  }
  // Frees a receive record (taken out of its slot or still in it) and erases the map entry.
  void free_recv_record(StreamId id, RecvSlot record);
  // Accounts a change of one buffer's piece count.
  void note_pieces(std::size_t before, std::size_t after) {
    reassembly_pieces += uint64_t(after) - uint64_t(before);
    pieces_after_merge = std::min(pieces_after_merge, reassembly_pieces);
  }
  // Received and not yet read or given up, over all streams (gaps included).
  uint64_t unread_bytes() const;
  // PROTOCOL_VIOLATION when the pieces held for reassembly outgrow their limits even once
  // adjacent ones are merged (`rs` is the stream that just received data).
  std::expected<void, TransportError> bound_pieces(RecvStreamState& rs) {
    // Below both floors nothing can be over its limit: the case of every frame that arrives in
    // order, answered inline.
    if (rs.buffer.chunk_count() <= stream_piece_floor() && reassembly_pieces <= connection_piece_floor()) return {};
    return bound_pieces_over_floor(rs);
  }
  std::expected<void, TransportError> bound_pieces_over_floor(RecvStreamState& rs);
  void free_recv_slot(StreamId id);
  void free_send(StreamId id);
  // For a connection that has been quiet for a while: buffers and queues that hold nothing give
  // their blocks back, the stream maps go back in place when few enough streams are open, and the
  // receive budget's credit starts going back (return_idle_credit).
  void release_idle();
  void stream_half_freed(StreamId id);

 private:
  std::expected<void, TransportError> validate_incoming_id(StreamId id, const char* what) const;
  // The window in force changed by the budget's credit; returns the read credit left to add.
  uint64_t resize_receive_window(uint64_t n);
  // The peer sent new data after the connection went quiet holding credit: the window it had then
  // comes back in one step as far as the budget has room, and stops being given back unless the
  // budget had none. True when MAX_DATA is worth sending.
  bool restore_quiet_window();
  void give_credit(uint64_t n);
};

// ---------------------------------------------------------------------------------------------

template <FrameBuilder B>
void StreamsState::write_control_frames(B& builder, Retransmits& p) {
  // Each kind only while its largest encoding still fits. RESET_STREAM:
  while (!p.reset_stream.empty() && builder.frame_space() >= 26) {
    if (send.empty()) {
      p.reset_stream.clear();
      break;
    }
    StreamCode entry = p.reset_stream.back();
    p.reset_stream.pop_back();
    auto it = send.find(entry.id);
    if (it == send.end() || !it->second) continue;
    uint64_t final_size = it->second->buffer.end();
    if (final_size > wire::VarInt::MAX_VALUE) common::fatal("impossibly large offset");
    builder.write_frame(EncodableFrame(
        frame::ResetStream{entry.id, entry.error_code, wire::VarInt::from_u64_unchecked(final_size)}));
  }
  // STOP_SENDING
  while (!p.stop_sending.empty() && builder.frame_space() >= 18) {
    StreamCode entry = p.stop_sending.back();
    p.stop_sending.pop_back();
    builder.write_frame(EncodableFrame(frame::StopSending{entry.id, entry.error_code}));
  }
  // MAX_DATA
  if (p.max_data && builder.frame_space() >= 10) {
    p.max_data = false;
    uint64_t value = std::min(local_max_data, wire::VarInt::MAX_VALUE);
    sent_max_data = std::max(sent_max_data, value);
    builder.write_frame(EncodableFrame(frame::MaxData{wire::VarInt::from_u64_unchecked(value)}));
  }
  // MAX_STREAM_DATA
  while (!p.max_stream_data.empty() && builder.frame_space() >= 18) {
    StreamId id = *p.max_stream_data.begin();
    p.max_stream_data.erase(p.max_stream_data.begin());
    auto it = recv.find(id);
    if (it == recv.end() || !it->second || !it->second->can_send_flow_control()) continue;
    RecvStreamState& rs = *it->second;
    uint64_t value = rs.buffer.bytes_read() + stream_receive_window;
    rs.raise_sent_max_stream_data(value);
    builder.write_frame(EncodableFrame(frame::MaxStreamData{id, value}));
  }
  // MAX_STREAMS
  if (p.max_bi_streams && builder.frame_space() >= 10) {
    p.max_bi_streams = false;
    sent_max_remote[0] = max_remote[0];
    builder.write_frame(EncodableFrame(frame::MaxStreams{Dir::Bi, max_remote[0]}));
  }
  if (p.max_uni_streams && builder.frame_space() >= 10) {
    p.max_uni_streams = false;
    sent_max_remote[1] = max_remote[1];
    builder.write_frame(EncodableFrame(frame::MaxStreams{Dir::Uni, max_remote[1]}));
  }
  // STREAMS_BLOCKED
  if (streams_blocked[0]) {
    streams_blocked[0] = false;
    p.bi_streams_blocked = true;
  }
  if (p.bi_streams_blocked && builder.frame_space() >= 10) {
    p.bi_streams_blocked = false;
    builder.write_frame(EncodableFrame(frame::StreamsBlocked{Dir::Bi, max[0]}));
  }
  if (streams_blocked[1]) {
    streams_blocked[1] = false;
    p.uni_streams_blocked = true;
  }
  if (p.uni_streams_blocked && builder.frame_space() >= 10) {
    p.uni_streams_blocked = false;
    builder.write_frame(EncodableFrame(frame::StreamsBlocked{Dir::Uni, max[1]}));
  }
}

template <FrameBuilder B>
void StreamsState::write_stream_frames(B& builder, bool fair) {
  while (builder.frame_space() >= 26) {
    PendingStream entry;
    if (next_slot) {
      entry = *next_slot;
      next_slot.reset();
    } else if (!pending_streams.empty()) {
      if (pending_streams.size() > 1) std::pop_heap(pending_streams.begin(), pending_streams.end());
      entry = pending_streams.back();
      pending_streams.pop_back();
    } else {
      break;
    }
    SendStreamState* record = send_record(entry.id);
    if (!record || record->is_reset()) continue;
    SendStreamState& ss = *record;
    // An entry left over from before the stream ran dry.
    if (!ss.is_pending()) continue;

    std::size_t space = builder.frame_space();
    std::size_t max_len = space - 1 - wire::VarInt::size_of(entry.id.value);
    PollResult polled = ss.buffer.poll_transmit(max_len);
    bool fin = polled.range.end == ss.buffer.end() && ss.phase == SendStreamState::Phase::DataSent;
    if (fin) ss.fin_pending = false;

    if (ss.is_pending()) {
      if (fair) {
        push_pending(entry.id, entry.priority);
      } else {
        if (next_slot) common::fatal("a second stream kept for the next packet");
        next_slot = entry;
      }
    }

    StreamMeta meta{entry.id, polled.range.start, polled.range.end, fin};
    builder.write_stream_frame(meta, polled.write_len);
    if (polled.range.len() > 0)
      ss.buffer.visit(polled.range, [&](std::span<const uint8_t> bytes) { builder.append_bytes(bytes); });
  }
}

}  // namespace velk_proto::connection::streams
