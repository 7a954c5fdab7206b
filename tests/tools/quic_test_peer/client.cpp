#include "client.hpp"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <ngtcp2_peer/crypto_callbacks.hpp>
#include <poll.h>

#include <algorithm>
#include <cstring>


namespace quic_test_peer {

namespace {

constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CTYPE-CLI-ALL:+CTYPE-CLI-RAWPK:-CTYPE-SRV-ALL:+CTYPE-SRV-X509:"
    "%DISABLE_TLS13_COMPAT_MODE";

int no_key_log(gnutls_session_t, const char*, const gnutls_datum_t*) { return 0; }

constexpr std::size_t kMaxPacket = 1452;

}  // namespace

std::expected<std::unique_ptr<QuicClient>, std::string> QuicClient::connect(ClientConfig config) {
  std::unique_ptr<QuicClient> c(new QuicClient(std::move(config)));
  if (auto err = c->init(); !err.empty()) return std::unexpected(err);
  return c;
}

std::string QuicClient::init() {
  auto creds = Credentials::make(config_.key);
  if (!creds) return creds.error();
  creds_ = std::move(*creds);

  auto sock = Socket::bind_loopback(config_.server.family(), config_.local);
  if (!sock) return "cannot bind a UDP socket";
  sockets_.push_back(std::make_unique<Socket>(std::move(*sock)));

  gnutls_init(&session_, GNUTLS_CLIENT | GNUTLS_ENABLE_RAWPK | GNUTLS_NO_END_OF_EARLY_DATA);
  gnutls_session_set_keylog_function(session_, no_key_log);
  if (gnutls_priority_set_direct(session_, kPriority, nullptr) < 0) return "priority";
  gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, creds_.get());
  gnutls_server_name_set(session_, GNUTLS_NAME_DNS, config_.server_name.data(), config_.server_name.size());
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(config_.alpn.data()), unsigned(config_.alpn.size())};
  gnutls_alpn_set_protocols(session_, &proto, 1, 0);
  if (ngtcp2_crypto_gnutls_configure_client_session(session_) != 0) return "configure_client_session";
  ref_.get_conn = get_conn;
  ref_.user_data = this;
  gnutls_session_set_ptr(session_, &ref_);

  ngtcp2_callbacks cb{};
  ngtcp2_peer::use_crypto_callbacks(cb, ngtcp2_peer::Side::Client);
  cb.rand = cb_rand;
  cb.get_new_connection_id = cb_new_cid;
  cb.recv_stream_data = cb_recv_stream_data;
  cb.stream_reset = cb_stream_reset;
  cb.stream_close = cb_stream_close;
  cb.acked_stream_data_offset = cb_acked;
  cb.handshake_completed = cb_handshake_completed;
  cb.handshake_confirmed = cb_handshake_confirmed;
  cb.recv_datagram = cb_recv_datagram;
  cb.path_validation = cb_path_validation;
  if (config_.withhold_first_bytes) {
    rewrite_ = [then = config_.rewrite_frames](uint8_t* frames, std::size_t len) {
      blank_first_stream_bytes(frames, len);
      if (then) then(frames, len);
    };
  } else {
    rewrite_ = config_.rewrite_frames;
  }
  if (rewrite_) cb.encrypt = encrypt_rewriting;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now();
  settings.max_tx_udp_payload_size = kMaxPacket;
  settings.handshake_timeout = 10ull * NGTCP2_SECONDS;
  settings.rand_ctx.native_handle = this;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = config_.max_stream_data_bidi_local.value_or(config_.max_stream_data);
  params.initial_max_stream_data_bidi_remote = config_.max_stream_data;
  params.initial_max_stream_data_uni = config_.max_stream_data;
  params.initial_max_data = config_.max_data;
  params.initial_max_streams_bidi = config_.max_streams_bidi;
  params.initial_max_streams_uni = config_.max_streams_uni;
  params.max_idle_timeout = config_.idle_timeout_ms * NGTCP2_MILLISECONDS;
  params.active_connection_id_limit = 4;
  if (config_.datagrams) params.max_datagram_frame_size = 65535;

  ngtcp2_cid dcid, scid;
  dcid.datalen = 16;
  scid.datalen = 8;
  for (std::size_t i = 0; i < dcid.datalen; ++i) dcid.data[i] = uint8_t(rng_());
  for (std::size_t i = 0; i < scid.datalen; ++i) scid.data[i] = uint8_t(rng_());
  Address local = sockets_[0]->local();
  ngtcp2_path path{{local.sa(), local.len}, {config_.server.sa(), config_.server.len}, nullptr};
  int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                                  this);
  if (rv != 0) return std::string("ngtcp2_conn_client_new: ") + ngtcp2_strerror(rv);
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  return {};
}

QuicClient::~QuicClient() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (session_) gnutls_deinit(session_);
}

ngtcp2_tstamp QuicClient::now() const {
  return ngtcp2_tstamp(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - epoch_).count()) + 1;
}

std::vector<int> QuicClient::socket_fds() const {
  std::vector<int> fds;
  for (const auto& s : sockets_) fds.push_back(s->fd());
  return fds;
}

Clock::time_point QuicClient::next_timer() const {
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  auto at = expiry == UINT64_MAX ? Clock::time_point::max() : epoch_ + std::chrono::nanoseconds(expiry - 1);
  for (const auto* q : {&delayed_out_, &delayed_in_})
    if (!q->empty()) at = std::min(at, q->front().due);
  return at;
}

ngtcp2_conn* QuicClient::get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<QuicClient*>(ref->user_data)->conn_; }

void QuicClient::fail(std::string what) {
  if (failure_.empty()) failure_ = std::move(what);
  finished_ = true;
}

// ---- callbacks --------------------------------------------------------------------------------

int QuicClient::cb_recv_stream_data(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t offset,
                                    const uint8_t* data, size_t len, void* user, void*) {
  auto* c = static_cast<QuicClient*>(user);
  StreamState& s = c->streams_[id];
  const bool fin = flags & NGTCP2_STREAM_DATA_FLAG_FIN;
  if (c->config_.keep_stream_data) {
    if (s.data.size() < offset + len) s.data.resize(offset + len);
    if (len) std::memcpy(s.data.data() + offset, data, len);
  }
  s.received += len;
  if (fin) s.fin = true;
  if (c->on_stream_data) c->on_stream_data(id, offset, {data, len}, fin);
  if (c->config_.extend_stream_windows) ngtcp2_conn_extend_max_stream_offset(conn, id, len);
  ngtcp2_conn_extend_max_offset(conn, len);
  return 0;
}

int QuicClient::cb_stream_reset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* user, void*) {
  static_cast<QuicClient*>(user)->streams_[id].reset_code = code;
  return 0;
}

int QuicClient::cb_stream_close(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* user, void*) {
  auto* c = static_cast<QuicClient*>(user);
  c->streams_[id].closed = true;
  if (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) c->streams_[id].close_code = code;
  c->out_.erase(id);
  return 0;
}

int QuicClient::cb_acked(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user, void*) {
  auto* c = static_cast<QuicClient*>(user);
  auto it = c->out_.find(id);
  if (it == c->out_.end()) return 0;
  Outgoing& o = it->second;
  const uint64_t acked_to = offset + len;
  // Chunks wholly acknowledged (acknowledgements arrive in order per stream) are freed.
  while (!o.chunks.empty() && o.base + o.chunks.front().size() <= acked_to && o.base + o.chunks.front().size() <= o.written) {
    o.base += o.chunks.front().size();
    o.chunks.pop_front();
  }
  return 0;
}

int QuicClient::cb_handshake_completed(ngtcp2_conn*, void* user) {
  static_cast<QuicClient*>(user)->handshake_done_ = true;
  return 0;
}

int QuicClient::cb_handshake_confirmed(ngtcp2_conn*, void* user) {
  static_cast<QuicClient*>(user)->handshake_confirmed_ = true;
  return 0;
}

void QuicClient::cb_rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx* ctx) {
  auto* c = static_cast<QuicClient*>(ctx->native_handle);
  for (size_t i = 0; i < len; ++i) dest[i] = uint8_t(c->rng_());
}

int QuicClient::cb_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void* user) {
  auto* c = static_cast<QuicClient*>(user);
  cid->datalen = len;
  for (size_t i = 0; i < len; ++i) cid->data[i] = uint8_t(c->rng_());
  for (size_t i = 0; i < NGTCP2_STATELESS_RESET_TOKENLEN; ++i) token[i] = uint8_t(c->rng_());
  return 0;
}

int QuicClient::cb_recv_datagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* user) {
  auto* c = static_cast<QuicClient*>(user);
  if (c->on_datagram) {
    c->on_datagram(std::span<const uint8_t>(data, len));
  } else {
    c->datagrams_.emplace_back(data, data + len);
  }
  return 0;
}

int QuicClient::cb_path_validation(ngtcp2_conn*, uint32_t, const ngtcp2_path*, ngtcp2_path_validation_result res,
                                   void* user) {
  auto* c = static_cast<QuicClient*>(user);
  if (res == NGTCP2_PATH_VALIDATION_RESULT_SUCCESS) c->migrated_ = true;
  else c->migration_failed_ = true;
  return 0;
}

// ---- application operations -------------------------------------------------------------------

int64_t QuicClient::open_bidi() {
  int64_t id = -1;
  if (ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) != 0) return -1;
  return id;
}

int64_t QuicClient::open_uni() {
  int64_t id = -1;
  if (ngtcp2_conn_open_uni_stream(conn_, &id, nullptr) != 0) return -1;
  return id;
}

void QuicClient::send(int64_t stream, std::span<const uint8_t> data, bool fin) {
  Outgoing& o = out_[stream];
  if (!data.empty()) {
    o.chunks.emplace_back(data.begin(), data.end());
    o.total += data.size();
  }
  if (fin) o.fin = true;
}

void QuicClient::stop_sending(int64_t stream, uint64_t code) { ngtcp2_conn_shutdown_stream_read(conn_, stream, code); }

void QuicClient::reset_stream(int64_t stream, uint64_t code) {
  ngtcp2_conn_shutdown_stream_write(conn_, stream, code);
  stop_queuing(stream);
}

// ngtcp2 may still read bytes it sent before a reset (a lost packet written again) until the
// stream closes, so the bytes stay until then; only nothing more is handed to it.
void QuicClient::stop_queuing(int64_t stream) {
  if (auto it = out_.find(stream); it != out_.end()) {
    it->second.total = it->second.written;
    it->second.fin = false;
  }
}

std::string close_line(const CloseInfo& c) {
  char buf[96];
  switch (c.kind) {
    case CloseInfo::Kind::Application:
      std::snprintf(buf, sizeof buf, "close app=%llu reason=", (unsigned long long)c.code);
      return buf + c.reason;
    case CloseInfo::Kind::Transport:
      std::snprintf(buf, sizeof buf, "close transport=0x%llx reason=", (unsigned long long)c.code);
      return buf + c.reason;
    case CloseInfo::Kind::IdleTimeout: return "idle timeout";
    case CloseInfo::Kind::Local: return {};
  }
  return {};
}

bool QuicClient::all_written(int64_t stream) const {
  auto it = out_.find(stream);
  return it == out_.end() || (it->second.written == it->second.total && it->second.fin == it->second.fin_written);
}

void QuicClient::extend_stream_window(int64_t stream, uint64_t n) {
  ngtcp2_conn_extend_max_stream_offset(conn_, stream, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  flush();
}

void QuicClient::send_datagram(std::span<const uint8_t> data) { out_datagrams_.emplace_back(data.begin(), data.end()); }

bool QuicClient::migrate(const std::optional<Address>& local_at) {
  auto sock = Socket::bind_loopback(config_.server.family(), local_at);
  if (!sock) return false;
  sockets_.push_back(std::make_unique<Socket>(std::move(*sock)));
  Address local = sockets_.back()->local();
  ngtcp2_path path{{local.sa(), local.len}, {config_.server.sa(), config_.server.len}, nullptr};
  // Right after the handshake the server's NEW_CONNECTION_ID frames (a spare connection id for
  // the new path) or HANDSHAKE_DONE may still be on their way: wait for them rather than fail.
  auto waiting = [](int rv) { return rv == NGTCP2_ERR_CONN_ID_BLOCKED || rv == NGTCP2_ERR_INVALID_STATE; };
  int rv = NGTCP2_ERR_CONN_ID_BLOCKED;
  run_until(
      [&] {
        if (waiting(rv)) rv = ngtcp2_conn_initiate_migration(conn_, &path, now());
        return !waiting(rv);
      },
      std::chrono::seconds(2));
  return rv == 0;
}

uint16_t QuicClient::local_port() const {
  const ngtcp2_path* p = ngtcp2_conn_get_path(conn_);
  return Address::from(p->local.addr, p->local.addrlen).port();
}

void QuicClient::close(uint64_t app_code, std::string_view reason) { send_close(true, app_code, reason); }

void QuicClient::close_with_transport_error(uint64_t code, std::string_view reason) { send_close(false, code, reason); }

void QuicClient::send_close(bool application, uint64_t code, std::string_view reason) {
  if (finished_) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  const auto* r = reinterpret_cast<const uint8_t*>(reason.data());
  if (application) ngtcp2_connection_close_error_set_application_error(&ccerr, code, r, reason.size());
  else ngtcp2_connection_close_error_set_transport_error(&ccerr, code, r, reason.size());
  uint8_t buf[kMaxPacket];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf, sizeof buf, &ccerr, now());
  if (n > 0) {
    if (Socket* s = socket_for(ps.path.local)) s->send(Address::from(ps.path.remote.addr, ps.path.remote.addrlen), {buf, size_t(n)}, pi.ecn);
  }
  close_ = CloseInfo{CloseInfo::Kind::Local, code, std::string(reason)};
  finished_ = true;
}

// ---- the loop ---------------------------------------------------------------------------------

Socket* QuicClient::socket_for(const ngtcp2_addr& local) {
  Address a = Address::from(local.addr, local.addrlen);
  for (auto& s : sockets_)
    if (s->local() == a) return s.get();
  return sockets_.empty() ? nullptr : sockets_.back().get();
}

void QuicClient::on_terminal(int rv) {
  if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING || rv == NGTCP2_ERR_CRYPTO || rv == NGTCP2_ERR_DROP_CONN ||
      rv == NGTCP2_ERR_IDLE_CLOSE) {
    ngtcp2_connection_close_error e;
    ngtcp2_conn_get_connection_close_error(conn_, &e);
    CloseInfo info;
    info.code = e.error_code;
    info.reason.assign(reinterpret_cast<const char*>(e.reason), e.reasonlen);
    if (rv == NGTCP2_ERR_IDLE_CLOSE) info.kind = CloseInfo::Kind::IdleTimeout;
    else if (e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) info.kind = CloseInfo::Kind::Application;
    else info.kind = CloseInfo::Kind::Transport;
    if (rv == NGTCP2_ERR_CRYPTO) {
      // Our own TLS stack failed: the alert it raised is the code.
      info.kind = CloseInfo::Kind::Transport;
      info.code = 0x100 + ngtcp2_conn_get_tls_alert(conn_);
    }
    close_ = info;
    finished_ = true;
    return;
  }
  fail(std::string("ngtcp2: ") + ngtcp2_strerror(rv));
}

void QuicClient::read_socket(Socket& s) {
  uint8_t buf[65536];
  for (int i = 0; i < 256 && !finished_; ++i) {
    Address from;
    uint8_t ecn = 0;
    auto n = s.recv(buf, from, ecn);
    if (!n) return;
    if (config_.one_way_delay.count() > 0) {
      delayed_in_.push_back(Delayed{Clock::now() + config_.one_way_delay, &s, from, {buf, buf + *n}, ecn,
                                    s.last_arrival()});
      continue;
    }
    take_datagram(s, from, {buf, *n}, ecn, s.last_arrival());
  }
}

void QuicClient::take_datagram(const Socket& s, const Address& from, std::span<const uint8_t> bytes, uint8_t ecn,
                               int64_t arrival) {
  ++packets_received_;
  arrival_ = arrival;
  Address local = s.local();
  Address peer = from;
  ngtcp2_path path{{local.sa(), local.len}, {peer.sa(), peer.len}, nullptr};
  ngtcp2_pkt_info pi{ecn};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, bytes.data(), bytes.size(), now());
  if (rv != 0 && rv != NGTCP2_ERR_DISCARD_PKT) on_terminal(rv);
}

void QuicClient::pass_delayed() {
  const auto now_at = Clock::now();
  while (!delayed_out_.empty() && delayed_out_.front().due <= now_at) {
    const Delayed& d = delayed_out_.front();
    d.socket->send(d.peer, d.bytes, d.ecn);
    delayed_out_.pop_front();
  }
  while (!delayed_in_.empty() && delayed_in_.front().due <= now_at && !finished_) {
    Delayed d = std::move(delayed_in_.front());
    delayed_in_.pop_front();
    const int64_t late = std::chrono::duration_cast<std::chrono::nanoseconds>(config_.one_way_delay).count();
    take_datagram(*d.socket, d.peer, d.bytes, d.ecn, d.arrival ? d.arrival + late : 0);
  }
}

bool QuicClient::write_one(ngtcp2_tstamp ts) {
  const ScopedFrameRewrite rewriting(rewrite_ ? &rewrite_ : nullptr);
  uint8_t buf[kMaxPacket];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n = 0;
  if (!out_datagrams_.empty() && handshake_done_) {
    int accepted = 0;
    ngtcp2_vec v{out_datagrams_.front().data(), out_datagrams_.front().size()};
    n = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, buf, sizeof buf, &accepted, NGTCP2_WRITE_DATAGRAM_FLAG_NONE,
                                    0, &v, 1, ts);
    if (accepted) out_datagrams_.pop_front();
  } else {
    // The first stream with bytes (or a FIN) not yet handed to ngtcp2.
    int64_t sid = -1;
    ngtcp2_vec v{nullptr, 0};
    uint32_t flags = 0;
    Outgoing* o = nullptr;
    for (auto& [id, out] : out_) {
      if (out.written < out.total || (out.fin && !out.fin_written)) {
        sid = id;
        o = &out;
        break;
      }
    }
    if (o) {
      // Find the chunk holding `written`.
      uint64_t at = o->base;
      for (auto& ch : o->chunks) {
        if (o->written < at + ch.size()) {
          v = {ch.data() + (o->written - at), std::size_t(at + ch.size() - o->written)};
          break;
        }
        at += ch.size();
      }
      if (o->fin && o->written + v.len == o->total) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf, sizeof buf, &ndatalen, flags, sid, &v, v.len ? 1 : 0, ts);
    if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
      if (n == NGTCP2_ERR_STREAM_NOT_FOUND) out_.erase(sid);
      else if (n == NGTCP2_ERR_STREAM_SHUT_WR) stop_queuing(sid);
      n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf, sizeof buf, nullptr, 0, -1, nullptr, 0, ts);
    } else if (ndatalen >= 0) {
      // Callbacks during the write may have closed the stream: look it up again.
      if (auto it = out_.find(sid); it != out_.end()) {
        it->second.written += uint64_t(ndatalen);
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && it->second.written == it->second.total) it->second.fin_written = true;
      }
    }
  }
  if (n < 0) {
    on_terminal(int(n));
    return false;
  }
  if (n == 0) return false;
  if (Socket* s = socket_for(ps.path.local)) {
    const Address to = Address::from(ps.path.remote.addr, ps.path.remote.addrlen);
    if (config_.one_way_delay.count() > 0)
      delayed_out_.push_back(Delayed{Clock::now() + config_.one_way_delay, s, to, {buf, buf + n}, uint8_t(pi.ecn), 0});
    else
      s->send(to, {buf, size_t(n)}, pi.ecn);
  }
  return true;
}

void QuicClient::flush() {
  if (finished_) return;
  if (before_flush) before_flush();
  if (finished_) return;
  const ngtcp2_tstamp ts = now();
  for (int i = 0; i < 256 && !finished_; ++i)
    if (!write_one(ts)) break;
  if (!finished_) ngtcp2_conn_update_pkt_tx_time(conn_, ts);
}

bool QuicClient::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (finished_) return false;
    flush();
    if (finished_ || done()) return done();
    // Wait for a datagram, the connection's next timer or the deadline (at least look once), to
    // the microsecond: a pacing timer a few microseconds away rounded down to 0 ms made every
    // wait a busy poll, and a client spinning on every core held the relay it measures back.
    auto wait = std::max(std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()),
                         std::chrono::nanoseconds::zero());
    ngtcp2_tstamp ts = now();
    if (ngtcp2_conn_get_expiry(conn_) <= ts) {
      if (int rv = ngtcp2_conn_handle_expiry(conn_, ts); rv != 0) {
        on_terminal(rv);
        return done();
      }
      flush();
      if (finished_ || done()) return done();
      ts = now();
    }
    // A timer still due after it was handled and the queue flushed needs nothing from us now (the
    // pacing time of an empty queue): only a later one shortens the wait.
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
    if (expiry != UINT64_MAX && expiry > ts) wait = std::min(wait, std::chrono::nanoseconds(expiry - ts));
    for (const auto* q : {&delayed_out_, &delayed_in_})
      if (!q->empty())
        wait = std::min(wait, std::max(std::chrono::duration_cast<std::chrono::nanoseconds>(q->front().due - Clock::now()),
                                       std::chrono::nanoseconds::zero()));
    std::vector<pollfd> fds;
    for (auto& s : sockets_) fds.push_back(pollfd{s->fd(), POLLIN, 0});
    const timespec tmo{static_cast<time_t>(wait.count() / 1'000'000'000), static_cast<long>(wait.count() % 1'000'000'000)};
    ::ppoll(fds.data(), fds.size(), &tmo, nullptr);
    for (std::size_t i = 0; i < fds.size() && !finished_; ++i)
      if (fds[i].revents & POLLIN) read_socket(*sockets_[i]);
    if (!finished_) pass_delayed();
    if (finished_) return done();
    const ngtcp2_tstamp after = now();
    if (ngtcp2_conn_get_expiry(conn_) <= after) {
      int rv = ngtcp2_conn_handle_expiry(conn_, after);
      if (rv != 0) on_terminal(rv);
    }
    if (Clock::now() >= deadline) {
      flush();
      return done();
    }
  }
}

void QuicClient::run_for(std::chrono::milliseconds d) {
  run_until([] { return false; }, d);
}

}  // namespace quic_test_peer
