#include "h2/server.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/boxed_optional.hpp"
#include "common/ring_queue.hpp"
#include "session_memory.hpp"
#include "stream_table.hpp"

namespace h2 {

using common::async::Waker;

namespace {

// What one pass reads before it lets other work run (it wakes its owner to read on).
constexpr std::size_t kInLimit = 256 * 1024;
// Output held for the socket: the session is not asked for more above this.
constexpr std::size_t kOutLimit = 256 * 1024;
// Frames the session may hold for a peer that does not take them (responses, resets, window
// updates, each an allocation of its own) before the connection reads no more of the peer's
// input: what a peer's bytes make us queue stays bounded whatever it reads or acknowledges.
constexpr std::size_t kMaxQueuedFrames = 1024;
constexpr std::size_t kReadChunk = 16384;

// Scratch space of the thread running a pass: received bytes go straight to the session, and
// the session's output is gathered here and written at once, so that a quiet connection holds
// no buffer of its own. Only output the socket did not take is kept with the connection.
struct PassBuffers {
  std::array<uint8_t, kReadChunk> in;
  std::vector<uint8_t> out;
};
PassBuffers& pass_buffers() {
  thread_local PassBuffers b;
  return b;
}

std::string ng_error(int code) { return nghttp2_strerror(code); }

}  // namespace

struct H2ServerConnection::Impl {
  std::unique_ptr<H2Transport> transport;
  Waker owner;  // woken by the transport and whenever a pass should follow
  nghttp2_session* session = nullptr;
  StreamTable streams;
  std::vector<int32_t> accept_queue;  // a few heads at most, taken from the front
  std::vector<int32_t> reset_later;
  // The receive windows (settings.hpp): DATA delivered to streams and not yet released by the
  // owner (of streams gone since too), and what the streams' windows grew by (the connection's
  // window is kGuaranteedWindow and that).
  std::size_t unreleased = 0;
  std::size_t growth = 0;
  bool windows_short = false;  // DATA the owner never sees (padding, given-up streams) arrived
  // The output room: kGuaranteedSendBuffer and `room_beyond`, which shrinks towards what waits
  // for the socket while `room_shrinks`.
  std::size_t room_beyond = 0;
  bool room_shrinks = false;
  bool room_wanted = false;  // a stream waits for room in the connection's send buffer
  // The buffer budget's credit the connection holds (`budget`'s, for its source): the room
  // beyond the guaranteed one, and `window_credit` for the receive windows, which is their growth
  // or, once they shrank, what the peer was granted beyond kGuaranteedWindow and may still send.
  // It changes only as windows and the room grow or shrink, never per chunk within them.
  std::shared_ptr<common::SourceBudget> budget;  // kept alive while `credit` holds some of it
  common::SourceCredit credit;
  std::size_t window_credit = 0;
  std::size_t send_buffered = 0;  // in all streams' send buffers
  // Session output the transport has not taken yet, from `out_pos` on; freed once it has.
  std::vector<uint8_t> out;
  std::size_t out_pos = 0;
  bool capacity_freed = false;     // a waiting stream's buffer went to the session in this flush
  // What the session's memory functions keep track of (the session keeps its own copy of the
  // functions).
  FrameBlock frame_block;
  bool frame_open = false;  // the session's last output still lies in its frame buffer
  bool output_produced = false;  // since take_output_produced
  bool settings_seen = false;
  // Streams the session refused (REFUSED_STREAM, beyond the concurrency limit before the peer
  // acknowledged our settings) whose reset has not gone out yet.
  std::size_t refusals_waiting = 0;
  bool eof = false;
  bool transport_closed = false;
  common::BoxedOptional<H2Error> error;  // a connection error; requests end with it (boxed: rare)
  // The transport refused our output. What the peer sent before may still wait in the transport
  // (a peer that closes with bytes unread in its socket resets the connection, and our next
  // write fails while its last frames are still to be read): the input is read to its end and
  // handed on, our output dropped meanwhile, and the connection then ends with this error.
  common::BoxedOptional<H2Error> output_error;

  ~Impl() {
    if (session) nghttp2_session_del(session);
    close_transport();
  }

  void close_transport() {
    if (transport && !transport_closed) transport->close();
    transport_closed = true;
  }

  void store_waker(const Waker& w) {
    if (!owner.will_wake(w)) owner = w;
  }

  Stream* find(uint64_t id) { return streams.find(static_cast<int32_t>(id)); }
  const Stream* find(uint64_t id) const { return streams.find(static_cast<int32_t>(id)); }

  // Whether the peer's input may be read now. Input stops while the session holds more frames
  // for the peer than the bound and the socket takes none of them; the socket wakes the owner
  // once it takes more. A peer whose refused streams make up much of what waits is flooding
  // them (each costs us a queued reset, and the peer reads none): its connection ends.
  bool input_wanted() {
    if (nghttp2_session_get_outbound_queue_size(session) <= kMaxQueuedFrames) return true;
    flush();
    // A stream that waited for room has some again: its owner runs once more to use it.
    if (std::exchange(capacity_freed, false)) owner.wake();
    if (error) return false;
    if (nghttp2_session_get_outbound_queue_size(session) <= kMaxQueuedFrames) return true;
    if (refusals_waiting > kMaxQueuedFrames / 2) error = H2Error{ng_error(NGHTTP2_ERR_FLOODED)};
    return false;
  }

  // Reads what the transport has and gives it to the session, up to one pass's share.
  void pump_input() {
    if (error || eof || transport_closed) return;
    auto& buf = pass_buffers().in;
    std::size_t taken = 0;
    while (taken < kInLimit) {
      if (!input_wanted()) return;
      auto r = transport->poll_read(buf, owner);
      if (!r) break;
      if (!*r) {
        error = H2Error{"connection error: " + r->error().display()};
        break;
      }
      const std::size_t n = **r;
      if (n == 0) {
        eof = true;
        break;
      }
      taken += n;
      ssize_t rc = nghttp2_session_mem_recv(session, buf.data(), n);
      if (rc < 0) {
        error = H2Error{ng_error(static_cast<int>(rc))};
        break;
      }
    }
    if (taken >= kInLimit) owner.wake();  // more may wait: the next pass reads on
    if (windows_short) reopen_all();
  }

  std::size_t room() const { return kGuaranteedSendBuffer + room_beyond; }

  // Receive windows. A window is reopened (WINDOW_UPDATE) once what it grants beside the bytes the
  // owner holds unreleased is half of it or less (so only as the owner reads); what the peer may
  // still send is nghttp2's count. `granted`: that and the unreleased bytes.
  std::size_t granted(int32_t id, std::size_t held) const {
    const int32_t left = id == 0 ? nghttp2_session_get_local_window_size(session)
                                 : nghttp2_session_get_stream_local_window_size(session, id);
    return static_cast<std::size_t>(std::max(0, left)) + held;
  }
  void reopen(int32_t id, std::size_t window, std::size_t given, std::size_t threshold) {
    if (window > given && window - given >= threshold) {
      nghttp2_submit_window_update(session, NGHTTP2_FLAG_NONE, id, static_cast<int32_t>(window - given));
    }
  }

  // A stream's window, once due: a window in use grows fourfold at each reopening, up to
  // kMaxStreamWindow, with the budget's credit: how long the peer waits for our grants is not seen
  // from here, and a window of a round trip's worth at every rate would be.
  void reopen_stream(int32_t id, Stream& st) {
    if (st.dropped || st.closed || st.remote_ended) return;
    std::size_t window = kInitialStreamWindow + st.growth;
    const std::size_t given = granted(id, st.unreleased);
    if (window <= given || window - given < window / 2) return;
    if (window < kMaxStreamWindow) window += grow(st, std::min(3 * window, kMaxStreamWindow - window));
    reopen(id, window, given, 0);
  }
  // The connection's: kGuaranteedWindow and the streams' growth, reopened once half of what the
  // streams' unread bytes leave of it is used, so that a stream held back at its whole window
  // never keeps the others from having theirs reopened.
  void reopen_connection() {
    const std::size_t window = kGuaranteedWindow + growth;
    reopen(0, window, granted(0, unreleased), (window - std::min(window, unreleased)) / 2);
  }
  std::size_t grow(Stream& st, std::size_t n) {
    const std::size_t got = credit.take_up_to(n);
    st.growth += got;
    growth += got;
    window_credit += got;
    return got;
  }

  // The budget's open part not held yet: what a grant nobody may use for a while can take without
  // keeping another source's windows from growing.
  std::size_t open_room() const {
    const std::size_t held = budget->held();
    return held < budget->open_part() ? budget->open_part() - held : 0;
  }

  // A stream no longer receives, or its window is back to kInitialStreamWindow for its next
  // reopening: the connection's window shrinks with it.
  void end_growth(Stream& st) {
    growth -= std::exchange(st.growth, 0);
    return_credit();
  }
  // A grant is never taken back: the windows' credit goes back only as far as what the peer was
  // granted beyond kGuaranteedWindow and may still send lets it.
  void return_credit() {
    if (window_credit <= growth) return;
    const std::size_t given = granted(0, unreleased);
    const std::size_t keep = std::max(growth, given > kGuaranteedWindow ? given - kGuaranteedWindow : 0);
    if (keep < window_credit) credit.give(window_credit - keep);
    window_credit = std::min(window_credit, keep);
  }

  // The owner took `n` bytes of a stream (gone since, maybe): they reopen its window, and the
  // connection's.
  void release(int32_t id, std::size_t n) {
    unreleased -= std::min(n, unreleased);
    if (Stream* st = streams.find(id)) {
      st->unreleased -= std::min(n, st->unreleased);
      reopen_stream(id, *st);
    }
    reopen_connection();
    return_credit();
  }
  // Bytes the owner never sees took window: every window reopens as far as it is due.
  void reopen_all() {
    windows_short = false;
    for (auto& [id, st] : streams) reopen_stream(id, st);
    reopen_connection();
    return_credit();
  }

  // A room the streams had filled and the socket took whole doubles, with the budget's credit.
  void grow_room() {
    const std::size_t r = room();
    if (r < kConnectionSendBuffer) room_beyond += credit.take_up_to(std::min(r, kConnectionSendBuffer - r));
  }

  // The room goes back towards kGuaranteedSendBuffer, but never below what waits for the socket.
  void shrink_room() {
    const std::size_t held = held_for_socket();
    const std::size_t keep = std::min(room_beyond, held > kGuaranteedSendBuffer ? held - kGuaranteedSendBuffer : 0);
    credit.give(room_beyond - keep);
    room_beyond = keep;
    room_shrinks = keep > 0;
  }

  // Session output into `buf` until the session has none or `limit` bytes wait there; true when
  // it stopped at the limit.
  bool gather(std::vector<uint8_t>& buf, std::size_t pending_from) {
    for (;;) {
      if (buf.size() - pending_from >= kOutLimit) return true;
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session, &data);
      frame_open = n > 0;
      output_produced |= n > 0;
      if (n > 0 && frame_block.p && !frame_block.output_seen) {
        // Output elsewhere: the tracked block is not the frame buffer, and is never released.
        if (frame_block.holds(data, static_cast<std::size_t>(n))) {
          frame_block.output_seen = true;
        } else {
          frame_block.p = nullptr;
        }
      }
      if (n < 0) {
        if (!error) error = H2Error{ng_error(static_cast<int>(n))};
        return false;
      }
      if (n == 0) {
        if (reset_later.empty()) return false;
        for (int32_t id : std::exchange(reset_later, {})) {
          nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
        }
        continue;
      }
      buf.insert(buf.end(), data, data + n);
    }
  }

  // Writes `buf` from `pos` on as far as the transport takes it; false on a write error.
  bool write(std::vector<uint8_t>& buf, std::size_t& pos) {
    while (pos < buf.size()) {
      auto r = transport->poll_write(std::span<const uint8_t>(buf).subspan(pos), owner);
      if (!r) return true;  // the transport wakes the owner once it takes more
      if (!*r) {
        if (!output_error) output_error = H2Error{"connection error: " + r->error().display()};
        return false;
      }
      pos += **r;
    }
    return true;
  }

  void flush() {
    if (transport_closed) return;
    if (output_error) return drop_output();
    for (;;) {
      const bool held = out_pos < out.size();
      // Output that waits goes first; new output joins it. Otherwise it is gathered in the
      // thread's scratch buffer and only what the socket does not take is kept.
      std::vector<uint8_t>& buf = held ? out : pass_buffers().out;
      std::size_t pos = held ? out_pos : 0;
      if (!held) buf.clear();
      const bool more = gather(buf, pos);
      if (!write(buf, pos)) {
        out = {};
        out_pos = 0;
        return;
      }
      if (pos < buf.size()) {
        if (held) {
          out_pos = pos;
          if (out_pos > out.size() / 2) {
            out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(out_pos));
            out_pos = 0;
          }
        } else {
          out.assign(buf.begin() + static_cast<std::ptrdiff_t>(pos), buf.end());
          out_pos = 0;
        }
        return;
      }
      if (held) {
        out = {};
        out_pos = 0;
      }
      if (!more) return;
    }
  }

  // Once the output failed, what the session sends goes nowhere: it is dropped as it comes, so
  // that nothing queues up for the peer while its input is read to the end.
  void drop_output() {
    out = {};
    out_pos = 0;
    auto& buf = pass_buffers().out;
    for (bool more = true; more;) {
      buf.clear();
      more = gather(buf, 0);
    }
    buf.clear();
  }

  bool finished() const { return eof || (nghttp2_session_want_read(session) == 0 && nghttp2_session_want_write(session) == 0); }

  void erase_if_done(int32_t id) {
    auto* st = streams.find(id);
    if (st && st->dropped && st->closed) erase(id);
  }
  void erase(int32_t id) { send_buffered -= streams.erase(id); }

  // What the connection holds for the socket: its streams' buffers and the session's output.
  std::size_t held_for_socket() const { return send_buffered + (out.size() - out_pos); }

  // callbacks
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      self->streams.open(frame->hd.stream_id).head = std::make_unique<RequestHead>();
    }
    return 0;
  }
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto* st = self->find(static_cast<uint64_t>(frame->hd.stream_id));
    if (!st || !st->head) return 0;
    auto& head = *st->head;
    // Counted as each field is decoded, so that a small block that expands to a huge list (the
    // same indexed field again and again) is refused before it costs memory or time.
    head.header_list_size += namelen + valuelen + 32;
    if (head.header_list_size > kMaxHeaderListSize) {
      self->erase(frame->hd.stream_id);
      // The library resets the stream and decodes the rest of the block without handing it out.
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      head.request.method = v;
    } else if (n == ":path") {
      auto q = v.find('?');
      head.request.path = v.substr(0, q);
    } else if (n == ":protocol") {
      head.request.protocol = std::string(v);
    } else if (!n.empty() && n[0] == ':') {
      // :scheme and :authority are not used by the routes
    } else {
      head.request.headers.append(n, v);
    }
    return 0;
  }
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Impl*>(user);
    // Padding takes window too, and nobody reads it.
    if (frame->hd.type == NGHTTP2_DATA && frame->data.padlen > 0) self->windows_short = true;
    switch (frame->hd.type) {
      case NGHTTP2_SETTINGS:
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) self->settings_seen = true;
        break;
      case NGHTTP2_HEADERS:
        if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
          if (auto* st = self->find(static_cast<uint64_t>(frame->hd.stream_id)); st && st->head && !st->head_done) {
            st->head_done = true;
            if (st->head->request.path.empty()) st->head->request.path = "/";
            self->accept_queue.push_back(frame->hd.stream_id);
          }
        }
        [[fallthrough]];
      case NGHTTP2_DATA:
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
          if (auto* st = self->find(static_cast<uint64_t>(frame->hd.stream_id))) {
            st->remote_ended = true;
            self->end_growth(*st);
          }
        }
        break;
      default:
        break;
    }
    return 0;
  }
  static int on_data_chunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    auto* self = static_cast<Impl*>(user);
    auto* st = self->find(static_cast<uint64_t>(id));
    if (!st || st->dropped) {
      // Nobody reads this stream: the bytes are discarded, and the connection's window reopens.
      self->windows_short = true;
      return 0;
    }
    st->receive(std::span<const uint8_t>(data, len));
    st->unreleased += len;
    self->unreleased += len;
    return 0;
  }
  // A refusal's reset went out (or never will): it no longer waits.
  void refusal_gone(const nghttp2_frame* frame) {
    if (frame->hd.type == NGHTTP2_RST_STREAM && frame->rst_stream.error_code == NGHTTP2_REFUSED_STREAM &&
        refusals_waiting > 0) {
      --refusals_waiting;
    }
  }
  static int on_invalid_frame_recv(nghttp2_session*, const nghttp2_frame*, int lib_error_code, void* user) {
    // The session queued a reset for the stream it refused.
    if (lib_error_code == NGHTTP2_ERR_REFUSED_STREAM) ++static_cast<Impl*>(user)->refusals_waiting;
    return 0;
  }
  static int on_frame_not_send(nghttp2_session*, const nghttp2_frame* frame, int, void* user) {
    static_cast<Impl*>(user)->refusal_gone(frame);
    return 0;
  }
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Impl*>(user);
    self->refusal_gone(frame);
    if (frame->hd.type == NGHTTP2_HEADERS && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      auto* st = self->find(static_cast<uint64_t>(frame->hd.stream_id));
      if (st && st->rst_after_response) self->reset_later.push_back(frame->hd.stream_id);
    }
    return 0;
  }
  static int on_stream_close(nghttp2_session*, int32_t id, uint32_t code, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (auto* st = self->find(static_cast<uint64_t>(id))) {
      st->closed = true;
      st->close_code = code;
      self->end_growth(*st);
      // A stream that never became a request (refused by the session itself) has no owner.
      if (!st->head_done) {
        self->erase(id);
        return 0;
      }
      self->erase_if_done(id);
    }
    return 0;
  }
  static ssize_t read_data(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source*, void* user) {
    auto* self = static_cast<Impl*>(user);
    auto* st = self->find(static_cast<uint64_t>(id));
    if (!st) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    std::size_t n = 0;
    while (n < length && !st->send.empty()) {
      auto& front = st->send.front();
      std::size_t take = std::min(length - n, front.size() - st->send_offset);
      std::memcpy(buf + n, front.data() + st->send_offset, take);
      n += take;
      st->send_offset += take;
      if (st->send_offset == front.size()) {
        st->send.pop_front();
        st->send_offset = 0;
      }
    }
    st->send_buffered -= n;
    self->send_buffered -= n;
    if (n > 0 && (st->wants_capacity || self->room_wanted)) {
      st->wants_capacity = false;
      self->room_wanted = false;
      self->capacity_freed = true;
    }
    if (n == 0) {
      if (st->end_after_data) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      st->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    if (st->send.empty() && st->end_after_data) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
};

H2ServerConnection::H2ServerConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
H2ServerConnection::~H2ServerConnection() = default;

std::expected<std::unique_ptr<H2ServerConnection>, H2Error> H2ServerConnection::start(
    std::unique_ptr<H2Transport> transport, const common::IpAddr& source, std::shared_ptr<common::SourceBudget> budget) {
  auto impl = std::make_unique<Impl>();
  impl->transport = std::move(transport);
  impl->credit = common::SourceCredit(*budget, source);
  impl->budget = std::move(budget);

  nghttp2_session_callbacks* cbs = nullptr;
  if (int rc = nghttp2_session_callbacks_new(&cbs); rc != 0) return std::unexpected(H2Error{ng_error(rc)});
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Impl::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Impl::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Impl::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Impl::on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Impl::on_stream_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &Impl::on_frame_send);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(cbs, &Impl::on_frame_not_send);
  nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(cbs, &Impl::on_invalid_frame_recv);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Windows reopen only as the owner takes bytes: a slow reader holds the peer back.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  // Header values reach the request rules as sent, blanks included.
  nghttp2_option_set_no_rfc9113_leading_and_trailing_ws_validation(opt, 1);
  // Priorities are not used: closed streams are forgotten at once instead of being kept for them.
  nghttp2_option_set_no_closed_streams(opt, 1);
  // Our few responses go out without a dynamic table, which then takes no memory.
  nghttp2_option_set_max_deflate_dynamic_table_size(opt, 0);
  nghttp2_mem memory = session_memory(impl->frame_block);
  int rc = nghttp2_session_server_new3(&impl->session, cbs, impl.get(), opt,
                                       frame_release_verified() ? &memory : nullptr);
  impl->frame_block.session_made = true;
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rc != 0) {
    impl->session = nullptr;
    return std::unexpected(H2Error{ng_error(rc)});
  }
  // The session refuses streams beyond the limit itself (REFUSED_STREAM until the client has
  // acknowledged the settings, a connection error after that).
  nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL, 1},
                                 {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kInitialStreamWindow},
                                 {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
                                 {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderListSize}};
  if (rc = nghttp2_submit_settings(impl->session, NGHTTP2_FLAG_NONE, iv, std::size(iv)); rc != 0) {
    return std::unexpected(H2Error{ng_error(rc)});
  }
  if (rc = nghttp2_session_set_local_window_size(impl->session, NGHTTP2_FLAG_NONE, 0, kGuaranteedWindow); rc != 0) {
    return std::unexpected(H2Error{ng_error(rc)});
  }
  auto conn = std::unique_ptr<H2ServerConnection>(new H2ServerConnection(std::move(impl)));
  conn->flush();
  return conn;
}

void H2ServerConnection::set_waker(const Waker& waker) { impl_->store_waker(waker); }

std::optional<std::expected<void, H2Error>> H2ServerConnection::poll_handshake(const Waker& waker) {
  impl_->store_waker(waker);
  impl_->pump_input();
  flush();
  if (impl_->settings_seen) return std::expected<void, H2Error>{};
  if (impl_->error) return std::unexpected(*impl_->error);
  if (impl_->eof) return std::unexpected(H2Error{"connection closed before the HTTP/2 preface"});
  return std::nullopt;
}

std::optional<AcceptEvent> H2ServerConnection::poll_accept(const Waker& waker) {
  impl_->store_waker(waker);
  impl_->pump_input();
  while (!impl_->accept_queue.empty()) {
    int32_t id = impl_->accept_queue.front();
    impl_->accept_queue.erase(impl_->accept_queue.begin());
    auto* st = impl_->find(static_cast<uint64_t>(id));
    if (!st || !st->head) continue;
    H2Request req = std::move(st->head->request);
    st->head.reset();
    req.stream_id = static_cast<uint64_t>(id);
    return AcceptEvent{std::move(req)};
  }
  if (impl_->error) return AcceptEvent{*impl_->error};
  if (impl_->finished()) return AcceptEvent{EndOfRequests{}};
  return std::nullopt;
}

std::optional<std::expected<void, H2Error>> H2ServerConnection::poll_closed(const Waker& waker) {
  impl_->store_waker(waker);
  impl_->pump_input();
  // A failed output was the first sign of the end: the input's own end after it says less.
  if (impl_->output_error && (impl_->error || impl_->finished())) return std::unexpected(*impl_->output_error);
  if (impl_->error) return std::unexpected(*impl_->error);
  if (impl_->finished()) return std::expected<void, H2Error>{};
  return std::nullopt;
}

std::optional<DataEvent> H2ServerConnection::poll_data(uint64_t id, const Waker& waker) {
  impl_->store_waker(waker);
  auto* st = impl_->find(id);
  if (!st) return DataEvent{H2Error{"stream no longer exists"}};
  if (st->recv.empty()) st->flush_tail();
  if (!st->recv.empty()) {
    common::Bytes b = std::move(st->recv.front());
    st->recv.pop_front();
    return DataEvent{std::move(b)};
  }
  if (st->remote_ended) return DataEvent{StreamEnd{}};
  if (st->closed) {
    if (st->close_code == NGHTTP2_NO_ERROR) return DataEvent{StreamEnd{}};
    return DataEvent{H2Error{"stream error received: " + std::string(nghttp2_http2_strerror(st->close_code))}};
  }
  if (impl_->error) return DataEvent{*impl_->error};
  // The connection's end is the stream's too, also when the session ended it without an end of
  // the byte stream (after a GOAWAY): nothing more arrives on it.
  if (impl_->finished()) return DataEvent{H2Error{"connection closed"}};
  return std::nullopt;
}

bool H2ServerConnection::has_unread(uint64_t id) const {
  const auto* st = impl_->find(id);
  return st && !st->dropped && (!st->recv.empty() || !st->recv_tail.empty());
}

void H2ServerConnection::release_capacity(uint64_t id, std::size_t n) {
  if (n > 0) impl_->release(static_cast<int32_t>(id), n);
}

void H2ServerConnection::grant_burst(uint64_t id) {
  auto* st = impl_->find(id);
  if (!st || st->dropped || st->closed) return;
  const std::size_t w = kInitialStreamWindow + st->growth;
  if (!st->remote_ended && w < kMaxStreamWindow) {
    const auto sid = static_cast<int32_t>(id);
    const std::size_t got = impl_->grow(*st, std::min(kMaxStreamWindow - w, impl_->open_room()));
    impl_->reopen(sid, w + got, impl_->granted(sid, st->unreleased), 1);
    impl_->reopen_connection();
  }
  const std::size_t r = impl_->room();
  if (r < kConnectionSendBuffer) {
    impl_->room_beyond += impl_->credit.take_up_to(std::min(kConnectionSendBuffer - r, impl_->open_room()));
  }
}

void H2ServerConnection::reserve_capacity(uint64_t id, std::size_t n) {
  if (auto* st = impl_->find(id)) st->reserved = n;
}

std::size_t H2ServerConnection::reserved(uint64_t id) const {
  auto* st = impl_->find(id);
  return st ? st->reserved : 0;
}

namespace {
// What limits a stream's send capacity: the peer's windows, the stream's buffer or the
// connection's. Each may be negative when over its limit.
struct Room {
  int64_t window = 0;
  int64_t stream = 0;
  int64_t connection = 0;
  std::size_t capacity() const {
    int64_t c = std::min({window, stream, connection});
    return c > 0 ? static_cast<std::size_t>(c) : 0;
  }
};
}  // namespace

std::size_t H2ServerConnection::capacity(uint64_t id) const {
  auto* st = impl_->find(id);
  if (!st || st->closed || st->local_ended || st->end_after_data || impl_->output_error) return 0;
  int32_t sw = nghttp2_session_get_stream_remote_window_size(impl_->session, static_cast<int32_t>(id));
  int32_t cw = nghttp2_session_get_remote_window_size(impl_->session);
  const auto buffered = static_cast<int64_t>(st->send_buffered);
  // A window says what the peer allows, not what the socket takes: a peer that grants a huge
  // window and never reads must not make us hold more than these few buffers.
  Room room{std::min<int64_t>(sw, cw) - buffered, static_cast<int64_t>(kStreamSendBuffer) - buffered,
            static_cast<int64_t>(impl_->room()) - static_cast<int64_t>(impl_->held_for_socket())};
  return room.capacity();
}

std::size_t H2ServerConnection::held_for_socket() const { return impl_->held_for_socket(); }
std::size_t H2ServerConnection::received_unread() const {
  std::size_t n = 0;
  for (const auto& [id, st] : impl_->streams) {
    n += st.recv_tail.size();
    for (const auto& b : st.recv) n += b.size();
  }
  return n;
}
std::size_t H2ServerConnection::buffer_credit() const { return impl_->credit.held(); }
std::size_t H2ServerConnection::stream_count() const { return impl_->streams.size(); }

std::size_t H2ServerConnection::peer_initial_window() const {
  return nghttp2_session_get_remote_settings(impl_->session, NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE);
}

std::optional<CapacityEvent> H2ServerConnection::poll_capacity(uint64_t id, const Waker& waker) {
  impl_->store_waker(waker);
  auto* st = impl_->find(id);
  if (!st) return CapacityEvent{H2Error{"stream no longer exists"}};
  if (st->closed) {
    if (st->close_code == NGHTTP2_NO_ERROR) return CapacityEvent{NotSending{}};
    return CapacityEvent{H2Error{"stream error received: " + std::string(nghttp2_http2_strerror(st->close_code))}};
  }
  if (impl_->error) return CapacityEvent{*impl_->error};
  // Nothing goes out any more, but a writer that gave up would end its stream and drop what the
  // peer sent on it: it waits for the connection's end instead, which the input's end brings.
  if (impl_->output_error) return std::nullopt;
  const std::size_t c = capacity(id);
  if (c < std::max<std::size_t>(st->reserved, 1) && !st->local_ended && !st->end_after_data) {
    // Less room than wished for. The peer's window updates wake the owner as any input does;
    // when the stream's buffer or the connection's is what limits, the owner is woken once a
    // stream's buffer went to the session (flush); output held for the socket wakes it when the
    // socket takes more.
    const int64_t buffered = static_cast<int64_t>(st->send_buffered);
    const int64_t limit = static_cast<int64_t>(c);
    if (static_cast<int64_t>(kStreamSendBuffer) - buffered <= limit) st->wants_capacity = true;
    if (static_cast<int64_t>(impl_->room()) - static_cast<int64_t>(impl_->held_for_socket()) <= limit) {
      impl_->room_wanted = true;
    }
  }
  if (c > 0) return CapacityEvent{c};
  return std::nullopt;
}

std::expected<void, H2Error> H2ServerConnection::send_data(uint64_t id, std::span<const uint8_t> data) {
  if (data.empty()) return send_data(id, common::Bytes{});
  return send_data(id, common::Bytes::copy_from(data));
}

std::expected<void, H2Error> H2ServerConnection::send_data(uint64_t id, common::Bytes data) {
  auto* st = impl_->find(id);
  if (!st || !st->provider) return std::unexpected(H2Error{"stream is not sending"});
  if (st->closed) return std::unexpected(H2Error{"stream closed"});
  if (data.empty()) return {};
  const std::size_t n = data.size();
  st->send.push_back(std::move(data));
  st->send_buffered += n;
  impl_->send_buffered += n;
  if (st->deferred) {
    st->deferred = false;
    if (int rc = nghttp2_session_resume_data(impl_->session, static_cast<int32_t>(id)); rc != 0)
      return std::unexpected(H2Error{ng_error(rc)});
  }
  return {};
}

std::expected<void, H2Error> H2ServerConnection::send_response(uint64_t id, const ResponseHead& head, bool end_stream) {
  auto* st = impl_->find(id);
  if (!st) return std::unexpected(H2Error{"stream no longer exists"});
  std::string status = std::to_string(head.status);
  std::vector<nghttp2_nv> nva;
  nva.reserve(head.headers.size() + 1);
  auto nv = [](std::string_view n, std::string_view v) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                      NGHTTP2_NV_FLAG_NONE};
  };
  nva.push_back(nv(":status", status));
  for (const auto& [n, v] : head.headers) nva.push_back(nv(n, v));
  int rc;
  if (end_stream) {
    rc = nghttp2_submit_response(impl_->session, static_cast<int32_t>(id), nva.data(), nva.size(), nullptr);
    if (rc == 0) st->local_ended = true;
  } else {
    nghttp2_data_provider prd{};
    prd.read_callback = &Impl::read_data;
    rc = nghttp2_submit_response(impl_->session, static_cast<int32_t>(id), nva.data(), nva.size(), &prd);
    if (rc == 0) st->provider = true;
  }
  if (rc != 0) return std::unexpected(H2Error{ng_error(rc)});
  return {};
}

void H2ServerConnection::drop_stream(uint64_t id) {
  auto* st = impl_->find(id);
  if (!st || st->dropped) return;
  st->dropped = true;
  std::size_t unread = 0;
  st->flush_tail();
  for (auto& b : st->recv) unread += b.size();
  st->recv.clear();
  // What it held unread goes, and reopens the connection's window; the stream's is of no use now.
  impl_->unreleased -= std::min(unread, impl_->unreleased);
  st->unreleased -= std::min(unread, st->unreleased);
  impl_->end_growth(*st);
  impl_->reopen_connection();
  if (!st->closed && !st->remote_ended) {
    if (st->local_ended) {
      // A reset now would overtake the response: it follows once the response went out.
      st->rst_after_response = true;
    } else {
      nghttp2_submit_rst_stream(impl_->session, NGHTTP2_FLAG_NONE, static_cast<int32_t>(id), NGHTTP2_CANCEL);
    }
  } else if (!st->closed && !st->local_ended) {
    // The client has ended its side; ours ends too, after what is still buffered, so that the
    // stream closes on both sides instead of staying open for good.
    if (st->provider) {
      st->end_after_data = true;
      if (st->deferred) {
        st->deferred = false;
        nghttp2_session_resume_data(impl_->session, static_cast<int32_t>(id));
      }
    } else {
      nghttp2_submit_rst_stream(impl_->session, NGHTTP2_FLAG_NONE, static_cast<int32_t>(id), NGHTTP2_CANCEL);
    }
  }
  impl_->erase_if_done(static_cast<int32_t>(id));
}

void H2ServerConnection::release_idle() {
  for (auto& [id, st] : impl_->streams) {
    st.recv.release_idle();
    st.send.release_idle();
  }
  impl_->streams.release_idle();
  if (impl_->accept_queue.empty()) impl_->accept_queue.shrink_to_fit();
  // The windows and the room shrink back to what is guaranteed: the room's credit goes back now
  // (but for what waits for the socket), the windows' as the peer uses what it was granted.
  for (auto& [id, st] : impl_->streams) impl_->end_growth(st);
  impl_->shrink_room();
  // The frames sent so far are gone: their pages need not stay resident.
  if (releases_frame_buffer() && !impl_->frame_open) release_pages(impl_->frame_block.p, impl_->frame_block.size);
  if (impl_->transport && !impl_->transport_closed) impl_->transport->release_idle();
}

bool H2ServerConnection::releases_frame_buffer() const {
  return impl_->frame_block.p != nullptr && impl_->frame_block.output_seen;
}

bool H2ServerConnection::send_ping() {
  return nghttp2_submit_ping(impl_->session, NGHTTP2_FLAG_NONE, nullptr) == 0;
}

uint64_t H2ServerConnection::bytes_arrived() const { return impl_->transport ? impl_->transport->bytes_arrived() : 0; }

bool H2ServerConnection::take_output_produced() { return std::exchange(impl_->output_produced, false); }

void H2ServerConnection::flush() {
  impl_->capacity_freed = false;
  // Streams that filled the room (three quarters of it) before a flush that the socket took
  // whole have it doubled.
  const std::size_t room = impl_->room();
  const bool filled = impl_->held_for_socket() >= room - room / 4;
  impl_->flush();
  if (filled && impl_->held_for_socket() == 0 && !impl_->error && !impl_->output_error) {
    impl_->grow_room();
  } else if (impl_->room_shrinks) {
    impl_->shrink_room();
  }
  // A stream that waited for room has some again; its owner runs once more to use it.
  if (std::exchange(impl_->capacity_freed, false)) impl_->owner.wake();
}

}  // namespace h2
