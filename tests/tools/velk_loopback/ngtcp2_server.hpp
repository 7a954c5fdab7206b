#pragma once
// An ngtcp2 server with the same echo application as the velk side, for comparing the two
// servers on one client, link and clock. One connection per run.
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "server_side.hpp"

namespace velk_loopback {

class Ngtcp2Server final : public ServerSide {
 public:
  Ngtcp2Server(SocketAddr addr, Link& link, Instant base, uint64_t seed);
  ~Ngtcp2Server() override;
  Ngtcp2Server(const Ngtcp2Server&) = delete;
  Ngtcp2Server& operator=(const Ngtcp2Server&) = delete;

  std::optional<Instant> next_deadline() const override;
  bool has_connection() const override { return conn_ != nullptr; }
  bool handshake_complete() const override { return handshake_done_; }
  uint64_t datagrams_sent() const override { return sent_; }
  const std::string& error() const { return error_; }
  ngtcp2_conn* conn() const { return conn_; }

 protected:
  void serve_datagram(Instant now, const Datagram& d) override;
  void serve_poll(Instant now) override;

 private:
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);
  static int on_recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t offset, const uint8_t* data,
                                 size_t len, void* user, void*);
  static int on_acked_stream_data(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user, void*);
  static int on_recv_datagram(ngtcp2_conn*, uint32_t flags, const uint8_t* data, size_t len, void* user);
  static int on_handshake_completed(ngtcp2_conn*, void* user);
  static void on_rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx* ctx);
  static int on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void* user);
  void accept(Instant now, const Datagram& d, const ngtcp2_pkt_hd& hd);
  void write(Instant now);
  uint64_t ts(Instant now) const { return uint64_t((now - base_).count()); }

  SocketAddr addr_;
  Instant base_;
  std::mt19937_64 rng_;
  gnutls_certificate_credentials_t cred_ = nullptr;
  gnutls_session_t session_ = nullptr;
  ngtcp2_conn* conn_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  bool handshake_done_ = false;
  // The echo: received bytes are appended to fixed-size blocks, since ngtcp2 keeps pointers into
  // data until it is acknowledged; a block is freed once the peer acknowledged all of it.
  static constexpr std::size_t kBlock = 64 * 1024;
  int64_t stream_ = -1;
  std::deque<std::unique_ptr<uint8_t[]>> blocks_;
  uint64_t blocks_base_ = 0;  // stream offset of blocks_.front()
  uint64_t received_ = 0;     // bytes appended
  uint64_t written_ = 0;      // bytes handed to ngtcp2
  bool fin_received_ = false, fin_sent_ = false;
  std::deque<std::vector<uint8_t>> dgrams_;
  uint64_t sent_ = 0;
  std::string error_;
};

}  // namespace velk_loopback
