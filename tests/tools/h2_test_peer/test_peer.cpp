/*
 * Runs one TLS 1.3 client connection, with an optional HTTP/2 session on top, and gives the caller
 * control over what reaches the wire and when. Outgoing stream bytes wait in the stream's state
 * until flush_output() lets nghttp2 frame them and hands the frames to gnutls. Incoming records go
 * through receive() into nghttp2, whose callbacks record the results in streams_. Nothing runs in
 * the background: progress is made only inside calls, and the waiting methods pump until their
 * condition holds. Once closed_ is set, the sending and reading methods stop touching the
 * connection.
 */
#include "h2_test_peer/test_peer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>

#include "h2_test_peer/keys.hpp"

namespace h2_test_peer {

using Clock = std::chrono::steady_clock;

namespace {

gnutls_session_t tls_of(void* p) { return static_cast<gnutls_session_t>(p); }
nghttp2_session* h2_of(void* p) { return static_cast<nghttp2_session*>(p); }

// Clamped at zero because poll() takes a negative timeout as "wait forever".
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

// The top two bits of the first byte select 1, 2, 4 or 8 bytes, and the rest is the big-endian
// value: 0x41 0x2c has length 2 and gives (1 << 8) | 0x2c = 300. On truncated input pos stays
// where it was, so a caller can try again when more bytes have arrived.
std::optional<uint64_t> read_varint(std::span<const uint8_t> bytes, std::size_t& pos) {
  if (pos >= bytes.size()) return std::nullopt;
  std::size_t len = std::size_t{1} << (bytes[pos] >> 6);
  if (pos + len > bytes.size()) return std::nullopt;
  uint64_t v = bytes[pos] & 0x3f;
  for (std::size_t i = 1; i < len; ++i) v = (v << 8) | bytes[pos + i];
  pos += len;
  return v;
}

// nghttp2 calls these synchronously from its receive and send functions, with the TestPeer as user
// pointer. Events for streams without an entry in streams_ are ignored rather than treated as
// errors.
struct TestPeer::Callbacks {
  static TestPeer* self(void* user) { return static_cast<TestPeer*>(user); }
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* p = self(user);
    // The server's acknowledgement of our own SETTINGS says nothing about its settings, so it must
    // not satisfy wait_settings().
    if (frame->hd.type == NGHTTP2_SETTINGS && !(frame->hd.flags & NGHTTP2_FLAG_ACK)) p->settings_seen_ = true;
    if (frame->hd.type == NGHTTP2_PING && !(frame->hd.flags & NGHTTP2_FLAG_ACK)) ++p->pings_;
    // A response without a body ends on its HEADERS frame, so both frame types have to be checked.
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      auto it = p->streams_.find(frame->hd.stream_id);
      if (it != p->streams_.end()) it->second.ended = true;
    }
    return 0;
  }
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto it = self(user)->streams_.find(frame->hd.stream_id);
    if (it == self(user)->streams_.end()) return 0;
    std::string n(reinterpret_cast<const char*>(name), namelen), v(reinterpret_cast<const char*>(value), valuelen);
    // Several header blocks may arrive on one stream, such as an interim response or trailers: a
    // later status replaces the earlier one, while the other fields accumulate.
    if (n == ":status") {
      it->second.status = std::atoi(v.c_str());
    } else {
      it->second.headers.emplace_back(std::move(n), std::move(v));
    }
    return 0;
  }
  static int on_data(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    auto it = self(user)->streams_.find(id);
    if (it != self(user)->streams_.end()) it->second.data.insert(it->second.data.end(), data, data + len);
    return 0;
  }
  static int on_close(nghttp2_session*, int32_t id, uint32_t code, void* user) {
    auto it = self(user)->streams_.find(id);
    if (it != self(user)->streams_.end()) {
      it->second.closed = true;
      it->second.reset_code = code;
    }
    return 0;
  }
  static ssize_t read_data(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source*, void* user) {
    // nghttp2 calls this while flush_output() collects frames. It takes at most `length` bytes,
    // and whatever does not fit stays in `out` for the next call.
    auto it = self(user)->streams_.find(id);
    if (it == self(user)->streams_.end()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    auto& st = it->second;
    std::size_t n = std::min(length, st.out.size());
    if (n > 0) std::memcpy(buf, st.out.data(), n);
    st.out.erase(st.out.begin(), st.out.begin() + static_cast<std::ptrdiff_t>(n));
    if (n == 0) {
      // Reached only when `out` is empty, so a requested end never cuts off bytes queued before
      // it. Without such a request the stream is deferred: nghttp2 will not ask again until send()
      // or end_stream() resumes it, and the flag tells them to do so.
      if (st.end_requested) {  // our side ends here
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      st.deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(n);
  }
};

// Sets up credentials, TLS session, socket, handshake and HTTP/2 session in that order. Each
// handle is stored in the peer as soon as it exists, so an early error return releases it through
// the destructor.
std::expected<std::unique_ptr<TestPeer>, std::string> TestPeer::connect(const std::string& host, uint16_t port,
                                                                       const PeerOptions& options, Millis timeout) {
  // TLS writes go through plain send(): a server that closes first must cost an error, not the
  // process (SIGPIPE).
  static const bool sigpipe_ignored = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)sigpipe_ignored;
  auto deadline = Clock::now() + timeout;
  std::unique_ptr<TestPeer> p(new TestPeer);
  if (!options.pub_file.empty()) {
    auto key = read_ed25519_pub(options.pub_file);
    // Failing to read the key here does not stop the connection; loading the credentials below
    // decides whether the files are usable.
    if (key) p->key_ = *key;
  }
  // The TLS session is ready before the connection, as a real client's is: its ClientHello goes
  // out right behind the end of the TCP handshake, however long reading its key takes.
  gnutls_certificate_credentials_t creds = nullptr;
  gnutls_certificate_allocate_credentials(&creds);
  p->creds_ = creds;
  if (int rc = gnutls_certificate_set_rawpk_key_file(creds, options.pub_file.c_str(), options.key_file.c_str(),
                                                     GNUTLS_X509_FMT_PEM, nullptr, 0, nullptr, 0, 0, 0);
      rc < 0)
    return std::unexpected(std::string("raw key: ") + gnutls_strerror(rc));
  gnutls_session_t s = nullptr;
  // The nonblocking flag goes with the O_NONBLOCK socket set up further down. Raw public keys must
  // be enabled here for the certificate types in the priority string to be usable.
  gnutls_init(&s, GNUTLS_CLIENT | GNUTLS_ENABLE_RAWPK | GNUTLS_NONBLOCK);
  p->tls_ = s;
  const char* err = nullptr;
  // Allows TLS 1.3 only, with the client identified by a raw public key and the server by an X.509
  // certificate.
  if (int rc = gnutls_priority_set_direct(
          s, "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-X509", &err);
      rc < 0)
    return std::unexpected(std::string("priority: ") + gnutls_strerror(rc));
  gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, creds);
  if (options.alpn) {
    gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(options.alpn->data())),
                         static_cast<unsigned>(options.alpn->size())};
    gnutls_alpn_set_protocols(s, &proto, 1, 0);
  }
  sockaddr_storage ss{};
  socklen_t sl = 0;
  // Only numeric addresses are accepted, IPv4 first and then IPv6; a host name ends in the "bad
  // address" error because nothing is resolved.
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&ss); inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    sl = sizeof(sockaddr_in);
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss); inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    sl = sizeof(sockaddr_in6);
  } else {
    return std::unexpected("bad address " + host);
  }
  p->fd_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (p->fd_ < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  if (options.local_address) {
    sockaddr_storage local{};
    local.ss_family = ss.ss_family;
    // The local address must be of the same family as the remote one, which also lets bind() reuse
    // `sl`. Its port stays 0, so the kernel picks one, and local_port() can report it.
    const bool v4 = ss.ss_family == AF_INET;
    void* ip = v4 ? static_cast<void*>(&reinterpret_cast<sockaddr_in*>(&local)->sin_addr)
                  : static_cast<void*>(&reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr);
    if (inet_pton(ss.ss_family, options.local_address->c_str(), ip) != 1)
      return std::unexpected("bad local address " + *options.local_address);
    if (::bind(p->fd_, reinterpret_cast<sockaddr*>(&local), sl) != 0)
      return std::unexpected(std::string("bind: ") + std::strerror(errno));
  }
  if (::connect(p->fd_, reinterpret_cast<sockaddr*>(&ss), sl) != 0)
    return std::unexpected(std::string("connect: ") + std::strerror(errno));
  ::fcntl(p->fd_, F_SETFL, ::fcntl(p->fd_, F_GETFL) | O_NONBLOCK);
  // Small frames (window updates, single capsules) go out at once, as a real client's would.
  int nodelay = 1;
  ::setsockopt(p->fd_, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);

  gnutls_transport_set_int(s, p->fd_);
  for (;;) {
    int rc = gnutls_handshake(s);
    if (rc == 0) break;
    if (rc != GNUTLS_E_AGAIN && rc != GNUTLS_E_INTERRUPTED) {
      // Non-fatal results, such as a warning alert, only mean that the handshake has to be called
      // again.
      if (gnutls_error_is_fatal(rc)) return std::unexpected(std::string("handshake: ") + gnutls_strerror(rc));
      continue;
    }
    // gnutls reports which way it was blocked; polling for the wrong direction could wait until
    // the deadline.
    pollfd pfd{p->fd_, static_cast<short>(gnutls_record_get_direction(s) ? POLLOUT : POLLIN), 0};
    if (::poll(&pfd, 1, remaining_ms(deadline)) <= 0) return std::unexpected("handshake timed out");
  }

  // Without HTTP/2, h2_ stays null: flush_output() then has nothing to do, and the caller uses
  // send_raw() and read_raw().
  if (!options.http2) return p;
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Callbacks::on_frame_recv);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Callbacks::on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Callbacks::on_data);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Callbacks::on_close);
  nghttp2_session* h2 = nullptr;
  // The raw pointer stays valid after the return, since moving the unique_ptr does not move the
  // object.
  nghttp2_session_client_new(&h2, cbs, p.get());
  // The session keeps its own copy of the callback table.
  nghttp2_session_callbacks_del(cbs);
  p->h2_ = h2;
  std::vector<nghttp2_settings_entry> iv = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0}};
  if (options.initial_window) iv.push_back({NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, *options.initial_window});
  nghttp2_submit_settings(h2, NGHTTP2_FLAG_NONE, iv.data(), iv.size());
  // The SETTINGS value covers streams only. The connection window, stream 0, has to be changed
  // separately.
  if (options.connection_window) nghttp2_session_set_local_window_size(h2, NGHTTP2_FLAG_NONE, 0, *options.connection_window);
  // A server that ends the connection right after the handshake (a refused ALPN, say) may be
  // gone before the preface is out: the peer is then returned already closed.
  if (!p->flush_output()) p->closed_ = true;
  return p;
}

TestPeer::~TestPeer() {
  // A polite end: close_notify, so the server reads an orderly end of the stream.
  if (tls_ && fd_ >= 0 && !closed_) gnutls_bye(tls_of(tls_), GNUTLS_SHUT_WR);
  // The TLS session refers to the credentials, so it is released before them.
  if (h2_) nghttp2_session_del(h2_of(h2_));
  if (tls_) gnutls_deinit(tls_of(tls_));
  if (creds_) gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(creds_));
  if (fd_ >= 0) ::close(fd_);
}

// A second call does nothing, so bytes already held are kept. Output produced later stays in
// memory until release_output() sends it.
void TestPeer::hold_output() {
  if (holding_ || !tls_) return;
  holding_ = true;
  // TLS writes go to `held_` from now on; reads stay plain receives from the socket.
  gnutls_session_t s = tls_of(tls_);
  // This replaces the descriptor set in connect(), so the pull function must be replaced as well:
  // the default one would take the pointer for a socket.
  gnutls_transport_set_ptr(s, this);
  gnutls_transport_set_push_function(s, [](gnutls_transport_ptr_t p, const void* data, size_t len) -> ssize_t {
    auto* self = static_cast<TestPeer*>(p);
    const auto* b = static_cast<const uint8_t*>(data);
    self->held_.insert(self->held_.end(), b, b + len);
    // Claims that everything was written, so gnutls never sees a full socket while output is held.
    return static_cast<ssize_t>(len);
  });
  gnutls_transport_set_pull_function(s, [](gnutls_transport_ptr_t p, void* data, size_t len) -> ssize_t {
    auto* self = static_cast<TestPeer*>(p);
    ssize_t n = ::recv(self->fd_, data, len, 0);
    // Lets gnutls tell an empty socket, which it reports as GNUTLS_E_AGAIN, from a real receive
    // error.
    if (n < 0) gnutls_transport_set_errno(tls_of(self->tls_), errno);
    return n;
  });
}

// Sends up to n held bytes and returns how many remain: with 100 held, releasing 30 leaves 70 if
// the socket takes them all. The bytes are already encrypted, so the cut may fall inside a TLS
// record. A count above the held size releases everything.
std::size_t TestPeer::release_output(std::size_t n) {
  n = std::min(n, held_.size());
  std::size_t off = 0;
  while (!closed_ && off < n) {
    ssize_t w = ::send(fd_, held_.data() + off, n - off, MSG_NOSIGNAL);
    if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd pfd{fd_, POLLOUT, 0};
      if (::poll(&pfd, 1, 5000) <= 0) break;
      continue;
    }
    if (w < 0) {
      closed_ = true;
      break;
    }
    off += static_cast<std::size_t>(w);
  }
  // Removes only what the socket accepted; after a timeout or an error the rest remains held in
  // order.
  held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(off));
  return held_.size();
}

// Sends no close_notify, and setting closed_ keeps the destructor from trying one. With fd_ at -1
// the descriptor cannot be closed twice.
void TestPeer::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  closed_ = true;
}

void TestPeer::reset() {
  if (fd_ >= 0) {
    // Lingering with a zero timeout makes close() drop unsent data and send a TCP reset instead of
    // a normal end.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  close();
}

// Puts the bytes on the socket beneath TLS, so the server sees them unencrypted between records. A
// partial write counts as failure.
bool TestPeer::send_tcp(std::span<const uint8_t> bytes) {
  if (closed_) return false;
  return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Sends the given code as a fatal alert but leaves the connection open on our side, so the
// server's reaction can still be read.
bool TestPeer::send_alert(uint8_t description) {
  if (closed_) return false;
  int rc;
  do {
    rc = gnutls_alert_send(tls_of(tls_), GNUTLS_AL_FATAL, static_cast<gnutls_alert_description_t>(description));
  } while (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED);
  return rc == 0;
}

bool TestPeer::update_keys() {
  if (closed_) return false;
  int rc;
  do {
    // With flags 0 only our sending keys change; the server is not asked to update its own.
    rc = gnutls_session_key_update(tls_of(tls_), 0);
  } while (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED);
  return rc == 0;
}

// Ends only our direction, either with a TLS close_notify or with a bare TCP FIN that has no
// close_notify before it. Reading remains possible in both cases.
bool TestPeer::end_writing(bool tls) {
  if (closed_) return false;
  if (!tls) return ::shutdown(fd_, SHUT_WR) == 0;
  int rc;
  do {
    rc = gnutls_bye(tls_of(tls_), GNUTLS_SHUT_WR);
  } while (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED);
  return rc == 0;
}

// Ends our side at both layers, then reads until the server ends its own. Closing a socket with
// unread data can make the kernel send a reset, which the draining avoids. Returns true only if
// the server's end of stream was seen in time; the socket is closed in either case.
bool TestPeer::close_gracefully(Millis timeout) {
  if (closed_ || fd_ < 0) return false;
  auto deadline = Clock::now() + timeout;
  end_writing(true);
  ::shutdown(fd_, SHUT_WR);
  bool ended = false;
  uint8_t buf[16384];
  while (!ended) {
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, remaining_ms(deadline)) <= 0) break;
    // Raw bytes: the server's last records and its close_notify need no decrypting to be dropped.
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) break;
    ended = n == 0;
  }
  ::close(fd_);
  fd_ = -1;
  closed_ = true;
  return ended;
}

// Adds encrypted bytes in the kernel to decrypted bytes waiting in gnutls, so the sum shows a
// backlog rather than an exact payload size.
std::size_t TestPeer::unread_in_socket() const {
  int n = 0;
  if (fd_ < 0 || ::ioctl(fd_, FIONREAD, &n) != 0 || n < 0) return 0;
  return static_cast<std::size_t>(n) + (tls_ ? gnutls_record_check_pending(tls_of(tls_)) : 0);
}

// Counts what the kernel has not had acknowledged, including bytes it has not sent yet. Output in
// held_ has not reached the kernel and is not included.
std::size_t TestPeer::unacked_in_socket() const {
  int n = 0;
  if (fd_ < 0 || ::ioctl(fd_, SIOCOUTQ, &n) != 0 || n < 0) return 0;
  return static_cast<std::size_t>(n);
}

uint16_t TestPeer::local_port() const {
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &sl) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

// Writes each block from nghttp2 completely before asking for the next, because the next call
// invalidates `data`. True means nghttp2 has nothing it may send now; stream bytes can still be
// waiting for flow control.
bool TestPeer::flush_output() {
  if (closed_) return false;
  if (!h2_) return true;
  for (;;) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(h2_of(h2_), &data);
    if (n < 0) return false;
    if (n == 0) return true;
    std::size_t off = 0;
    while (off < static_cast<std::size_t>(n)) {
      ssize_t w = gnutls_record_send(tls_of(tls_), data + off, static_cast<std::size_t>(n) - off);
      if (w == GNUTLS_E_AGAIN || w == GNUTLS_E_INTERRUPTED) {
        // The same bytes again once the socket takes them.
        pollfd pfd{fd_, POLLOUT, 0};
        if (::poll(&pfd, 1, 5000) <= 0) return false;
        continue;
      }
      if (w < 0) {
        closed_ = true;
        return false;
      }
      off += static_cast<std::size_t>(w);
    }
  }
}

// Sends application data through TLS without passing through nghttp2, so any bytes can be put
// where frames are expected. The timeout covers the whole call, not each wait.
bool TestPeer::send_raw(std::span<const uint8_t> bytes, Millis timeout) {
  auto deadline = Clock::now() + timeout;
  std::size_t off = 0;
  while (!closed_ && off < bytes.size()) {
    ssize_t w = gnutls_record_send(tls_of(tls_), bytes.data() + off, bytes.size() - off);
    if (w == GNUTLS_E_AGAIN || w == GNUTLS_E_INTERRUPTED) {
      pollfd pfd{fd_, POLLOUT, 0};
      if (::poll(&pfd, 1, remaining_ms(deadline)) <= 0) return false;
      continue;
    }
    if (w < 0) {
      closed_ = true;
      return false;
    }
    off += static_cast<std::size_t>(w);
  }
  return !closed_;
}

// Waits once for input, then passes on everything available until gnutls would block. A quiet
// connection counts as success; false means it has ended, failed or been refused by `take`.
template <typename Take>
bool TestPeer::receive(Millis timeout, Take take) {
  // gnutls may hold decrypted bytes while the socket is empty, and polling would then wait for
  // data that is already here.
  if (gnutls_record_check_pending(tls_of(tls_)) == 0) {
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return true;
  }
  uint8_t buf[16384];
  for (;;) {
    ssize_t n = gnutls_record_recv(tls_of(tls_), buf, sizeof buf);
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) return true;
    // Zero is the server's orderly end. Non-fatal errors fall through and the read is repeated.
    if (n == 0 || (n < 0 && gnutls_error_is_fatal(static_cast<int>(n)))) {
      closed_ = true;
      return false;
    }
    if (n > 0 && !take(std::span<const uint8_t>(buf, static_cast<std::size_t>(n)))) {
      closed_ = true;
      return false;
    }
  }
}

// Bytes that came in before the connection ended are still returned, so a non-empty result does
// not mean it is open.
std::vector<uint8_t> TestPeer::read_raw(Millis timeout) {
  std::vector<uint8_t> out;
  if (closed_) return out;
  receive(timeout, [&](std::span<const uint8_t> b) {
    out.insert(out.end(), b.begin(), b.end());
    return true;
  });
  return out;
}

// Flushes before reading so the server has something to answer, and again afterwards because
// nghttp2 may have queued replies such as SETTINGS and PING acknowledgements.
bool TestPeer::pump(Millis timeout) {
  if (closed_) return false;
  if (!flush_output()) return false;
  bool alive = receive(timeout, [&](std::span<const uint8_t> b) {
    // Without an HTTP/2 session the received bytes are dropped.
    return !h2_ || nghttp2_session_mem_recv(h2_of(h2_), b.data(), b.size()) >= 0;
  });
  return alive && flush_output();
}

// Tests the condition before any I/O, so one that already holds succeeds even with a zero timeout.
// Waits are cut into slices of at most 50 ms: with 120 ms left and no traffic, about 50, 50 and
// 20. The last test catches data that arrived just before the close or the deadline.
template <typename Pred>
bool TestPeer::pump_until(Pred pred, Millis timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (closed_ || Clock::now() >= deadline) return pred();
    pump(Millis(std::min(remaining_ms(deadline), 50)));
  }
}

bool TestPeer::wait_settings(Millis timeout) {
  return pump_until([&] { return settings_seen_; }, timeout);
}

// Gives the protocol's defaults until the server's SETTINGS have arrived, so wait_settings()
// should come first. Needs an HTTP/2 session.
uint32_t TestPeer::remote_setting(int id) const {
  return nghttp2_session_get_remote_settings(h2_of(h2_), static_cast<nghttp2_settings_id>(id));
}

int32_t TestPeer::connection_send_window() const { return nghttp2_session_get_remote_window_size(h2_of(h2_)); }

// Pseudo-headers go first because HTTP/2 requires them before regular fields; `:protocol` turns
// CONNECT into its extended form.
int32_t TestPeer::submit(const std::string& method, const std::string& path, const std::optional<std::string>& protocol,
                         const std::vector<std::pair<std::string, std::string>>& headers, bool end_stream) {
  std::vector<std::pair<std::string, std::string>> all = {
      {":method", method}, {":scheme", "https"}, {":authority", "localhost"}, {":path", path}};
  if (protocol) all.emplace_back(":protocol", *protocol);
  for (const auto& h : headers) all.push_back(h);
  std::vector<nghttp2_nv> nva;
  // The entries point into the strings of `all`, which must not change until the request is
  // submitted. nghttp2 then copies them, as no flag forbids it.
  for (auto& [n, v] : all) {
    nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(),
                             v.size(), NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider prd{};
  prd.source.ptr = nullptr;
  prd.read_callback = &Callbacks::read_data;
  // Without a data provider the HEADERS frame ends our side at once. With one the stream stays
  // open for send() and end_stream().
  int32_t id = nghttp2_submit_request(h2_of(h2_), nullptr, nva.data(), nva.size(), end_stream ? nullptr : &prd, nullptr);
  // The entry must exist before the flush: read_data() may run inside it and would report an
  // unknown stream as finished.
  if (id > 0) streams_[id];
  flush_output();
  return id;
}

// Also stops waiting when the stream closes, so a reset without a response yields nullopt before
// the timeout.
std::optional<int> TestPeer::wait_response(int32_t id, Millis timeout) {
  pump_until([&] { return streams_[id].status.has_value() || streams_[id].closed; }, timeout);
  return streams_[id].status;
}

int32_t TestPeer::open_signal(Millis timeout, const std::optional<std::string>& user_agent) {
  std::vector<std::pair<std::string, std::string>> headers = {{"capsule-protocol", "?1"}};
  if (user_agent) headers.emplace_back("user-agent", *user_agent);
  int32_t id = submit("CONNECT", "/signal", std::string("signal"), headers, false);
  if (id <= 0) return -1;
  auto status = wait_response(id, timeout);
  // An absent status compares unequal to 200, so a timeout and a refusal both give -1.
  return status == 200 ? id : -1;
}

// Queues the bytes and flushes. True does not mean all were sent: flow control may keep some back,
// which unsent() shows.
bool TestPeer::send(int32_t id, std::span<const uint8_t> bytes) {
  auto it = streams_.find(id);
  if (it == streams_.end() || closed_) return false;
  it->second.out.insert(it->second.out.end(), bytes.begin(), bytes.end());
  if (it->second.deferred) {
    // Cleared before the flush, since read_data() sets it again once it has drained the queue.
    it->second.deferred = false;
    nghttp2_session_resume_data(h2_of(h2_), id);
  }
  return flush_output();
}

// Grants the server n more bytes on the stream, or on the whole connection if id is 0.
bool TestPeer::open_window(int32_t id, int32_t n) {
  if (closed_) return false;
  if (nghttp2_submit_window_update(h2_of(h2_), NGHTTP2_FLAG_NONE, id, n) != 0) return false;
  return flush_output();
}

// Only marks the end; queued bytes go out first. A deferred stream has to be resumed, or nghttp2
// would never ask for data and see the mark.
bool TestPeer::end_stream(int32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end() || closed_) return false;
  it->second.end_requested = true;
  if (it->second.deferred) {
    it->second.deferred = false;
    nghttp2_session_resume_data(h2_of(h2_), id);
  }
  return flush_output();
}

void TestPeer::take_data(int32_t id, std::vector<uint8_t>& into) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  auto& data = it->second.data;
  // An empty target takes over the buffer without a copy; otherwise the data is appended.
  if (into.empty()) {
    into.swap(data);
  } else {
    into.insert(into.end(), data.begin(), data.end());
  }
  data.clear();
}

std::size_t TestPeer::unsent(int32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? 0 : it->second.out.size();
}

// Returns one capsule with its type and length still in front, the form parse_capsule() expects.
// An incomplete capsule stays in the stream's data when the time runs out.
std::optional<std::vector<uint8_t>> TestPeer::next_capsule(int32_t id, Millis timeout) {
  std::optional<std::vector<uint8_t>> out;
  auto take = [&] {
    auto& data = streams_[id].data;
    std::size_t pos = 0;
    auto type = read_varint(data, pos);
    if (!type) return false;
    auto len = read_varint(data, pos);
    // With 00 03 61 62 buffered, the length is 3 but only 2 bytes follow, so nothing is taken. One
    // more byte makes total 2 + 3 = 5, and anything after that is left for the next call.
    if (!len || data.size() - pos < *len) return false;
    std::size_t total = pos + static_cast<std::size_t>(*len);
    out.emplace(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(total));
    data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(total));
    return true;
  };
  pump_until(take, timeout);
  return out;
}

// Keeps pumping while it waits, so data that arrives before the close is still recorded in the
// streams.
bool TestPeer::wait_closed(Millis timeout) {
  return pump_until([&] { return closed_; }, timeout);
}

// Closed streams can still be inspected, since nothing here removes their entries; an id without
// an entry gives nullptr.
const StreamState* TestPeer::stream(int32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

}  // namespace h2_test_peer
