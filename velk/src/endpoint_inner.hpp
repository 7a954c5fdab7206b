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
#include "common/bytes_pool.hpp"
#include "velk-proto/endpoint.hpp"
#include "connection_senders.hpp"
#include "velk/connection.hpp"
#include "velk/endpoint.hpp"
#include "work_limiter.hpp"

namespace velk {

inline constexpr std::string_view kEndpointTarget = "velk::endpoint";
// Messages one receive call asks for.
inline constexpr std::size_t kRecvBatch = velk_udp::BATCH_SIZE;
// Idle receive blocks an endpoint keeps at least for the datagrams connections will keep next;
// with receive coalescing as many as one full receive batch of full-size datagrams (the size of
// the receive buffer). More that come back are freed. The pool only ever holds as many as were
// in use at once, so an endpoint that saw no burst holds few.
inline constexpr std::size_t kRecvPoolMinIdleBlocks = 256;
// Connection events one driver pass handles at most.
inline constexpr std::size_t kMaxEventsPerPass = 160;

using EndpointEventMsg = std::pair<ConnectionHandle, velk_proto::EndpointEvent>;

struct EndpointInner {
  EndpointInner(velk_proto::Endpoint endpoint, std::unique_ptr<DatagramSocket> socket,
                std::shared_ptr<RuntimeBinding> runtime, std::size_t recv_buf_len, std::size_t max_datagram);
  // Attempts still queued when the last reference goes are dropped without an answer.
  ~EndpointInner();
  EndpointInner(const EndpointInner&) = delete;

  // With the lock held.
  std::expected<PendingConnection, ConnectionError> accept_incoming(velk_proto::Incoming incoming);
  void refuse_incoming(velk_proto::Incoming incoming);
  // A new attempt for `accept`, refused at once once the endpoint is closed.
  void queue_incoming(velk_proto::Incoming incoming);
  // Sends one datagram of the endpoint itself (from `response_buf`) without waiting: a socket
  // that is not writable at once drops it.
  void send_response(const velk_proto::Transmit& t);
  // Storage of its own for a received datagram that is kept, without a heap allocation once the
  // pool is warm: datagrams are packed one after another into pool blocks of the largest datagram
  // the endpoint accepts, so one held long pins at most one such block.
  common::BytesMut keep_datagram(std::span<const uint8_t> datagram);

  std::mutex mu;
  velk_proto::Endpoint endpoint;
  std::unique_ptr<DatagramSocket> socket;
  std::unique_ptr<DatagramSender> response_sender;
  std::shared_ptr<RuntimeBinding> runtime;
  std::vector<uint8_t> recv_buf;
  std::array<velk_udp::ReceiveMeta, kRecvBatch> recv_meta;
  common::BytesPool recv_pool;
  // The rest of the block the last kept datagram went to.
  common::BytesMut recv_fill;
  std::vector<uint8_t> response_buf;
  WorkLimiter limiter{std::chrono::microseconds(50)};
  std::deque<velk_proto::Incoming> incoming;
  ConnectionSenders connections;
  common::async::Receiver<EndpointEventMsg> events_rx;
  common::async::Sender<EndpointEventMsg> events_tx;  // kept, so the channel never closes
  std::optional<std::pair<wire::VarInt, common::Bytes>> closed;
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
