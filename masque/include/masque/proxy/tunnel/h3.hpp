#pragma once
// The I/O side of one CONNECT-UDP bind tunnel over HTTP/3. Two channels lead to the client: the
// request stream carries only capsules (the client's compression capsules, our answers), and the
// payloads travel both ways as HTTP/3 datagrams of the connection. The HTTP/3 peer driver owns
// the `H3Tunnel` next to its `Tunnel`, dispatches the connection's incoming datagrams to the
// tunnels (`Tunnel::handle_datagram`) and polls each tunnel on every pass, lending it views of
// the request stream and of its datagram sink.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "common/async/waker.hpp"
#include "common/bytes.hpp"
#include "common/io_error.hpp"
#include "common/socket_addr.hpp"
#include "common/time.hpp"
#include "masque-proto/proxy/pool.hpp"
#include "masque-proto/proxy/tunnel.hpp"
#include "masque/proxy/recv_batch.hpp"
#include "masque/proxy/tunnel/socket_io.hpp"

namespace common::async {
class PollTimer;
}

namespace masque::proxy::tunnel::h3 {

using tunnel::PollOutcome;
using tunnel::ReadEvent;
using tunnel::StreamEnd;

inline constexpr uint64_t kQueueLimit = 128;
inline constexpr uint64_t kClientByteBudget = 48864;

// The tunnel's bidirectional request stream as the HTTP/3 layer offers it, for one call. Reading
// and writing are independent: an answer never waits for the client's next capsule.
class RequestStream {
 public:
  virtual ~RequestStream() = default;
  // The next DATA chunk, the end of the stream, or an error (I/O error carrying the HTTP/3 one).
  virtual std::optional<ReadEvent> poll_data(const common::async::Waker& waker) = 0;
  // Writes DATA without ending the stream. None: not taken now (waker stored); the caller keeps it.
  virtual std::optional<std::expected<void, common::IoError>> poll_send(const common::Bytes& chunk,
                                                                       const common::async::Waker& waker) = 0;
  // The stream's end (or error) waits for the HTTP datagrams the connection received before it
  // and the driver has not read yet, so that the tunnel takes them first (over QUIC they travel
  // apart from the stream): `unread_datagrams` gives a mark past the last of them (none: nothing
  // unread), and `datagrams_read_to` whether the driver has read up to it (or the connection gave
  // them up for room, or its reader ended). Those that arrive later hold nothing up.
  virtual std::optional<uint64_t> unread_datagrams() const { return std::nullopt; }
  virtual bool datagrams_read_to(uint64_t) const { return true; }
};

struct DatagramTooLarge {};
using DatagramSendError = std::variant<DatagramTooLarge, common::IoError>;

// Sends HTTP/3 datagrams of the tunnel's request stream (the layer adds the quarter stream id
// and sends one QUIC DATAGRAM frame per payload). The payload is handed over: a payload that is
// its storage's only handle, with room in front, takes the quarter stream id without a copy.
class DatagramSink {
 public:
  virtual ~DatagramSink() = default;
  virtual std::expected<void, DatagramSendError> send_datagram(common::Bytes payload) = 0;
};

// The stream's end or error, held back until the driver has read the datagrams up to `mark`.
struct HeldEnd {
  ReadEvent event;
  uint64_t mark = 0;
};

struct H3Tunnel : MountedIo {
  std::optional<common::Bytes> pending_chunk;  // an answer the stream has not taken yet
  std::optional<HeldEnd> held_end;
};

// Own endpoint, the HTTP/3 limits (no write limit: payloads go as datagrams), and a fresh
// assignment deadline while no context is registered.
H3Tunnel mount(masque_proto::proxy::Tunnel& tunnel, BoundProxySocket bound, std::unique_ptr<common::async::PollTimer> timer,
               common::Instant now);

// The same round as over HTTP/2 (`poll_round`): the client's capsules are read from the stream
// while the transmit queue has room, and every payload for the client leaves as a datagram. The
// stream's end waits for the datagrams the connection received before it (`held_end`).
PollOutcome poll(H3Tunnel& h, masque_proto::proxy::Tunnel& tunnel, RequestStream& stream, DatagramSink& sink,
                 const PollRound& round);

// Answers to the stream (one kept pending when the stream cannot take it now), then every
// queued payload as a datagram, even while an answer is pending.
std::optional<common::IoError> flush_to_client(H3Tunnel& h, masque_proto::proxy::Tunnel& tunnel, RequestStream& stream,
                                               DatagramSink& sink, const common::async::Waker& waker);
// Sent, or shed when too large for the connection: success. Any other failure is returned.
std::optional<common::IoError> send_datagram(DatagramSink& sink, common::Bytes payload);
std::optional<common::IoError> flush_to_targets(H3Tunnel& h, masque_proto::proxy::Tunnel& tunnel, const common::async::Waker& waker);

}  // namespace masque::proxy::tunnel::h3
