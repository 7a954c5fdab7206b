#include "orvanta-p2p/server/connection/h2/setup.hpp"

// GCC 12 takes the inlined frames of Asio awaitables for mismatched new/delete; the frame's own
// operator new and delete are a pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"


#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/poll_future.hpp"
#include "common/async/poll_task.hpp"
#include "common/async/poll_timer.hpp"
#include "common/async/strand.hpp"
#include "common/log.hpp"
#include "orvanta-p2p/server/connection/h2/driver.hpp"
#include "orvanta-p2p/server/connection/h2/tls_transport.hpp"
#include "orvanta-p2p/server/incoming.hpp"

namespace orvanta_p2p::server::connection::h2 {

namespace asio = boost::asio;

// The window every HTTP/2 stream starts with takes the largest capsule in one flight (h2 knows no
// capsules: the check stands here, where both are known).
static_assert(::h2::kInitialStreamWindow >= masque_proto::MAX_CAPSULE_LEN,
              "an HTTP/2 stream's guaranteed window takes the largest capsule");

namespace {

template <typename E>
PeerConnectionError h2_build(E e) {
  return PeerConnectionError(std::in_place_type<PeerConnectionError::H2Build>, box_error(std::move(e)));
}
PeerConnectionError io_build(IoErrorKind kind, std::string text) {
  return h2_build(IoError{kind, std::move(text)});
}

// Bytes that are not ASCII are shown as U+FFFD: the name is only ever logged.
std::string lossy_text(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x80) out.push_back(static_cast<char>(c));
    else out += "\xEF\xBF\xBD";
  }
  return out;
}

// Why a TLS handshake ended before its peer finished it: its deadline (none), or its place went to
// a newcomer, for this reason.
struct TlsCut {
  std::optional<common::Eviction> evicted;
};

struct HandshakeWait {
  std::optional<std::expected<void, H2Error>> result;  // none: timed out
};

}  // namespace

asio::awaitable<std::expected<AcceptedH2, PeerConnectionError>> accept_h2_connection(
    endpoint::PendingH2Connection pending, endpoint::ServerEndpoint endpoint, H2SetupLimits limits) {
  using namespace asio::experimental::awaitable_operators;
  using Result = std::expected<AcceptedH2, PeerConnectionError>;
  auto executor = co_await asio::this_coro::executor;

  auto tls = tls::TlsStream::server(std::move(pending.stream), std::move(pending.tls_config));
  if (!tls) co_return Result(std::unexpect, h2_build(tls.error()));
  {
    // It ends at its deadline, or sooner when its place went to a newcomer (every place taken,
    // its peer the one to give way); each read of it shows its peer is there. The two run on one
    // strand: the one that ends first cancels the other, which must not be running on another of
    // the pool's threads meanwhile (a place is taken from another thread at any time).
    common::async::PollTimer timer(executor);
    const common::Instant deadline = pending.accepted_at + limits.tls_handshake;
    using Raced = std::variant<std::expected<void, common::IoError>, TlsCut>;
    auto cut = [&](const common::async::Waker& w) -> std::optional<TlsCut> {
      if (auto why = pending.handshake.poll_evicted(w)) return TlsCut{why};
      if (timer.poll(deadline, w)) return TlsCut{};
      return std::nullopt;
    };
    auto race = [&]() -> asio::awaitable<Raced> {
      co_return co_await (tls->handshake(&pending.handshake) || common::async::poll_future<TlsCut>(cut));
    };
    Raced raced = co_await asio::co_spawn(common::async::new_strand(executor), race(), asio::use_awaitable);
    if (raced.index() == 1) {
      const TlsCut& ended = std::get<1>(raced);
      std::string why = ended.evicted ? fmt::format("TLS handshake ended: its place went to a new connection ({})",
                                                    common::eviction_text(*ended.evicted))
                                      : std::string("TLS handshake timed out");
      co_return Result(std::unexpect, io_build(IoErrorKind::TimedOut, std::move(why)));
    }
    if (auto& hs = std::get<0>(raced); !hs) co_return Result(std::unexpect, h2_build(hs.error()));
  }

  auto alpn = tls->alpn();
  if (!alpn) {
    co_return Result(std::unexpect,
                     io_build(IoErrorKind::InvalidData, "TLS handshake did not negotiate ALPN h2"));
  }
  if (*alpn != "h2") {
    co_return Result(std::unexpect, io_build(IoErrorKind::InvalidData,
                                             fmt::format("TLS handshake negotiated ALPN {} instead of h2", lossy_text(*alpn))));
  }
  auto pk = tls->peer_key();
  if (!pk) co_return Result(std::unexpect, PeerConnectionError(PeerConnectionError::PeerIdentityMissing{}));
  if (endpoint.is_closing()) co_return Result(std::unexpect, PeerConnectionError(PeerConnectionError::ConnectionClosed{}));
  // Its peer has proven its key: from here the connection counts among the server's connections,
  // no longer among the TLS handshakes. Refused, it is closed (the TCP connection) as it stands.
  pending.handshake.release();
  common::ConnectionSlot place = endpoint.take_connection_place(pending.remote_address.ip);
  if (!place) co_return Result(std::unexpect, PeerConnectionError(PeerConnectionError::NoRoomAmongConnections{}));

  std::optional<common::IpAddr> local_ip;
  {
    boost::system::error_code ec;
    auto local = tls->socket().local_endpoint(ec);
    if (!ec) {
      if (auto a = common::SocketAddr::from_sockaddr(local.data(), local.size())) local_ip = a->ip;
    }
  }

  // Its source, fixed at the accept: the accepted TCP connection's peer.
  const common::IpAddr source = pending.remote_address.ip;
  auto buffers = endpoint.lock()->budgets.h2_buffers;
  auto started = H2ServerConnection::start(tls_transport(std::move(*tls)), source, std::move(buffers));
  if (!started) co_return Result(std::unexpect, h2_build(started.error()));
  std::unique_ptr<H2ServerConnection> conn = std::move(*started);
  {
    common::async::PollTimer timer(executor);
    auto deadline = common::Instant::now() + limits.h2_handshake;
    auto wait = co_await common::async::poll_future<HandshakeWait>(
        [&](const common::async::Waker& w) -> std::optional<HandshakeWait> {
          if (auto r = conn->poll_handshake(w)) return HandshakeWait{std::move(*r)};
          if (timer.poll(deadline, w)) return HandshakeWait{};
          return std::nullopt;
        });
    if (!wait.result) co_return Result(std::unexpect, io_build(IoErrorKind::TimedOut, "H2 handshake timed out"));
    if (!*wait.result) co_return Result(std::unexpect, h2_build(wait.result->error()));
  }
  if (endpoint.is_closing()) co_return Result(std::unexpect, PeerConnectionError(PeerConnectionError::ConnectionClosed{}));

  auto locked = endpoint.lock();
  auto reg = endpoint::ServerEndpoint::register_h2(locked, *pk, source);
  if (!reg) co_return Result(std::unexpect, std::move(reg.error()));
  locked.unlock();

  auto record = H2PeerConnection::create(*pk, H2Link{local_ip, pending.remote_address, std::move(conn)}, std::move(reg->peer));
  spawn_h2_connection(record, reg->runtime);
  co_return AcceptedH2{PeerHandle::adopt(std::move(record)), std::move(place)};
}

void spawn_h2_connection(std::shared_ptr<H2PeerConnection> record, asio::any_io_executor executor) {
  auto driver = std::make_shared<connection::h2::H2PeerDriver>(std::move(record), executor);
  common::async::PollTask::spawn(std::move(executor), [driver, done = false](const common::async::Waker& self) mutable {
    if (!done) {
      if (auto r = driver->poll(self)) {
        done = true;
        if (!*r) ORV_ERROR(incoming::kLogTarget, fmt::format("H2 connection driver I/O error: {}", r->error().display()));
      }
    }
    // What runs with the driver (the peer's service) ends the task only once it is done too.
    return driver->poll_follower(self) && done;
  });
}

}  // namespace orvanta_p2p::server::connection::h2
