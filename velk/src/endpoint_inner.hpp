#pragma once
// The shared record of an endpoint and its driver task. The driver holds the record's mutex for a
// whole pass, receiving included; handle operations hold it for one operation. The endpoint
// never locks a connection's record: they talk through channels only.
#include <array>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/async/channel.hpp"
#include "common/async/notify.hpp"
#include "velk-proto/endpoint.hpp"
#include "velk/connection.hpp"
#include "velk/endpoint.hpp"
#include "work_limiter.hpp"

namespace velk {

inline constexpr std::string_view kEndpointTarget = "velk::endpoint";
// Messages one receive call asks for.
inline constexpr std::size_t kRecvBatch = velk_udp::BATCH_SIZE;
// Connection events one driver pass handles at most.
inline constexpr std::size_t kMaxEventsPerPass = 160;

using EndpointEventMsg = std::pair<ConnectionHandle, velk_proto::EndpointEvent>;

struct EndpointInner {
  EndpointInner(velk_proto::Endpoint endpoint, std::unique_ptr<DatagramSocket> socket,
                std::shared_ptr<RuntimeBinding> runtime, std::size_t recv_buf_len);
  // Attempts still queued when the last reference goes are dropped without an answer.
  ~EndpointInner();
  EndpointInner(const EndpointInner&) = delete;

  // With the lock held.
  std::expected<PendingConnection, ConnectionError> accept_incoming(velk_proto::Incoming incoming);
  void refuse_incoming(velk_proto::Incoming incoming);
  // Sends one datagram of the endpoint itself (from `response_buf`) without waiting: a socket
  // that is not writable at once drops it.
  void send_response(const velk_proto::Transmit& t);

  std::mutex mu;
  velk_proto::Endpoint endpoint;
  std::unique_ptr<DatagramSocket> socket;
  std::unique_ptr<DatagramSender> response_sender;
  std::shared_ptr<RuntimeBinding> runtime;
  std::vector<uint8_t> recv_buf;
  std::array<velk_udp::ReceiveMeta, kRecvBatch> recv_meta;
  std::vector<uint8_t> response_buf;
  WorkLimiter limiter{std::chrono::microseconds(50)};
  std::deque<velk_proto::Incoming> incoming;
  std::unordered_map<std::size_t, common::async::Sender<ConnectionDriverEvent>> connections;
  common::async::Receiver<EndpointEventMsg> events_rx;
  common::async::Sender<EndpointEventMsg> events_tx;  // kept, so the channel never closes
  std::optional<std::pair<VarInt, common::Bytes>> closed;
  std::size_t live_connections = 0;
  Waker driver_waker;
  bool driver_lost = false;
  common::async::Notify accept_notify;
  common::async::Notify idle_notify;
  // QuicEndpoint handles and QuicIncomings (not the driver's reference).
  std::atomic<std::size_t> live_handles{0};
  // QuicIncomings handed out and not yet settled (with the lock held).
  std::size_t undecided = 0;
};

class EndpointDriver {
 public:
  explicit EndpointDriver(std::shared_ptr<EndpointInner> inner) : inner_(std::move(inner)) {}
  ~EndpointDriver() { release(); }
  EndpointDriver(const EndpointDriver&) = delete;

  // Pending (none), or finished: successfully, or with a receive error.
  std::optional<IoResult<void>> poll(const Waker& waker);
  // The endpoint is without a driver from now on: accept ends, every connection's channel closes,
  // and nothing counts as live.
  void release();

 private:
  IoResult<bool> drive_recv(EndpointInner& in, Instant now, const Waker& waker);
  void handle_message(EndpointInner& in, Instant now, std::span<const uint8_t> data, const velk_udp::ReceiveMeta& meta);

  std::shared_ptr<EndpointInner> inner_;
};

// The source address as the protocol sees it: no flow label, and a scope id only where it means
// something (link-local unicast and multicast).
common::SocketAddr normalize_source(common::SocketAddr a);

}  // namespace velk
