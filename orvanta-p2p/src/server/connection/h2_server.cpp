#include "orvanta-p2p/server/connection/h2_server.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "common/async/notify.hpp"
#include "common/async/poll_future.hpp"
#include "common/debug_fmt.hpp"

namespace orvanta_p2p::server::connection::h2 {

namespace asio = boost::asio;
using common::async::Waker;

std::string H2Error::debug() const { return "Error { msg: " + common::debug_str(message) + " }"; }

namespace {

constexpr std::size_t kReadChunk = 16384;
// Received bytes held before the session took them: the reader pauses above this.
constexpr std::size_t kInLimit = 256 * 1024;
// Output held for the socket: the session is not asked for more above this.
constexpr std::size_t kOutLimit = 256 * 1024;

// Moves bytes between the TLS stream and the session's buffers. Its own small lock; the owner's
// record lock may be held while taking it, never the other way round.
struct Pump : std::enable_shared_from_this<Pump> {
  Pump(tls::TlsStream s, asio::any_io_executor ex) : tls(std::move(s)), strand(asio::make_strand(ex)) {}

  tls::TlsStream tls;
  asio::strand<asio::any_io_executor> strand;
  std::mutex mu;
  std::vector<uint8_t> in;
  bool in_eof = false;
  std::optional<std::string> in_error;
  std::vector<uint8_t> out;
  std::size_t writing = 0;  // bytes of the chunk the writer is handing to the socket
  std::optional<std::string> out_error;
  bool closed = false;
  bool wake_on_drain = false;
  Waker owner;
  common::async::Notify out_ready;
  common::async::Notify in_space;

  void start() {
    asio::co_spawn(strand, [self = shared_from_this()]() { return self->read_loop(); }, asio::detached);
    asio::co_spawn(strand, [self = shared_from_this()]() { return self->write_loop(); }, asio::detached);
  }

  void close() {
    {
      std::lock_guard lock(mu);
      if (closed) return;
      closed = true;
      owner = Waker{};
    }
    out_ready.notify_waiters();
    in_space.notify_waiters();
    // On the strand, between the loops' steps: a loop that resumes afterwards finds the stream
    // closed and never hands the descriptor number to the library again.
    asio::post(strand, [self = shared_from_this()] { self->tls.close(); });
  }

  asio::awaitable<void> read_loop() {
    std::vector<uint8_t> buf(kReadChunk);
    for (;;) {
      auto waiter = in_space.waiter();
      bool full = false;
      {
        std::lock_guard lock(mu);
        if (closed) co_return;
        full = in.size() >= kInLimit;
      }
      if (full) {
        try {
          co_await common::async::notified(waiter);
        } catch (...) {
          co_return;
        }
        continue;
      }
      auto r = co_await tls.read_some(buf);
      Waker w;
      {
        std::lock_guard lock(mu);
        if (closed) co_return;
        if (!r) {
          in_error = r.error().display();
        } else if (*r == 0) {
          in_eof = true;
        } else {
          in.insert(in.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
        }
        w = owner;
      }
      w.wake();
      if (!r || *r == 0) co_return;
    }
  }

  asio::awaitable<void> write_loop() {
    std::vector<uint8_t> chunk;
    for (;;) {
      auto waiter = out_ready.waiter();
      {
        std::lock_guard lock(mu);
        if (closed) co_return;
        chunk.clear();
        std::swap(chunk, out);
        writing = chunk.size();
      }
      if (chunk.empty()) {
        try {
          co_await common::async::notified(waiter);
        } catch (...) {
          co_return;
        }
        continue;
      }
      auto r = co_await tls.write_all(chunk);
      Waker w;
      {
        std::lock_guard lock(mu);
        writing = 0;
        if (closed) co_return;
        if (!r) out_error = r.error().display();
        if (!r || wake_on_drain) {
          wake_on_drain = false;
          w = owner;
        }
      }
      w.wake();
      if (!r) co_return;
    }
  }
};

struct Stream {
  // request head, until accepted
  std::string method;
  std::string path;
  std::optional<std::string> protocol;
  common::HeaderMap headers;
  std::size_t header_list_size = 0;  // as SETTINGS_MAX_HEADER_LIST_SIZE counts it
  bool head_done = false;
  // receive side
  std::deque<common::Bytes> recv;
  bool remote_ended = false;
  bool closed = false;
  uint32_t close_code = 0;
  // send side
  std::deque<common::Bytes> send;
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
};

std::string ng_error(int code) { return nghttp2_strerror(code); }

}  // namespace

struct H2ServerConnection::Impl {
  std::shared_ptr<Pump> pump;
  nghttp2_session* session = nullptr;
  std::unordered_map<int32_t, Stream> streams;
  std::deque<int32_t> accept_queue;
  std::vector<std::pair<int32_t, std::size_t>> consume_later;
  std::vector<int32_t> reset_later;
  std::size_t send_buffered = 0;  // in all streams' send buffers
  bool capacity_freed = false;     // a waiting stream's buffer went to the session in this flush
  bool settings_seen = false;
  bool eof = false;
  std::optional<H2Error> error;  // a connection error; requests end with it
  bool error_reported = false;

  ~Impl() {
    if (session) nghttp2_session_del(session);
    if (pump) pump->close();
  }

  void store_waker(const Waker& w) {
    std::lock_guard lock(pump->mu);
    if (!pump->owner.will_wake(w)) pump->owner = w;
  }

  Stream* find(uint64_t id) {
    auto it = streams.find(static_cast<int32_t>(id));
    return it == streams.end() ? nullptr : &it->second;
  }
  const Stream* find(uint64_t id) const {
    auto it = streams.find(static_cast<int32_t>(id));
    return it == streams.end() ? nullptr : &it->second;
  }

  // Gives every byte received so far to the session.
  void pump_input() {
    if (error) return;
    std::vector<uint8_t> in;
    bool got_eof = false;
    std::optional<std::string> rd_error, wr_error;
    {
      std::lock_guard lock(pump->mu);
      in.swap(pump->in);
      got_eof = pump->in_eof;
      rd_error = pump->in_error;
      wr_error = pump->out_error;
    }
    if (!in.empty()) pump->in_space.notify_waiters();
    if (!in.empty()) {
      ssize_t rc = nghttp2_session_mem_recv(session, in.data(), in.size());
      if (rc < 0) error = H2Error{ng_error(static_cast<int>(rc))};
    }
    for (auto [id, n] : consume_later) nghttp2_session_consume(session, id, n);
    consume_later.clear();
    if (!error && rd_error) error = H2Error{"connection error: " + *rd_error};
    if (!error && wr_error) error = H2Error{"connection error: " + *wr_error};
    if (got_eof) eof = true;
  }

  bool finished() const { return eof || (nghttp2_session_want_read(session) == 0 && nghttp2_session_want_write(session) == 0); }

  void erase_if_done(int32_t id) {
    auto it = streams.find(id);
    if (it != streams.end() && it->second.dropped && it->second.closed) erase(it);
  }
  void erase(std::unordered_map<int32_t, Stream>::iterator it) {
    send_buffered -= it->second.send_buffered;
    streams.erase(it);
  }

  // What the connection holds for the socket: its streams' buffers, the session's output and the
  // chunk being written.
  std::size_t held_for_socket() const {
    std::lock_guard lock(pump->mu);
    return send_buffered + pump->out.size() + pump->writing;
  }

  // callbacks
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      self->streams[frame->hd.stream_id] = Stream{};
    }
    return 0;
  }
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto* st = self->find(static_cast<uint64_t>(frame->hd.stream_id));
    if (!st) return 0;
    // Counted as each field is decoded, so that a small block that expands to a huge list (the
    // same indexed field again and again) is refused before it costs memory or time.
    st->header_list_size += namelen + valuelen + 32;
    if (st->header_list_size > kMaxHeaderListSize) {
      self->streams.erase(frame->hd.stream_id);
      // The library resets the stream and decodes the rest of the block without handing it out.
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      st->method = v;
    } else if (n == ":path") {
      auto q = v.find('?');
      st->path = v.substr(0, q);
    } else if (n == ":protocol") {
      st->protocol = std::string(v);
    } else if (!n.empty() && n[0] == ':') {
      // :scheme and :authority are not used by the routes
    } else {
      st->headers.append(n, v);
    }
    return 0;
  }
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Impl*>(user);
    switch (frame->hd.type) {
      case NGHTTP2_SETTINGS:
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) self->settings_seen = true;
        break;
      case NGHTTP2_HEADERS:
        if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
          if (auto* st = self->find(static_cast<uint64_t>(frame->hd.stream_id)); st && !st->head_done) {
            st->head_done = true;
            if (st->path.empty()) st->path = "/";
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
      // Nobody reads this stream: the bytes are discarded and the window reopened.
      self->consume_later.emplace_back(id, len);
      return 0;
    }
    st->recv.push_back(common::Bytes::copy_from(std::span<const uint8_t>(data, len)));
    return 0;
  }
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Impl*>(user);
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
      // A stream that never became a request (refused by the session itself) has no owner.
      if (!st->head_done) {
        self->erase(self->streams.find(id));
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
    if (n > 0 && st->wants_capacity) {
      st->wants_capacity = false;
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

std::expected<std::unique_ptr<H2ServerConnection>, H2Error> H2ServerConnection::start(tls::TlsStream stream,
                                                                                     asio::any_io_executor executor) {
  auto impl = std::make_unique<Impl>();
  impl->pump = std::make_shared<Pump>(std::move(stream), std::move(executor));

  nghttp2_session_callbacks* cbs = nullptr;
  if (int rc = nghttp2_session_callbacks_new(&cbs); rc != 0) return std::unexpected(H2Error{ng_error(rc)});
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Impl::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Impl::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Impl::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Impl::on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Impl::on_stream_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &Impl::on_frame_send);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Windows reopen only as the owner takes bytes: a slow reader holds the peer back.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  // Header values reach the request rules as sent, blanks included.
  nghttp2_option_set_no_rfc9113_leading_and_trailing_ws_validation(opt, 1);
  // Priorities are not used: closed streams are forgotten at once instead of being kept for them.
  nghttp2_option_set_no_closed_streams(opt, 1);
  int rc = nghttp2_session_server_new2(&impl->session, cbs, impl.get(), opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rc != 0) {
    impl->session = nullptr;
    impl->pump->close();
    return std::unexpected(H2Error{ng_error(rc)});
  }
  // The session refuses streams beyond the limit itself (REFUSED_STREAM until the client has
  // acknowledged the settings, a connection error after that).
  nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL, 1},
                                 {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kInitialStreamWindow},
                                 {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
                                 {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderListSize}};
  if (rc = nghttp2_submit_settings(impl->session, NGHTTP2_FLAG_NONE, iv, std::size(iv)); rc != 0) {
    impl->pump->close();
    return std::unexpected(H2Error{ng_error(rc)});
  }
  if (rc = nghttp2_session_set_local_window_size(impl->session, NGHTTP2_FLAG_NONE, 0, kConnectionWindow); rc != 0) {
    impl->pump->close();
    return std::unexpected(H2Error{ng_error(rc)});
  }
  impl->pump->start();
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
    impl_->accept_queue.pop_front();
    auto* st = impl_->find(static_cast<uint64_t>(id));
    if (!st) continue;
    H2Request req{static_cast<uint64_t>(id), std::move(st->method), std::move(st->path), std::move(st->protocol),
                  std::move(st->headers)};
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
  if (impl_->eof) return DataEvent{H2Error{"connection closed"}};
  return std::nullopt;
}

std::expected<void, H2Error> H2ServerConnection::release_capacity(uint64_t id, std::size_t n) {
  if (n == 0) return {};
  int rc = nghttp2_session_consume(impl_->session, static_cast<int32_t>(id), n);
  if (rc != 0 && rc != NGHTTP2_ERR_INVALID_ARGUMENT) return std::unexpected(H2Error{ng_error(rc)});
  if (rc == NGHTTP2_ERR_INVALID_ARGUMENT) {
    // The stream is gone: the connection window still has to reopen.
    nghttp2_session_consume_connection(impl_->session, n);
  }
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
            static_cast<int64_t>(kConnectionSendBuffer) - static_cast<int64_t>(impl_->held_for_socket())};
  return room.capacity();
}

std::size_t H2ServerConnection::held_for_socket() const { return impl_->held_for_socket(); }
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
    // when a buffer is what limits, the owner is woken once the stream's buffer went to the
    // session (flush) or the writer handed its bytes to the socket.
    const int64_t buffered = static_cast<int64_t>(st->send_buffered);
    const int64_t limit = static_cast<int64_t>(c);
    if (static_cast<int64_t>(kStreamSendBuffer) - buffered <= limit) st->wants_capacity = true;
    if (static_cast<int64_t>(kConnectionSendBuffer) - static_cast<int64_t>(impl_->held_for_socket()) <= limit) {
      std::lock_guard lock(impl_->pump->mu);
      impl_->pump->wake_on_drain = true;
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
  for (auto& b : st->recv) unread += b.size();
  st->recv.clear();
  if (unread) nghttp2_session_consume(impl_->session, static_cast<int32_t>(id), unread);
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

void H2ServerConnection::flush() {
  auto& pump = *impl_->pump;
  bool wrote = false;
  impl_->capacity_freed = false;
  for (;;) {
    {
      std::lock_guard lock(pump.mu);
      if (pump.closed) return;
      if (pump.out.size() >= kOutLimit) {
        pump.wake_on_drain = true;
        break;
      }
    }
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(impl_->session, &data);
    if (n < 0) {
      if (!impl_->error) impl_->error = H2Error{ng_error(static_cast<int>(n))};
      break;
    }
    if (n == 0) {
      if (impl_->reset_later.empty()) break;
      for (int32_t id : std::exchange(impl_->reset_later, {})) {
        nghttp2_submit_rst_stream(impl_->session, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
      }
      continue;
    }
    std::lock_guard lock(pump.mu);
    pump.out.insert(pump.out.end(), data, data + n);
    wrote = true;
  }
  if (wrote) pump.out_ready.notify_one();
  if (std::exchange(impl_->capacity_freed, false)) {
    // A stream that waited for room has some again; its owner runs once more to use it.
    Waker w;
    {
      std::lock_guard lock(pump.mu);
      w = pump.owner;
    }
    w.wake();
  }
}

}  // namespace orvanta_p2p::server::connection::h2
