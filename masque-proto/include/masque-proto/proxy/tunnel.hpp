#pragma once
// The protocol side of one CONNECT-UDP bind tunnel: its states, the one compression context the
// client may register, the assignment deadline, and four queues between the protocol decisions
// and the I/O of the driver that carries the tunnel (answers for the request stream, datagrams for
// the tunnel's UDP socket, payloads for the client, datagrams for other local tunnels). No I/O,
// no clock, no lock of its own (a capsule begun on its stream asks the process's capsule budget):
// the carrying connection's driver owns it.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "common/bytes.hpp"
#include "common/socket_addr.hpp"
#include "common/time.hpp"
#include "masque-proto/capsule.hpp"
#include "masque-proto/capsule_budget.hpp"
#include "masque-proto/proxy/payload.hpp"
#include "masque-proto/proxy/pool.hpp"
#include "common/ring_queue.hpp"
#include "masque-proto/proxy/target_policy.hpp"

namespace masque_proto::proxy {

enum class TunnelState : uint8_t { Idle = 0, ConnectReceived = 1, AwaitingCompressionCapsule = 2, Active = 3 };
std::string_view tunnel_state_name(TunnelState s);

enum class TunnelRunState : uint8_t { Stopped = 0, Ending = 1, Running = 2 };
std::string_view tunnel_run_state_name(TunnelRunState s);

// How payloads travel to and from the client: DATAGRAM capsules in the request stream (HTTP/2)
// or HTTP/3 datagrams (the stream then carries only the compression capsules).
enum class TunnelTransport : uint8_t { Http2, Http3 };

struct QueuedDatagram {
  common::SocketAddr target;
  common::Bytes payload;
};

struct TransmitBatch {
  struct Single {
    common::SocketAddr target;
    common::Bytes payload;
  };
  // The payloads were written back to back into the caller's scratch buffer (or left in its list
  // of parts): every one but the last has `segment_size` bytes, the last at most that many.
  struct Segmented {
    common::SocketAddr target;
    std::size_t segment_size;
    std::size_t len;
  };
  std::variant<Single, Segmented> kind;
};

// A payload waiting for the client. Over HTTP/2 `wire` is the whole DATAGRAM capsule, built in
// one buffer when the payload was encoded; over HTTP/3 it is the bound payload itself, with
// `kClientHeadroom` bytes of its storage free in front of it, so that the sender can put the HTTP
// datagram's quarter stream id there instead of copying the payload behind it.
inline constexpr std::size_t kClientHeadroom = 8;
struct ClientPayload {
  common::Bytes wire;
  std::size_t payload_len = 0;  // the encoded bound payload's length, what the budget counts
};

inline constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();
inline constexpr std::size_t kMaxAnswers = 8;
// Segmentation offload sends equal segments that must each fit one datagram on the path and
// together one UDP payload; larger runs go out as several sends.
inline constexpr std::size_t kMaxGsoBatchBytes = 65507;
inline constexpr std::size_t kMaxGsoSegmentV4 = 1472;
inline constexpr std::size_t kMaxGsoSegmentV6 = 1452;

struct Tunnel {
  TunnelState state = TunnelState::ConnectReceived;
  TunnelRunState run_state = TunnelRunState::Running;
  TunnelTransport transport_kind = TunnelTransport::Http2;
  std::optional<uint64_t> context;
  common::RingQueue<common::Bytes> answers;
  common::RingQueue<QueuedDatagram> transmit_queue;
  common::RingQueue<ClientPayload> client_queue;
  common::RingQueue<LocalDelivery> local_queue;
  uint64_t client_queued_bytes = 0;
  uint64_t queue_limit = 256;
  uint64_t client_byte_budget = 65536;
  uint64_t max_client_write = kUnlimited;
  common::Duration assignment_timeout = std::chrono::seconds(5);
  std::optional<common::Instant> assignment_deadline;
  std::optional<common::SocketAddr> own_endpoint;
  std::shared_ptr<const TargetPolicy> target_policy;  // absent: no rules (`permits_target`)
  bool local_delivery = true;
  std::shared_ptr<ProxyEndpointPool> pool;
  // The capsule the request stream is in the middle of, and its claim on the capsule budget.
  BegunCapsule stream_buffer;
  uint64_t tx_datagrams = 0, tx_bytes = 0;
  uint64_t rx_datagrams = 0, rx_bytes = 0;
  // Datagrams shed for want of room: for the client (its queue is over budget because the
  // stream does not drain, or the datagram can never fit it) and from the client (a full
  // transmit or local delivery queue, or a receiving local tunnel without room).
  uint64_t tx_dropped = 0, rx_dropped = 0;

  Tunnel(std::shared_ptr<const TargetPolicy> policy, bool local_delivery_, TunnelTransport kind)
      : transport_kind(kind), target_policy(std::move(policy)), local_delivery(local_delivery_) {}
  Tunnel(Tunnel&&) = default;
  Tunnel& operator=(Tunnel&&) = default;

  // A transport mounts the tunnel once its proxy socket is bound: own endpoint, limits, and a
  // fresh assignment deadline while no context is registered.
  void mount(const common::SocketAddr& own, uint64_t queue_limit_, uint64_t client_byte_budget_, uint64_t max_client_write_,
             common::Instant now);

  // ---- request stream -----------------------------------------------------------------------
  // Bytes of the request stream, decoded capsule by capsule while the queues have room for what
  // the client sends (`has_room_from_client`), a capsule the bytes end inside kept in
  // `stream_buffer` once `gate` admits it (capsule_budget.hpp). Returns the bytes it left for want
  // of room or of budget (from the first capsule not decoded, or the rest of one begun in
  // `stream_buffer`): the caller hands them in again, before anything that follows them, once the
  // queues have taken some away or the budget granted the capsule (until then they stay
  // unacknowledged to the client's flow control, which bounds them). An error other than an
  // incomplete capsule makes the stream unusable; the driver ends the tunnel.
  std::expected<common::Bytes, CapsuleDecodeError> handle_stream_data(common::Bytes bytes, common::Instant now,
                                                                     const CapsuleGate& gate);
  // Whether the queues a datagram from the client goes to can take one more.
  bool has_room_from_client() const { return transmit_queue.size() < queue_limit && local_queue.size() < queue_limit; }

  // ---- payloads from the client -------------------------------------------------------------
  std::expected<PayloadRoute, BoundPayloadError> route_client_payload(common::Bytes p);
  // One HTTP/3 datagram of this tunnel from the client.
  void handle_datagram(common::Bytes p);
  void queue_transmit(const common::SocketAddr& target, common::Bytes payload);
  void queue_local_delivery(LocalDelivery d);
  std::optional<LocalDelivery> pop_local_delivery();

  // ---- payloads for the client --------------------------------------------------------------
  // The bound payload for a datagram from `source`, or none when it must not go to the client.
  std::optional<common::Bytes> encode_for_client(const common::SocketAddr& source, std::span<const uint8_t> payload);
  // Queues a datagram from `source` for the client within the transport's limits, or sheds it.
  void relay_to_client(const common::SocketAddr& source, std::span<const uint8_t> payload);

  // Empties `out`, then fills it with the next thing to write on the request stream: one answer,
  // or (HTTP/2) as many whole DATAGRAM capsules as fit in `limit`. Returns the length, or none.
  std::optional<std::size_t> take_client_output(std::size_t limit, std::vector<uint8_t>& out);
  // The same for HTTP/2 without copying: appends the buffers to write, one answer or whole
  // DATAGRAM capsules, within `limit`; returns their total length (0: nothing taken).
  std::size_t take_client_chunks(std::size_t limit, std::vector<common::Bytes>& out);
  // HTTP/3: the oldest payload for the client, leaving the queue (its storage's only handle, with
  // `kClientHeadroom` bytes of room in front).
  std::optional<common::Bytes> pop_client_payload();

  // ---- datagrams for the UDP socket ---------------------------------------------------------
  // The next send: a run of equal-sized datagrams to one target (only the last shorter) becomes
  // one segmented send of at most `max_segments` (0 counts as 1) within the offload limits.
  std::optional<TransmitBatch> take_transmit_batch(std::size_t max_segments, std::vector<uint8_t>& scratch);
  // The same batch without gathering: a segmented batch leaves its payloads in `parts`, in order,
  // for a send that takes them as they are.
  std::optional<TransmitBatch> take_transmit_parts(std::size_t max_segments, std::vector<common::Bytes>& parts);

  // ---- lifecycle ----------------------------------------------------------------------------
  // The earlier of the assignment deadline and the time the capsule its stream is in the middle
  // of must have advanced by.
  std::optional<common::Instant> next_deadline() const {
    const std::optional<common::Instant> due = stream_buffer.due();
    if (!due) return assignment_deadline;
    return assignment_deadline ? std::min(*assignment_deadline, *due) : *due;
  }
  // True when the call ended the tunnel: no context registered in time, or the capsule its stream
  // is in the middle of fell behind the minimum rate (its grant goes back).
  bool on_timer(common::Instant now);
  void end();
  void end_on_reserved_context();
  // The peer answered no probe while the capsule the stream is in the middle of counted in the
  // budget: the tunnel ends, and what the capsule held or waited for there goes back.
  void end_on_unanswered_probe();
  bool is_running() const { return run_state == TunnelRunState::Running; }

 private:
  // Datagrams at the front of the transmit queue that form the next batch, and their bytes.
  std::size_t transmit_batch_len(std::size_t max_segments, std::size_t& total) const;
  // Decodes and handles one capsule; false with `pending_error_` set when it is malformed.
  bool dispatch_capsule(uint64_t capsule_type, common::Bytes value, common::Instant now);
  void handle_capsule(MasqueCapsule&& c, common::Instant now);
  void handle_assign(const CompressionAssignCapsule& c);
  void handle_close(uint64_t context_id, common::Instant now);
  void queue_answer(common::Bytes answer);
  void apply_route(std::expected<PayloadRoute, BoundPayloadError> r, std::string_view malformed_message,
                   std::string_view malformed_target);
  // Checks of a datagram for the client before encoding; the context id when it may go.
  std::optional<uint64_t> client_context_for(const common::SocketAddr& source);

  CapsuleDecodeError pending_error_{CapsuleDecodeError::UnexpectedEnd{}};
};

}  // namespace masque_proto::proxy
