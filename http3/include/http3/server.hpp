#pragma once
// The server side of an HTTP/3 connection over an abstract QUIC transport.
//
// `ServerBuild` opens our control stream (with SETTINGS) and the two QPACK streams and yields the
// `ServerConnection`. The connection hands out requests one at a time (`poll_accept_request`),
// while it reads the peer's control and QPACK streams and the heads of its requests; each request
// comes with its `RequestStream`, on which the response head, the body in DATA frames, and the end
// go out, and from which the request body is read. HTTP datagrams travel through `DatagramReader` and
// `DatagramSender` (datagram.hpp).
//
// Every operation is a poll that returns none while it cannot complete, with the task's waker
// registered where the wake-up will come from. A connection and everything built over it are
// used by one task at a time (the owner's lock serialises them); nothing here locks or spawns.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <variant>

#include "common/async/waker.hpp"
#include "common/bytes.hpp"
#include "common/time.hpp"
#include "http3/datagram.hpp"
#include "http3/error.hpp"
#include "http3/head_budget.hpp"
#include "http3/message.hpp"
#include "http3/settings.hpp"
#include "http3/transport.hpp"

namespace common::async {
class PollTimer;
}

namespace http3 {

using common::async::Waker;
template <typename T>
using Poll = std::optional<T>;

namespace detail {
struct ConnShared;
struct RequestReader;
}  // namespace detail

// A client-initiated request stream after its request head.
class RequestStream {
 public:
  RequestStream(RequestStream&&) noexcept;
  RequestStream& operator=(RequestStream&&) noexcept;
  ~RequestStream();

  uint64_t id() const;

  // Hands over the response head as a HEADERS frame; poll_ready writes it.
  std::expected<void, Error> send_response(const ResponseHead& head);
  // Hands over one DATA frame carrying `data`; poll_ready writes it.
  std::expected<void, Error> send_data(common::Bytes data);
  // Writes what was handed over: ready once the QUIC stream has taken all of it.
  Poll<std::expected<void, Error>> poll_ready(const Waker& waker);
  // One DATA frame, resumable: the first call hands `data` over, and calls while it is being
  // written continue it (their argument is ignored) until one returns ready.
  Poll<std::expected<void, Error>> poll_send_data(const common::Bytes& data, const Waker& waker);
  // Writes what is pending, then ends the stream.
  Poll<std::expected<void, Error>> poll_finish(const Waker& waker);
  void reset(uint64_t code);
  void stop_sending(uint64_t code);
  // Gives back what the stream keeps for its next write, unless a write is pending: for an owner
  // whose stream has gone quiet.
  void release_idle();

  // The next chunk of the request body (DATA payloads; other frames skipped), none at its end.
  Poll<std::expected<std::optional<common::Bytes>, Error>> poll_data(const Waker& waker);

 private:
  friend class ServerConnection;
  RequestStream(std::shared_ptr<detail::ConnShared> shared, std::unique_ptr<transport::SendStream> send,
                std::unique_ptr<detail::RequestReader> reader);
  std::expected<void, Error> hand_over(transport::WriteBuf buf);

  std::shared_ptr<detail::ConnShared> shared_;
  std::unique_ptr<transport::SendStream> send_;
  std::unique_ptr<detail::RequestReader> reader_;  // owns the receiving half, and keeps the id
  bool writing_ = false;  // a buffer was handed over and poll_ready has not finished it
};

struct Request {
  RequestHead head;
  RequestStream stream;
  uint64_t stream_id = 0;
};
// The peer closed the connection in order (H3_NO_ERROR): no further requests.
struct NoMoreRequests {};
using AcceptOutcome = std::variant<Request, NoMoreRequests, Error>;

class ServerConnection {
 public:
  ServerConnection(ServerConnection&&) noexcept;
  ServerConnection& operator=(ServerConnection&&) noexcept;
  // Closes the QUIC connection with H3_NO_ERROR "Connection was closed by the server" unless the
  // HTTP/3 layer closed it before.
  ~ServerConnection();

  // The next request: its head after the HEADERS frame, with its stream. Meanwhile reads the
  // peer's control and QPACK streams; their violations close the connection and come back here.
  // Request streams are accepted as they come and their heads read side by side, so a head that
  // does not come holds up no other; each comes back once, as a request or as the error its
  // stream was refused with (a stream error: the connection goes on). Streams beyond
  // limits::kRequestsInProgressCap are refused with H3_REQUEST_REJECTED; a head that would hold
  // more than the connection's or the process's bytes for heads (HeadBudget) with
  // H3_EXCESSIVE_LOAD; one the peer reset or stopped before it was read is answered with
  // H3_REQUEST_CANCELLED. Requests that arrived before the QUIC connection ended are handed out
  // before its end.
  Poll<AcceptOutcome> poll_accept_request(const Waker& waker);
  // The same without handing a request out (it waits for the next poll_accept_request): for an
  // owner that cannot take one now but must keep the peer's streams read and bounded meanwhile.
  Poll<AcceptOutcome> poll_intake(const Waker& waker);
  // Request streams accepted and not handed out yet, and the bytes their heads hold.
  std::size_t requests_in_progress() const;
  std::size_t head_bytes() const;

  // The peer's SETTINGS, once received.
  std::optional<PeerSettings> peer_settings() const;

  // The next HTTP datagram, read as a DatagramReader reads it (one reader of the connection's
  // datagrams at a time, this or a DatagramReader), without a reader of its own.
  std::optional<std::expected<HttpDatagram, Error>> poll_datagram(const Waker& waker);

  DatagramReader datagram_reader();
  DatagramSender datagram_sender();

 private:
  friend class ServerBuild;
  struct State;
  explicit ServerConnection(std::shared_ptr<State> state);
  std::shared_ptr<State> st_;
};

// Builds the server connection: opens the control stream (stream type and SETTINGS) and the QPACK
// encoder and decoder streams, and writes them.
class ServerBuild {
 public:
  ServerBuild(std::unique_ptr<transport::Connection> connection, ServerConfig config);
  ServerBuild(ServerBuild&&) noexcept;
  ServerBuild& operator=(ServerBuild&&) noexcept;
  ~ServerBuild();

  // Not polled again after it was ready.
  Poll<std::expected<ServerConnection, Error>> poll(const Waker& waker);

 private:
  struct State;
  std::unique_ptr<State> st_;
};

// Sends a response head on a request stream, optionally racing a deadline: when the deadline
// passes first, the sending side is reset with H3_REQUEST_CANCELLED. Gives the stream back with
// the outcome.
class SendResponse {
 public:
  struct Sent {};
  struct TimedOut {};
  using Outcome = std::variant<Sent, Error, TimedOut>;
  struct Done {
    RequestStream stream;
    Outcome outcome;
  };

  SendResponse(RequestStream stream, ResponseHead head);
  // Raced against `deadline`, which `timer` waits for.
  SendResponse(RequestStream stream, ResponseHead head, common::Instant deadline, std::unique_ptr<common::async::PollTimer> timer);
  SendResponse(SendResponse&&) noexcept;
  SendResponse& operator=(SendResponse&&) noexcept;
  ~SendResponse();

  // Not polled again after it was ready.
  Poll<Done> poll(const Waker& waker);

 private:
  std::optional<RequestStream> stream_;
  ResponseHead head_;
  std::optional<common::Instant> deadline_;
  std::unique_ptr<common::async::PollTimer> timer_;
  bool handed_over_ = false;
};

}  // namespace http3
