/*
 * Echo server on one ngtcp2 connection with a GnuTLS session, driven by the loopback's clock. The
 * first datagram that ngtcp2_accept takes creates session and connection; from then on datagrams
 * are fed to ngtcp2, whose callbacks append stream bytes to blocks_ and queue datagrams in
 * dgrams_. Reading sends nothing itself: serve_poll handles expired timers and then calls write,
 * which gives the echo back to ngtcp2 and queues the finished packets through ServerSide::send.
 * Acknowledgements free the blocks. As stream offsets, blocks_base_ <= written_ <= received_ must
 * hold, because the block indexes come from unsigned differences.
 */
#include "ngtcp2_server.hpp"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <ngtcp2_peer/crypto_callbacks.hpp>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "ngtcp2_util.hpp"
#include "tls_identity.hpp"
#include "velk-proto/crypto/tls_session.hpp"

namespace velk_loopback {

// `base` is the zero of the nanosecond timestamps given to ngtcp2, so no later Instant may lie
// before it: ts() casts the difference to unsigned.
Ngtcp2Server::Ngtcp2Server(SocketAddr addr, Link& link, Instant base, uint64_t seed)
    : ServerSide(link), addr_(addr), base_(base), rng_(seed * 31 + 5), cred_(self_signed_credentials()) {}

Ngtcp2Server::~Ngtcp2Server() {
  // The connection goes before the session it uses as TLS handle, and the credentials go last
  // because the session only points to them.
  if (conn_) ngtcp2_conn_del(conn_);
  if (session_) gnutls_deinit(session_);
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

// Leads the crypto helpers from the GnuTLS session through ref_ to the connection. conn_ is read
// at call time, so ref_ can be set up before the connection exists.
ngtcp2_conn* Ngtcp2Server::get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<Ngtcp2Server*>(ref->user_data)->conn_;
}

int Ngtcp2Server::on_recv_stream_data(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                                      size_t len, void* user, void*) {
  auto* s = static_cast<Ngtcp2Server*>(user);
  // The first stream to deliver data becomes the echo stream; data on other streams is ignored.
  if (s->stream_ < 0) s->stream_ = id;
  if (id != s->stream_) return 0;
  // Splits the data at block borders. With 65000 bytes stored in one block and 1200 arriving, the
  // first pass copies 536, then `at` is 65536, a new block is added and the other 664 go there.
  for (std::size_t done = 0; done < len;) {
    const std::size_t at = std::size_t(s->received_ - s->blocks_base_);
    if (at == s->blocks_.size() * kBlock) s->blocks_.push_back(std::make_unique_for_overwrite<uint8_t[]>(kBlock));
    const std::size_t room = kBlock - at % kBlock;
    const std::size_t n = std::min(room, len - done);
    std::memcpy(s->blocks_[at / kBlock].get() + at % kBlock, data + done, n);
    done += n;
    s->received_ += n;
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received_ = true;
  // Both flow-control windows reopen as soon as the bytes are copied, without waiting for the echo
  // to leave; blocks_ holds the backlog.
  ngtcp2_conn_extend_max_stream_offset(conn, id, len);
  ngtcp2_conn_extend_max_offset(conn, len);
  return 0;
}

int Ngtcp2Server::on_acked_stream_data(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user,
                                       void*) {
  auto* s = static_cast<Ngtcp2Server*>(user);
  if (id != s->stream_) return 0;
  // A block goes only when its last byte is acknowledged: with base 0, an acknowledgement up to
  // 66000 frees the first 65536 bytes and the next block waits for 131072. The written_ test keeps
  // blocks_base_ from passing the offset that write subtracts it from.
  while (!s->blocks_.empty() && s->blocks_base_ + kBlock <= offset + len && s->blocks_base_ + kBlock <= s->written_) {
    s->blocks_.pop_front();
    s->blocks_base_ += kBlock;
  }
  return 0;
}

int Ngtcp2Server::on_recv_datagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* user) {
  static_cast<Ngtcp2Server*>(user)->dgrams_.emplace_back(data, data + len);
  return 0;
}

int Ngtcp2Server::on_handshake_completed(ngtcp2_conn*, void* user) {
  static_cast<Ngtcp2Server*>(user)->handshake_done_ = true;
  return 0;
}

void Ngtcp2Server::on_rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx* ctx) {
  fill_random(static_cast<Ngtcp2Server*>(ctx->native_handle)->rng_, dest, len);
}

int Ngtcp2Server::on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void* user) {
  fill_new_cid(static_cast<Ngtcp2Server*>(user)->rng_, cid, token, len);
  return 0;
}

void Ngtcp2Server::accept(Instant now, const Datagram& d, const ngtcp2_pkt_hd& hd) {
  gnutls_init(&session_, GNUTLS_SERVER | GNUTLS_ENABLE_RAWPK | GNUTLS_NO_END_OF_EARLY_DATA);
  gnutls_session_set_keylog_function(session_, velk_proto::crypto::no_key_log);
  gnutls_priority_set_direct(session_, std::string(velk_proto::crypto::kQuicPriority).c_str(), nullptr);
  gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, cred_);
  // The same client authentication as velk's: an Ed25519 raw public key, required.
  gnutls_certificate_server_set_request(session_, GNUTLS_CERT_REQUIRE);
  gnutls_session_set_verify_function(session_, velk_proto::crypto::verify_ed25519_raw_public_key);
  static char alpn[] = "h3";
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(alpn), 2};
  gnutls_alpn_set_protocols(session_, &proto, 1, GNUTLS_ALPN_MANDATORY);
  if (ngtcp2_crypto_gnutls_configure_server_session(session_) != 0) error_ = "configure_server_session";
  // GnuTLS and ngtcp2 keep pointers to ref_ and to this object, which is one reason the class
  // cannot be copied.
  ref_.get_conn = get_conn;
  ref_.user_data = this;
  gnutls_session_set_ptr(session_, &ref_);

  ngtcp2_callbacks cb{};
  ngtcp2_peer::use_crypto_callbacks(cb, ngtcp2_peer::Side::Server);
  cb.rand = on_rand;
  cb.get_new_connection_id = on_new_cid;
  cb.recv_stream_data = on_recv_stream_data;
  cb.recv_datagram = on_recv_datagram;
  cb.acked_stream_data_offset = on_acked_stream_data;
  cb.handshake_completed = on_handshake_completed;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  // Must come from the same clock as the timestamps passed to later calls.
  settings.initial_ts = ts(now);
  settings.max_tx_udp_payload_size = 1452;
  settings.rand_ctx.native_handle = this;

  // The limits velk's defaults give.
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = 1250000;
  params.initial_max_stream_data_bidi_remote = 1250000;
  params.initial_max_stream_data_uni = 1250000;
  params.initial_max_data = 16u << 20;
  params.initial_max_streams_bidi = 100;
  params.initial_max_streams_uni = 100;
  params.max_idle_timeout = 30ull * NGTCP2_SECONDS;
  params.max_datagram_frame_size = 65535;
  // The client compares this parameter with the destination ID of its first Initial, and the
  // handshake fails if they differ.
  params.original_dcid = hd.dcid;
  params.stateless_reset_token_present = 1;
  for (auto& b : params.stateless_reset_token) b = uint8_t(rng_());

  ngtcp2_cid scid;
  scid.datalen = 8;
  for (size_t i = 0; i < scid.datalen; ++i) scid.data[i] = uint8_t(rng_());
  sockaddr_storage ls, rs;
  ngtcp2_path path{to_addr(addr_, ls), to_addr(d.from, rs), nullptr};
  // The client's source ID becomes the destination ID of our packets, and the random `scid` is
  // what the client addresses from now on.
  int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr, this);
  if (rv != 0) {
    error_ = std::string("ngtcp2_conn_server_new: ") + ngtcp2_strerror(rv);
    conn_ = nullptr;
    return;
  }
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
}

void Ngtcp2Server::serve_datagram(Instant now, const Datagram& d) {
  if (!conn_) {
    ngtcp2_pkt_hd hd;
    // Until a connection exists, anything that cannot open one is dropped without an answer.
    if (ngtcp2_accept(&hd, d.bytes.data(), d.bytes.size()) != 0) return;
    accept(now, d, hd);
    if (!conn_) return;
  }
  sockaddr_storage ls, rs;
  ngtcp2_path path{to_addr(d.to, ls), to_addr(d.from, rs), nullptr};
  ngtcp2_pkt_info pi{d.ecn};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, d.bytes.data(), d.bytes.size(), ts(now));
  // A discarded packet and a draining connection are ordinary outcomes; of the other errors the
  // first is kept.
  if (rv != 0 && rv != NGTCP2_ERR_DISCARD_PKT && error_.empty() && rv != NGTCP2_ERR_DRAINING)
    error_ = std::string("ngtcp2_conn_read_pkt: ") + ngtcp2_strerror(rv);
}

void Ngtcp2Server::serve_poll(Instant now) {
  if (!conn_) return;
  // Runs before write so that whatever a timer makes due can leave in the same poll. UINT64_MAX,
  // meaning no timer, never compares as expired.
  if (ngtcp2_conn_get_expiry(conn_) <= ts(now)) ngtcp2_conn_handle_expiry(conn_, ts(now));
  write(now);
}

std::optional<Instant> Ngtcp2Server::next_deadline() const {
  if (!conn_) return std::nullopt;
  uint64_t e = ngtcp2_conn_get_expiry(conn_);
  if (e == UINT64_MAX) return std::nullopt;
  return base_ + std::chrono::nanoseconds(e);
}

void Ngtcp2Server::write(Instant now) {
  uint8_t buf[1500];
  // Each pass builds at most one packet, with waiting datagrams ahead of stream data, and a poll
  // sends at most 64.
  for (int n = 0; n < 64; ++n) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize nwrite;
    if (!dgrams_.empty()) {
      int accepted = 0;
      ngtcp2_vec v{dgrams_.front().data(), dgrams_.front().size()};
      nwrite = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, buf, sizeof buf, &accepted, 0, 0, &v, 1, ts(now));
      // ngtcp2 can fill a packet with other frames and leave the datagram out; it then stays at
      // the front for the next pass.
      if (accepted) dgrams_.pop_front();
    } else {
      // Stays -1 when no stream frame was written, which differs from 0, a frame carrying only
      // FIN.
      ngtcp2_ssize ndatalen = -1;
      int64_t sid = -1;
      uint32_t flags = 0;
      ngtcp2_vec v{nullptr, 0};
      if (stream_ >= 0 && !fin_sent_) {
        if (written_ < received_) {
          // The rest of the block the next unsent byte is in.
          sid = stream_;
          const std::size_t at = std::size_t(written_ - blocks_base_);
          // With written_ at 65000, base 0 and 2000 bytes unsent, this offers 536, up to the
          // block's end; the following pass starts in the next block.
          const std::size_t n = std::size_t(std::min<uint64_t>(kBlock - at % kBlock, received_ - written_));
          v = {blocks_[at / kBlock].get() + at % kBlock, n};
          if (fin_received_ && written_ + n == received_) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        } else if (fin_received_) {
          sid = stream_;
          flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
      }
      nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf, sizeof buf, &ndatalen, flags, sid, &v,
                                         v.len ? 1 : 0, ts(now));
      // The stream cannot send now, but acknowledgements and other control frames still can, so
      // the packet is built again without stream data.
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED || nwrite == NGTCP2_ERR_STREAM_SHUT_WR) {
        nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf, sizeof buf, nullptr, 0, -1, nullptr, 0, ts(now));
      } else if (ndatalen >= 0 && sid >= 0) {
        written_ += uint64_t(ndatalen);
        // ngtcp2 may take only part of the data and then leaves FIN off, so FIN counts as sent
        // only once all bytes are written.
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && written_ == received_) fin_sent_ = true;
      }
    }
    if (nwrite < 0) {
      if (error_.empty()) error_ = std::string("ngtcp2 server write: ") + ngtcp2_strerror(int(nwrite));
      return;
    }
    if (nwrite == 0) break;
    ++sent_;
    // Uses the path ngtcp2 chose rather than addr_, since a migrating client is probed on other
    // paths. send copies the bytes, so buf is free for the next pass.
    send(*SocketAddr::from_sockaddr(ps.path.local.addr, ps.path.local.addrlen),
         *SocketAddr::from_sockaddr(ps.path.remote.addr, ps.path.remote.addrlen), pi.ecn,
         std::span<const uint8_t>(buf, std::size_t(nwrite)));
  }
  ngtcp2_conn_update_pkt_tx_time(conn_, ts(now));
}

}  // namespace velk_loopback
