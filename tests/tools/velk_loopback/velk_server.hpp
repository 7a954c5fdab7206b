#pragma once
// The velk side of the loopback: an `Endpoint` and the connections it accepts, driven the way the
// endpoint driver drives them (datagrams in, endpoint events, timers, transmits out), with an echo
// application on top.
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "common/bytes_pool.hpp"
#include "link.hpp"
#include "server_side.hpp"
#include "velk-proto/connection/connection.hpp"
#include "velk-proto/connection/streams/handles.hpp"
#include "velk-proto/crypto/tls_session.hpp"
#include "velk-proto/endpoint.hpp"

namespace velk_loopback {

struct ServerOptions {
  uint64_t idle_timeout_ms = 30000;
  bool echo = true;
  // Seeds the endpoint's generator (connection seeds: packet-number skips, spin and grease bits).
  uint64_t seed = 1;
};

// Invariant violations seen on transmits (GSO batches of equal segments).
struct TransmitCheck {
  uint64_t transmits = 0, datagrams = 0, bad_batches = 0, ecn_marked = 0;
  uint64_t bytes = 0;
};

class VelkServer final : public ServerSide {
 public:
  VelkServer(ServerOptions opts, SocketAddr addr, Link& link);
  ~VelkServer() override;
  VelkServer(const VelkServer&) = delete;
  VelkServer& operator=(const VelkServer&) = delete;

  std::optional<Instant> next_deadline() const override;
  bool handshake_complete() const override { return conn_ && !conn_->is_handshaking(); }
  uint64_t datagrams_sent() const override { return check_.datagrams; }

  velk_proto::connection::Connection* conn() const { return conn_.get(); }
  bool has_connection() const override { return conn_ != nullptr; }
  bool drained() const { return drained_; }
  Instant drained_at() const { return drained_at_; }
  const std::optional<velk_proto::ConnectionError>& lost() const { return lost_; }
  uint64_t echoed() const { return echoed_; }
  uint64_t handshakes() const { return accepted_; }
  // Changes of the 1-RTT key phase, by either side.
  uint64_t key_updates() const { return key_updates_; }
  const TransmitCheck& tx_check() const { return check_; }
  std::vector<common::Bytes>& datagrams_in() { return dgrams_in_; }
  Instant last_activity() const { return last_rx_; }
  std::vector<Datagram>& sent_log() { return sent_log_; }
  bool keep_sent_log = false;

  void close_app(Instant now, uint64_t code);
  bool send_datagram(std::vector<uint8_t> payload);

 protected:
  void serve_datagram(Instant now, const Datagram& d) override;
  // Endpoint events, timers, the echo application and transmits.
  void serve_poll(Instant now) override;

 private:
  void pump_endpoint_events();
  void run_app(Instant now);
  void drain_stream(velk_proto::StreamId id);
  void flush_stream(velk_proto::StreamId id);
  void transmit(Instant now);
  void emit(Instant now, const velk_proto::Transmit& t);
  // Storage of its own for a datagram the endpoint keeps, from pooled blocks as the UDP driver
  // gives it: no allocation per datagram.
  common::BytesMut keep_datagram(std::span<const uint8_t> datagram);

  struct Echo {
    std::deque<common::Bytes> pending;
    bool fin_received = false;
    bool fin_sent = false;
  };

  ServerOptions opts_;
  SocketAddr addr_;
  std::shared_ptr<velk_proto::EndpointConfig> ep_cfg_;
  std::shared_ptr<velk_proto::TransportConfig> tc_;
  std::shared_ptr<velk_proto::ServerConfig> sc_;
  std::unique_ptr<velk_proto::Endpoint> endpoint_;
  std::unique_ptr<velk_proto::connection::Connection> conn_;
  velk_proto::ConnectionHandle handle_{};
  std::map<uint64_t, Echo> echo_;
  std::vector<uint8_t> buf_;
  common::BytesPool recv_pool_;
  common::BytesMut recv_fill_;
  std::vector<common::Bytes> dgrams_in_;
  std::optional<velk_proto::ConnectionError> lost_;
  bool drained_ = false;
  Instant drained_at_;
  Instant last_rx_;
  uint64_t echoed_ = 0;
  uint64_t accepted_ = 0;
  uint64_t key_updates_ = 0;
  bool key_phase_ = false;
  void note_key_phase();
  TransmitCheck check_;
  std::vector<Datagram> sent_log_;
};

}  // namespace velk_loopback
