/*
 * Serves bulk answers over ngtcp2 and GnuTLS on a background thread: a client sends an 8-byte
 * length on a stream and gets that many bytes back. start binds the socket and launches run, which
 * polls, passes datagrams to on_datagram, serves ngtcp2's timers and then calls write. write turns
 * the answer into packets and gathers them in a shared batch, which flush_batch hands to the
 * kernel in one call. There is one connection at a time, and the thread works on it without locks,
 * so stop has to join the thread before the connection, credentials and socket are released.
 */
#include "ngtcp2_bulk_server.hpp"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <ngtcp2_peer/crypto_callbacks.hpp>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "tls_identity.hpp"
#include "velk-proto/crypto/tls_session.hpp"

namespace velk_bench {

namespace {

// Both the limit given to ngtcp2 and the size of the packet buffer in write, so the two stay in
// step.
constexpr std::size_t kMaxPacket = 1452;
constexpr std::size_t kMaxSegments = 10;
#ifndef UDP_SEGMENT
constexpr int kUdpSegment = 103;
#else
constexpr int kUdpSegment = UDP_SEGMENT;
#endif

// The bytes every answer is made of; ngtcp2 reads them again for retransmissions.
const std::vector<uint8_t>& payload() {
  // Built once and left unchanged, so pointers into it stay valid while ngtcp2 holds them. As all
  // bytes are equal, write can offer it from the start whatever the stream offset.
  static const std::vector<uint8_t> p(1 << 20, 0x5a);
  return p;
}

}  // namespace

// One client's connection with the progress of its answer. ngtcp2 and GnuTLS keep raw pointers to
// this object and its ref, so it lives on the heap and must not change address.
struct Ngtcp2BulkServer::Conn {
  Ngtcp2BulkServer* server = nullptr;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  sockaddr_storage peer{};
  socklen_t peer_len = 0;
  // Negative until the first stream data arrives; that stream is the one answered.
  int64_t stream = -1;
  std::vector<uint8_t> request;
  uint64_t to_send = 0;  // bytes of the answer still to hand to ngtcp2
  bool answering = false;
  bool fin_sent = false;
  bool done = false;

  ~Conn() {
    // The ngtcp2 connection goes first because it holds the TLS session as its native handle.
    // Either may still be null if setup stopped halfway.
    if (conn) ngtcp2_conn_del(conn);
    if (session) gnutls_deinit(session);
  }
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* r) { return static_cast<Conn*>(r->user_data)->conn; }
  static int recv_stream_data(ngtcp2_conn* conn, uint32_t, int64_t id, uint64_t, const uint8_t* data, size_t len,
                              void* user, void*) {
    auto* c = static_cast<Conn*>(user);
    if (c->stream < 0) c->stream = id;
    if (id == c->stream && !c->answering) {
      // The length may arrive in pieces, so bytes gather here until there are eight.
      c->request.insert(c->request.end(), data, data + len);
      if (c->request.size() >= 8) {
        // Big-endian: 00 00 00 00 00 40 00 00 shifts up to 4194304.
        for (int i = 0; i < 8; ++i) c->to_send = (c->to_send << 8) | c->request[i];
        c->answering = true;
      }
    }
    // Gives the client its credit back at both levels, also for bytes that were ignored; ngtcp2
    // does not widen the windows by itself.
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
  }
  static void rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx* ctx) {
    auto* s = static_cast<Ngtcp2BulkServer*>(ctx->native_handle);
    for (size_t i = 0; i < len; ++i) dest[i] = uint8_t(s->rng_());
  }
  // Must fill both the ID, at the length ngtcp2 asks for, and its stateless reset token.
  static int new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void* user) {
    auto* c = static_cast<Conn*>(user);
    cid->datalen = len;
    for (size_t i = 0; i < len; ++i) cid->data[i] = uint8_t(c->server->rng_());
    for (size_t i = 0; i < NGTCP2_STATELESS_RESET_TOKENLEN; ++i) token[i] = uint8_t(c->server->rng_());
    return 0;
  }
};

Ngtcp2BulkServer::Ngtcp2BulkServer() : cred_(velk_loopback::self_signed_credentials()) {}

Ngtcp2BulkServer::~Ngtcp2BulkServer() {
  stop();
  // The session uses cred_ without owning it, so the connection has to go before the credentials
  // are freed.
  conn_.reset();
  if (cred_) gnutls_certificate_free_credentials(cred_);
  if (fd_ >= 0) ::close(fd_);
}

// Nanoseconds of the steady clock. Every timestamp given to ngtcp2 comes from here, which is what
// makes its expiry times comparable with now().
uint64_t Ngtcp2BulkServer::now() const {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

uint16_t Ngtcp2BulkServer::start() {
  fd_ = ::socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  int buf = 8 << 20;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  local_.sin6_family = AF_INET6;
  local_.sin6_addr = in6addr_loopback;
  // Zero tells the caller that no port is bound; no thread has been started then, and stop still
  // works.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&local_), sizeof local_) != 0) return 0;
  // Fetches the port the kernel chose. It has to be in local_ before the thread starts, because
  // the paths given to ngtcp2 use that address.
  socklen_t len = sizeof local_;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local_), &len);
  thread_ = std::thread([this] { run(); });
  return ntohs(local_.sin6_port);
}

void Ngtcp2BulkServer::stop() {
  stop_ = true;
  // The joinable test allows repeated calls, such as an explicit stop followed by the destructor.
  // The wait is short, as run polls for at most 10 ms at a time.
  if (thread_.joinable()) thread_.join();
}

// Valid between start and stop, while thread_ still stands for a thread. The cast is needed
// because native_handle is not const.
uint64_t Ngtcp2BulkServer::cpu_ns() const {
  clockid_t id;
  if (pthread_getcpuclockid(const_cast<std::thread&>(thread_).native_handle(), &id) != 0) return 0;
  timespec ts;
  clock_gettime(id, &ts);
  return uint64_t(ts.tv_sec) * 1'000'000'000ull + uint64_t(ts.tv_nsec);
}

void Ngtcp2BulkServer::run() {
  std::vector<uint8_t> buf(65536);
  while (!stop_) {
    // The upper limit in milliseconds, so that stop_ is looked at regularly even on a quiet
    // socket.
    int timeout = 10;
    if (conn_ && conn_->conn) {
      uint64_t expiry = ngtcp2_conn_get_expiry(conn_->conn), t = now();
      // UINT64_MAX means no timer is set. An expiry 3.7 ms away gives 3, one already past gives 0,
      // and one 50 ms away is cut to 10.
      if (expiry != UINT64_MAX) timeout = expiry <= t ? 0 : int(std::min<uint64_t>((expiry - t) / 1'000'000, 10));
    }
    pollfd p{fd_, POLLIN, 0};
    ::poll(&p, 1, timeout);
    // Bounded, so that a steady stream of datagrams cannot keep timers and sending waiting.
    for (int i = 0; i < 512; ++i) {
      sockaddr_storage from{};
      iovec iov{buf.data(), buf.size()};
      alignas(cmsghdr) uint8_t ctrl[64];
      msghdr h{};
      h.msg_name = &from;
      h.msg_namelen = sizeof from;
      h.msg_iov = &iov;
      h.msg_iovlen = 1;
      h.msg_control = ctrl;
      h.msg_controllen = sizeof ctrl;
      ssize_t n = ::recvmsg(fd_, &h, 0);
      // The socket does not block, so this is the usual way out once the queue is empty.
      if (n < 0) break;
      on_datagram(buf.data(), std::size_t(n), from, h.msg_namelen, 0);
    }
    if (conn_ && conn_->conn) {
      // Timers come before write, so that whatever they make due, such as a retransmission, goes
      // out in the same round.
      if (ngtcp2_conn_get_expiry(conn_->conn) <= now()) {
        if (ngtcp2_conn_handle_expiry(conn_->conn, now()) != 0) conn_->done = true;
      }
      if (!conn_->done) write(*conn_);
      // Tested again because write can also end the connection.
      if (conn_->done) conn_.reset();
    }
  }
}

void Ngtcp2BulkServer::on_datagram(const uint8_t* data, std::size_t len, const sockaddr_storage& from, socklen_t fromlen,
                                   uint8_t ecn) {
  // A new client (one at a time) replaces the connection before it, finished or not.
  const bool other_peer = conn_ && (conn_->peer_len != fromlen || std::memcmp(&conn_->peer, &from, fromlen) != 0);
  if (conn_ && (conn_->done || other_peer)) {
    // Only a datagram that can open a connection may replace the current one. Late packets from an
    // earlier client fail this test and are dropped.
    ngtcp2_pkt_hd probe;
    if (ngtcp2_accept(&probe, data, len) != 0) return;
    conn_.reset();
  }
  // Also reached right after the reset above; the header is parsed again because its IDs and
  // version are needed below.
  if (!conn_) {
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, len) != 0) return;
    // Kept local until setup succeeds, so an early return frees the half-built connection and
    // leaves conn_ empty.
    auto c = std::make_unique<Conn>();
    c->server = this;
    c->peer = from;
    c->peer_len = fromlen;
    gnutls_init(&c->session, GNUTLS_SERVER | GNUTLS_ENABLE_RAWPK | GNUTLS_NO_END_OF_EARLY_DATA);
    gnutls_session_set_keylog_function(c->session, velk_proto::crypto::no_key_log);
    // The temporary string supplies the terminating zero and lives until the call is over.
    gnutls_priority_set_direct(c->session, std::string(velk_proto::crypto::kQuicPriority).c_str(), nullptr);
    gnutls_credentials_set(c->session, GNUTLS_CRD_CERTIFICATE, cred_);
    // The same client authentication as velk's: an Ed25519 raw public key, required.
    gnutls_certificate_server_set_request(c->session, GNUTLS_CERT_REQUIRE);
    gnutls_session_set_verify_function(c->session, velk_proto::crypto::verify_ed25519_raw_public_key);
    static char alpn[] = "bulk";
    // The length 4 leaves out the terminating zero. With GNUTLS_ALPN_MANDATORY, a client that does
    // not offer this protocol fails the handshake.
    gnutls_datum_t proto{reinterpret_cast<unsigned char*>(alpn), 4};
    gnutls_alpn_set_protocols(c->session, &proto, 1, GNUTLS_ALPN_MANDATORY);
    ngtcp2_crypto_gnutls_configure_server_session(c->session);
    // The crypto helpers find their way from the TLS session to ref, and through get_conn to the
    // ngtcp2 connection.
    c->ref.get_conn = Conn::get_conn;
    c->ref.user_data = c.get();
    gnutls_session_set_ptr(c->session, &c->ref);

    ngtcp2_callbacks cb{};
    ngtcp2_peer::use_crypto_callbacks(cb, ngtcp2_peer::Side::Server);
    cb.rand = Conn::rand;
    cb.get_new_connection_id = Conn::new_cid;
    cb.recv_stream_data = Conn::recv_stream_data;

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now();
    settings.max_tx_udp_payload_size = kMaxPacket;
    settings.rand_ctx.native_handle = this;
    // The limits velk's defaults give.
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    // These limits bound what the client may send; the size of the answer in flight depends on the
    // client's own limits.
    params.initial_max_stream_data_bidi_local = 1250000;
    params.initial_max_stream_data_bidi_remote = 1250000;
    params.initial_max_stream_data_uni = 1250000;
    params.initial_max_data = 16u << 20;
    params.initial_max_streams_bidi = 100;
    params.initial_max_streams_uni = 100;
    params.max_idle_timeout = 30ull * NGTCP2_SECONDS;
    // The client compares this with the destination ID of its first packet and gives up on a
    // mismatch.
    params.original_dcid = hd.dcid;
    params.stateless_reset_token_present = 1;
    for (auto& b : params.stateless_reset_token) b = uint8_t(rng_());
    ngtcp2_cid scid;
    scid.datalen = 8;
    for (size_t i = 0; i < scid.datalen; ++i) scid.data[i] = uint8_t(rng_());
    // Refers to the copy of the address in the connection, not to the caller's buffer.
    ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_), sizeof local_},
                     {reinterpret_cast<sockaddr*>(&c->peer), c->peer_len}, nullptr};
    // The last argument is the user pointer that the callbacks cast back to Conn.
    if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr, c.get()) != 0) {
      c->conn = nullptr;
      return;
    }
    ngtcp2_conn_set_tls_native_handle(c->conn, c->session);
    conn_ = std::move(c);
  }
  // The datagram that opened the connection is read here too, which starts the handshake.
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_), sizeof local_},
                   {reinterpret_cast<sockaddr*>(const_cast<sockaddr_storage*>(&from)), fromlen}, nullptr};
  ngtcp2_pkt_info pi{ecn};
  int rv = ngtcp2_conn_read_pkt(conn_->conn, &path, &pi, data, len, now());
  // A closing or failed connection makes room for the next one at once.
  if (rv != 0 && rv != NGTCP2_ERR_DISCARD_PKT) conn_->done = true;
}

void Ngtcp2BulkServer::flush_batch() {
  // write flushes at its end in any case, often with nothing gathered.
  if (batch_.empty()) return;
  iovec iov{batch_.data(), batch_.size()};
  alignas(cmsghdr) uint8_t ctrl[CMSG_SPACE(sizeof(uint16_t))] = {};
  msghdr h{};
  h.msg_name = &batch_to_;
  h.msg_namelen = batch_to_len_;
  h.msg_iov = &iov;
  h.msg_iovlen = 1;
  if (gso_ && batch_count_ > 1) {
    h.msg_control = ctrl;
    h.msg_controllen = sizeof ctrl;
    // The control message carries the segment size, by which the kernel cuts the buffer: 14520
    // bytes at 1452 become ten datagrams.
    cmsghdr* c = CMSG_FIRSTHDR(&h);
    c->cmsg_level = IPPROTO_UDP;
    c->cmsg_type = kUdpSegment;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    uint16_t seg = uint16_t(batch_segment_);
    std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
  }
  if (::sendmsg(fd_, &h, 0) < 0 && batch_count_ > 1 && (errno == EIO || errno == EINVAL)) gso_ = false;
  batch_.clear();
  batch_count_ = 0;
}

void Ngtcp2BulkServer::write(Conn& c) {
  // One timestamp serves the whole burst, and ngtcp2 gets the same one at the end to pace the
  // next.
  const uint64_t ts = now();
  uint8_t buf[kMaxPacket];
  // At most 64 packets per call, after which run goes back to receiving.
  for (int n = 0; n < 64; ++n) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    // Stays negative when a packet took no stream data, which is not the same as zero bytes taken.
    ngtcp2_ssize ndatalen = -1;
    int64_t sid = -1;
    uint32_t flags = 0;
    ngtcp2_vec v{nullptr, 0};
    // Without an answer to send the stream ID stays -1, and ngtcp2 writes handshake, ACK and
    // control data alone.
    if (c.answering && !c.fin_sent) {
      sid = c.stream;
      const std::size_t len = std::size_t(std::min<uint64_t>(c.to_send, payload().size()));
      v = {const_cast<uint8_t*>(payload().data()), len};
      // FIN goes along when the rest fits into one offer. With 4194304 bytes left, 1048576 are
      // offered without it; with 500000 left, all are offered with it. A requested length of zero
      // offers no data and just the FIN.
      if (len == c.to_send) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize nwrite =
        ngtcp2_conn_writev_stream(c.conn, &ps.path, &pi, buf, sizeof buf, &ndatalen, flags, sid, &v, v.len ? 1 : 0, ts);
    if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED || nwrite == NGTCP2_ERR_STREAM_SHUT_WR) {
      // The stream cannot take data now, but ACKs and other frames may still be due, so a packet
      // without stream data is tried.
      nwrite = ngtcp2_conn_writev_stream(c.conn, &ps.path, &pi, buf, sizeof buf, nullptr, 0, -1, nullptr, 0, ts);
    } else if (ndatalen >= 0 && sid >= 0) {
      c.to_send -= uint64_t(ndatalen);
      // A packet usually takes a small part of the offer, and the FIN is then not sent with it. It
      // counts once the last byte was taken.
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && c.to_send == 0) c.fin_sent = true;
    }
    if (nwrite < 0) {
      c.done = true;
      break;
    }
    // Nothing more may go out now, be it for lack of data, the congestion window or pacing.
    if (nwrite == 0) break;
    // Gather equal-size packets to one destination into a segmented send.
    const std::size_t size = std::size_t(nwrite);
    // In a segmented send only the last packet may be shorter: 1452, 1452 and 900 go together, but
    // a 1452 after a 900 needs a new batch.
    if (!batch_.empty() && (size > batch_segment_ || batch_ecn_ != pi.ecn || batch_count_ == kMaxSegments)) flush_batch();
    if (batch_.empty()) {
      batch_segment_ = size;
      batch_ecn_ = pi.ecn;
      // Copied because ps ends with this loop pass, while the batch may be sent in a later one.
      std::memcpy(&batch_to_, ps.path.remote.addr, ps.path.remote.addrlen);
      batch_to_len_ = ps.path.remote.addrlen;
    }
    batch_.insert(batch_.end(), buf, buf + size);
    ++batch_count_;
    if (size < batch_segment_) flush_batch();  // a shorter packet ends the batch
  }
  // Sends what the loop left gathered, also after an error, so no packets wait for the next call.
  flush_batch();
  ngtcp2_conn_update_pkt_tx_time(c.conn, ts);
}

}  // namespace velk_bench
