#include "velk-udp/asio_socket.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <mutex>

#include "common/fatal.hpp"
#include "velk-udp/receive_backlog.hpp"

namespace velk_udp {

namespace asio = boost::asio;

namespace {

// Errors a receive may report that say nothing about the socket itself (ICMP feedback of earlier
// sends, memory pressure, a datagram of an unexpected family): the next receive may well succeed.
bool transient_recv_error(const IoError& e) {
  switch (e.os_code) {
    case 0:  // the layer's own errors
    case ECONNREFUSED:
    case ECONNRESET:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EMSGSIZE:
    case ENOBUFS:
    case ENOMEM:
    case EINTR:
      return true;
    default:
      return false;
  }
}

IoError from_asio(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return IoError::from_errno(ec.value());
  return IoError::other(ec.message());
}

// Receive errors tried again at once within one poll; after that the receive backs off.
constexpr int kRecvErrorsPerPoll = 4;
constexpr auto kMaxRecvBackoff = std::chrono::milliseconds(100);

// The runtime socket and the layer state, shared by the receiving side and every sender.
struct Shared {
  Shared(asio::io_context& io, UdpSocketState st, AfterShortBatch a) : sock(io), backoff(io), after_short(a), state(std::move(st)) {}
  asio::ip::udp::socket sock;
  // A receive error that does not go away (memory pressure, say) leaves the socket readable: the
  // receive waits on this timer instead of spinning on the error.
  asio::steady_timer backoff;
  uint32_t recv_errors = 0;  // consecutive; only the receiving side touches it
  const AfterShortBatch after_short;
  // With AfterShortBatch::wait: the last receive returned fewer datagrams than it had room for,
  // so it found the queue empty (an error after some datagrams stays pending and makes the socket
  // ready), and the next poll waits at once. Only the receiving side touches it.
  bool drained = false;
  UdpSocketState state;
  // Serialises wait initiations on the socket object and guards the stored wakers.
  std::mutex mu;
  bool read_waiting = false;
  Waker read_waker;
  // A wait that ended with an error, reported to the next poll.
  std::optional<IoError> read_error;
};

// One pending write-readiness wait of one sender.
struct WriteWait {
  std::mutex mu;
  bool waiting = false;
  std::optional<IoError> error;
  Waker waker;
};

class UdpSender final : public DatagramSender {
 public:
  explicit UdpSender(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  ~UdpSender() override = default;

  std::string debug() const override { return "UdpSender"; }

  Poll<void> poll_send(const Transmit& t, const Waker& waker) override {
    if (wait_) {
      std::optional<IoError> error;
      {
        std::lock_guard lk(wait_->mu);
        if (wait_->waiting) {
          // The stored wait continues, even for another transmit.
          wait_->waker = waker;
          return std::nullopt;
        }
        error = std::move(wait_->error);
      }
      // The wait has ended: its record goes with it (the handler held its own reference), so that a
      // sender that is not waiting holds none.
      wait_.reset();
      if (error) return IoResult<void>(std::unexpected(std::move(*error)));
    }
    for (;;) {
      auto r = s_->state.send(s_->sock.native_handle(), t);
      if (r) return IoResult<void>{};
      if (!is_would_block(r.error())) {
        if (r.error().os_code != EMSGSIZE) s_->state.log_send_error(r.error(), t);
        return IoResult<void>{};
      }
      wait_ = std::make_shared<WriteWait>();
      std::lock_guard lk(wait_->mu);
      wait_->waker = waker;
      wait_->waiting = true;
      std::lock_guard slk(s_->mu);
      s_->sock.async_wait(asio::socket_base::wait_write, [w = wait_](const boost::system::error_code& ec) {
        Waker wk;
        {
          std::lock_guard lk(w->mu);
          w->waiting = false;
          if (ec) w->error = from_asio(ec);
          wk = std::move(w->waker);
          w->waker = Waker{};
        }
        wk.wake_from_handler();
      });
      return std::nullopt;
    }
  }

  std::size_t max_transmit_segments() const override { return s_->state.max_gso_segments(); }

 private:
  std::shared_ptr<Shared> s_;
  // Made when a send finds the socket full, for that wait only: senders are polled by one task at
  // a time, and the wait's handler holds its own reference.
  std::shared_ptr<WriteWait> wait_;
};

// Ends a read wait (readiness or back-off): the next poll receives again.
struct ReadDone {
  std::weak_ptr<Shared> shared;
  void operator()(const boost::system::error_code& ec) const {
    Waker wk;
    {
      auto s = shared.lock();
      if (!s) return;
      std::lock_guard lk(s->mu);
      s->read_waiting = false;
      if (ec && ec != asio::error::operation_aborted) s->read_error = from_asio(ec);
      wk = std::move(s->read_waker);
      s->read_waker = Waker{};
    }
    // A completion handler holding no lock, and no reference to the socket: the owner's pass may
    // run right here, and a pass that drops the socket closes its descriptor there and then. Were
    // the socket kept alive until this returns, its port would stay bound after its owner let it
    // go, and a bind of that port in the same run (a proxy port handed out again) would fail.
    wk.wake_from_handler();
  }
};

class UdpSocket final : public DatagramSocket {
 public:
  explicit UdpSocket(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

  std::string debug() const override {
    return fmt::format("UdpSocket {{ io: udp_socket({}), inner: {} }}", s_->sock.native_handle(), s_->state.debug());
  }

  std::unique_ptr<DatagramSender> create_sender() override { return std::make_unique<UdpSender>(s_); }

  Poll<std::size_t> poll_recv(std::span<const std::span<uint8_t>> bufs, std::span<ReceiveMeta> meta, const Waker& waker) override {
    {
      std::lock_guard lk(s_->mu);
      if (s_->read_error) {
        IoError e = std::move(*s_->read_error);
        s_->read_error.reset();
        return IoResult<std::size_t>(std::unexpected(std::move(e)));
      }
      if (s_->read_waiting) {
        if (!s_->read_waker.will_wake(waker)) s_->read_waker = waker;
        return std::nullopt;
      }
    }
    const std::size_t room = std::min({bufs.size(), meta.size(), BATCH_SIZE});
    for (int attempt = 0; !s_->drained; ++attempt) {
      auto r = s_->state.recv(s_->sock.native_handle(), bufs, meta);
      if (r) {
        s_->recv_errors = 0;
        s_->drained = s_->after_short == AfterShortBatch::wait && *r < room;
        // Only a full batch asks how long it waited: a short one emptied the queue. The first
        // datagram waited longest.
        note_receive(*r, room, fills_batch(*r, room) && queued_long_ago(meta[0].timestamp, realtime_now()));
        return r;
      }
      if (is_would_block(r.error())) break;
      if (!transient_recv_error(r.error())) return r;
      ++s_->recv_errors;
      if (attempt + 1 >= kRecvErrorsPerPoll) {
        const uint32_t doublings = std::min<uint32_t>(s_->recv_errors / kRecvErrorsPerPoll, 7);
        const auto delay = std::min<std::chrono::milliseconds>(std::chrono::milliseconds(int64_t(1) << doublings), kMaxRecvBackoff);
        std::lock_guard lk(s_->mu);
        s_->read_waker = waker;
        s_->read_waiting = true;
        s_->backoff.expires_after(delay);
        s_->backoff.async_wait(ReadDone{s_});
        return std::nullopt;
      }
    }
    s_->drained = false;
    std::lock_guard lk(s_->mu);
    s_->read_waker = waker;
    s_->read_waiting = true;
    // The runtime re-arms the descriptor for this wait (one epoll_ctl), which reports readiness
    // that is already there.
    s_->sock.async_wait(asio::socket_base::wait_read, ReadDone{s_});
    return std::nullopt;
  }

  IoResult<common::SocketAddr> local_addr() const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    if (::getsockname(s_->sock.native_handle(), reinterpret_cast<sockaddr*>(&ss), &len) < 0)
      return std::unexpected(IoError::from_errno(errno));
    auto a = common::SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
    if (!a) return std::unexpected(IoError::other("unexpected address family"));
    return *a;
  }

  std::size_t max_receive_segments() const override { return s_->state.gro_segments(); }
  bool may_fragment() const override { return s_->state.may_fragment(); }

 private:
  std::shared_ptr<Shared> s_;
};

}  // namespace

IoResult<std::unique_ptr<DatagramSocket>> adopt_socket(asio::io_context& io, int fd, const SysOps& ops, AfterShortBatch after_short) {
  auto st = UdpSocketState::create(fd, ops);
  if (!st) {
    ::close(fd);
    return std::unexpected(st.error());
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) < 0) {
    auto e = IoError::from_errno(errno);
    ::close(fd);
    return std::unexpected(e);
  }
  auto shared = std::make_shared<Shared>(io, std::move(*st), after_short);
  boost::system::error_code ec;
  shared->sock.assign(ss.ss_family == AF_INET ? asio::ip::udp::v4() : asio::ip::udp::v6(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(from_asio(ec));
  }
  return std::unique_ptr<DatagramSocket>(std::make_unique<UdpSocket>(std::move(shared)));
}

}  // namespace velk_udp
