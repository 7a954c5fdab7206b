#pragma once
// The parts of one mounted tunnel that are the same over HTTP/2 and HTTP/3: the tunnel's proxy
// socket and its sender, the send the socket has not taken yet, the flush of the tunnel's transmit
// queue towards its targets, the client's capsule stream, the tunnel's timer, and the round of I/O
// each poll runs (`poll_round`), with only the reading and writing of the request stream left to
// the transport.
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/async/waker.hpp"
#include "common/bytes.hpp"
#include "common/io_error.hpp"
#include "common/socket_addr.hpp"
#include "common/time.hpp"
#include "masque-proto/capsule_budget.hpp"
#include "masque-proto/proxy/pool.hpp"
#include "masque-proto/proxy/tunnel.hpp"
#include "masque/proxy/io.hpp"
#include "masque/proxy/recv_batch.hpp"
#include "velk-udp/datagram_socket.hpp"

namespace common::async {
class PollTimer;
}

namespace masque::proxy::tunnel {

// A flush towards the targets stops once this many datagrams went out in one call; a batch
// received from the socket is flushed towards the client after as many.
inline constexpr std::size_t kTargetFlushDatagrams = 32;
inline constexpr int kReceiveRounds = 8;
// Stream chunks read per poll; the rest follows on the next poll (the tunnel wakes itself).
inline constexpr int kReadChunksPerPoll = 160;

struct StreamEnd {};
// What a read of the tunnel's request stream gives: a chunk, its end, or an error (an I/O error
// carrying the transport's own).
using ReadEvent = std::variant<common::Bytes, StreamEnd, common::IoError>;

struct PollOutcome {
  bool running = false;                  // false: the driver ends and removes the tunnel
  std::optional<common::IoError> error;  // the tunnel failed with this error
};

struct ProxySocketIo {
  std::unique_ptr<velk_udp::DatagramSocket> socket;
  std::unique_ptr<velk_udp::DatagramSender> sender;
  // A batch the socket has not accepted yet; it goes first on the next flush. Its payloads (for a
  // segmented batch) are in `parts`, sent as they are, without gathering.
  std::optional<masque_proto::proxy::TransmitBatch> pending;
  std::vector<common::Bytes> parts;

  ProxySocketIo() = default;
  ProxySocketIo(std::unique_ptr<velk_udp::DatagramSocket> s, std::unique_ptr<velk_udp::DatagramSender> tx)
      : socket(std::move(s)), sender(std::move(tx)) {}

  // Drops the unsent batch (the tunnel is ending).
  void drop_pending() {
    pending.reset();
    parts.clear();
  }
};

// Reports a tunnel's drops for want of room at DEBUG without letting a flood flood the log: the
// first drop at once, then at most one line a second with the totals and the count since the
// last line.
inline constexpr common::Duration kDropLogInterval = std::chrono::seconds(1);
struct DropLog {
  uint64_t reported = 0;  // drops the last line covered
  std::optional<common::Instant> last;
};
void log_drops(DropLog& log, const masque_proto::proxy::Tunnel& tunnel, const common::SocketAddr& endpoint, common::Instant now,
               std::string_view target);

// What a mounted tunnel keeps over either transport; `H2Tunnel` and `H3Tunnel` add the parts of
// their request stream.
struct MountedIo {
  common::SocketAddr own_endpoint;  // the bind address: the driver unregisters and releases it
  ProxySocketIo socket;
  std::vector<common::Bytes> write_chunks;  // what one take of client output handed over
  // Follows the tunnel's earliest deadline; without one (tests) deadlines are checked against
  // the instant each poll is given.
  std::unique_ptr<common::async::PollTimer> timer;
  DropLog drop_log;
  // Capsules of the last chunk read that the tunnel's queues had no room for, or that begin a
  // capsule the capsule budget has not granted yet: decoded before the stream is read on. At most
  // one chunk as the connection hands it over. Over HTTP/2 (one DATA frame's payload, 16 KiB) they
  // are given back to the client's flow-control window only once decoded, so they stay inside the
  // stream's receive window; over HTTP/3 the connection gives the window back as it hands the
  // chunk over, so they are held outside flow control, bounded by that one chunk.
  common::Bytes unread;
  bool finished = false;
  // The client's side failed with this: the tunnel reports it once its last datagrams went out.
  std::optional<common::IoError> failure;

  MountedIo();
  MountedIo(MountedIo&&) noexcept;
  MountedIo& operator=(MountedIo&&) noexcept;
  ~MountedIo();
};

// The limits a transport mounts its tunnels with.
struct MountLimits {
  uint64_t queue_limit = 0;
  uint64_t client_byte_budget = 0;
  uint64_t write_limit = 0;
};

// Mounts an admitted tunnel once its socket is bound and its 200 response sent: own endpoint,
// the transport's limits, and a fresh assignment deadline while no context is registered.
MountedIo mount_io(masque_proto::proxy::Tunnel& tunnel, BoundProxySocket bound,
                   std::unique_ptr<common::async::PollTimer> timer, MountLimits limits, common::Instant now);

// Sends the tunnel's queued datagrams: the pending batch first, then batch after batch until 32
// or more datagrams went out (the task is then woken to go on), the socket is not ready (the
// batch stays pending; the socket wakes the task), or the queue is empty. A failed send drops its
// batch and is returned.
std::optional<common::IoError> flush_to_targets(ProxySocketIo& io, masque_proto::proxy::Tunnel& tunnel,
                                                const common::async::Waker& waker);

// Fires the tunnel's deadlines that have passed, by `now` or by the timer (none: only by `now`);
// stops at the first deadline still ahead, with the timer armed for it.
void timer_step(common::async::PollTimer* timer, masque_proto::proxy::Tunnel& tunnel, const common::async::Waker& waker,
                common::Instant now);

// Feeds a chunk of the client's capsule stream to the tunnel; `chunk` keeps what the tunnel had
// no room or no budget for. A malformed stream ends the tunnel and gives false. `target` is the
// log target of the caller's transport.
bool accept_stream_data(masque_proto::proxy::Tunnel& tunnel, common::Bytes& chunk, common::Instant now,
                        const masque_proto::CapsuleGate& gate, std::string_view target);

// The client ended the capsule stream: a half-read capsule ends the tunnel, otherwise it stops.
void on_stream_end(masque_proto::proxy::Tunnel& tunnel, std::string_view target);

// What one round of a tunnel's I/O runs with: the waker of the task that runs it, the receive
// batch of its thread, the time of the pass, and for the capsule budget the budget, the source
// the connection was admitted from and whether its input has ended (`masque_proto::CapsuleGate`).
struct PollRound {
  const common::async::Waker& waker;
  UdpRecvBatch& batch;
  common::Instant now;
  common::SourceBudget& capsule_budget;
  const common::IpAddr& source;
  bool input_ended = false;
};

// One round of a mounted tunnel's I/O: read the client's capsules into the tunnel, send to the
// targets, receive from the proxy socket (up to 8 batches), write to the client, follow the
// deadline, report drops. `h` is the transport's tunnel record (its `finished` flag, `failure`,
// `socket`, `timer`, `drop_log`, `unread` and `own_endpoint`); `client` reads the request stream
// (`read(waker)`, an optional `ReadEvent`, none while nothing is there), tells whether it holds
// the stream's end back until the client's other input is in (`end_held()`: over HTTP/3 the
// datagrams the connection received before the end and still holds), gives the client's
// flow-control window back for bytes of it the tunnel has taken (`release(n)`) and writes to the
// client (`flush(waker)`, an optional `IoError`).
//
// What the client sent before its end reaches the targets: capsules are decoded only while the
// queues have room for them, so that the stream's flow control, not a full queue, holds a fast
// client back. Once a write to the client fails, nothing more is written to it, but what its
// stream already holds is still read; the tunnel stops taking from the client at the stream's
// end, at an error, or (after a failed write) once the stream has nothing more at hand. It then
// keeps running until the socket has taken the datagrams it holds for the targets, and ends (with
// the client's error, if there was one). A failed send to a target ends it at once.
template <class Handle, class Client>
PollOutcome poll_round(Handle& h, masque_proto::proxy::Tunnel& tunnel, Client& client, const PollRound& pass,
                       std::string_view target) {
  using masque_proto::proxy::TunnelRunState;
  const common::async::Waker& waker = pass.waker;
  UdpRecvBatch& batch = pass.batch;
  const common::Instant now = pass.now;
  auto client_failed = [&](common::IoError e) {
    if (!h.failure) h.failure = std::move(e);
  };
  auto stop_reading = [&] {
    if (tunnel.is_running()) tunnel.run_state = TunnelRunState::Stopped;
  };
  // Gives the client's window back for `n` bytes of its stream that the tunnel took.
  auto release = [&](std::size_t n) {
    if (n > 0) client.release(n);
  };
  // The tunnel ends: the capsules it had no room for are not taken any more, and their window
  // goes back (the connection's as well as the stream's); a capsule begun is dropped, and what the
  // budget granted it goes back.
  auto drop_unread = [&] {
    if (!h.unread.empty()) release(std::exchange(h.unread, common::Bytes{}).size());
    tunnel.stream_buffer.clear();
  };
  auto fail = [&](common::IoError e) {
    h.finished = true;
    return PollOutcome{false, std::move(e)};
  };
  // Writes to the client, unless a write failed before.
  auto flush_client = [&] {
    if (h.failure) return;
    if (auto e = client.flush(waker)) client_failed(std::move(*e));
  };
  auto wind_down = [&]() -> PollOutcome {
    drop_unread();
    if (tunnel.run_state == TunnelRunState::Ending) h.socket.drop_pending();
    if (auto e = flush_to_targets(h.socket, tunnel, waker)) return fail(std::move(*e));
    // The last output goes out once more before the driver removes the tunnel.
    flush_client();
    timer_step(h.timer.get(), tunnel, waker, now);
    // The socket, or the flush that stopped after its share, wakes the task for the rest.
    if (h.socket.sender && (h.socket.pending || !tunnel.transmit_queue.empty())) return PollOutcome{true, std::nullopt};
    h.finished = true;
    return PollOutcome{false, std::exchange(h.failure, std::nullopt)};
  };
  // The client's capsules, up to the poll's share; a target's failure is returned.
  auto read_client = [&]() -> std::optional<PollOutcome> {
    for (int chunks = 0;; ++chunks) {
      if (!tunnel.is_running()) break;
      if (chunks == kReadChunksPerPoll) {
        waker.wake();
        break;
      }
      // The stream is flow-controlled: rather than overrun the transmit queue (and shed what the
      // client sent), send what is queued, and leave the rest of the stream unread, its window
      // closed, until the socket takes more (the socket, or the flush when it stopped after its
      // share, wakes the task).
      if (h.socket.sender && tunnel.transmit_queue.size() >= tunnel.queue_limit / 2) {
        if (auto e = flush_to_targets(h.socket, tunnel, waker)) return fail(std::move(*e));
        if (tunnel.transmit_queue.size() >= tunnel.queue_limit / 2) break;
      }
      // What an earlier chunk left goes first.
      std::optional<ReadEvent> ev;
      if (h.unread.empty()) {
        ev = client.read(waker);
      } else {
        ev.emplace(std::exchange(h.unread, common::Bytes{}));
      }
      if (!ev) {
        // All it held is taken, unless its end waits for input still to come (`end_held`).
        if (h.failure && !client.end_held()) stop_reading();
        break;
      }
      if (auto* chunk = std::get_if<common::Bytes>(&*ev)) {
        // One chunk may carry hundreds of small capsules: those the queues have no room for (or a
        // capsule the budget holds back) stay unread, their window closed, and go first on the
        // next round.
        const std::size_t read = chunk->size();
        const masque_proto::CapsuleGate gate{pass.capsule_budget, pass.source, waker, pass.input_ended};
        const bool well_formed = accept_stream_data(tunnel, *chunk, now, gate, target);
        release(read - chunk->size());
        if (!well_formed) break;
        h.unread = std::move(*chunk);
        flush_client();
        // Not even one capsule had room (a full local-delivery queue: its hand-over in this pass
        // wakes the task), or the budget holds the next back (its grant wakes the task).
        if (!h.unread.empty() && h.unread.size() == read) break;
      } else if (std::holds_alternative<StreamEnd>(*ev)) {
        on_stream_end(tunnel, target);
        break;
      } else {
        client_failed(std::move(std::get<common::IoError>(*ev)));
        stop_reading();
        break;
      }
    }
    return std::nullopt;
  };
  // A write to the client failed: what its stream holds still goes to the targets.
  auto client_gone = [&]() -> PollOutcome {
    if (auto o = read_client()) return std::move(*o);
    if (!tunnel.is_running()) return wind_down();
    // It stopped at its share, or the socket holds it back: the next poll reads on.
    if (auto e = flush_to_targets(h.socket, tunnel, waker)) return fail(std::move(*e));
    return PollOutcome{true, std::nullopt};
  };
  auto round = [&]() -> PollOutcome {
    if (h.finished) return {};
    if (!tunnel.is_running()) return wind_down();
    if (auto o = read_client()) return std::move(*o);
    if (!tunnel.is_running()) return wind_down();
    if (h.failure) return client_gone();

    if (auto e = flush_to_targets(h.socket, tunnel, waker)) return fail(std::move(*e));

    int rounds = 0;
    while (rounds < kReceiveRounds) {
      if (!tunnel.client_queue.empty()) {
        flush_client();
        if (h.failure) return client_gone();
        // The client is not taking what it has: leave the socket alone until it does.
        if (!tunnel.client_queue.empty()) break;
      }
      auto received = batch.prepare(*h.socket.socket, waker);
      if (!received) break;
      if (!*received) return fail(std::move(received->error()));
      UdpRecvBatch::Cursor cursor{**received};
      std::size_t n = 0;
      while (auto d = batch.next_datagram(cursor)) {
        // The one copy of the payload: into the buffer that goes to the client.
        tunnel.relay_to_client(d->source, d->bytes);
        if (++n % kTargetFlushDatagrams == 0) flush_client();
      }
      ++rounds;
      flush_client();
      if (h.failure) return client_gone();
    }
    if (rounds == kReceiveRounds) waker.wake();

    flush_client();
    if (h.failure) return client_gone();
    timer_step(h.timer.get(), tunnel, waker, now);
    return PollOutcome{!h.finished && tunnel.is_running(), std::nullopt};
  };
  PollOutcome out = round();
  if (!out.running) drop_unread();
  log_drops(h.drop_log, tunnel, h.own_endpoint, now, target);
  return out;
}

}  // namespace masque::proxy::tunnel
