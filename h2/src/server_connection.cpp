#include "h2/server.hpp"

#include <nghttp2/nghttp2.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/boxed_optional.hpp"
#include "common/ring_queue.hpp"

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

// A request head while it is received and until it is accepted.
struct RequestHead {
  H2Request request;
  std::size_t header_list_size = 0;  // as SETTINGS_MAX_HEADER_LIST_SIZE counts it
};

struct Stream {
  // Boxed: a stream that lasts (a /signal or tunnel stream) keeps none of it once accepted.
  std::unique_ptr<RequestHead> head;
  bool head_done = false;
  // receive side (the queues keep their blocks while the stream is busy and give them back when
  // the owner reports the connection idle)
  common::RingQueue<common::Bytes> recv;
  // Small DATA chunks gather here before they join `recv`: a peer sending one-byte frames would
  // otherwise cost a buffer and a queue entry per byte of its window.
  common::BytesMut recv_tail;
  // Its receive window (settings.hpp): DATA delivered to the stream and not yet released by the
  // owner, and the window's credit beyond kInitialStreamWindow.
  std::size_t unreleased = 0;
  std::size_t credit = 0;
  bool remote_ended = false;
  bool closed = false;
  uint32_t close_code = 0;
  // send side
  common::RingQueue<common::Bytes> send;
  std::size_t send_offset = 0;  // into send.front()
  std::size_t send_buffered = 0;
  std::size_t reserved = 0;
  bool provider = false;
  bool deferred = false;
  bool local_ended = false;
  bool dropped = false;  // the owner gave the stream up
  bool rst_after_response = false;
  bool end_after_data = false;  // given up after the client's end: END_STREAM once the buffer is out
  bool wants_capacity = false;  // the owner waits for send room on this stream

  static constexpr std::size_t kSmallChunk = 1024;
  static constexpr std::size_t kTailLimit = 16384;
  void receive(std::span<const uint8_t> data) {
    if (data.size() >= kSmallChunk || recv_tail.size() + data.size() > kTailLimit) flush_tail();
    if (data.size() >= kSmallChunk) {
      recv.push_back(common::Bytes::copy_from(data));
    } else {
      // A fresh tail starts at a size that takes a few small frames, rather than growing (and
      // copying) from the first frame's size while a burst of them arrives.
      if (recv_tail.capacity() == 0) recv_tail.reserve(kSmallChunk);
      recv_tail.extend(data);
    }
  }
  void flush_tail() {
    if (!recv_tail.empty()) recv.push_back(std::exchange(recv_tail, common::BytesMut{}).freeze());
  }
};

// The streams by id, in one vector ordered by id (client stream ids only grow, so a new one goes
// at the end): a connection of one or two lasting streams keeps no hash buckets or nodes. Only
// the session's callbacks add or remove streams, and no caller keeps a stream's address across
// a call into the session.
class StreamTable {
 public:
  Stream* find(int32_t id) {
    auto it = lower(id);
    return it != entries_.end() && it->first == id ? &it->second : nullptr;
  }
  const Stream* find(int32_t id) const { return const_cast<StreamTable*>(this)->find(id); }
  // A new stream under `id`, replacing one that had it.
  Stream& open(int32_t id) {
    auto it = lower(id);
    if (it != entries_.end() && it->first == id) {
      it->second = Stream{};
      return it->second;
    }
    return entries_.emplace(it, id, Stream{})->second;
  }
  // The stream's send buffer, or 0 when there was none.
  std::size_t erase(int32_t id) {
    auto it = lower(id);
    if (it == entries_.end() || it->first != id) return 0;
    const std::size_t buffered = it->second.send_buffered;
    entries_.erase(it);
    return buffered;
  }
  std::size_t size() const { return entries_.size(); }
  auto begin() { return entries_.begin(); }
  auto end() { return entries_.end(); }
  // Room left by streams that went is given back.
  void release_idle() {
    if (entries_.capacity() > entries_.size()) entries_.shrink_to_fit();
  }

 private:
  using Entry = std::pair<int32_t, Stream>;
  std::vector<Entry>::iterator lower(int32_t id) {
    return std::lower_bound(entries_.begin(), entries_.end(), id, [](const Entry& e, int32_t k) { return e.first < k; });
  }
  std::vector<Entry> entries_;
};

std::string ng_error(int code) { return nghttp2_strerror(code); }

// The session's memory. Its frame buffer (16 KiB, held for the session's life) is only written
// as far as the frames sent take it, and a quiet connection sends nothing: it gets pages of its
// own, released as it is handed out and again whenever the connection goes idle, so that an idle
// connection keeps none of them resident. Pages an earlier user of the heap left resident do not
// stay so either.
//
// Which block is the frame buffer follows nghttp2's allocation order during session_new, which
// is its own business: the hooks run only on the release they were verified on, and a
// connection releases the block while idle only once its output was seen to lie in it. On any
// other release the session uses plain malloc (an idle HTTP/2 peer then keeps the buffer's pages).
constexpr uint32_t kVerifiedNghttp2 = 0x013400;  // 1.52.0
bool frame_release_verified() {
  static const bool verified = static_cast<uint32_t>(nghttp2_version(0)->version_num) == kVerifiedNghttp2;
  return verified;
}
constexpr std::size_t kReleaseFrom = 8192;
std::size_t page_size() {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}
void release_pages(void* p, std::size_t size) {
  const auto page = static_cast<uintptr_t>(page_size());
  const auto begin = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<uintptr_t>(p) + size) & ~(page - 1);
  // Only whole pages inside the block: their content is undefined until written anyway.
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

// The ring of the encoder's header table, made with the session for a table of the default size.
// Our encoder keeps no table, so the ring is never read or written: on a page of its own it never
// becomes resident. (Were it another block of that size, it would only cost that page.)
constexpr std::size_t kEncoderRingSize = 4096 / 32 * sizeof(void*);

// What the session allocated for its frames, to give back when idle.
struct FrameBlock {
  void* p = nullptr;
  std::size_t size = 0;
  bool session_made = false;  // the first large block after this is not the frame buffer
  bool ring_placed = false;
  bool output_seen = false;  // the session's output was seen to lie in the block

  bool holds(const uint8_t* data, std::size_t n) const {
    const auto* b = static_cast<const uint8_t*>(p);
    return b != nullptr && data >= b && data + n <= b + size;
  }
};

void* ng_malloc(size_t size, void* user) {
  auto* made = static_cast<FrameBlock*>(user);
  if (!made->session_made && !made->ring_placed && size == kEncoderRingSize) {
    made->ring_placed = true;
    void* p = nullptr;
    if (::posix_memalign(&p, page_size(), page_size()) != 0) return nullptr;
    release_pages(p, page_size());
    return p;
  }
  if (size < kReleaseFrom) return std::malloc(size);
  // Page-aligned, so that no other object shares the pages released.
  void* p = nullptr;
  if (::posix_memalign(&p, page_size(), size) != 0) return nullptr;
  release_pages(p, size);
  auto* block = static_cast<FrameBlock*>(user);
  if (!block->session_made && block->p == nullptr) {
    block->p = p;
    block->size = size;
  }
  return p;
}
void ng_free(void* p, void* user) {
  auto* block = static_cast<FrameBlock*>(user);
  if (p != nullptr && p == block->p) block->p = nullptr;
  std::free(p);
}
void* ng_calloc(size_t n, size_t size, void*) { return std::calloc(n, size); }
void* ng_realloc(void* p, size_t size, void* user) {
  if (p == nullptr) return ng_malloc(size, user);
  auto* block = static_cast<FrameBlock*>(user);
  if (p == block->p) block->p = nullptr;
  return std::realloc(p, size);
}

}  // namespace

struct H2ServerConnection::Impl {
  std::unique_ptr<H2Transport> transport;
  Waker owner;  // woken by the transport and whenever a pass should follow
  nghttp2_session* session = nullptr;
  StreamTable streams;
  std::vector<int32_t> accept_queue;  // a few heads at most, taken from the front
  std::vector<int32_t> reset_later;
  // The receive windows and the send room (settings.hpp): DATA delivered to streams and not yet
  // released by the owner (of streams gone since too), the credit held from the buffer budget,
  // what of it the receive windows need and the send room has beyond kGuaranteedSendBuffer, and
  // whether the windows are to be settled at the next flush.
  std::size_t unreleased = 0;
  common::SourceCredit credit;
  std::size_t receive_credit = 0;
  std::size_t send_credit = 0;
  bool windows_due = false;
  bool room_wanted = false;  // a stream waits for room in the connection's send buffer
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
  uint64_t frames_received = 0;  // of any kind: the peer is there
  // Streams the session refused (REFUSED_STREAM, beyond the concurrency limit before the peer
  // acknowledged our settings) whose reset has not gone out yet.
  std::size_t refusals_waiting = 0;
  bool eof = false;
  bool transport_closed = false;
  common::BoxedOptional<H2Error> error;  // a connection error; requests end with it (boxed: rare)
  bool error_reported = false;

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
  }

  std::size_t send_room() const { return kGuaranteedSendBuffer + send_credit; }

  // A stream's receive window as it should be: its peer is granted what the window leaves beside
  // the bytes the owner holds unreleased, once that is half a window more than it has (so only as
  // the owner reads). A window in use grows fourfold at each grant, up to kMaxStreamWindow, with
  // the budget's credit: how long the peer waits for our grants is not seen from here, and a
  // window of a round trip's worth at every rate would be. `grant` false only computes. Returns
  // the credit the window needs: its own, or what the peer was granted beyond the initial window
  // already (a grant is never taken back).
  std::size_t settle_stream(int32_t id, Stream& st, bool grant) {
    if (st.dropped || st.closed || st.remote_ended) {
      st.credit = 0;
      return 0;
    }
    const int32_t left = nghttp2_session_get_stream_local_window_size(session, id);
    if (left < 0) return 0;
    std::size_t window = kInitialStreamWindow + st.credit;
    std::size_t granted = static_cast<std::size_t>(left) + st.unreleased;
    if (grant && window > granted && window - granted >= window / 2) {
      if (window < kMaxStreamWindow) {
        const std::size_t got = credit.take_up_to(std::min<std::size_t>(3 * window, kMaxStreamWindow - window));
        st.credit += got;
        window += got;
      }
      if (nghttp2_submit_window_update(session, NGHTTP2_FLAG_NONE, id, static_cast<int32_t>(window - granted)) == 0) {
        granted = window;
      }
    }
    return std::max(st.credit, granted > kInitialStreamWindow ? granted - kInitialStreamWindow : 0);
  }

  // The streams' windows, then the connection's: kGuaranteedWindow and the streams' credit, so
  // that a stream held back at its whole window leaves the others room. The receive credit is what
  // the streams need, or what the peer was granted on the connection beyond the guaranteed window.
  void settle_windows(bool grant) {
    if (grant) windows_due = false;
    std::size_t streams_credit = 0;
    for (auto& [id, st] : streams) streams_credit += settle_stream(id, st, grant);
    const std::size_t window = kGuaranteedWindow + streams_credit;
    std::size_t granted =
        static_cast<std::size_t>(std::max(0, nghttp2_session_get_local_window_size(session))) + unreleased;
    // Half of what the streams' unread bytes leave of it: a stream held back at its whole window
    // must not keep the others from having theirs reopened.
    const std::size_t free = window - std::min(window, unreleased);
    if (grant && window > granted && window - granted >= free / 2 &&
        nghttp2_submit_window_update(session, NGHTTP2_FLAG_NONE, 0, static_cast<int32_t>(window - granted)) == 0) {
      granted = window;
    }
    receive_credit = std::max(streams_credit, granted > kGuaranteedWindow ? granted - kGuaranteedWindow : 0);
  }

  // Holds exactly the credit the connection needs now: its receive windows', and its send
  // room's beyond the guaranteed buffer (at least what it holds for the socket beyond it).
  void settle_credit() {
    const std::size_t held = held_for_socket();
    const std::size_t send = std::max(send_credit, held > kGuaranteedSendBuffer ? held - kGuaranteedSendBuffer : 0);
    const std::size_t needed = receive_credit + send;
    if (needed > credit.held()) {
      credit.take_forced(needed - credit.held());
    } else {
      credit.give(credit.held() - needed);
    }
  }

  // A send room the streams had filled and the socket took whole doubles, with the budget's credit.
  void grow_send_room() {
    const std::size_t room = send_room();
    if (room < kConnectionSendBuffer) send_credit += credit.take_up_to(std::min(room, kConnectionSendBuffer - room));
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
        if (!error) error = H2Error{"connection error: " + r->error().display()};
        return false;
      }
      pos += **r;
    }
    return true;
  }

  void flush() {
    if (transport_closed) return;
    if (windows_due) settle_windows(true);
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
    ++self->frames_received;
    // Padding takes window too, and nobody reads it.
    if (frame->hd.type == NGHTTP2_DATA && frame->data.padlen > 0) self->windows_due = true;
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
          if (auto* st = self->find(static_cast<uint64_t>(frame->hd.stream_id))) st->remote_ended = true;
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
      self->windows_due = true;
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
    self->windows_due = true;  // its window's credit may go
    if (auto* st = self->find(static_cast<uint64_t>(id))) {
      st->closed = true;
      st->close_code = code;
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

common::SourceBudget& buffer_budget() {
  // Never destroyed: a connection that outlives the process's static objects still gives its
  // credit back.
  static common::SourceBudget* const budget = new common::SourceBudget(kBufferBudgetCapacity, kBufferBudgetShare, kBufferBudgetUnshared);
  return *budget;
}

std::expected<std::unique_ptr<H2ServerConnection>, H2Error> H2ServerConnection::start(
    std::unique_ptr<H2Transport> transport, const common::IpAddr& source, common::SourceBudget& budget) {
  auto impl = std::make_unique<Impl>();
  impl->transport = std::move(transport);
  impl->credit = common::SourceCredit(budget, source);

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
  nghttp2_mem memory{&impl->frame_block, &ng_malloc, &ng_free, &ng_calloc, &ng_realloc};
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

std::expected<void, H2Error> H2ServerConnection::release_capacity(uint64_t id, std::size_t n) {
  if (n == 0) return {};
  // The windows reopen at the next flush; a stream gone since still reopens the connection's.
  if (auto* st = impl_->find(id)) {
    st->unreleased -= std::min(n, st->unreleased);
  }
  impl_->unreleased -= std::min(n, impl_->unreleased);
  impl_->windows_due = true;
  return {};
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
  if (!st || st->closed || st->local_ended || st->end_after_data) return 0;
  int32_t sw = nghttp2_session_get_stream_remote_window_size(impl_->session, static_cast<int32_t>(id));
  int32_t cw = nghttp2_session_get_remote_window_size(impl_->session);
  const auto buffered = static_cast<int64_t>(st->send_buffered);
  // A window says what the peer allows, not what the socket takes: a peer that grants a huge
  // window and never reads must not make us hold more than these few buffers.
  Room room{std::min<int64_t>(sw, cw) - buffered, static_cast<int64_t>(kStreamSendBuffer) - buffered,
            static_cast<int64_t>(impl_->send_room()) - static_cast<int64_t>(impl_->held_for_socket())};
  return room.capacity();
}

std::size_t H2ServerConnection::held_for_socket() const { return impl_->held_for_socket(); }
std::size_t H2ServerConnection::received_unreleased() const { return impl_->unreleased; }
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
  const std::size_t c = capacity(id);
  if (c < std::max<std::size_t>(st->reserved, 1) && !st->local_ended && !st->end_after_data) {
    // Less room than wished for. The peer's window updates wake the owner as any input does;
    // when the stream's buffer or the connection's is what limits, the owner is woken once a
    // stream's buffer went to the session (flush); output held for the socket wakes it when the
    // socket takes more.
    const int64_t buffered = static_cast<int64_t>(st->send_buffered);
    const int64_t limit = static_cast<int64_t>(c);
    if (static_cast<int64_t>(kStreamSendBuffer) - buffered <= limit) st->wants_capacity = true;
    if (static_cast<int64_t>(impl_->send_room()) - static_cast<int64_t>(impl_->held_for_socket()) <= limit) {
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
  // What it held unread goes; the connection's window reopens for it at the next flush.
  st->unreleased -= std::min(unread, st->unreleased);
  impl_->unreleased -= std::min(unread, impl_->unreleased);
  impl_->windows_due = true;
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
  // The windows and the send room shrink back to what is guaranteed: the credit no grant holds
  // goes back now, the rest as the peer uses what it was granted and the owner reads it.
  for (auto& [id, st] : impl_->streams) st.credit = 0;
  impl_->send_credit = 0;
  impl_->settle_windows(false);
  impl_->settle_credit();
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

uint64_t H2ServerConnection::frames_received() const { return impl_->frames_received; }

bool H2ServerConnection::take_output_produced() { return std::exchange(impl_->output_produced, false); }

void H2ServerConnection::flush() {
  impl_->capacity_freed = false;
  // Streams that filled the send room (three quarters of it) before a flush that the socket took
  // whole have it doubled.
  const std::size_t room = impl_->send_room();
  const bool filled = impl_->held_for_socket() >= room - room / 4;
  impl_->flush();
  if (filled && impl_->held_for_socket() == 0 && !impl_->error) impl_->grow_send_room();
  impl_->settle_credit();
  // A stream that waited for room has some again; its owner runs once more to use it.
  if (std::exchange(impl_->capacity_freed, false)) impl_->owner.wake();
}

}  // namespace h2
