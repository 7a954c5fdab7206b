#include "orvanta-p2p/tls/tls_stream.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

#include <gnutls/gnutls.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvanta_p2p::tls {

namespace asio = boost::asio;

struct TlsStream::Impl {
  asio::ip::tcp::socket socket;
  SharedTlsServerConfig config;  // the credentials outlive the session
  gnutls_session_t session = nullptr;
  bool closed = false;

  Impl(asio::ip::tcp::socket s, SharedTlsServerConfig c) : socket(std::move(s)), config(std::move(c)) {}
  ~Impl() {
    if (session) gnutls_deinit(session);
  }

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
    ssize_t n = ::recv(fd, data, size, 0);
    if (n < 0) gnutls_transport_set_errno(self->session, errno);
    return n;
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
}  // namespace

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

asio::awaitable<std::expected<void, common::IoError>> TlsStream::handshake() {
  for (;;) {
    int rc = gnutls_handshake(impl_->session);
    if (rc == 0) co_return std::expected<void, common::IoError>{};
    if (would_block(rc)) {
      if (auto r = co_await impl_->wait_ready(); !r) co_return r;
      continue;
    }
    if (!gnutls_error_is_fatal(rc)) continue;  // a warning alert: keep going
    co_return std::unexpected(tls_error(rc));
  }
}

asio::awaitable<std::expected<std::size_t, common::IoError>> TlsStream::read_some(std::span<uint8_t> buf) {
  for (;;) {
    ssize_t n = gnutls_record_recv(impl_->session, buf.data(), buf.size());
    if (n >= 0) co_return static_cast<std::size_t>(n);
    if (would_block(n)) {
      if (auto r = co_await impl_->wait_ready(); !r) co_return std::unexpected(r.error());
      continue;
    }
    if (!gnutls_error_is_fatal(static_cast<int>(n))) continue;
    co_return std::unexpected(tls_error(n));
  }
}

asio::awaitable<std::expected<void, common::IoError>> TlsStream::write_all(std::span<const uint8_t> data) {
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
  for (int tries = 0; tries < 8; ++tries) {
    int rc = gnutls_bye(impl_->session, GNUTLS_SHUT_WR);
    if (!would_block(rc)) co_return;
    if (!co_await impl_->wait_ready()) co_return;
  }
}

std::optional<std::string> TlsStream::alpn() const {
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(impl_->session, &proto) != 0) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(proto.data), proto.size);
}

std::vector<std::vector<uint8_t>> TlsStream::peer_certificates() const {
  unsigned count = 0;
  const gnutls_datum_t* list = gnutls_certificate_get_peers(impl_->session, &count);
  std::vector<std::vector<uint8_t>> out;
  for (unsigned i = 0; list != nullptr && i < count; ++i) out.emplace_back(list[i].data, list[i].data + list[i].size);
  return out;
}

}  // namespace orvanta_p2p::tls
