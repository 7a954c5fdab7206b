#include "orvanta-p2p/server/connection/h2/driver.hpp"

#include <algorithm>

#include "common/heap_trim.hpp"
#include "common/log.hpp"
#include "common/peer_text.hpp"
#include "masque-proto/proxy/request.hpp"
#include "masque/proxy/tunnel/h2_streams.hpp"
#include "orvanta-p2p/server/client_version.hpp"
#include "orvanta-p2p/server/connection/inbox.hpp"
#include "orvanta-p2p/server/connection/signal_channel.hpp"
#include "orvanta-p2p/server/connection/signal_path.hpp"

namespace orvanta_p2p::server::connection::h2 {

using common::async::Waker;
using common::log::kv;
using proto::server::connection::PeerEvent;

namespace {

// A refusal: the head with end of stream, then the stream is given up.
bool refuse(H2PeerConnection& rec, H2PeerState& st, uint64_t id, uint16_t status) {
  bool ok = rec.send_h2_response(st, id, ResponseHead{status, {}}, true);
  if (st.connection) st.connection->drop_stream(id);
  return ok;
}

bool accept_signal(H2PeerConnection& rec, H2PeerState& st, H2Request& req) {
  uint64_t id = req.stream_id;
  auto claim = st.protocol.accept_signal_request(req.headers, id);
  if (!claim) return refuse(rec, st, id, proto::server::connection::status(claim.error()));
  st.signal.emplace(H2SignalStream{HttpStreamId{id}, masque_proto::BegunCapsule{}, true, false});
  signal_channel_opened(st, rec.remote_address, id, kLogTarget);
  auto ok = proto::server::connection::signal_ok_response();
  if (!rec.send_h2_response(st, id, ResponseHead{ok.status, std::move(ok.headers)}, false)) {
    H2PeerConnection::close_signal_stream(st);
    return false;
  }
  if (st.signal && st.connection) {
    st.connection->reserve_capacity(id, kSignalMinReserve);
    st.signal->send = true;
  }
  return true;
}

// CONNECT-UDP acceptance: admission and socket bind, the 2xx, then the tunnel is mounted (send
// capacity reserved, endpoint registered for local delivery). A refusal is answered and the
// connection goes on.
bool accept_tunnel(H2PeerConnection& rec, H2PeerState& st, H2Request& req) {
  namespace th2 = masque::proxy::tunnel::h2;
  const uint64_t id = req.stream_id;
  const bool sf = masque_proto::proxy::structured_address_form(
      st.protocol.settings->proxy_public_address_format, is_legacy_client(st.protocol.client_description));
  std::optional<std::string_view> protocol;
  if (req.protocol) protocol = *req.protocol;
  H2TunnelState& ts = st.made_tunnels();
  auto admitted = th2::admit_tunnel(
      ts.proxy, th2::TunnelSources{st.masque->pool, st.masque->adopt},
      th2::TunnelRequest{rec.peer_key().bytes, id, masque_proto::proxy::BindRequestHead{req.method, req.path, req.headers},
                         protocol, sf},
      common::Instant::now());
  if (!admitted) return refuse(rec, st, id, admitted.error());
  if (!rec.send_h2_response(st, id, ResponseHead{admitted->response.status, std::move(admitted->response.headers)}, false)) {
    ts.abandon(*st.masque->pool, id, std::move(admitted->bound));
    return false;
  }
  std::unique_ptr<common::async::PollTimer> timer;
  if (st.masque->executor) timer = std::make_unique<common::async::PollTimer>(*st.masque->executor);
  th2::StreamsOf<H2ServerConnection> streams(*st.connection);
  ts.mounted.mount_tunnel(
      th2::H2TunnelParts{.proxy = ts.proxy,
                         .streams = streams,
                         .delivery = *st.masque->delivery,
                         .pool = *st.masque->pool,
                         .capsule_budget = *st.masque->budgets.capsules,
                         .source = st.source},
      id, std::move(*admitted), std::move(timer), common::Instant::now());
  // Capsules go to the client whole, so one larger than the window the client keeps open on a
  // stream would wait at the head of the queue for good and stop the tunnel: such datagrams are
  // shed instead.
  if (auto* t = ts.proxy.find(id)) {
    t->max_client_write = std::min<uint64_t>(t->max_client_write, st.connection->peer_initial_window());
  }
  return true;
}

// Returns false when a response could not be sent (the connection is then closed).
bool route(H2PeerConnection& rec, H2PeerState& st, H2Request& req) {
  switch (route_request(st.protocol, req.headers, req.method, req.path)) {
    case RequestRoute::Signal:
      return accept_signal(rec, st, req);
    case RequestRoute::Tunnel:
      return accept_tunnel(rec, st, req);
    case RequestRoute::NotFound:
      break;
  }
  return refuse(rec, st, req.stream_id, 404);
}

// Whether what the peer sent still waits for its reader: bytes in the /signal stream, or a
// tunnel, which takes its stream to the end and hands its datagrams to their targets before it
// ends.
bool holds_peer_input(const H2PeerState& st) {
  if (st.signal && st.signal->recv && st.connection->has_unread(st.signal->stream_id.value)) return true;
  return st.tunnel_state && st.tunnel_state->running();
}

PeerConnectionError h2_build(const H2Error& e) {
  return PeerConnectionError(std::in_place_type<PeerConnectionError::H2Build>, box_error(e));
}

uint64_t whole_ms(common::Duration d) {
  auto ns = d.count() < 0 ? 0 : d.count();
  return static_cast<uint64_t>(ns / 1000000);
}

// The /signal stream over the HTTP/2 session, for one pass under the record's lock.
class H2SignalIo final : public SignalStreamIo {
 public:
  H2SignalIo(H2PeerConnection& rec, H2PeerState& st) : rec_(rec), st_(st) {}

  masque_proto::BegunCapsule* read_input() override {
    if (!st_.signal || !st_.signal->recv || !st_.connection) return nullptr;
    return &st_.signal->begun;
  }
  uint64_t stream_id() const override { return st_.signal->stream_id.value; }
  std::optional<SignalRead> poll_read(const Waker& self) override {
    const HttpStreamId sid = st_.signal->stream_id;
    auto ev = st_.connection->poll_data(sid.value, self);
    if (!ev) return std::nullopt;
    if (auto* chunk = std::get_if<common::Bytes>(&*ev)) {
      st_.connection->release_capacity(sid.value, chunk->size());
      return SignalRead(std::move(*chunk));
    }
    if (std::holds_alternative<StreamEnd>(*ev)) return SignalEnd{};
    ORV_DEBUG(kLogTarget, "failed to read signal stream", kv("stream_id", sid),
              kv("error", std::get<H2Error>(*ev).display()));
    return SignalFailed{};
  }
  common::SourceBudget& capsule_budget() const override { return *st_.masque->budgets.capsules; }
  const common::IpAddr& source() const override { return st_.source; }
  // The session has ended: everything the peer sent is in the connection's streams.
  bool input_ended() const override { return st_.accept_closed; }

  bool open() const override { return st_.signal.has_value(); }
  bool ready_to_send() const override { return st_.signal->send; }
  void start_write(common::Bytes capsule) override {
    st_.signal->send = false;
    st_.pending_write.emplace(PendingSignalWrite{std::move(capsule), WriteTarget{st_.signal->stream_id}});
  }
  bool write_pending() const override { return st_.pending_write.has_value(); }
  std::optional<bool> poll_write(const Waker& self, common::Instant now) override;

  void end() override { H2PeerConnection::close_signal_stream(st_); }
  // Dropping the stream resets it with CANCEL: the peer has not ended it, and its response has
  // not ended either.
  void cancel() override { end(); }

 private:
  H2PeerConnection& rec_;
  H2PeerState& st_;
};

std::optional<bool> H2SignalIo::poll_write(const Waker& self, common::Instant now) {
  PendingSignalWrite pw = std::move(*st_.pending_write);
  st_.pending_write.reset();
  const uint64_t id = pw.target.signal.value;
  enum class Outcome { Done, WriteError, NoCapacity } outcome = Outcome::Done;
  std::string error;
  while (!pw.payload.empty()) {
    if (!st_.connection) {
      outcome = Outcome::WriteError;
      error = "connection closed";
      break;
    }
    auto& conn = *st_.connection;
    std::size_t left = pw.payload.size();
    conn.reserve_capacity(id, std::max(kSignalMinReserve, left));
    std::size_t chunk = std::min(conn.capacity(id), left);
    if (chunk == 0) {
      auto cap = conn.poll_capacity(id, self);
      if (!cap) {
        outcome = Outcome::NoCapacity;
        break;
      }
      if (auto* n = std::get_if<std::size_t>(&*cap)) {
        chunk = std::min(*n, left);
      } else if (std::holds_alternative<NotSending>(*cap)) {
        chunk = left;
      } else {
        outcome = Outcome::WriteError;
        error = std::get<H2Error>(*cap).display();
        break;
      }
    }
    if (auto r = conn.send_data(id, pw.payload.span().first(chunk)); !r) {
      outcome = Outcome::WriteError;
      error = r.error().display();
      break;
    }
    pw.payload.advance(chunk);
  }
  if (outcome == Outcome::Done) {
    ORV_TRACE(kLogTarget, "H2 signal stream data sent", kv("target", pw.target));
    st_.no_capacity_since.reset();
    if (auto since = std::exchange(st_.capacity_warned_since, std::nullopt)) {
      ORV_WARN(kLogTarget, "H2 signal stream is sending again", kv("target", pw.target),
               kv("waited_ms", whole_ms(now.saturating_since(*since))));
    }
    if (st_.signal && st_.signal->stream_id == pw.target.signal) st_.signal->send = true;
    return true;
  }
  if (outcome == Outcome::WriteError) {
    ORV_DEBUG(kLogTarget, "failed to send H2 signal stream data", kv("target", pw.target), kv("error", error));
    return false;
  }
  // No capacity: keep the rest for when the peer opens its window; the task sleeps until the
  // window update wakes it.
  st_.pending_write.emplace(std::move(pw));
  if (!st_.no_capacity_since) {
    st_.no_capacity_since = now;
  } else if (!st_.capacity_warned_since && now.saturating_since(*st_.no_capacity_since) >= kNoCapacityWarnAfter) {
    ORV_WARN(kLogTarget, "H2 signal stream has no send capacity; forwarded signalling is not reaching this peer",
             kv("waiting_ms", whole_ms(now.saturating_since(*st_.no_capacity_since))),
             kv("queued", st_.signal_queue.len()));
    st_.capacity_warned_since = st_.no_capacity_since;
  }
  return std::nullopt;
}

}  // namespace

namespace stages {

bool requests(H2PeerConnection& rec, H2PeerState& st, const Waker& self) {
  bool progress = false;
  for (std::size_t i = 0; i < kPassLimit; ++i) {
    if (!st.connection) break;
    if (st.accept_closed) {
      // The peer's end is acted on only after the stages behind this one took what the peer sent
      // before it: a close here, ahead of them, would drop the /signal capsules and tunnel
      // datagrams the connection had already received. Each of them ends by itself once its
      // stream has nothing left (and wakes the task while it has), so the close follows.
      if (holds_peer_input(st)) break;
      auto end = st.connection->poll_closed(self);
      if (!end) break;
      rec.close_locked(st, *end ? PeerConnectionError(PeerConnectionError::ConnectionClosed{}) : h2_build(end->error()));
      progress = true;
      break;
    }
    auto ev = st.connection->poll_accept(self);
    if (!ev) break;
    progress = true;
    if (std::holds_alternative<EndOfRequests>(*ev)) {
      st.accept_closed = true;
      continue;
    }
    if (std::holds_alternative<H2Error>(*ev)) {
      // The error closes the connection, once what arrived before it is taken (above).
      st.accept_closed = true;
      continue;
    }
    auto& req = std::get<H2Request>(*ev);
    ORV_TRACE(kLogTarget, "Received HTTP/2 request", kv("stream_id", HttpStreamId{req.stream_id}),
              kv("method", common::log::peer_text(req.method)), kv("path", common::log::peer_text(req.path)));
    if (!route(rec, st, req)) break;
  }
  return progress;
}

// The connection's /signal writer for one pass over `io`.
SignalWriter writer_of(H2SignalIo& io, H2PeerState& st) {
  return SignalWriter{.io = io, .queue = st.signal_queue, .budget = kPassLimit, .log_target = kLogTarget};
}

bool signal_reader(H2PeerConnection& rec, H2PeerState& st, const Waker& self, common::Instant now) {
  H2SignalIo io(rec, st);
  return read_signal(io, st.protocol, kPassLimit, self, now, kLogTarget).worked;
}

bool waits_on_peer(const H2PeerState& st) {
  return (st.signal && st.signal->begun.claimed()) || (st.tunnel_state && st.tunnel_state->proxy.waits_on_a_stream());
}

void give_up_awaited(H2PeerConnection& rec, H2PeerState& st) {
  if (st.signal && st.signal->begun.claimed()) {
    signal_capsule_given_up(st.signal->begun, st.signal->stream_id.value, SignalGiveUp::Unanswered, kLogTarget);
    H2SignalIo(rec, st).cancel();
  }
  if (st.tunnel_state) st.tunnel_state->proxy.end_tunnels_waiting_on_a_stream();
}

bool tunnels(H2PeerState& st, const Waker& self, common::Instant now) {
  if (!st.connection || !st.tunnel_state) return false;
  namespace th2 = masque::proxy::tunnel::h2;
  th2::StreamsOf<H2ServerConnection> streams(*st.connection);
  return st.tunnel_state->mounted.run(th2::H2TunnelParts{.proxy = st.tunnel_state->proxy,
                                                         .streams = streams,
                                                         .delivery = *st.masque->delivery,
                                                         .pool = *st.masque->pool,
                                                         .capsule_budget = *st.masque->budgets.capsules,
                                                         .source = st.source,
                                                         .input_ended = st.accept_closed},
                                      self, now);
}

std::expected<bool, PeerConnectionError> inbox(H2PeerConnection& rec, H2PeerState& st, const Waker& self,
                                               common::Instant now) {
  if (!st.inbox) return false;
  H2SignalIo io(rec, st);
  return drain_inbox(
      InboxDrain{.inbox = st.inbox,
                 .writer = writer_of(io, st),
                 .signal_budget = *st.masque->budgets.signals,
                 .peer = st.protocol.pk},
      [&] { rec.close_locked(st, PeerConnectionError(PeerConnectionError::ConnectionClosed{})); }, self, now);
}

bool signal_writer(H2PeerConnection& rec, H2PeerState& st, const Waker& self, common::Instant now) {
  H2SignalIo io(rec, st);
  return write_signal(writer_of(io, st), self, now).worked;
}

void release_idle(H2PeerState& st) {
  st.PeerState::release_idle();
  if (st.signal && st.signal->begun.empty()) st.signal->begun.bytes = common::BytesMut{};
  if (st.connection) st.connection->release_idle();
}

}  // namespace stages

std::optional<DriverResult> H2PeerDriver::poll(const Waker& self) {
  bool released = false;
  std::optional<DriverResult> r;
  {
    auto l = record_->lock();
    r = follower_.around(l->follower, [&] { return poll_locked(*l, l, self, released); });
  }
  // The heap's pages go back with what the connection gave back, outside its lock.
  if (released) common::trim_heap();
  return r;
}

bool H2PeerDriver::poll_follower(const Waker& self) {
  return follower_.poll(self);
}

std::optional<DriverResult> H2PeerDriver::poll_locked(H2PeerState& st, H2PeerConnection::Locked& l, const Waker& self,
                                                      bool& released) {
  auto now = common::Instant::now();
  if (st.connection) st.connection->set_waker(self);
  bool progress = stages::requests(*record_, st, self);
  progress |= stages::signal_reader(*record_, st, self, now);
  progress |= stages::tunnels(st, self, now);
  auto inbox = stages::inbox(*record_, st, self, now);
  if (!inbox) return std::unexpected(std::move(inbox.error()));
  progress |= *inbox;
  progress |= stages::signal_writer(*record_, st, self, now);
  std::optional<common::Instant> wake_at;
  auto wake_by = [&](std::optional<common::Instant> at) {
    if (at) wake_at = wake_at ? std::min(*wake_at, *at) : *at;
  };
  if (st.pending_write && st.no_capacity_since && !st.capacity_warned_since) {
    // One more pass at the warning's time, to log it.
    wake_at = *st.no_capacity_since + kNoCapacityWarnAfter;
  }
  // A peer whose capsule the connection waits for is probed; once a probe goes unanswered, the
  // streams that wait on it are given up, with what they hold or wait for.
  if (const bool awaited = stages::waits_on_peer(st); st.connection && (awaited || probe_.next)) {
    switch (probe_.step(awaited, st.connection->bytes_arrived(), now, st.protocol.settings->peer_probes)) {
      case PeerProbe::Step::Quiet:
        break;
      case PeerProbe::Step::Ping:
        st.connection->send_ping();
        break;
      case PeerProbe::Step::Unanswered:
        stages::give_up_awaited(*record_, st);
        progress = true;  // a tunnel that ended is removed in the next pass
        break;
    }
    wake_by(probe_.wake_at());
  }
  // The granted capsule /signal is in the middle of is looked at again when it is due to have advanced.
  if (st.signal) wake_by(st.signal->begun.due());
  st.send_events(record_->handle_id());
  // Output first, so that frames the session sent by itself in this pass count as traffic: the
  // pages they touched go back once the connection is idle again.
  bool wrote = false;
  if (st.connection) {
    st.connection->flush();
    wrote = st.connection->take_output_produced();
  }
  released = idle_.step(progress || wrote, now);
  if (released) stages::release_idle(st);
  if (!progress && idle_.due) wake_by(*idle_.due);
  if (wake_at && executor_) {
    if (!timer_) timer_ = std::make_unique<common::async::PollTimer>(*executor_);
    // The release is never due yet here: the warning's time, a probe's or a capsule's due time
    // makes the timer ready, for one more pass.
    if (timer_->poll(*wake_at, self)) progress = true;
  } else if (released) {
    timer_.reset();  // nothing to wake for: its wait has fired
  }
  if (st.close_reason || st.protocol.closed_queued) return DriverResult{};
  l.end_pass(progress, self);
  return std::nullopt;
}

}  // namespace orvanta_p2p::server::connection::h2
