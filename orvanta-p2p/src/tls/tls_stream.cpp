#include "orvanta-p2p/tls/tls_stream.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include <gnutls/gnutls.h>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orvanta-p2p/tls/record_layer.hpp"
#include "tls13/negotiated_suite.hpp"

namespace orvanta_p2p::tls {

namespace asio = boost::asio;

namespace {

// A first receive of a quiet stream takes at most this much; one that fills it is followed by
// receives of a whole record's size, and the large buffer stays while data keeps coming: only an
// owner that found the stream idle for a while (release_idle) gives it back, so that a busy
// stream does not trade buffers on every short read. An idle stream waits without a buffer and
// the library receives what wakes it straight from the socket.
constexpr std::size_t kSmallReceive = 1024;
constexpr std::size_t kLargeReceive = 16384 + 512;
// Plaintext sealed per pass once our own record layer runs: a few records go out in one send.
constexpr std::size_t kPassPlaintext = 4 * RecordLayer::kMaxPlaintext;
static_assert(kLargeReceive >= RecordLayer::kMaxRecord, "a whole record fits the large receive buffer");

// Receives of polled streams, those that filled a large buffer, and of those the ones that left a
// deep queue (see stream_receive_totals); apart, so that they do not bounce one cache line.
alignas(64) std::atomic<uint64_t> g_stream_receives{0};
alignas(64) std::atomic<uint64_t> g_stream_full_receives{0};
alignas(64) std::atomic<uint64_t> g_stream_deep_receives{0};
// Bytes still queued behind a receive that filled its buffer: a stream whose owner keeps up has
// seldom more than a few buffers' worth, one whose owner falls behind its peer soon far more.
constexpr int kDeepQueueBytes = 256 * 1024;

std::optional<std::string> alpn_of(gnutls_session_t session) {
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(session, &proto) != 0) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(proto.data), proto.size);
}

std::vector<std::vector<uint8_t>> certificates_of(gnutls_session_t session) {
  unsigned count = 0;
  const gnutls_datum_t* list = gnutls_certificate_get_peers(session, &count);
  std::vector<std::vector<uint8_t>> out;
  for (unsigned i = 0; list != nullptr && i < count; ++i) out.emplace_back(list[i].data, list[i].data + list[i].size);
  return out;
}

// What the poll forms share with the receive or wait in flight, which may complete after the
// stream is gone.
struct PollSlot {
  std::mutex mu;
  common::async::Waker waker;  // the owner's, woken by every completion
  bool reading = false;        // a receive is in flight: the buffer is the runtime's
  bool writing = false;        // a wait for writability is in flight
  // Owner's side, touched only while no receive is in flight.
  std::unique_ptr<uint8_t[]> buf;
  std::size_t cap = 0;  // 0: no buffer, the library receives from the socket itself
  std::size_t len = 0;
  std::size_t pos = 0;
  int error = 0;  // errno of a failed receive
  bool eof = false;
  // Bytes received from the socket, whole records or not. Written by one receive at a time (with
  // the lock held), read by the owner at any time.
  std::atomic<uint64_t> arrived{0};
  void count_arrived(std::size_t n) {
    arrived.store(arrived.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  bool idle = false;  // the owner found the stream idle: the next wait takes no buffer
  // Gives up the receive in flight alone, so that a wait for writability goes on undisturbed.
  asio::cancellation_signal cancel_receive;
};

// Completions of the stream's own receives and waits count as continuations of the work that
// started them, so that one started in a pass that completes at once stays on that thread.
template <typename F>
struct Continuation {
  F f;
  asio::cancellation_slot slot{};
  using cancellation_slot_type = asio::cancellation_slot;
  cancellation_slot_type get_cancellation_slot() const noexcept { return slot; }
  template <typename... A>
  void operator()(A&&... a) {
    f(std::forward<A>(a)...);
  }
  friend bool asio_handler_is_continuation(Continuation*) { return true; }
};
template <typename F>
Continuation(F) -> Continuation<F>;
template <typename F>
Continuation(F, asio::cancellation_slot) -> Continuation<F>;

}  // namespace

struct TlsStream::Impl {
  asio::ip::tcp::socket socket;
  SharedTlsServerConfig config;  // the credentials outlive the session
  gnutls_session_t session = nullptr;  // none once our own record layer took over
  bool closed = false;
  bool handshake_done = false;
  // During the handshake, its place among the handshakes in progress: stamped by every read.
  common::HandshakePlace* place = nullptr;
  std::size_t retry_len = 0;  // plaintext whose records could not all go yet, to be offered again
  std::shared_ptr<PollSlot> slot = std::make_shared<PollSlot>();

  // The library is never handed more than the rest of the record it reads, so that after the
  // handshake it holds no byte of a record our own record layer must open.
  std::array<uint8_t, RecordLayer::kHeaderLen> pulled_header{};
  std::size_t pulled_header_len = 0;
  std::size_t pulled_body_left = 0;

  // The application traffic secrets, from the handshake until the record layer takes them.
  struct Secrets {
    tls13::Secret read;
    tls13::Secret write;
  };
  std::unique_ptr<Secrets> secrets;
  bool takeover_tried = false;
  const char* refused = nullptr;  // why our record layer could not take over: the stream fails

  // Our own record layer, once the session is gone; what callers may still ask of the session.
  std::optional<RecordLayer> records;
  std::optional<std::string> kept_alpn;
  std::vector<std::vector<uint8_t>> kept_certificates;
  std::size_t plain_pos = 0;  // opened application data not yet read, inside the slot's buffer
  std::size_t plain_end = 0;
  std::unique_ptr<uint8_t[]> out;  // sealed records not yet sent
  std::size_t out_cap = 0;
  std::size_t out_pos = 0;
  std::size_t out_len = 0;
  std::optional<RecordFailure> failed;
  bool read_ended = false;   // close_notify received
  // Each KeyUpdate costs a key derivation for a few bytes sent: as the library did, a peer gets
  // a few per second.
  static constexpr uint8_t kKeyUpdatesPerWindow = 8;
  static constexpr std::chrono::seconds kKeyUpdateWindow{1};
  uint8_t key_updates = 0;
  std::chrono::steady_clock::time_point key_updates_since{};
  bool write_ended = false;  // close_notify sent

  Impl(asio::ip::tcp::socket s, SharedTlsServerConfig c) : socket(std::move(s)), config(std::move(c)) {}
  ~Impl() {
    if (session) gnutls_deinit(session);
  }

  std::size_t pull_limit(std::size_t size) const {
    return std::min(size, pulled_header_len < RecordLayer::kHeaderLen ? RecordLayer::kHeaderLen - pulled_header_len
                                                                      : pulled_body_left);
  }
  void pulled(const uint8_t* data, std::size_t n) {
    if (pulled_header_len < RecordLayer::kHeaderLen) {
      std::memcpy(pulled_header.data() + pulled_header_len, data, n);
      pulled_header_len += n;
      if (pulled_header_len == RecordLayer::kHeaderLen) {
        pulled_body_left = std::size_t{pulled_header[3]} << 8 | pulled_header[4];
      }
    } else {
      pulled_body_left -= n;
    }
    if (pulled_header_len == RecordLayer::kHeaderLen && pulled_body_left == 0) pulled_header_len = 0;
  }

  static int on_secret(gnutls_session_t session, gnutls_record_encryption_level_t level, const void* read,
                       const void* write, size_t size) {
    if (level != GNUTLS_ENCRYPTION_LEVEL_APPLICATION || size > 48) return 0;
    auto* self = static_cast<Impl*>(gnutls_transport_get_ptr(session));
    if (!self->secrets) self->secrets = std::make_unique<Secrets>();
    if (read) self->secrets->read = tls13::Secret({static_cast<const uint8_t*>(read), size});
    if (write) self->secrets->write = tls13::Secret({static_cast<const uint8_t*>(write), size});
    return 0;
  }

  // Once the poll forms start, our own record layer takes over from the session and the session
  // goes. It cannot on a session that is not exactly a finished TLS 1.3 one with a suite the
  // server config allows, with nothing left inside the library; such a stream fails (`refused`).
  void take_over();
  std::unexpected<common::IoError> refusal() const;
  PollResult read_records(std::span<uint8_t> buf);
  PollResult write_records(std::span<const uint8_t> data);
  std::unexpected<common::IoError> fail(RecordFailure f);
  bool key_update_allowed() {
    const auto now = std::chrono::steady_clock::now();
    if (key_updates == 0 || now - key_updates_since > kKeyUpdateWindow) {
      key_updates_since = now;
      key_updates = 0;
    }
    return ++key_updates <= kKeyUpdatesPerWindow;
  }
  void reserve_out(std::size_t more);
  int flush_out();

  // The descriptor the library may use now: none once the stream is closed. The library never
  // keeps the number itself, because after a close the kernel hands it to the next socket.
  int live_fd() { return closed || !socket.is_open() ? -1 : socket.native_handle(); }

  static ssize_t pull(gnutls_transport_ptr_t p, void* data, size_t size) {
    auto* self = static_cast<Impl*>(p);
    int fd = self->live_fd();
    if (fd < 0) {
      gnutls_transport_set_errno(self->session, EBADF);
      return -1;
    }
    size = self->pull_limit(size);
    ssize_t n = ::recv(fd, data, size, 0);
    if (n < 0) gnutls_transport_set_errno(self->session, errno);
    if (n > 0) {
      self->pulled(static_cast<const uint8_t*>(data), static_cast<std::size_t>(n));
      if (self->place) self->place->heard(common::Instant::now());
    }
    return n;
  }

  // Stores the owner's waker; false while the runtime still works on the direction asked for.
  bool enter(const common::async::Waker& waker, bool read) {
    std::lock_guard lock(slot->mu);
    if (!slot->waker.will_wake(waker)) slot->waker = waker;
    return read ? !slot->reading : !slot->writing;
  }

  // Lets the runtime receive the next bytes into the slot (or, for an idle stream, wait until there
  // are some); its completion wakes the owner.
  // `needed`: the size of a record whose start is still in the buffer, which stays and is
  // completed.
  void arm_read(std::size_t needed = 0) {
    PollSlot& s = *slot;
    const bool idle = std::exchange(s.idle, false);
    const bool filled = s.cap != 0 && s.len == s.cap;
    if (filled && s.cap == kLargeReceive) {
      // Asked only after a full receive, which is rare while the owner keeps up.
      int queued = 0;
      if (::ioctl(socket.native_handle(), FIONREAD, &queued) == 0 && queued >= kDeepQueueBytes) {
        g_stream_deep_receives.fetch_add(1, std::memory_order_relaxed);
      }
    }
    const std::size_t kept = s.len - s.pos;
    std::size_t want = idle && kept == 0 ? 0 : filled || s.cap == kLargeReceive ? kLargeReceive : kSmallReceive;
    if (kept != 0 && want < needed) want = kLargeReceive;
    if (s.cap != want) {
      auto next = want ? std::make_unique_for_overwrite<uint8_t[]>(want) : nullptr;
      if (kept != 0) std::memcpy(next.get(), s.buf.get() + s.pos, kept);
      s.buf = std::move(next);
      s.cap = want;
    } else if (kept != 0 && s.pos != 0) {
      std::memmove(s.buf.get(), s.buf.get() + s.pos, kept);
    }
    s.pos = 0;
    s.len = kept;
    {
      std::lock_guard lock(s.mu);
      s.reading = true;
    }
    auto done = [slot = slot](const boost::system::error_code& ec, std::size_t n) {
      common::async::Waker w;
      {
        std::lock_guard lock(slot->mu);
        slot->reading = false;
        if (ec == asio::error::operation_aborted) {
          // Given up to release the buffer (or the stream closed): nothing read.
        } else if (ec == asio::error::eof) {
          slot->eof = true;
        } else if (ec) {
          slot->error = ec.value();
        } else {
          slot->len += n;
          slot->count_arrived(n);
          g_stream_receives.fetch_add(1, std::memory_order_relaxed);
          // The small first buffer of a quiet stream fills by itself; only a large one that
          // fills says bytes were queued behind it.
          if (slot->cap == kLargeReceive && slot->len == slot->cap) {
            g_stream_full_receives.fetch_add(1, std::memory_order_relaxed);
          }
        }
        w = slot->waker;
      }
      // A completion handler holding no lock: the owner's pass may run right here.
      w.wake_from_handler();
    };
    if (s.cap == 0) {
      socket.async_wait(asio::socket_base::wait_read,
                        Continuation{[done = std::move(done)](const boost::system::error_code& ec) { done(ec, 0); },
                                     s.cancel_receive.slot()});
      return;
    }
    socket.async_receive(asio::buffer(s.buf.get() + s.len, s.cap - s.len),
                         Continuation{std::move(done), s.cancel_receive.slot()});
  }

  // The receive buffer goes back; a receive that waits with it is given up for a wait without one.
  void release_idle() {
    PollSlot& s = *slot;
    if (records) records->release_idle();
    if (out && out_pos == out_len && retry_len == 0) {
      out.reset();
      out_cap = out_pos = out_len = 0;
    }
    if (s.cap == 0) return;
    s.idle = true;
    bool waiting;
    {
      std::lock_guard lock(s.mu);
      waiting = s.reading;
    }
    // Its completion wakes the owner, whose next read waits without a buffer. A wait for
    // writability is not disturbed.
    if (waiting && live_fd() >= 0) s.cancel_receive.emit(asio::cancellation_type::total);
  }

  void arm_write() {
    {
      std::lock_guard lock(slot->mu);
      if (slot->writing) return;
      slot->writing = true;
    }
    socket.async_wait(asio::socket_base::wait_write, Continuation{[slot = slot](const boost::system::error_code&) {
                        common::async::Waker w;
                        {
                          std::lock_guard lock(slot->mu);
                          slot->writing = false;
                          w = slot->waker;
                        }
                        w.wake_from_handler();
                      }});
  }

  static ssize_t push(gnutls_transport_ptr_t p, const giovec_t* iov, int iovcnt) {
    auto* self = static_cast<Impl*>(p);
    int fd = self->live_fd();
    if (fd < 0) {
      gnutls_transport_set_errno(self->session, EBADF);
      return -1;
    }
    msghdr msg{};
    msg.msg_iov = const_cast<iovec*>(reinterpret_cast<const iovec*>(iov));
    msg.msg_iovlen = static_cast<std::size_t>(iovcnt);
    // A peer that went away costs an error, never SIGPIPE.
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) gnutls_transport_set_errno(self->session, errno);
    return n;
  }

  // Only asked for when the library wants to wait itself; it never blocks here: the stream
  // waits for readiness on the runtime instead.
  static int pull_timeout(gnutls_transport_ptr_t p, unsigned int) {
    auto* self = static_cast<Impl*>(p);
    int fd = self->live_fd();
    if (fd < 0) return 1;  // the pull that follows reports the closed stream
    pollfd pfd{fd, POLLIN, 0};
    int rc = ::poll(&pfd, 1, 0);
    return rc < 0 ? -1 : 1;
  }

  std::expected<void, common::IoError> closed_error() {
    if (live_fd() < 0) return std::unexpected(common::IoError::from_errno(EBADF));
    return {};
  }

  // Waits until the socket is ready in the direction the last library call needs. A close while
  // waiting ends the wait with an error, also when the readiness was already on its way.
  asio::awaitable<std::expected<void, common::IoError>> wait_ready() {
    if (auto c = closed_error(); !c) co_return c;
    auto kind = gnutls_record_get_direction(session) == 1 ? asio::socket_base::wait_write : asio::socket_base::wait_read;
    boost::system::error_code ec;
    co_await socket.async_wait(kind, asio::redirect_error(asio::use_awaitable, ec));
    if (auto c = closed_error(); !c) co_return c;
    if (ec) co_return std::unexpected(common::IoError::from_errno(ec.value()));
    co_return std::expected<void, common::IoError>{};
  }
};

namespace {
bool would_block(ssize_t rc) { return rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED; }
common::IoError tls_error(ssize_t rc) { return common::IoError::other(gnutls_strerror(static_cast<int>(rc))); }
// The same for a session the library still runs: a fatal alert from the peer says which.
common::IoError session_error(gnutls_session_t session, ssize_t rc) {
  if (rc != GNUTLS_E_FATAL_ALERT_RECEIVED) return tls_error(rc);
  return common::IoError::other(
      RecordFailure{static_cast<Alert>(gnutls_alert_get(session)), true}.describe());
}

// The number of records the session sent or received under its current keys.
std::optional<uint64_t> record_count(gnutls_session_t session, bool read) {
  gnutls_datum_t mac{}, iv{}, key{};
  unsigned char seq[8];
  if (gnutls_record_get_state(session, read ? 1 : 0, &mac, &iv, &key, seq) != 0) return std::nullopt;
  uint64_t n = 0;
  for (unsigned char b : seq) n = n << 8 | b;
  return n;
}
}  // namespace

void TlsStream::Impl::take_over() {
  takeover_tried = true;
  auto keep = [this](const char* why) {
    refused = why;
    secrets.reset();
  };
  if (!handshake_done) return keep("the handshake has not finished");
  if (gnutls_protocol_get_version(session) != GNUTLS_TLS1_3) return keep("not a TLS 1.3 session");
  if (!secrets || secrets->read.size() == 0 || secrets->write.size() == 0) return keep("no traffic secrets");
  // Nothing may stay behind in the library: no part of a record, no data not yet read, no
  // record not yet sent, nothing received by the slot yet.
  if (pulled_header_len != 0 || gnutls_record_check_pending(session) != 0 || gnutls_record_check_corked(session) != 0 ||
      slot->len != slot->pos) {
    return keep("bytes pending in the session");
  }
  auto suite = tls13::negotiated_suite(session);
  if (!suite) return keep("cipher suite not handled");
  auto read_seq = record_count(session, true);
  auto write_seq = record_count(session, false);
  if (!read_seq || !write_seq) return keep("no record state");
  records = RecordLayer::create(*suite, secrets->read, *read_seq, secrets->write, *write_seq);
  secrets.reset();
  if (!records) return keep("traffic secrets do not fit the cipher suite");
  kept_alpn = alpn_of(session);
  kept_certificates = certificates_of(session);
  gnutls_deinit(session);
  session = nullptr;
}

std::unexpected<common::IoError> TlsStream::Impl::refusal() const {
  return std::unexpected(common::IoError::other(std::string("TLS session not taken over: ") + refused));
}

std::unexpected<common::IoError> TlsStream::Impl::fail(RecordFailure f) {
  if (!failed) {
    failed = f;
    // Our alert goes out if the socket takes it now; the stream fails either way.
    if (!f.from_peer && live_fd() >= 0) {
      reserve_out(RecordLayer::kAlertRecord);
      out_len += records->seal_alert(f.alert, {out.get() + out_len, out_cap - out_len});
      (void)flush_out();
    }
  }
  return std::unexpected(common::IoError::other(failed->describe()));
}

// Room for `more` sealed bytes after those not yet sent.
void TlsStream::Impl::reserve_out(std::size_t more) {
  if (out_pos == out_len) out_pos = out_len = 0;
  if (out_cap - out_len >= more) return;
  const std::size_t cap = out_len + more;
  auto next = std::make_unique_for_overwrite<uint8_t[]>(cap);
  if (out_len != 0) std::memcpy(next.get(), out.get(), out_len);
  out = std::move(next);
  out_cap = cap;
}

// Sends the sealed bytes not yet sent: 0 once all went, else the errno (EAGAIN: not yet).
int TlsStream::Impl::flush_out() {
  const int fd = live_fd();
  if (fd < 0) return EBADF;
  while (out_pos < out_len) {
    // A peer that went away costs an error, never SIGPIPE.
    ssize_t n = ::send(fd, out.get() + out_pos, out_len - out_pos, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EWOULDBLOCK ? EAGAIN : errno;
    }
    out_pos += static_cast<std::size_t>(n);
  }
  out_pos = out_len = 0;
  return 0;
}

StreamReceiveTotals stream_receive_totals() {
  return StreamReceiveTotals{g_stream_receives.load(std::memory_order_relaxed),
                             g_stream_full_receives.load(std::memory_order_relaxed),
                             g_stream_deep_receives.load(std::memory_order_relaxed)};
}

TlsStream::PollResult TlsStream::Impl::read_records(std::span<uint8_t> buf) {
  PollSlot& s = *slot;
  for (;;) {
    if (plain_pos < plain_end) {
      const std::size_t n = std::min(buf.size(), plain_end - plain_pos);
      std::memcpy(buf.data(), s.buf.get() + plain_pos, n);
      plain_pos += n;
      return n;
    }
    if (failed) return fail(*failed);
    if (read_ended) return std::size_t{0};
    const std::span<uint8_t> have(s.buf.get() + s.pos, s.len - s.pos);
    auto size = RecordLayer::record_size(have);
    if (!size) return fail(size.error());
    if (*size && **size <= have.size()) {
      auto opened = records->open(have.first(**size));
      s.pos += **size;
      if (!opened) return fail(opened.error());
      switch (opened->kind) {
        case RecordLayer::Opened::Kind::Data:
          plain_pos = static_cast<std::size_t>(opened->data.data() - s.buf.get());
          plain_end = plain_pos + opened->data.size();
          continue;
        case RecordLayer::Opened::Kind::End:
          read_ended = true;
          return std::size_t{0};
        case RecordLayer::Opened::Kind::KeyUpdate:
          if (!key_update_allowed()) {
            return fail(RecordFailure{Alert::UnexpectedMessage, false, GNUTLS_E_TOO_MANY_HANDSHAKE_PACKETS});
          }
          continue;
        case RecordLayer::Opened::Kind::Nothing:
          continue;
      }
    }
    if (s.error) return std::unexpected(common::IoError::from_errno(s.error));
    // The peer closed the connection without close_notify: the data may have been cut short.
    if (s.eof) return std::unexpected(tls_error(GNUTLS_E_PREMATURE_TERMINATION));
    if (s.cap == 0) {
      // No buffer while idle: what woke the stream is read here, into a small buffer.
      s.buf = std::make_unique_for_overwrite<uint8_t[]>(kSmallReceive);
      s.cap = kSmallReceive;
      s.pos = s.len = 0;
      ssize_t n = ::recv(socket.native_handle(), s.buf.get(), s.cap, MSG_DONTWAIT);
      if (n > 0) {
        s.len = static_cast<std::size_t>(n);
        s.count_arrived(s.len);
        continue;
      }
      if (n == 0) {
        s.eof = true;
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        s.error = errno;
        continue;
      }
    }
    arm_read(size->value_or(RecordLayer::kHeaderLen));
    return std::nullopt;
  }
}

TlsStream::PollResult TlsStream::Impl::write_records(std::span<const uint8_t> data) {
  if (failed) return fail(*failed);
  if (write_ended) return std::unexpected(common::IoError::from_errno(EPIPE));
  std::size_t offered;
  if (retry_len) {
    // The records sealed from the bytes offered last time go out first; they count those bytes.
    if (data.size() < retry_len) {
      return std::unexpected(common::IoError::other("a write that would have blocked was not offered again"));
    }
    offered = retry_len;
  } else {
    offered = std::min(data.size(), kPassPlaintext);
    reserve_out(RecordLayer::sealed_size(offered));
    out_len += records->seal(data.first(offered), {out.get() + out_len, out_cap - out_len});
  }
  const int e = flush_out();
  if (e == 0) {
    retry_len = 0;
    return offered;
  }
  if (e == EAGAIN) {
    retry_len = offered;
    arm_write();
    return std::nullopt;
  }
  // The owner still reads what the peer sent before (see h2's output error), and that read must
  // end: from now on it takes what the kernel holds and then meets the end of the stream, also
  // after an error that left the connection open for reading. (After a reset or a broken pipe
  // the kernel has ended it already.)
  if (const int fd = live_fd(); fd >= 0) ::shutdown(fd, SHUT_RD);
  return std::unexpected(common::IoError::from_errno(e));
}

std::expected<TlsStream, common::IoError> TlsStream::server(asio::ip::tcp::socket socket, SharedTlsServerConfig config) {
  auto impl = std::make_unique<Impl>(std::move(socket), std::move(config));
  boost::system::error_code ec;
  impl->socket.native_non_blocking(true, ec);
  if (ec) return std::unexpected(common::IoError::from_errno(ec.value()));
  if (int rc = gnutls_init(&impl->session, server_session_flags()); rc != 0) {
    impl->session = nullptr;
    return std::unexpected(tls_error(rc));
  }
  if (int rc = impl->config->configure_session(impl->session); rc != 0) return std::unexpected(tls_error(rc));
  // The descriptor is looked up on every call, so that a closed stream can never read or write
  // a number the kernel has meanwhile given to another connection.
  gnutls_transport_set_ptr(impl->session, impl.get());
  gnutls_transport_set_pull_function(impl->session, &Impl::pull);
  gnutls_transport_set_vec_push_function(impl->session, &Impl::push);
  gnutls_transport_set_pull_timeout_function(impl->session, &Impl::pull_timeout);
  // The application traffic secrets, for our own record layer after the handshake.
  gnutls_handshake_set_secret_function(impl->session, &Impl::on_secret);
  return TlsStream(std::move(impl));
}

TlsStream::TlsStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsStream::TlsStream(TlsStream&&) noexcept = default;
TlsStream& TlsStream::operator=(TlsStream&&) noexcept = default;
TlsStream::~TlsStream() = default;

asio::ip::tcp::socket& TlsStream::socket() { return impl_->socket; }

void TlsStream::close() {
  impl_->closed = true;
  boost::system::error_code ec;
  impl_->socket.close(ec);
}

bool TlsStream::is_closed() const { return impl_->closed; }

asio::awaitable<std::expected<void, common::IoError>> TlsStream::handshake(common::HandshakePlace* place) {
  // Stamped only while this runs, also when it is cancelled midway.
  struct Stamping {
    Impl& impl;
    ~Stamping() { impl.place = nullptr; }
  } stamping{*impl_};
  impl_->place = place;
  for (;;) {
    int rc = gnutls_handshake(impl_->session);
    if (rc == 0) {
      impl_->handshake_done = true;
      co_return std::expected<void, common::IoError>{};
    }
    if (would_block(rc)) {
      if (auto r = co_await impl_->wait_ready(); !r) co_return r;
      continue;
    }
    if (!gnutls_error_is_fatal(rc)) continue;  // a warning alert: keep going
    co_return std::unexpected(tls_error(rc));
  }
}

asio::awaitable<std::expected<std::size_t, common::IoError>> TlsStream::read_some(std::span<uint8_t> buf) {
  if (!impl_->session) co_return std::unexpected(common::IoError::other("the stream is driven by the poll forms"));
  for (;;) {
    ssize_t n = gnutls_record_recv(impl_->session, buf.data(), buf.size());
    if (n >= 0) co_return static_cast<std::size_t>(n);
    if (would_block(n)) {
      if (auto r = co_await impl_->wait_ready(); !r) co_return std::unexpected(r.error());
      continue;
    }
    if (!gnutls_error_is_fatal(static_cast<int>(n))) continue;
    co_return std::unexpected(session_error(impl_->session, n));
  }
}

asio::awaitable<std::expected<void, common::IoError>> TlsStream::write_all(std::span<const uint8_t> data) {
  if (!impl_->session) co_return std::unexpected(common::IoError::other("the stream is driven by the poll forms"));
  while (!data.empty()) {
    ssize_t n = gnutls_record_send(impl_->session, data.data(), data.size());
    if (n >= 0) {
      data = data.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (would_block(n)) {
      // The library wants the same data again once the socket can take it.
      if (auto r = co_await impl_->wait_ready(); !r) co_return r;
      continue;
    }
    co_return std::unexpected(tls_error(n));
  }
  co_return std::expected<void, common::IoError>{};
}

asio::awaitable<void> TlsStream::shutdown() {
  Impl& im = *impl_;
  if (!im.session) {
    // After records that could not go yet (which the owner gave up on with this), close_notify.
    if (im.failed || im.write_ended || im.live_fd() < 0) co_return;
    im.reserve_out(RecordLayer::kAlertRecord);
    im.out_len += im.records->seal_alert(Alert::CloseNotify, {im.out.get() + im.out_len, im.out_cap - im.out_len});
    im.write_ended = true;
    for (int tries = 0; tries < 8 && im.flush_out() == EAGAIN; ++tries) {
      boost::system::error_code ec;
      co_await im.socket.async_wait(asio::socket_base::wait_write, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || im.live_fd() < 0) co_return;
    }
    co_return;
  }
  for (int tries = 0; tries < 8; ++tries) {
    int rc = gnutls_bye(impl_->session, GNUTLS_SHUT_WR);
    if (!would_block(rc)) co_return;
    if (!co_await impl_->wait_ready()) co_return;
  }
}

TlsStream::PollResult TlsStream::poll_read(std::span<uint8_t> buf, const common::async::Waker& waker) {
  Impl& im = *impl_;
  if (auto c = im.closed_error(); !c) return std::unexpected(c.error());
  if (!im.takeover_tried) im.take_over();
  if (im.session) return im.refusal();
  if (!im.enter(waker, true)) return std::nullopt;
  return im.read_records(buf);
}

TlsStream::PollResult TlsStream::poll_write(std::span<const uint8_t> data, const common::async::Waker& waker) {
  Impl& im = *impl_;
  if (auto c = im.closed_error(); !c) return std::unexpected(c.error());
  if (!im.takeover_tried) im.take_over();
  if (im.session) return im.refusal();
  if (!im.enter(waker, false)) return std::nullopt;
  return im.write_records(data);
}

void TlsStream::release_idle() { impl_->release_idle(); }

uint64_t TlsStream::bytes_arrived() const { return impl_->slot->arrived.load(std::memory_order_relaxed); }

std::optional<std::string> TlsStream::alpn() const {
  return impl_->session ? alpn_of(impl_->session) : impl_->kept_alpn;
}

std::vector<std::vector<uint8_t>> TlsStream::peer_certificates() const {
  return impl_->session ? certificates_of(impl_->session) : impl_->kept_certificates;
}

}  // namespace orvanta_p2p::tls
