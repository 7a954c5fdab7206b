// GCC 12 reports false maybe-uninitialized warnings on moved error variants.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "connection_driver.hpp"

#include <algorithm>

#include "common/fatal.hpp"
#include "common/heap_trim.hpp"
#include "common/log.hpp"
#include "connection_state.hpp"

namespace velk {

namespace app_event = velk_proto::connection::app_event;
namespace stream_event = velk_proto::connection::streams::event;
namespace proto_path_event = velk_proto::connection::path_event;

namespace {

std::optional<velk_udp::EcnCodepoint> udp_ecn(std::optional<velk_proto::EcnCodepoint> e) {
  if (!e) return std::nullopt;
  return velk_udp::EcnCodepoint(uint8_t(*e));
}

void wake_entry(BlockedWakers& blocked, StreamId id) {
  if (auto w = blocked.take(id)) w->wake();
}

void on_stream_event(ConnectionState& s, const velk_proto::connection::streams::StreamEvent& ev) {
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, stream_event::Opened>) {
          s.waits.notify_waiters(wait_incoming(e.dir));
        } else if constexpr (std::is_same_v<T, stream_event::Readable>) {
          wake_entry(s.blocked_readers, e.id);
        } else if constexpr (std::is_same_v<T, stream_event::Writable>) {
          wake_entry(s.blocked_writers, e.id);
        } else if constexpr (std::is_same_v<T, stream_event::Stopped>) {
          wake_entry(s.blocked_writers, e.id);
          // A stream nobody writes to keeps no waker for its stop (QuicSendStream::stopped): the
          // tasks waiting for the peer's streams of its direction hear of it, as an application
          // that reads whatever the peer opens always waits for them.
          s.waits.notify_waiters(wait_incoming(e.id.dir()));
        } else if constexpr (std::is_same_v<T, stream_event::Available>) {
          s.waits.notify_waiters(wait_credit(e.dir));
        }
      },
      ev);
}

void on_path_event(ConnectionState& s, velk_proto::connection::PathEvent& ev) {
  std::visit(
      [&](auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, proto_path_event::Opened>) {
          s.path_events.send(PathOpened{e.id});
        } else if constexpr (std::is_same_v<T, proto_path_event::Abandoned>) {
          s.path_events.send(PathAbandoned{e.id, e.reason});
        } else if constexpr (std::is_same_v<T, proto_path_event::Discarded>) {
          std::shared_ptr<const PathStats> stats =
              e.stats ? std::shared_ptr<const PathStats>(std::move(e.stats)) : std::make_shared<const PathStats>();
          // Handles of the path keep answering with its final statistics.
          if (s.path_registered(e.id)) s.path_handles->retained_stats.insert_or_assign(e.id, *stats);
          s.path_events.send(PathDiscarded{e.id, std::move(stats)});
        } else if constexpr (std::is_same_v<T, proto_path_event::RemoteStatus>) {
          s.path_events.send(PeerPathStatus{e.id, e.status});
        } else if constexpr (std::is_same_v<T, proto_path_event::ObservedAddr>) {
          s.path_events.send(PathObservedAddress{e.id, e.addr});
        }
      },
      ev);
}

void on_app_event(ConnectionState& s, velk_proto::connection::AppEvent& ev) {
  std::visit(
      [&](auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, app_event::Connected>) {
          s.connected = true;
          s.waits.notify_waiters(kWaitConnected);
        } else if constexpr (std::is_same_v<T, app_event::ConnectionLost>) {
          if (e.reason) s.terminate(std::move(*e.reason));
        } else if constexpr (std::is_same_v<T, app_event::Stream>) {
          on_stream_event(s, e.event);
        } else if constexpr (std::is_same_v<T, app_event::DatagramReceived>) {
          s.waits.notify_waiters(kWaitDatagram);
        } else if constexpr (std::is_same_v<T, app_event::Path>) {
          on_path_event(s, e.event);
        } else if constexpr (std::is_same_v<T, app_event::PeerUnanswered>) {
          s.waits.notify_waiters(kWaitUnanswered);
        }
      },
      ev);
}

// The batch being built, shared by every connection this thread drives: a transmit is handed to
// the socket before the pass ends, so an idle connection holds no buffer of its own.
std::vector<uint8_t>& transmit_scratch() {
  thread_local std::vector<uint8_t> buf;
  return buf;
}

}  // namespace

std::optional<IoResult<void>> ConnectionDriver::poll(const Waker& cx) {
  bool released = false;
  auto r = poll_locked(cx, released);
  // The heap's pages go back with what the connection gave back, outside its lock.
  if (released) common::trim_heap();
  return r;
}

std::optional<IoResult<void>> ConnectionDriver::poll_locked(const Waker& cx, bool& released) {
  ConnectionState& s = conn_.state();
  StateLock lk(s);
  auto& c = *s.conn;
  // Work left for another pass at once: events or transmits beyond this pass's budget, or a
  // timeout handled in it.
  bool keep_going = false;

  // Events from the endpoint, a bounded number per pass: a flood of received datagrams must not
  // hold back transmits and timers.
  // Whether this pass handled an event or sent something: a quiet connection gives back what its
  // traffic grew once it has been quiet for kIdleRelease.
  bool active = false;
  for (std::size_t n = 0;; ++n) {
    if (n == kMaxDriverEventsPerPass) {
      keep_going = true;
      break;
    }
    auto r = s.driver_events.poll_recv(cx);
    if (!r) break;
    if (!*r) {
      // A connection that already ended keeps the reason it ended with.
      if (!s.error) s.terminate(velk_proto::TransportError::internal_error("endpoint driver future was dropped"));
      return IoResult<void>{};
    }
    ConnectionDriverEvent ev = std::move(**r);
    active = true;
    if (auto* close = std::get_if<ConnectionDriverEvent::Close>(&ev.value)) {
      // The endpoint is closing. A handshake still in progress is dropped right after its close
      // goes out: a shutdown must not wait out the closing periods of attempts that may be forged.
      velk_proto::Close reason(velk_proto::ApplicationClose{close->code, close->reason});
      if (c.is_handshaking()) c.close_at_once(s.runtime->now(), std::move(reason));
      else c.close(s.runtime->now(), std::move(reason));
      if (!s.error) s.terminate(velk_proto::ConnectionError::locally_closed());
      s.wake_driver();
    } else {
      c.on_endpoint_event(std::move(std::get<velk_proto::ConnectionEvent>(ev.value)));
    }
  }

  // A handshake whose place among the server's handshakes in progress went to a newcomer ends at
  // once, its place back already: its peer is told (CONNECTION_REFUSED, so that a real client may
  // try again at once rather than at its timeout) and the connection is dropped right after, as
  // a shutdown drops handshakes. One datagram, no closing period: no unbounded work per eviction.
  // Its application hears of it as of a handshake past its deadline (the places said whose
  // handshake went and why).
  if (c.is_handshaking() && c.poll_place_lost(cx)) {
    c.close_at_once(s.runtime->now(), velk_proto::Close(velk_proto::TransportError::connection_refused(
                                          "too many handshakes in progress")));
    if (!s.error) s.terminate(velk_proto::ConnectionError::timed_out());
    active = true;
  }

  // Transmits, within the pass's budget. A batch the socket did not take is sent first next time
  // and was counted when it was built.
  {
    const Instant now = s.runtime->now();
    // A segmented send is one UDP payload's worth at most, however large the path's datagrams.
    const std::size_t mtu = std::max<std::size_t>(c.current_mtu(), 1);
    const std::size_t segments = std::clamp<std::size_t>(velk_udp::MAX_UDP_PAYLOAD / mtu, 1,
                                                         std::min(s.sender->max_transmit_segments(), kMaxSegmentsPerSend));
    std::size_t count = 0;
    for (;;) {
      velk_proto::Transmit t;
      std::vector<uint8_t>* buf = &transmit_scratch();
      const bool held = static_cast<bool>(s.held_batch);
      if (held) {
        t = s.held_batch->transmit;
        buf = &s.held_batch->bytes;
      } else {
        auto next = c.next_transmit(now, segments, *buf);
        if (!next) break;
        t = *next;
        if (t.segment_size) {
          if (*t.segment_size == 0) common::fatal("segment size must be non-zero");
          count += (t.size + *t.segment_size - 1) / *t.segment_size;
        } else {
          count += 1;
        }
      }
      velk_udp::Transmit ut{t.destination, udp_ecn(t.ecn), std::span<const uint8_t>(buf->data(), t.size),
                            t.segment_size, t.src_ip, {}};
      auto sent = s.sender->poll_send(ut, cx);
      if (!sent) {
        // The socket wakes the driver when it is writable again; the batch waits in the
        // connection's own buffer, held only while it waits.
        if (!held) s.held_batch.emplace(ConnectionState::HeldBatch{t, std::vector<uint8_t>(buf->begin(), buf->begin() + std::ptrdiff_t(t.size))});
        break;
      }
      if (held) s.held_batch.reset();
      if (!*sent) {
        // The socket can no longer be driven. The connection ends here, so that nobody waits for
        // it, and the endpoint stops counting it as live.
        IoError e = sent->error();
        s.terminate(velk_proto::TransportError::internal_error(fmt::format("I/O error: {}", e.display())));
        s.report_draining();
        s.driver_events = {};  // datagrams routed to it from now on are dropped
        return IoResult<void>(std::unexpected(std::move(e)));
      }
      active = true;
      if (count >= kMaxDatagramsPerPass) {
        keep_going = true;
        break;
      }
    }
  }

  // Timers, and the release of what a quiet connection no longer needs.
  const Instant timer_now = s.runtime->now();
  if (active) {
    s.idle_release_at = common::saturating_deadline(timer_now, kIdleRelease);
  } else if (s.idle_release_at && timer_now >= *s.idle_release_at) {
    s.idle_release_at.reset();
    s.release_idle_memory();
    released = true;
  }
  auto deadline = c.next_timeout();
  if (s.idle_release_at && (!deadline || *s.idle_release_at < *deadline)) deadline = s.idle_release_at;
  if (!deadline) {
    s.timer_set = false;
  } else {
    const Instant now = timer_now;
    if (now >= *deadline) {
      c.on_timeout(now);
      s.timer_set = false;
      keep_going = true;
    } else {
      if (!s.timer) s.timer = s.runtime->create_timer(*deadline);
      else if (!s.timer_set || s.timer_at != *deadline) s.timer->reset(*deadline);
      s.timer_at = *deadline;
      s.timer_set = true;
      if (s.timer->poll(cx)) {
        c.on_timeout(s.runtime->now());
        s.timer_set = false;
        keep_going = true;
      }
    }
  }

  // Endpoint events, in the order the connection queued them.
  while (auto e = c.poll_endpoint_events()) {
    if (e->is_draining()) s.draining_reported = true;
    if (e->is_drained()) s.drained_reported = true;
    s.endpoint_events.send({s.handle(), std::move(*e)});
  }

  // Application events.
  while (auto ev = c.poll()) on_app_event(s, *ev);

  if (c.is_drained()) {
    if (!s.error) common::fatal("drained connections always have an error");
    return IoResult<void>{};
  }
  if (keep_going) cx.wake();
  else s.driver_waker = cx;
  return std::nullopt;
}

void spawn_connection_driver(RuntimeBinding& runtime, const QuicConnection& first) {
  // The driver lives in the task's body itself, not in a record of its own beside it.
  runtime.spawn([driver = ConnectionDriver(first)](const Waker& self) mutable {
    auto r = driver.poll(self);
    if (!r) return false;
    driver.release();
    if (!*r) ORV_ERROR(kConnectionTarget, fmt::format("I/O error: {}", r->error().display()));
    return true;
  });
}

}  // namespace velk
