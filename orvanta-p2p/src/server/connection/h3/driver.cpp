#include "orvanta-p2p/server/connection/h3/driver.hpp"

#include <fmt/format.h>

#include "common/fatal.hpp"
#include "common/log.hpp"
#include "common/peer_text.hpp"
#include "http3/codes.hpp"
#include "masque-proto/proxy/request.hpp"
#include "orvanta-p2p/server/connection/inbox.hpp"
#include "orvanta-p2p/server/connection/signal_channel.hpp"
#include "orvanta-p2p/server/connection/signal_path.hpp"

namespace orvanta_p2p::server::connection::h3 {

using common::async::Waker;
using common::log::kv;
using proto::server::connection::PeerEvent;

namespace {

PeerConnectionError from_h3(http3::Error e) {
  H3Error::Scope scope = e.is_connection_level() ? H3Error::Scope::Connection : H3Error::Scope::Stream;
  return PeerConnectionError::from_h3(H3Error{scope, box_error(std::move(e))});
}

void accept_signal(H3PeerState& st, http3::Request& req) {
  const uint64_t id = req.stream_id;
  auto claim = st.protocol.accept_signal_request(req.head.headers, id);
  if (!claim) {
    st.pending_response.queue_plain(std::move(req.stream), proto::server::connection::status(claim.error()),
                                    response_deadline(st));
    return;
  }
  st.signal_stream.emplace<SignalPresent>(SignalPresent{std::move(req.stream), masque_proto::BegunCapsule{}});
  std::optional<common::SocketAddr> observed;
  if (auto at = path_addresses(st.quic, st.paths)) observed = at->remote;
  signal_channel_opened(st, observed, id, kLogTarget);
  auto ok = proto::server::connection::signal_ok_response();
  queue_signal_response(st, http3::ResponseHead{ok.status, std::move(ok.headers)});
}

// Returns true for a MASQUE request (its response goes out from the next pass on).
bool route(H3PeerState& st, http3::Request& req) {
  switch (route_request(st.protocol, req.head.headers, req.head.method, req.head.path_without_query())) {
    case RequestRoute::Signal:
      accept_signal(st, req);
      return false;
    case RequestRoute::Tunnel:
      accept_masque_h3(st, req.stream_id, req.head, std::move(req.stream));
      return true;
    case RequestRoute::NotFound:
      break;
  }
  st.pending_response.queue_plain(std::move(req.stream), 404, response_deadline(st));
  return false;
}

// What the request step did.
struct RequestStep {
  bool progress = false;
  // A MASQUE request was routed: its response goes out from the next pass on.
  bool skip_response = false;
};

// Takes the next request and routes it; while a response is pending, only keeps the request
// streams read (their heads stay bounded), and the request waits for a later pass.
RequestStep next_request(H3PeerState& st, const Waker& self) {
  const bool take = st.pending_response.empty();
  auto outcome = take ? st.h3_conn.poll_accept_request(self) : st.h3_conn.poll_intake(self);
  if (!outcome) return {};
  if (auto* req = std::get_if<http3::Request>(&*outcome)) {
    ORV_TRACE(kLogTarget, "Received HTTP request", kv("stream_id", HttpStreamId{req->stream_id}));
    if (route(st, *req)) return {.progress = true, .skip_response = true};
    return {};
  }
  // The connection's end closes the record once the tunnels have taken what the peer sent before
  // it (a close now would drop them with it); each ends by itself once its stream has nothing
  // left and its targets took its datagrams, and the pass after that finds the end again.
  if (masque_holds_peer_input(st)) {
    st.masque_state.tunnels->input_ended = true;
    return {};
  }
  if (std::holds_alternative<http3::NoMoreRequests>(*outcome)) {
    if (!st.closed()) {
      ORV_TRACE(kLogTarget, "Connection closed while reading next HTTP request");
      H3PeerConnection::record_close(st, PeerConnectionError(PeerConnectionError::ConnectionClosed{}));
    }
    return {};
  }
  auto& e = std::get<http3::Error>(*outcome);
  if (!e.is_connection_level()) {
    // The HTTP/3 layer refused that stream and answered it: the connection, its signalling and its
    // tunnels go on, and the other request streams are read in the next pass.
    ORV_DEBUG(kLogTarget, fmt::format("HTTP request refused: {}", common::log::peer_text(e.display())));
    return {.progress = true};
  }
  if (!st.closed()) {
    ORV_TRACE(kLogTarget, fmt::format("Failed to read next HTTP request: {}", common::log::peer_text(e.display())));
    H3PeerConnection::record_failure(st, from_h3(std::move(e)));
  }
  return {};
}

// Sends the pending response head, if any.
bool pending_response(H3PeerState& st, const Waker& self) {
  auto& r = st.pending_response;
  if (r.empty()) return false;
  auto& p = *r.parts;
  if (!p.send) {
    if (!p.stream || !p.head) common::fatal("a pending response without its stream or head");
    if (p.deadline && st.masque->executor) {
      p.send.emplace(std::move(*p.stream), std::move(*p.head), *p.deadline,
                     std::make_unique<common::async::PollTimer>(*st.masque->executor));
    } else {
      p.send.emplace(std::move(*p.stream), std::move(*p.head));
    }
    p.stream.reset();
    p.head.reset();
  }
  auto done = p.send->poll(self);
  if (!done) return false;
  const ResponseKind kind = p.kind;
  const uint64_t id = p.stream_id;
  r = PendingResponse{};
  if (std::holds_alternative<http3::SendResponse::Sent>(done->outcome)) {
    mount_masque_tunnel_h3(st, std::move(done->stream), kind, id, true);
    ORV_TRACE(kLogTarget, "HTTP response sent");
    return true;
  }
  // The stream's sending side is reset (by us at the deadline, or by the peer's stop): it carries
  // nothing more, so a /signal stream ends the signalling channel instead of going back into its
  // slot.
  const bool signal = kind == ResponseKind::Kept && id == st.protocol.signal_stream_id &&
                      !std::holds_alternative<std::monostate>(st.signal_stream);
  if (std::holds_alternative<http3::SendResponse::TimedOut>(done->outcome)) {
    if (kind == ResponseKind::Kept && !signal) {
      ORV_DEBUG(kLogTarget, "The client never took the response for its MASQUE tunnel", kv("stream_id", HttpStreamId{id}));
      mount_masque_tunnel_h3(st, std::move(done->stream), kind, id, false);
    } else {
      ORV_DEBUG(kLogTarget, "The client never took the HTTP response", kv("stream_id", HttpStreamId{id}));
      if (signal) close_signal_stream(st);
    }
    return true;
  }
  auto& e = std::get<http3::Error>(done->outcome);
  if (!e.is_connection_level()) {
    // The peer stopped or reset this one stream: it alone ends.
    ORV_DEBUG(kLogTarget, fmt::format("HTTP response not sent: {}", e.display()), kv("stream_id", HttpStreamId{id}));
    if (signal) {
      close_signal_stream(st);
    } else {
      mount_masque_tunnel_h3(st, std::move(done->stream), kind, id, false);
    }
    return true;
  }
  mount_masque_tunnel_h3(st, std::move(done->stream), kind, id, false);
  if (!st.closed()) {
    ORV_TRACE(kLogTarget, fmt::format("Failed to send HTTP response: {}", e.display()));
    H3PeerConnection::record_failure(st, PeerConnectionError(PeerConnectionError::StreamError{box_error(std::move(e))}));
  }
  return true;
}

// The /signal stream over its HTTP/3 request stream, for one pass under the record's lock. The
// stream leaves its slot while its 200 or a capsule write has it.
class H3SignalIo final : public SignalStreamIo {
 public:
  explicit H3SignalIo(H3PeerState& st) : st_(st) {}

  masque_proto::BegunCapsule* read_input() override {
    auto* present = std::get_if<SignalPresent>(&st_.signal_stream);
    return present ? &present->begun : nullptr;
  }
  uint64_t stream_id() const override { return std::get<SignalPresent>(st_.signal_stream).stream.id(); }
  std::optional<SignalRead> poll_read(const Waker& self) override {
    auto& stream = std::get<SignalPresent>(st_.signal_stream).stream;
    auto r = stream.poll_data(self);
    if (!r) return std::nullopt;
    if (!*r) {
      ORV_TRACE(kLogTarget, fmt::format("failed to read signal stream: {}", r->error().display()),
                kv("stream_id", HttpStreamId{stream.id()}));
      return SignalFailed{};
    }
    if (!**r) return SignalEnd{};
    return SignalRead(std::move(**r).value());
  }
  common::SourceBudget& capsule_budget() const override { return *st_.masque->budgets.capsules; }
  const common::IpAddr& source() const override { return st_.source; }
  // A closed record reads what the connection still holds in this pass, and no more.
  bool input_ended() const override { return st_.closed(); }

  bool open() const override { return !std::holds_alternative<std::monostate>(st_.signal_stream); }
  bool ready_to_send() const override { return std::holds_alternative<SignalPresent>(st_.signal_stream); }
  void start_write(common::Bytes capsule) override {
    SignalPresent sig = std::move(std::get<SignalPresent>(st_.signal_stream));
    st_.signal_stream.emplace<SignalTaken>();
    if (!st_.signal_writer) st_.signal_writer = std::make_unique<std::optional<SignalWrite>>();
    st_.signal_writer->emplace(SignalWrite{std::move(sig.stream), std::move(sig.begun), std::move(capsule), false});
  }
  bool write_pending() const override { return st_.signal_writer && st_.signal_writer->has_value(); }
  std::optional<bool> poll_write(const Waker& self, common::Instant now) override;

  void end() override { close_signal_stream(st_); }
  void cancel() override {
    auto& stream = std::get<SignalPresent>(st_.signal_stream).stream;
    stream.reset(http3::code::H3_REQUEST_CANCELLED);
    stream.stop_sending(http3::code::H3_REQUEST_CANCELLED);
    close_signal_stream(st_);
  }

 private:
  H3PeerState& st_;
};

std::optional<bool> H3SignalIo::poll_write(const Waker& self, common::Instant) {
  auto& w = **st_.signal_writer;
  const HttpStreamId sid{w.stream.id()};
  if (!w.started) {
    ORV_TRACE(kLogTarget, "Sending stream data payload", kv("stream_id", sid));
    w.started = true;
  }
  auto r = w.stream.poll_send_data(w.payload, self);
  if (!r) return std::nullopt;
  ORV_TRACE(kLogTarget, "Stream data payload sent", kv("stream_id", sid));
  SignalWrite done = std::move(w);
  st_.signal_writer->reset();
  if (!*r) {
    ORV_TRACE(kLogTarget, fmt::format("Failed to send signal stream data: {}", r->error().display()), kv("stream_id", sid));
    return false;
  }
  ORV_TRACE(kLogTarget, "Signal stream data sent", kv("stream_id", sid));
  if (!std::holds_alternative<std::monostate>(st_.signal_stream) && st_.protocol.signal_stream_id == sid.value) {
    st_.signal_stream.emplace<SignalPresent>(SignalPresent{std::move(done.stream), std::move(done.begun)});
  }
  return true;
}

// Reads /signal capsules from the peer.
SignalStep signal_reader(H3PeerState& st, const Waker& self, common::Instant now) {
  H3SignalIo io(st);
  return read_signal(io, st.protocol, kSignalReadsPerPass, self, now, kLogTarget);
}

// The capsule the /signal stream is in the middle of, in its slot or out with a write.
const masque_proto::BegunCapsule* signal_begun(const H3PeerState& st) {
  if (const auto* present = std::get_if<SignalPresent>(&st.signal_stream)) return &present->begun;
  if (st.signal_writer && st.signal_writer->has_value()) return &(*st.signal_writer)->begun;
  return nullptr;
}

// Gives up the capsule /signal is in the middle of and cancels the channel: the stream, in its
// slot or out with a write (whose capsule goes with it), is reset and stopped with
// H3_REQUEST_CANCELLED. The connection goes on.
void cancel_signal(H3PeerState& st, SignalGiveUp why) {
  if (auto* present = std::get_if<SignalPresent>(&st.signal_stream)) {
    signal_capsule_given_up(present->begun, present->stream.id(), why, kLogTarget);
    H3SignalIo(st).cancel();
    return;
  }
  if (!st.signal_writer || !st.signal_writer->has_value()) return;
  SignalWrite& w = **st.signal_writer;
  signal_capsule_given_up(w.begun, w.stream.id(), why, kLogTarget);
  w.stream.reset(http3::code::H3_REQUEST_CANCELLED);
  w.stream.stop_sending(http3::code::H3_REQUEST_CANCELLED);
  st.signal_writer->reset();
  close_signal_stream(st);
}

// A granted capsule that falls behind while the stream is out with a write (the peer takes none
// of it either) ends the channel all the same, the write with it: the reader, which acts on a
// stall in the slot, does not see the stream until the write is done.
bool cancel_stalled_while_writing(H3PeerState& st, common::Instant now) {
  if (!st.signal_writer || !st.signal_writer->has_value()) return false;
  if (!(*st.signal_writer)->begun.stalled(now)) return false;
  cancel_signal(st, SignalGiveUp::Stalled);
  return true;
}

// The peer answered no probe while streams waited on it: each of them ends with what its capsule
// held or waited for in the capsule budget (/signal cancelled, a tunnel ended); the connection, its
// other streams and tunnels are left to its idle timeout.
void give_up_awaited_capsules(H3PeerState& st) {
  const masque_proto::BegunCapsule* begun = signal_begun(st);
  if (begun && begun->claimed()) cancel_signal(st, SignalGiveUp::Unanswered);
  if (st.masque_state.tunnels) st.masque_state.tunnels->proxy.end_tunnels_waiting_on_a_stream();
}

// The connection's /signal writer for one pass over `io`.
SignalWriter writer_of(H3SignalIo& io, H3PeerState& st) {
  return SignalWriter{.io = io, .queue = st.signal_queue, .budget = kWriterTurnsPerPass, .log_target = kLogTarget};
}

// Writes queued capsules to /signal. `more`: the turns ran out with capsules left.
SignalStep signal_writer(H3PeerState& st, const Waker& self, common::Instant now) {
  H3SignalIo io(st);
  return write_signal(writer_of(io, st), self, now);
}


// Messages from the server endpoint. The progress flag, or the error that ends the driver.
std::expected<bool, PeerConnectionError> inbox(H3PeerState& st, const Waker& self, common::Instant now) {
  if (!st.inbox) return false;
  H3SignalIo io(st);
  return drain_inbox(
      InboxDrain{.inbox = st.inbox,
                 .writer = writer_of(io, st),
                 .signal_budget = *st.masque->budgets.signals,
                 .peer = st.protocol.pk},
      [&] {
        H3PeerConnection::record_close(st, PeerConnectionError(PeerConnectionError::ConnectionClosed{}));
        st.quic.close(wire::VarInt(), {});
      },
      self, now);
}

// Paths of the QUIC connection opened, abandoned or given a status by the peer.
bool path_events(H3PeerState& st, const Waker& self) {
  bool progress = false;
  while (st.path_events) {
    auto item = st.path_events->poll_next(self);
    if (!item) break;
    progress = true;
    if (auto missed = item->lagged()) {
      ORV_TRACE(kLogTarget, "Lagged while observing QUIC path events", kv("skipped", *missed));
      continue;
    }
    if (item->closed()) {
      st.path_events.reset();
      break;
    }
    std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, velk::PathOpened>) {
            st.paths.try_emplace(e.id);
          } else if constexpr (std::is_same_v<E, velk::PathAbandoned> || std::is_same_v<E, velk::PathDiscarded>) {
            st.paths.erase(e.id);
          } else if constexpr (std::is_same_v<E, velk::PeerPathStatus>) {
            if (auto* status = st.paths.find_value(e.id)) *status = e.status;
          }
        },
        *item->item());
  }
  return progress;
}

// The end of a closed connection's driver: the endpoint hears what is queued (Closed among it)
// and the QUIC connection is closed with the recorded reason unless it ended by itself.
DriverResult finish_closed(H3PeerState& st, PeerHandleId id) {
  st.send_events(id);
  if (!st.quic.close_reason()) {
    std::string reason = st.close_reason ? st.close_reason->display() : std::string("connection closed");
    st.quic.close(wire::VarInt::from_u32(1),
                  std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(reason.data()), reason.size()));
  }
  return DriverResult{};
}

}  // namespace

void queue_signal_response(H3PeerState& st, http3::ResponseHead head) {
  auto& p = st.pending_response;
  if (!p.empty()) common::fatal("must not queue multiple HTTP responses");
  if (std::holds_alternative<std::monostate>(st.signal_stream)) return;
  auto* present = std::get_if<SignalPresent>(&st.signal_stream);
  if (!present) common::fatal("signal stream must be present when queueing HTTP response");
  p.queue(ResponseKind::Kept, std::move(present->stream), std::move(head), response_deadline(st));
  st.signal_stream.emplace<SignalTaken>();
}

void close_signal_stream(H3PeerState& st) {
  if (!std::holds_alternative<std::monostate>(st.signal_stream)) st.protocol.push_event(PeerEvent::SignalClosed{});
  st.signal_queue.clear();
  st.signal_stream.emplace<std::monostate>();
}

std::optional<DriverResult> H3PeerDriver::poll(const Waker& self) {
  auto l = record_->lock();
  return poll_locked(*l, l, self);
}

std::optional<DriverResult> H3PeerDriver::poll_locked(H3PeerState& st, H3PeerConnection::Locked& l, const Waker& self) {
  // A connection closed since the last pass (its last handle released) takes no more requests:
  // a CONNECT-UDP read now would bind a tunnel socket for nobody.
  if (st.closed()) return finish_closed(st, record_->handle_id());
  const auto now = common::Instant::now();
  // `progress`: the pass did something (the idle release counts from the last such pass).
  // `again`: another pass must follow, because a step stopped at its budget or changed what an
  // earlier step of this pass looked at. Every step that waits registered this task's waker, and a
  // wake-up during the pass gives another pass anyway, so a pass that only took what was ready
  // ends the run: a capsule forwarded costs each driver one pass, not a second one that finds
  // nothing.
  bool progress = false;
  bool again = false;
  auto step = [&](bool did) {
    progress |= did;
    again |= did;
  };

  const RequestStep request = next_request(st, self);
  step(request.progress);
  // A response sent gives the stream back and lets the next request in.
  if (!request.skip_response) step(pending_response(st, self));
  step(cancel_stalled_while_writing(st, now));
  // Out for its response or a write: the reader skips it and has no wake-up registered for it.
  const bool stream_out = !std::holds_alternative<SignalPresent>(st.signal_stream);
  const bool open_when_read = !st.closed();
  const SignalStep read = signal_reader(st, self, now);
  progress |= read.worked;
  again |= read.more;
  step(masque_datagrams(st, self));
  step(masque_tunnels(st, self, now));
  step(masque_local_deliveries(st, self));
  masque_remove_ended(st);
  // Drained until it waits; what it queued is written below.
  auto in = inbox(st, self, now);
  if (!in) return DriverResult(std::unexpect, std::move(in.error()));
  progress |= *in;
  step(path_events(st, self));
  const SignalStep write = signal_writer(st, self, now);
  progress |= write.worked;
  again |= write.more;
  if (stream_out && std::holds_alternative<SignalPresent>(st.signal_stream)) {
    // A write that completed gave the stream back to the reader, which skipped it while it was
    // out: it reads (or registers its wake-up) now.
    const SignalStep reread = signal_reader(st, self, now);
    progress |= reread.worked;
    again |= reread.more;
  }
  if (st.closed()) {
    // A later step saw the connection's end (the datagram reader, when the peer's close came in
    // during this pass): what the peer sent on /signal before it may have come in after the
    // reader looked, and is read now, as when the request step sees the end first.
    if (open_when_read) (void)signal_reader(st, self, now);
    return finish_closed(st, record_->handle_id());
  }
  st.send_events(record_->handle_id());
  // A busy pass owes a release (its due time set by the step); the box goes with the release.
  if (progress && !owed_) owed_ = std::make_unique<OwedRelease>();
  if (owed_ && owed_->idle.step(progress, now)) {
    st.PeerState::release_idle();
    // The /signal stream's room for a write goes too (not while a write has it out).
    if (auto* present = std::get_if<SignalPresent>(&st.signal_stream)) present->stream.release_idle();
    if (st.signal_writer && !st.signal_writer->has_value()) st.signal_writer.reset();
    owed_.reset();
    stall_timer_.reset();
  }
  // Without an executor (no timer) the first idle pass after the due time releases. A run that
  // ends arms the timer even after a busy pass: that pass (a capsule read or forwarded) asks for
  // no other, so it is often the last one before the peer goes quiet, and nothing else would wake
  // the driver to give back what the traffic grew.
  if (!again && owed_ && owed_->idle.due && st.masque->executor) {
    if (!owed_->timer) owed_->timer.emplace(*st.masque->executor);
    if (owed_->timer->poll(*owed_->idle.due, self)) again = true;
  }
  watch_peer_capsules(st, self, again);
  l.end_pass(again, self);
  return std::nullopt;
}

void H3PeerDriver::watch_peer_capsules(H3PeerState& st, const Waker& self, bool& again) {
  const masque_proto::BegunCapsule* begun = signal_begun(st);
  bool waits = (begun && begun->claimed()) || masque_waits_on_a_stream(st);
  if (waits && watching_ && st.quic.poll_peer_unanswered(*unanswered_, self)) {
    give_up_awaited_capsules(st);
    again = true;  // the tunnels that ended are removed in the next pass
    begun = signal_begun(st);
    waits = false;
  }
  if (waits != watching_) {
    watching_ = waits;
    st.quic.watch_peer(waits);
    unanswered_.reset();
    if (waits) {
      unanswered_ = std::make_unique<velk::WaitSlot>();
      (void)st.quic.poll_peer_unanswered(*unanswered_, self);
    }
  }
  // The timer stays until the idle release, so that a run of large capsules makes it once (a wait
  // armed for a capsule that completed since may still wake the driver once, for nothing).
  const std::optional<common::Instant> due = begun ? begun->due() : std::nullopt;
  if (!due || !st.masque->executor) return;
  if (!stall_timer_) stall_timer_ = std::make_unique<common::async::PollTimer>(*st.masque->executor);
  if (stall_timer_->poll(*due, self)) again = true;
}

void log_driver_end(const DriverResult& r) {
  if (!r) ORV_ERROR(kLogTarget, fmt::format("Connection driver I/O error: {}", r.error().display()));
}

}  // namespace orvanta_p2p::server::connection::h3
