#pragma once
// The independent side of the loopback: an ngtcp2 client with a GnuTLS session (QUIC mode,
// Ed25519 raw public key) that talks through the simulated link on the virtual clock.
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "link.hpp"

namespace velk_loopback {

// The byte at `offset` of the data the client sends (a pattern the echo is checked against).
inline uint8_t pattern_byte(uint64_t offset, uint64_t seed) {
  uint64_t x = offset * 0x9e3779b97f4a7c15ull + seed;
  return uint8_t((x >> 29) ^ (x >> 13) ^ offset);
}

struct ClientOptions {
  uint64_t seed = 1;
  uint64_t bytes = 0;            // sent on one bidirectional stream, then FIN
  bool datagrams = false;        // advertise max_datagram_frame_size
  ngtcp2_duration idle_timeout = 60ull * NGTCP2_SECONDS;
  uint64_t key_update_every = 0;  // client-initiated key update every N received bytes (0: never)
};

class Ngtcp2Client {
 public:
  Ngtcp2Client(ClientOptions opts, SocketAddr local, SocketAddr server, Link& link);
  ~Ngtcp2Client();
  Ngtcp2Client(const Ngtcp2Client&) = delete;
  Ngtcp2Client& operator=(const Ngtcp2Client&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // Hands a datagram from the link to the connection.
  void receive(uint64_t ts, const Datagram& d);
  // Writes everything the connection may send now into the link.
  void flush(uint64_t ts, Instant now);
  // Timer expiry (UINT64_MAX when none).
  uint64_t expiry() const;
  void handle_expiry(uint64_t ts);

  // Starts a path validation to a new local address (migration).
  int migrate(uint64_t ts, SocketAddr new_local);
  int initiate_key_update(uint64_t ts);
  void queue_datagram(std::vector<uint8_t> d) { out_datagrams_.push_back(std::move(d)); }
  void set_idle(bool idle) { idle_ = idle; }

  bool handshake_done() const { return handshake_done_; }
  bool echo_complete() const { return echoed_ == opts_.bytes && echo_fin_; }
  uint64_t echoed() const { return echoed_; }
  uint64_t sent_offset() const { return sent_; }
  bool echo_mismatch() const { return mismatch_; }
  uint64_t mismatch_at() const { return mismatch_at_; }
  uint64_t key_updates() const { return key_updates_; }
  bool closed_by_peer() const { return closed_by_peer_; }
  std::optional<ngtcp2_connection_close_error> peer_close() const;
  const std::vector<std::vector<uint8_t>>& received_datagrams() const { return in_datagrams_; }
  uint64_t validated_paths() const { return validated_paths_; }
  uint64_t failed_paths() const { return failed_paths_; }
  SocketAddr local() const { return local_; }
  ngtcp2_conn* conn() { return conn_; }
  uint64_t packets_received() const { return packets_received_; }

 private:
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);
  static int on_recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t offset, const uint8_t* data,
                                 size_t len, void* user, void*);
  static int on_handshake_completed(ngtcp2_conn*, void* user);
  static void on_rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx* ctx);
  static int on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void* user);
  static int on_update_key(ngtcp2_conn* conn, uint8_t* rx_secret, uint8_t* tx_secret,
                           ngtcp2_crypto_aead_ctx* rx_aead_ctx, uint8_t* rx_iv, ngtcp2_crypto_aead_ctx* tx_aead_ctx,
                           uint8_t* tx_iv, const uint8_t* current_rx_secret, const uint8_t* current_tx_secret,
                           size_t secretlen, void* user);
  static int on_recv_datagram(ngtcp2_conn*, uint32_t flags, const uint8_t* data, size_t len, void* user);
  static int on_path_validation(ngtcp2_conn*, uint32_t flags, const ngtcp2_path* path,
                                ngtcp2_path_validation_result res, void* user);
  void fail(std::string what);
  void emit(Instant now, const ngtcp2_path& path, const ngtcp2_pkt_info& pi, const uint8_t* data, size_t len);

  ClientOptions opts_;
  SocketAddr local_, server_;
  Link& link_;
  std::mt19937_64 rng_;
  gnutls_certificate_credentials_t cred_ = nullptr;
  gnutls_session_t session_ = nullptr;
  ngtcp2_conn* conn_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  std::vector<uint8_t> data_;
  int64_t stream_ = -1;
  uint64_t sent_ = 0;
  bool fin_sent_ = false;
  uint64_t echoed_ = 0;
  bool echo_fin_ = false;
  bool mismatch_ = false;
  uint64_t mismatch_at_ = 0;
  bool handshake_done_ = false;
  bool idle_ = false;
  bool closed_by_peer_ = false;
  uint64_t key_updates_ = 0;
  uint64_t update_key_calls_ = 0;
  uint64_t next_key_update_at_ = 0;
  uint64_t validated_paths_ = 0, failed_paths_ = 0;
  uint64_t packets_received_ = 0;
  std::deque<std::vector<uint8_t>> out_datagrams_;
  std::vector<std::vector<uint8_t>> in_datagrams_;
  std::string error_;
};

}  // namespace velk_loopback
