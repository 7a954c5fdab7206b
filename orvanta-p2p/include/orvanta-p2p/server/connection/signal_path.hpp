#pragma once
// The one /signal path of both transports: the router that sends a request to /signal, to a
// MASQUE tunnel or to a 404, and the reader and writer of the /signal stream. The reader and
// writer (and the inbox step, inbox.hpp) see the stream through `SignalStreamIo`, one adapter a
// transport, made for one pass under the record's lock; the adapter does the transport's I/O and
// its own log lines, the path keeps the order and the bounds both share.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "common/async/waker.hpp"
#include "common/bytes.hpp"
#include "common/header_map.hpp"
#include "common/time.hpp"
#include "masque-proto/capsule_budget.hpp"
#include "orvanta-p2p/proto/server/connection/peer_protocol_state.hpp"
#include "orvanta-p2p/server/connection/signal_queue.hpp"

namespace orvanta_p2p::server::connection {

inline constexpr std::string_view kSignalPath = "/signal";

// Where a request goes.
enum class RequestRoute { NotFound, Signal, Tunnel };

// Takes the client's description from the head, then routes: CONNECT /signal, CONNECT under the
// MASQUE UDP prefix unless tunnelling is off, anything else a 404. `path` is without its query.
RequestRoute route_request(proto::server::connection::PeerProtocolState& protocol, const common::HeaderMap& headers,
                           std::string_view method, std::string_view path);

// What one poll of the stream's receiving side gives: a chunk of bytes, the peer's end, a failure
// of the stream (the adapter logged it; the channel ends), or a failure of the whole connection
// (the adapter closed it already).
struct SignalEnd {};
struct SignalFailed {};
struct SignalConnectionLost {};
using SignalRead = std::variant<common::Bytes, SignalEnd, SignalFailed, SignalConnectionLost>;

class SignalStreamIo {
 public:
  // Where the stream's unfinished capsules count: the server's capsule budget, against the source
  // the connection was admitted from.
  virtual common::SourceBudget& capsule_budget() const = 0;
  virtual const common::IpAddr& source() const = 0;
  // The id of the stream and the capsule it is in the middle of, while its receiving side can be
  // read now; else null.
  virtual masque_proto::BegunCapsule* read_input() = 0;
  virtual uint64_t stream_id() const = 0;
  // None while nothing is ready (the waker is registered).
  virtual std::optional<SignalRead> poll_read(const common::async::Waker& self) = 0;
  // Whether the connection's input has ended (`masque_proto::CapsuleGate`).
  virtual bool input_ended() const = 0;

  // A channel is open: queued capsules wait for its stream.
  virtual bool open() const = 0;
  // The stream takes a capsule now: its 200 went out and no write is in flight.
  virtual bool ready_to_send() const = 0;
  virtual void start_write(common::Bytes capsule) = 0;
  virtual bool write_pending() const = 0;
  // Continues the write in flight: none while the stream has no room (the waker is registered),
  // else whether it was sent; the adapter logs a failure, and the stream takes the next capsule
  // after a success.
  virtual std::optional<bool> poll_write(const common::async::Waker& self, common::Instant now) = 0;

  // Ends the channel: SignalClosed once, the queue emptied, the stream let go. The claim stays,
  // so a second CONNECT /signal is refused.
  virtual void end() = 0;

 protected:
  ~SignalStreamIo() = default;
};

// What a step did: whether it worked (a stalled write counts as none, so that the task sleeps
// until the stream has room), and whether it stopped at its budget with work left.
struct SignalStep {
  bool worked = false;
  bool more = false;
};

// Reads at most `budget` chunks: whole capsules go to the protocol state in order, the stream's
// end or failure ends the channel. A capsule the capsule budget holds back stops the reading
// until the budget grants it (which wakes `self`).
SignalStep read_signal(SignalStreamIo& io, proto::server::connection::PeerProtocolState& protocol, std::size_t budget,
                       const common::async::Waker& self, std::string_view log_target);

// The /signal writer of a connection: the stream's adapter, the queue it empties, the turns it
// may take in one call, and the log target of its lines.
struct SignalWriter {
  SignalStreamIo& io;
  SignalQueue& queue;
  std::size_t budget;
  std::string_view log_target;
};

// Writes queued capsules, one at a time and whole, for at most `budget` turns. Capsules that
// find the stream's 200 still going out stay queued.
SignalStep write_signal(const SignalWriter& writer, const common::async::Waker& self, common::Instant now);

}  // namespace orvanta_p2p::server::connection
