/*
 * Builds TLS and transport settings, binds a UDP endpoint and serves its connections with detached
 * coroutines. Control fans out from accept_loop to one serve per connection, and from there to a
 * loop per stream direction, a datagram loop and one coroutine per stream. These coroutines own
 * their handles and share the counters and the hook through shared pointers, so they do not depend
 * on the EchoServer object staying alive. They have no stop flag: each loop ends when the accept
 * or read it awaits gives no result.
 */
#include "echo_server.hpp"

#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cerrno>
#include <cstring>

#include "tls_identity.hpp"
#include "velk-proto/crypto/tls_session.hpp"
#include "velk/awaitable.hpp"
#include "velk/runtime.hpp"
#include "velk/streams.hpp"

namespace velk_echo {

namespace asio = boost::asio;
using velk::Dir;

namespace {

std::expected<std::shared_ptr<const velk_proto::ServerConfig>, std::string> build_config(gnutls_certificate_credentials_t cred,
                                                                                         const EchoOptions& opts) {
  auto tls = velk_proto::crypto::TlsServerConfig::create(cred, opts.alpn);
  if (!tls) return std::unexpected(tls.error());
  auto crypto = velk_proto::crypto::TlsServerCryptoConfig::create(*tls);
  if (!crypto) return std::unexpected(std::string(crypto.error().display()));
  auto tc = std::make_shared<velk_proto::TransportConfig>();
  // The timeout goes in as given, with no range check here: a QUIC variable-length integer holds
  // at most 2^62 - 1.
  tc->max_idle_timeout = wire::VarInt::from_u64_unchecked(opts.idle_timeout_ms);
  auto sc = std::make_shared<velk_proto::ServerConfig>(velk_proto::ServerConfig::with_crypto(*crypto));
  // The transport settings go in while the configuration is still mutable; callers get it as a
  // pointer to const.
  sc->transport = tc;
  return std::shared_ptr<const velk_proto::ServerConfig>(sc);
}

// Copies what `recv` delivers to `send` until the end of the stream, then finishes it. A reset is
// answered in kind; a peer that stopped `send` ends the copy (dropping the send half then resets it
// with the peer's code).
asio::awaitable<void> pump(velk::QuicRecvStream& recv, velk::QuicSendStream& send, EchoStats& stats) {
  // The next chunk is read once the previous one is written, so a peer that reads slowly slows the
  // reading too, and at most one chunk is held per stream.
  for (;;) {
    auto r = co_await velk::read_chunk(recv, 65536);
    if (!r) {
      // Only a reset is passed on with its code; after another read error the copy just ends and
      // the caller drops `send`.
      if (r.error().kind == velk::StreamReadError::Kind::Reset) {
        ++stats.resets_seen;
        (void)send.reset(r.error().code);
      }
      co_return;
    }
    if (std::holds_alternative<velk::StreamEnd>(*r)) {
      (void)send.finish();
      co_return;
    }
    auto& chunk = std::get<velk::Chunk>(*r);
    // Counted before the write, so bytes whose echo then fails are included.
    stats.stream_bytes += chunk.bytes.size();
    if (!co_await velk::write_all(send, chunk.bytes.span())) co_return;
  }
}

// One bidirectional stream echoed on itself.
asio::awaitable<void> echo_stream(velk::OpenedStream opened, std::shared_ptr<EchoStats> stats) {
  // Both halves live in this coroutine's frame, because pump takes them by reference and needs
  // them until it returns.
  auto [send, recv] = velk::bi_stream(std::move(opened));
  co_await pump(recv, send, *stats);
}

// One unidirectional stream of the peer echoed on a new unidirectional stream of ours.
asio::awaitable<void> echo_uni(velk::QuicConnection conn, velk::OpenedStream opened, std::shared_ptr<EchoStats> stats) {
  velk::QuicRecvStream recv = velk::recv_stream(std::move(opened));
  auto out = co_await velk::open_stream(conn, Dir::Uni);
  // Without a stream to answer on, the peer's stream is dropped unread.
  if (!out) co_return;
  velk::QuicSendStream send = velk::send_stream(std::move(*out));
  co_await pump(recv, send, *stats);
}

// Answers an 8-byte count with that many bytes.
asio::awaitable<void> bulk_stream(velk::OpenedStream opened) {
  auto [send, recv] = velk::bi_stream(std::move(opened));
  std::vector<uint8_t> request;
  // The count may arrive in several pieces. Asking for only the missing bytes keeps `request` from
  // growing past 8.
  while (request.size() < 8) {
    auto r = co_await velk::read_chunk(recv, 8 - request.size());
    if (!r || std::holds_alternative<velk::StreamEnd>(*r)) break;
    auto& c = std::get<velk::Chunk>(*r);
    request.insert(request.end(), c.bytes.begin(), c.bytes.end());
  }
  if (request.size() < 8) co_return;
  uint64_t n = 0;
  // Big-endian: the bytes 0 0 0 0 0 1 0 0 give 65536.
  for (uint8_t b : request) n = (n << 8) | b;
  // One constant block serves all bulk streams; it is only read, so concurrent streams can share
  // it.
  static const std::vector<uint8_t> block(256 * 1024, 0x5a);
  while (n > 0) {
    // A count of 600000 goes out as 262144, 262144 and 75712 bytes. A count of 0 skips the loop
    // and just finishes the stream.
    std::size_t len = std::size_t(std::min<uint64_t>(n, block.size()));
    if (!co_await velk::write_all(send, std::span<const uint8_t>(block.data(), len))) co_return;
    n -= len;
  }
  (void)send.finish();
}

// Takes an awaitable that is already made, not a function. With `detached` nobody waits for it or
// sees its exceptions, so the coroutines started here take their arguments by value.
template <typename F>
void spawn(asio::any_io_executor ex, F&& make) {
  asio::co_spawn(ex, std::forward<F>(make), asio::detached);
}

// Gives every accepted stream its own coroutine, so that a stalled stream does not hold up the
// others. With `bulk` the direction is not looked at; serve passes `bulk` only together with
// Dir::Bi.
asio::awaitable<void> accept_streams(velk::QuicConnection conn, Dir dir, bool bulk, std::shared_ptr<EchoStats> stats) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto s = co_await velk::accept_stream(conn, dir);
    if (!s) co_return;
    if (bulk) spawn(ex, bulk_stream(std::move(*s)));
    else if (dir == Dir::Bi) spawn(ex, echo_stream(std::move(*s), stats));
    else spawn(ex, echo_uni(conn, std::move(*s), stats));
  }
}

asio::awaitable<void> echo_datagrams(velk::QuicConnection conn, std::shared_ptr<EchoStats> stats) {
  for (;;) {
    auto d = co_await velk::read_datagram(conn);
    if (!d) co_return;
    // Counts what was received; the result of sending the echo is ignored, as datagrams may be
    // lost anyway.
    ++stats->datagrams;
    (void)conn.send_datagram(std::move(*d));
  }
}

// Follows one connection from the first packet to its close. `accepted` counts attempts, including
// those whose handshake fails; `ended` rises only for connections that were counted in
// `established`.
asio::awaitable<void> serve(velk::QuicIncoming incoming, std::shared_ptr<EchoStats> stats,
                            std::shared_ptr<std::function<void(const velk::QuicConnection&)>> hook, bool application) {
  ++stats->accepted;
  auto pending = incoming.accept();
  if (!pending) co_return;
  auto conn = co_await velk::connected(*pending);
  if (!conn) co_return;
  ++stats->established;
  // The hook is looked up for each connection, so one set after the start applies to later
  // connections. It runs before any stream is accepted here.
  if (*hook) (*hook)(*conn);
  if (!application) {
    // The handle is held until the close, though nothing is read or written on it here.
    velk::QuicConnection watched = std::move(*conn);
    co_await velk::closed(watched);
    ++stats->ended;
    co_return;
  }
  auto alpn = conn->alpn();
  // A connection without a negotiated protocol is treated as echo.
  const bool bulk = alpn && std::string(alpn->begin(), alpn->end()) == "bulk";
  auto ex = co_await asio::this_coro::executor;
  spawn(ex, accept_streams(*conn, Dir::Bi, bulk, stats));
  if (!bulk) {
    spawn(ex, accept_streams(*conn, Dir::Uni, false, stats));
    spawn(ex, echo_datagrams(*conn, stats));
  }
  co_await velk::closed(*conn);
  ++stats->ended;
}

// Holds its own endpoint handle and runs until accept yields nothing. Handshakes happen in the
// spawned serve, so a slow one does not delay the next connection.
asio::awaitable<void> accept_loop(velk::QuicEndpoint ep, std::shared_ptr<EchoStats> stats,
                                  std::shared_ptr<std::function<void(const velk::QuicConnection&)>> hook, bool application) {
  auto ex = co_await asio::this_coro::executor;
  while (auto incoming = co_await velk::accept(ep)) spawn(ex, serve(std::move(*incoming), stats, hook, application));
}

}  // namespace

std::expected<std::shared_ptr<const velk_proto::ServerConfig>, std::string> server_config_from_files(
    const std::string& cert_path, const std::string& key_path, const EchoOptions& opts) {
  gnutls_certificate_credentials_t cred;
  gnutls_certificate_allocate_credentials(&cred);
  int rv = gnutls_certificate_set_x509_key_file(cred, cert_path.c_str(), key_path.c_str(), GNUTLS_X509_FMT_PEM);
  // GnuTLS reports failure as a negative value; other results mean success.
  if (rv < 0) {
    gnutls_certificate_free_credentials(cred);
    return std::unexpected(std::string("certificate: ") + gnutls_strerror(rv));
  }
  return build_config(cred, opts);
}

std::shared_ptr<const velk_proto::ServerConfig> server_config_self_signed(const EchoOptions& opts) {
  return *build_config(velk_loopback::self_signed_credentials(), opts);
}

std::expected<int, std::string> bind_udp(const common::SocketAddr& addr) {
  const int family = addr.is_v6() ? AF_INET6 : AF_INET;
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  // IPV6_V6ONLY has to be cleared before the bind; then a socket on the unspecified address takes
  // IPv4 peers as well, as mapped addresses.
  if (family == AF_INET6) {
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  // Asks for 8 MiB each way. The kernel may grant less, and the bind goes on regardless.
  int buf = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  sockaddr_storage ss{};
  unsigned len = addr.to_sockaddr(ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // The message is made before close(), which may overwrite errno.
    std::string e = std::string("bind ") + addr.to_string() + ": " + std::strerror(errno);
    ::close(fd);
    return std::unexpected(e);
  }
  // The caller owns the descriptor from here on.
  return fd;
}

std::expected<velk::QuicEndpoint, std::string> bind_endpoint(asio::io_context& io, const common::SocketAddr& listen,
                                                             std::shared_ptr<const velk_proto::ServerConfig> config) {
  auto fd = bind_udp(listen);
  if (!fd) return std::unexpected(fd.error());
  auto runtime = velk::PlatformRuntime::create(io);
  auto socket = runtime->adopt_socket(*fd);
  if (!socket) return std::unexpected("adopt: " + socket.error().display());
  auto ep_config = std::make_shared<velk_proto::EndpointConfig>(velk_proto::EndpointConfig::default_config());
  auto ep = velk::QuicEndpoint::create(ep_config, std::move(config), std::move(*socket), runtime);
  if (!ep) return std::unexpected("endpoint: " + ep.error().display());
  return std::move(*ep);
}

std::expected<std::unique_ptr<EchoServer>, std::string> EchoServer::start(asio::io_context& io, const common::SocketAddr& listen,
                                                                         std::shared_ptr<const velk_proto::ServerConfig> config,
                                                                         EchoOptions opts) {
  auto ep = bind_endpoint(io, listen, std::move(config));
  if (!ep) return std::unexpected(ep.error());
  std::unique_ptr<EchoServer> s(new EchoServer());
  // Read before the endpoint is moved away on the next line. It is the address actually bound, so
  // it shows the chosen port when `listen` asked for port 0.
  s->local_ = *ep->local_addr();
  s->endpoint_ = std::move(*ep);
  spawn(io.get_executor(), accept_loop(*s->endpoint_, s->stats_, s->hook_, opts.application));
  return s;
}

asio::awaitable<void> EchoServer::shutdown() {
  // Works on a copy of the handle, so release() during the wait does not take it away. The server
  // must still hold its endpoint when this starts.
  velk::QuicEndpoint ep = *endpoint_;
  ep.close(wire::VarInt(), {});
  co_await velk::wait_idle(ep);
}

}  // namespace velk_echo
