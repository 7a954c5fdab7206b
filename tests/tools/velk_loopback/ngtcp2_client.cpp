/*
 * Drives one QUIC client connection over a simulated link: it sends a patterned byte stream and
 * checks that the same bytes come back. The constructor builds the TLS session and the ngtcp2
 * connection; packets then enter through receive and leave through flush, which hands them to the
 * link. The ngtcp2 callbacks run inside those calls and only update counters, flags and queues,
 * which the later steps read. ngtcp2 owns no clock, so the caller passes timestamps, asks expiry
 * for the next deadline and calls handle_expiry when it is reached. The first recorded error stops
 * further traffic.
 */
#include "ngtcp2_client.hpp"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <ngtcp2_peer/crypto_callbacks.hpp>

#include <cstring>

#include "ngtcp2_util.hpp"

namespace velk_loopback {

namespace {

// TLS 1.3 only, as QUIC demands; the client authenticates with a raw public key, the server with
// an X.509 certificate. Compatibility mode is off because QUIC does not allow it.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CTYPE-CLI-ALL:+CTYPE-CLI-RAWPK:-CTYPE-SRV-ALL:+CTYPE-SRV-X509:"
    "%DISABLE_TLS13_COMPAT_MODE";

SocketAddr from_addr(const ngtcp2_addr& a) { return *SocketAddr::from_sockaddr(a.addr, a.addrlen); }

int no_key_log(gnutls_session_t, const char*, const gnutls_datum_t*) { return 0; }

}  // namespace

// Registers `this` with ngtcp2 and gnutls as callback context, so the object must stay at one
// address while the connection exists. Connection IDs and ngtcp2's random bytes come from rng_ and
// repeat for a given seed (seed 1 gives 7936); the key pair below does not.
Ngtcp2Client::Ngtcp2Client(ClientOptions opts, SocketAddr local, SocketAddr server, Link& link)
    : opts_(opts), local_(local), server_(server), link_(link), rng_(opts.seed * 7919 + 17) {
  data_.resize(opts_.bytes);
  for (uint64_t i = 0; i < opts_.bytes; ++i) data_[i] = pattern_byte(i, opts_.seed);
  // The client's Ed25519 raw public key, fresh for each run.
  gnutls_certificate_allocate_credentials(&cred_);
  gnutls_privkey_t priv;
  gnutls_privkey_init(&priv);
  gnutls_privkey_generate(priv, GNUTLS_PK_EDDSA_ED25519, 0, 0);
  gnutls_pubkey_t pub;
  gnutls_pubkey_init(&pub);
  gnutls_pubkey_import_privkey(pub, priv, 0, 0);
  gnutls_pcert_st pcert;
  gnutls_pcert_import_rawpk(&pcert, pub, 0);
  // On success the credentials take over the private key and the certificate entry, so neither is
  // released here.
  gnutls_certificate_set_key(cred_, nullptr, 0, &pcert, 1, priv);

  // The raw key certificate types in the priority string work only with GNUTLS_ENABLE_RAWPK. The
  // last flag is there because QUIC leaves out the EndOfEarlyData message.
  gnutls_init(&session_, GNUTLS_CLIENT | GNUTLS_ENABLE_RAWPK | GNUTLS_NO_END_OF_EARLY_DATA);
  gnutls_session_set_keylog_function(session_, no_key_log);
  gnutls_priority_set_direct(session_, kPriority, nullptr);
  gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, cred_);
  gnutls_server_name_set(session_, GNUTLS_NAME_DNS, "localhost", 9);
  static char alpn[] = "h3";
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(alpn), 2};
  gnutls_alpn_set_protocols(session_, &proto, 1, 0);
  if (ngtcp2_crypto_gnutls_configure_client_session(session_) != 0) fail("configure_client_session");
  // The TLS side finds the connection through ref_ at call time, so this can be set before conn_
  // exists.
  ref_.get_conn = get_conn;
  ref_.user_data = this;
  gnutls_session_set_ptr(session_, &ref_);

  ngtcp2_callbacks cb{};
  // Must come before the assignments below, so that on_update_key and the other handlers here win
  // over any defaults it installs.
  ngtcp2_peer::use_crypto_callbacks(cb, ngtcp2_peer::Side::Client);
  cb.update_key = on_update_key;
  cb.rand = on_rand;
  cb.get_new_connection_id = on_new_cid;
  cb.recv_stream_data = on_recv_stream_data;
  cb.handshake_completed = on_handshake_completed;
  cb.recv_datagram = on_recv_datagram;
  cb.path_validation = on_path_validation;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  // Timestamps count nanoseconds from zero; every `ts` given to this class later must be on that
  // same clock.
  settings.initial_ts = 0;
  settings.max_tx_udp_payload_size = 1452;
  settings.handshake_timeout = 10ull * NGTCP2_SECONDS;
  settings.rand_ctx.native_handle = this;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = 8u << 20;
  params.initial_max_stream_data_bidi_remote = 8u << 20;
  params.initial_max_stream_data_uni = 1u << 20;
  params.initial_max_data = 16u << 20;
  params.initial_max_streams_bidi = 4;
  params.initial_max_streams_uni = 4;
  params.max_idle_timeout = opts_.idle_timeout;
  params.active_connection_id_limit = 4;
  // Announces that this side accepts DATAGRAM frames; what it may send depends on the server's own
  // parameter.
  if (opts_.datagrams) params.max_datagram_frame_size = 1200;

  ngtcp2_cid dcid, scid;
  dcid.datalen = 16;
  scid.datalen = 8;
  for (auto& b : dcid.data) b = uint8_t(rng_());
  for (auto& b : scid.data) b = uint8_t(rng_());
  sockaddr_storage ls, rs;
  ngtcp2_path path{to_addr(local_, ls), to_addr(server_, rs), nullptr};
  int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                                  this);
  if (rv != 0) {
    fail(std::string("ngtcp2_conn_client_new: ") + ngtcp2_strerror(rv));
    return;
  }
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
}

// The connection goes before the session it uses, and the session before the credentials it refers
// to.
Ngtcp2Client::~Ngtcp2Client() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (session_) gnutls_deinit(session_);
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

ngtcp2_conn* Ngtcp2Client::get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<Ngtcp2Client*>(ref->user_data)->conn_;
}

// Keeps the first message only, so follow-on errors cannot hide the original cause.
void Ngtcp2Client::fail(std::string what) {
  if (error_.empty()) error_ = std::move(what);
}

// Checks the echo against the pattern at its absolute offset and records only the first mismatch.
// Data must also continue exactly at echoed_: with 1200 bytes received, a chunk at offset 1300 is
// a mismatch at 1300 even if its bytes fit the pattern.
int Ngtcp2Client::on_recv_stream_data(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t offset,
                                      const uint8_t* data, size_t len, void* user, void*) {
  auto* c = static_cast<Ngtcp2Client*>(user);
  if (id != c->stream_) return 0;
  for (size_t i = 0; i < len && !c->mismatch_; ++i)
    if (data[i] != pattern_byte(offset + i, c->opts_.seed)) {
      c->mismatch_ = true;
      c->mismatch_at_ = offset + i;
    }
  if (offset != c->echoed_ && !c->mismatch_) {
    c->mismatch_ = true;
    c->mismatch_at_ = offset;
  }
  c->echoed_ = offset + len;
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) c->echo_fin_ = true;
  // Returns the consumed bytes to both the stream and the connection window; without either, the
  // server would stall once that limit was used up.
  ngtcp2_conn_extend_max_stream_offset(conn, id, len);
  ngtcp2_conn_extend_max_offset(conn, len);
  return 0;
}

int Ngtcp2Client::on_handshake_completed(ngtcp2_conn*, void* user) {
  static_cast<Ngtcp2Client*>(user)->handshake_done_ = true;
  return 0;
}

void Ngtcp2Client::on_rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx* ctx) {
  fill_random(static_cast<Ngtcp2Client*>(ctx->native_handle)->rng_, dest, len);
}

int Ngtcp2Client::on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void* user) {
  fill_new_cid(static_cast<Ngtcp2Client*>(user)->rng_, cid, token, len);
  return 0;
}

int Ngtcp2Client::on_update_key(ngtcp2_conn* conn, uint8_t* rx_secret, uint8_t* tx_secret,
                                ngtcp2_crypto_aead_ctx* rx_aead_ctx, uint8_t* rx_iv,
                                ngtcp2_crypto_aead_ctx* tx_aead_ctx, uint8_t* tx_iv, const uint8_t* current_rx_secret,
                                const uint8_t* current_tx_secret, size_t secretlen, void* user) {
  // The next keys are derived once the handshake is confirmed and after every key update, by
  // whichever side started it.
  auto* c = static_cast<Ngtcp2Client*>(user);
  // The first call only prepares the keys for a future update, so it is not counted: three calls
  // mean two updates.
  if (c->update_key_calls_++ > 0) ++c->key_updates_;
  return ngtcp2_crypto_update_key_cb(conn, rx_secret, tx_secret, rx_aead_ctx, rx_iv, tx_aead_ctx, tx_iv,
                                     current_rx_secret, current_tx_secret, secretlen, user);
}

int Ngtcp2Client::on_recv_datagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* user) {
  // Copied, since ngtcp2 lends the buffer only for the duration of the callback.
  static_cast<Ngtcp2Client*>(user)->in_datagrams_.emplace_back(data, data + len);
  return 0;
}

int Ngtcp2Client::on_path_validation(ngtcp2_conn*, uint32_t, const ngtcp2_path*,
                                     ngtcp2_path_validation_result res, void* user) {
  auto* c = static_cast<Ngtcp2Client*>(user);
  // Any result other than success, including an aborted validation, counts as failed.
  if (res == NGTCP2_PATH_VALIDATION_RESULT_SUCCESS) ++c->validated_paths_;
  else ++c->failed_paths_;
  return 0;
}

void Ngtcp2Client::receive(uint64_t ts, const Datagram& d) {
  if (!conn_ || !ok()) return;
  sockaddr_storage ls, rs;
  ngtcp2_path path{to_addr(d.to, ls), to_addr(d.from, rs), nullptr};
  ngtcp2_pkt_info pi{d.ecn};
  ++packets_received_;
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, d.bytes.data(), d.bytes.size(), ts);
  if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
    closed_by_peer_ = true;
    return;
  }
  if (rv != 0 && rv != NGTCP2_ERR_DISCARD_PKT && rv != NGTCP2_ERR_DROP_CONN) {
    fail(std::string("ngtcp2_conn_read_pkt: ") + ngtcp2_strerror(rv));
  }
  // Reading the packet may have just completed the handshake. If the stream cannot be opened yet,
  // stream_ stays -1 and the next received packet tries again.
  if (handshake_done_ && stream_ < 0 && opts_.bytes > 0) {
    if (ngtcp2_conn_open_bidi_stream(conn_, &stream_, nullptr) != 0) stream_ = -1;
  }
}

std::optional<ngtcp2_connection_close_error> Ngtcp2Client::peer_close() const {
  if (!closed_by_peer_) return std::nullopt;
  ngtcp2_connection_close_error e;
  ngtcp2_conn_get_connection_close_error(conn_, &e);
  return e;
}

void Ngtcp2Client::emit(Instant now, const ngtcp2_path& path, const ngtcp2_pkt_info& pi, const uint8_t* data,
                        size_t len) {
  Datagram d;
  d.dir = Dir::ToServer;
  d.from = from_addr(path.local);
  d.to = from_addr(path.remote);
  d.ecn = pi.ecn;
  d.bytes.assign(data, data + len);
  link_.send(now, std::move(d));
}

// Writes until ngtcp2 has nothing more to send, with at most 64 packets per call. Call it after
// receive, handle_expiry or migrate, since those only change state and the resulting packets leave
// from here.
void Ngtcp2Client::flush(uint64_t ts, Instant now) {
  if (!conn_ || !ok() || closed_by_peer_ || ngtcp2_conn_is_in_draining_period(conn_)) return;
  if (opts_.key_update_every && handshake_done_ && echoed_ >= next_key_update_at_) {
    // The threshold moves only if ngtcp2 accepts the update; otherwise the next flush retries.
    // With an interval of 1000 and 2500 bytes echoed, the next one is due at 3500.
    if (ngtcp2_conn_initiate_key_update(conn_, ts) == 0) next_key_update_at_ = echoed_ + opts_.key_update_every;
  }
  uint8_t buf[1500];
  for (int n = 0; n < 64; ++n) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize nwrite;
    if (!out_datagrams_.empty() && handshake_done_) {
      int accepted = 0;
      ngtcp2_vec v{out_datagrams_.front().data(), out_datagrams_.front().size()};
      nwrite = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, buf, sizeof buf, &accepted, 0, 0, &v, 1, ts);
      // A packet may be written without the datagram in it, in which case the datagram stays
      // queued for the next round.
      if (accepted) out_datagrams_.pop_front();
    } else {
      ngtcp2_ssize ndatalen = -1;
      int64_t sid = -1;
      uint32_t flags = 0;
      ngtcp2_vec v{nullptr, 0};
      if (!idle_ && stream_ >= 0 && !fin_sent_) {
        // ngtcp2 keeps pointers into the data until it is acknowledged: it all stays in `data_`.
        sid = stream_;
        uint64_t left = opts_.bytes - sent_;
        size_t len = size_t(std::min<uint64_t>(left, sizeof buf));
        v = {data_.data() + sent_, len};
        // FIN is offered whenever the rest fits the buffer, but may not go out yet: with 1400
        // bytes left and 1200 taken, sent_ falls short of the total and fin_sent_ stays false.
        if (len == left) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf, sizeof buf, &ndatalen, flags, sid, &v,
                                         v.len ? 1 : 0, ts);
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED || nwrite == NGTCP2_ERR_STREAM_SHUT_WR) {
        // Flow control or a closed write side blocks only stream data; writing without a stream
        // still lets acknowledgements and other control frames out.
        nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf, sizeof buf, nullptr, 0, -1, nullptr, 0, ts);
      } else if (ndatalen >= 0) {
        sent_ += uint64_t(ndatalen);
        if (sent_ == opts_.bytes && (flags & NGTCP2_WRITE_STREAM_FLAG_FIN)) fin_sent_ = true;
      }
    }
    if (nwrite < 0) {
      fail(std::string("ngtcp2 write: ") + ngtcp2_strerror(int(nwrite)));
      return;
    }
    if (nwrite == 0) break;
    // Uses the path ngtcp2 chose, not local_, because path validation may send from another
    // address.
    emit(now, ps.path, pi, buf, size_t(nwrite));
  }
  // Updates ngtcp2's pacing once for the whole burst.
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
}

uint64_t Ngtcp2Client::expiry() const {
  // The maximum value means that no timer is pending.
  if (!conn_ || !ok()) return UINT64_MAX;
  return ngtcp2_conn_get_expiry(conn_);
}

void Ngtcp2Client::handle_expiry(uint64_t ts) {
  if (!conn_ || !ok()) return;
  int rv = ngtcp2_conn_handle_expiry(conn_, ts);
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    fail("client idle timeout");
  } else if (rv != 0) {
    fail(std::string("ngtcp2_conn_handle_expiry: ") + ngtcp2_strerror(rv));
  }
}

// Needs an existing connection. local_ changes only if ngtcp2 accepts the move; whether the new
// path works is reported later through on_path_validation. Errors are returned, not recorded
// through fail.
int Ngtcp2Client::migrate(uint64_t ts, SocketAddr new_local) {
  sockaddr_storage ls, rs;
  ngtcp2_path path{to_addr(new_local, ls), to_addr(server_, rs), nullptr};
  int rv = ngtcp2_conn_initiate_migration(conn_, &path, ts);
  if (rv == 0) local_ = new_local;
  return rv;
}

int Ngtcp2Client::initiate_key_update(uint64_t ts) { return ngtcp2_conn_initiate_key_update(conn_, ts); }

}  // namespace velk_loopback
