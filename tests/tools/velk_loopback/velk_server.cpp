/*
 * Runs velk's endpoint and a single connection as an echo server on the loopback's clock. The
 * endpoint turns a datagram into an event for the connection, a new connection attempt or a ready
 * response. serve_poll does the rest in a fixed order: timers, endpoint events, application,
 * transmits, endpoint events again. Both paths share buf_, which the library fills and emit cuts
 * into datagrams, so each transmit must be emitted before buf_ is cleared for the next. Once
 * drained_ is set, polls do nothing and no deadline is reported.
 */
#include "velk_server.hpp"

#include <array>
#include <ctime>
#include <functional>

#include "tls_identity.hpp"

namespace velk_loopback {

using namespace velk_proto;
using namespace velk_proto::connection;

namespace {

// Looks only at the low two bits, so 0b110 also reads as Ect0; 0b00 means no ECN and gives
// nullopt.
std::optional<EcnCodepoint> ecn_of(uint8_t bits) {
  switch (bits & 3) {
    case 0b10: return EcnCodepoint::Ect0;
    case 0b01: return EcnCodepoint::Ect1;
    case 0b11: return EcnCodepoint::Ce;
    default: return std::nullopt;
  }
}

}  // namespace

// As many idle receive blocks as the UDP driver keeps at least.
constexpr std::size_t kRecvPoolIdleBlocks = 256;

VelkServer::VelkServer(ServerOptions opts, SocketAddr addr, Link& link)
    : ServerSide(link),
      opts_(opts),
      addr_(addr),
      recv_pool_(EndpointConfig::default_config().max_udp_payload_size.into_inner(), kRecvPoolIdleBlocks) {
  ep_cfg_ = std::make_shared<EndpointConfig>(EndpointConfig::default_config());
  std::array<uint8_t, 32> rng_seed{};
  // The seed fills the first eight bytes, lowest byte first, and the rest stay zero: seed 0x0102
  // gives 2, 1, 0 and so on.
  for (std::size_t i = 0; i < 8; ++i) rng_seed[i] = uint8_t(opts_.seed >> (8 * i));
  ep_cfg_->rng_seed = rng_seed;
  tc_ = std::make_shared<TransportConfig>();
  tc_->max_idle_timeout = wire::VarInt::from_u64_unchecked(opts_.idle_timeout_ms);
  auto tls = crypto::TlsServerConfig::create(self_signed_credentials(), {"h3"});
  auto crypto = *crypto::TlsServerCryptoConfig::create(*tls);
  sc_ = std::make_shared<ServerConfig>(ServerConfig::with_crypto(crypto));
  sc_->transport = tc_;
  endpoint_ = std::make_unique<Endpoint>(ep_cfg_, sc_, true);
  buf_.reserve(65536);
}

VelkServer::~VelkServer() = default;

void VelkServer::serve_datagram(Instant now, const Datagram& d) {
  last_rx_ = now;
  NetworkPath np{d.from, addr_.ip};
  buf_.clear();
  // Read in place; only a datagram that is kept gets pooled storage, as in the UDP driver.
  struct Current {
    VelkServer& self;
    std::span<const uint8_t> datagram;
  } cur{*this, d.bytes};
  // Captures a single pointer to keep the callable small; `cur` has to outlive the handle_datagram
  // call.
  const std::function<common::BytesMut()> own = [c = &cur] { return c->self.keep_datagram(c->datagram); };
  auto ev = endpoint_->handle_datagram(now, np, ecn_of(d.ecn), cur.datagram, own, buf_);
  if (!ev) return;
  if (auto* r = ev->connection_event()) {
    // Events for a handle other than the accepted connection's are dropped.
    if (conn_ && r->handle == handle_) conn_->on_endpoint_event(std::move(r->event));
    note_key_phase();
  } else if (auto* inc = ev->new_connection()) {
    if (conn_) {  // one connection per run: a second attempt is refused
      buf_.clear();
      Transmit t = endpoint_->refuse(std::move(*inc), buf_);
      emit(now, t);
      return;
    }
    buf_.clear();
    auto acc = endpoint_->accept(std::move(*inc), now, buf_);
    if (acc) {
      handle_ = acc->handle;
      conn_ = std::move(acc->connection);
      ++accepted_;
    } else if (acc.error().response) {
      // A failed accept can still carry a packet for the client, already written to buf_.
      emit(now, *acc.error().response);
    }
  } else if (auto* t = ev->response()) {
    emit(now, *t);
  }
}

// Cuts storage for one datagram off the current block. If 1000 bytes are left and 1200 arrive, a
// new block is taken; a datagram larger than a whole block gets a copy of its own.
common::BytesMut VelkServer::keep_datagram(std::span<const uint8_t> datagram) {
  if (datagram.size() > recv_pool_.block_size()) return common::BytesMut::copy_from(datagram);
  if (recv_fill_.capacity() - recv_fill_.size() < datagram.size()) recv_fill_ = recv_pool_.take();
  recv_fill_.extend(datagram);
  return recv_fill_.split_to(datagram.size());
}

// Compares with the phase last seen, so it runs after connection events and after each poll; two
// changes between calls could cancel out and go uncounted.
void VelkServer::note_key_phase() {
  if (conn_ && conn_->key_phase() != key_phase_) {
    key_phase_ = conn_->key_phase();
    ++key_updates_;
  }
}

void VelkServer::pump_endpoint_events() {
  // The endpoint's answer goes straight back to the connection, and any event that raises is
  // picked up by the same loop.
  while (auto e = conn_->poll_endpoint_events()) {
    if (e->is_drained()) drained_ = true;
    if (auto ce = endpoint_->handle_event(handle_, *e)) conn_->on_endpoint_event(std::move(*ce));
  }
}

void VelkServer::serve_poll(Instant now) {
  if (!conn_ || drained_) return;
  auto deadline = conn_->next_timeout();
  if (deadline && *deadline <= now) conn_->on_timeout(now);
  pump_endpoint_events();
  run_app(now);
  transmit(now);
  note_key_phase();
  // The application and the transmits can raise further endpoint events; this second pass handles
  // them now, since next_deadline may not bring another poll soon.
  pump_endpoint_events();
  if (drained_ && drained_at_ == Instant{}) drained_at_ = now;
}

std::optional<Instant> VelkServer::next_deadline() const {
  if (!conn_ || drained_) return std::nullopt;
  return conn_->next_timeout();
}

void VelkServer::run_app(Instant now) {
  (void)now;
  while (auto ev = conn_->poll()) {
    if (auto* lost = std::get_if<app_event::ConnectionLost>(&*ev)) {
      // Only the first reason is kept.
      if (!lost_ && lost->reason) lost_ = *lost->reason;
    } else if (std::holds_alternative<app_event::DatagramReceived>(*ev)) {
      // Takes all waiting datagrams at once, so a later event for one of them simply finds the
      // queue empty.
      while (auto d = conn_->recv_datagram()) {
        dgrams_in_.push_back(*d);
        if (opts_.echo) send_datagram(std::vector<uint8_t>(d->span().begin(), d->span().end()));
      }
    }
  }
  if (!opts_.echo) return;
  while (auto id = conn_->accept_stream(velk_proto::Dir::Bi)) echo_.try_emplace(id->value);
  for (auto& [id, e] : echo_) {
    drain_stream(StreamId(id));
    flush_stream(StreamId(id));
  }
}

void VelkServer::drain_stream(StreamId id) {
  Echo& e = echo_[id.value];
  if (e.fin_received) return;
  streams::RecvStream rs = conn_->recv_stream(id);
  auto reader = rs.read(true);
  if (!reader) return;
  for (;;) {
    auto chunk = reader->next(SIZE_MAX);
    // No result means nothing more can be read for now, while a result holding no chunk marks the
    // end of the stream.
    if (!chunk) break;
    if (!*chunk) {
      e.fin_received = true;
      break;
    }
    e.pending.push_back(std::move((*chunk)->bytes));
  }
  reader->finalize();
}

void VelkServer::flush_stream(StreamId id) {
  Echo& e = echo_[id.value];
  if (e.fin_sent) return;
  streams::SendStream ss = conn_->send_stream(id);
  while (!e.pending.empty()) {
    auto& front = e.pending.front();
    auto n = ss.write_bytes(front);
    // What was not accepted stays in `pending` for the next poll.
    if (!n || *n == 0) return;
    echoed_ += *n;
    if (*n == front.size()) e.pending.pop_front();
    else front = front.slice(*n, front.size());
  }
  // Reached only with `pending` empty, so the end follows the last byte; if finish fails, the next
  // poll tries again.
  if (e.fin_received && ss.finish()) e.fin_sent = true;
}

void VelkServer::transmit(Instant now) {
  for (int i = 0; i < 20; ++i) {
    buf_.clear();
    auto t = conn_->next_transmit(now, 10, buf_);
    if (!t) break;
    emit(now, *t);
  }
}

// Splits a transmit into datagrams: size 3000 with segment size 1200 gives 1200, 1200 and 600.
// Without a segment size the whole transmit is one datagram. A size of 800 with segment size 1200
// counts as a bad batch.
void VelkServer::emit(Instant now, const Transmit& t) {
  ++check_.transmits;
  const std::size_t seg = t.segment_size.value_or(t.size);
  if (seg == 0) return;
  // A GSO batch: equal segments, only the last one shorter.
  if (t.size % seg != 0 && t.size / seg == 0) ++check_.bad_batches;
  if (t.ecn) ++check_.ecn_marked;
  const SocketAddr from(t.src_ip.value_or(addr_.ip), addr_.port);
  const uint8_t ecn = t.ecn ? uint8_t(*t.ecn) : 0;
  for (std::size_t off = 0; off < t.size; off += seg) {
    std::size_t len = std::min(seg, t.size - off);
    ++check_.datagrams;
    check_.bytes += len;
    const std::span<const uint8_t> bytes(buf_.data() + off, len);
    if (keep_sent_log) {
      Datagram d;
      d.dir = Dir::ToClient;
      d.from = from;
      d.to = t.destination;
      d.ecn = ecn;
      // In the log this field holds the time of sending, as this copy never passes through the
      // link.
      d.deliver_at = now;
      d.bytes.assign(bytes.begin(), bytes.end());
      sent_log_.push_back(std::move(d));
    }
    send(from, t.destination, ecn, bytes);
  }
}

void VelkServer::close_app(Instant now, uint64_t code) {
  // Called from outside receive and poll, so it opens its own timed scope. It needs an accepted
  // connection, and the close leaves with the next serve_poll.
  ServerScope s(ticks_, scopes_);
  conn_->close(now, Close(ApplicationClose{wire::VarInt::from_u64_unchecked(code), common::Bytes{}}));
}

bool VelkServer::send_datagram(std::vector<uint8_t> payload) {
  return conn_->send_datagram(common::Bytes::copy_from(payload)).has_value();
}

}  // namespace velk_loopback
